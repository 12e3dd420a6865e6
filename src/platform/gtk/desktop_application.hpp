#pragma once
// platform::Application on GTK: the shell's view of a WebApplication (windows by label, events,
// exit, UI posting), the AppIndicator tray icons and the jump-list backend it is given.
//
// Without a tray host on the session bus a hidden window could not be reached again: then
// Window::hide() minimises the window instead, and Window::set_skip_taskbar(true) leaves its
// taskbar button, so that hide-to-tray becomes minimise.
//
// Threads: made on the UI thread (after the WebApplication); every member may then be called
// from any thread, as platform::Application says.
//
// Thread safety: as above; the tray icons by id sit behind one mutex.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.hpp"
#include "platform/application.hpp"
#include "platform/gtk/indicator_tray.hpp"
#include "platform/gtk/web_application.hpp"

namespace pelm::platform::gtk {

struct DesktopApplicationSettings {
  // Where jump lists go (on Linux the .desktop file's actions).
  std::unique_ptr<JumpListBackend> jump_list;
  // The image of tray icons; none gives the theme's generic icon.
  std::optional<RgbaIcon> tray_image;
  // Where the tray image is written for the tray host to read.
  std::filesystem::path tray_image_folder;
  // What links that start the program again run (executable_path); empty: the running
  // executable.
  std::filesystem::path relaunch_program;
};

class DesktopApplication final : public Application {
 public:
  DesktopApplication(WebApplication& web, DesktopApplicationSettings settings);
  ~DesktopApplication() override;

  std::shared_ptr<Window> window(std::string_view label) override;
  // Secondary windows: shown at once, with the system's frame, centred.
  Result<std::shared_ptr<Window>> create_window(const platform::WindowSpec& spec) override;
  void set_close_request_handler(platform::CloseRequestHandler handler) override;
  Result<void> emit(std::string_view name, const json::OrderedValue& payload) override;
  void exit(int code) override;
  void quit(int code, std::function<void()> agreed) override;
  bool ending() const override;
  void set_quit_details(std::function<std::string()> details) override;
  Result<void> post_to_ui(std::function<void()> task) override;
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override;
  std::shared_ptr<TrayIcon> tray_icon(std::string_view id) override;
  JumpListBackend& jump_list() override { return *settings_.jump_list; }
  Result<std::filesystem::path> executable_path() override;

  // Whether a tray host is on the session bus now.
  bool tray_host_available() const { return tray_host_.available(); }

 private:
  WebApplication& web_;
  DesktopApplicationSettings settings_;
  TrayHostWatch tray_host_;  // made and dropped on the UI thread
  Mutex mutex_;
  std::map<std::string, std::shared_ptr<IndicatorTrayIcon>, std::less<>> trays_ GUARDED_BY(mutex_);
};

}  // namespace pelm::platform::gtk
