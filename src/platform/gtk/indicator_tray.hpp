#pragma once
// The tray icon on Linux: an Ayatana AppIndicator (StatusNotifierItem) with a GTK menu built
// from the plain menu data, and a watch of the session bus for a tray host
// (org.kde.StatusNotifierWatcher).
//
// AppIndicator hosts open the menu on a click and report no pointer events: the icon's middle
// click activates the menu's first enabled item (the indicator's secondary target), and
// on_icon_event is never called. The tooltip becomes the indicator's title.
//
// Threads: create() and the handlers run on the UI thread; set_menu() may be called from any
// thread (it is carried out on the UI thread through the application).

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/web_application.hpp"
#include "platform/tray.hpp"

namespace pelm::platform::gtk {

inline constexpr std::string_view kTrayIconFailed = "tray_icon_create_failed";
inline constexpr std::string_view kTrayIconTaken = "tray_icon_id_taken";

class IndicatorTrayIcon final : public TrayIcon {
 public:
  // Makes the indicator with `spec`'s menu. The icon image is `icon` written as a PNG into
  // `icon_folder` (made when missing), else the theme's generic application icon. UI thread.
  static Result<std::shared_ptr<IndicatorTrayIcon>> create(
      WebApplication& app, TrayIconSpec spec, const std::optional<RgbaIcon>& icon,
      const std::filesystem::path& icon_folder);
  ~IndicatorTrayIcon() override;

  std::string id() const override;
  Result<void> set_menu(const Menu& menu) override;

  struct Impl;

 private:
  explicit IndicatorTrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a tray host is on the session bus, followed for as long as the watch lives. Starts
// as false and turns true when the host's name appears. Made and destroyed on the UI thread;
// available() may be read from any thread.
class TrayHostWatch {
 public:
  TrayHostWatch();
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool available() const { return available_->load(); }
  // The flag itself, for objects that outlive a reference to the watch.
  std::shared_ptr<const std::atomic<bool>> flag() const { return available_; }

 private:
  std::shared_ptr<std::atomic<bool>> available_ = std::make_shared<std::atomic<bool>>(false);
  unsigned watch_id_ = 0;
};

}  // namespace pelm::platform::gtk
