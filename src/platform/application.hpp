#pragma once
// The desktop application as the shell sees it: its webview windows, events to every window,
// the exit, work posted to the UI thread, the tray icon, the jump list and the path of the
// running program. The GTK implementation is in platform/gtk; the recording test double in
// application_double.hpp.
//
// Thread safety: every implementation may be shared between threads. Window, tray and event
// operations may be called from any thread; the implementation carries them out on the UI
// thread and answers their outcome.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "platform/jump_list.hpp"
#include "platform/tray.hpp"

namespace pelm::platform {

// One webview window of the application, named by its label. A window whose native side has
// gone (closed) fails every operation with "window_closed:<label>".
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  // Whether the window has a taskbar button: true takes it off the taskbar.
  virtual Result<void> set_skip_taskbar(bool skip) = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<bool> is_maximized() = 0;
  // Ask the window system; it applies them later (is_maximized shows the change once it has).
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  // Blocks the calling thread (never the UI thread) until the window's maximised state is
  // `maximized` or `limit` has passed; answers the state then.
  virtual Result<bool> wait_until_maximized(bool maximized, std::chrono::milliseconds limit) = 0;
  // Starts moving the window with the mouse (the button that is held down now).
  virtual Result<void> start_dragging() = 0;
  // Asks the window to close; a close-request handler may turn it down (Application).
  virtual Result<void> close() = 0;
};

inline constexpr std::string_view kWindowClosed = "window_closed";  // :<label>

// A secondary window: the embedded web UI at `url` (relative to the UI's root, for example
// "index.html?pelmWindow=prompt-follower"), sizes in logical pixels.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;

  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// Answers true to let the close of `window` go on, false to prevent it. Called on the UI
// thread when the user (or Window::close) asks a window to close.
using CloseRequestHandler = std::function<bool(Window& window)>;

class Application {
 public:
  virtual ~Application() = default;

  // The window labelled `label`, or null when there is none.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Creates and shows a window; fails when the label is taken or the window cannot be made.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  // Sets the one handler asked before any window closes (replaces an earlier one).
  virtual void set_close_request_handler(CloseRequestHandler handler) = 0;

  // Sends the event `name` (for example "pelm://app-action-available") with its JSON payload
  // to every window. The payload is written in its members' order (json::to_ordered turns a
  // sorted value into one).
  virtual Result<void> emit(std::string_view name, const json::OrderedValue& payload) = 0;

  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Ends the event loop as a user's quit: the windows' pages are asked first, and one with
  // unsaved work may keep the application running (it then asks its user and quits again
  // itself). `agreed` runs just before the end. Implementations without pages end at once.
  virtual void quit(int code, std::function<void()> agreed = {}) {
    if (agreed) agreed();
    exit(code);
  }
  // Whether the application is ending: from the moment an exit or a quit is asked, unless the
  // pages keep it running. An ending application takes over no later start of the program.
  virtual bool ending() const = 0;
  // What a user's quit tells the windows' pages when it asks them: the text of a JSON value,
  // made on the UI thread at each quit (for example how many paid requests it cuts off).
  // Implementations without pages keep it for their tests.
  virtual void set_quit_details(std::function<std::string()> details) = 0;

  // Runs `task` later on the UI thread (in posting order) and does not wait for it. Fails when
  // the event loop no longer takes work.
  virtual Result<void> post_to_ui(std::function<void()> task) = 0;

  // Creates the tray icon; one icon per id.
  virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) = 0;
  // The tray icon with `id`, or null when there is none.
  virtual std::shared_ptr<TrayIcon> tray_icon(std::string_view id) = 0;

  // Where the jump list of the application is written.
  virtual JumpListBackend& jump_list() = 0;

  // The path of the running program.
  virtual Result<std::filesystem::path> executable_path() = 0;
};

}  // namespace pelm::platform
