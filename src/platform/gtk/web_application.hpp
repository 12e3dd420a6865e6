#pragma once
// The desktop application on GTK 3 and WebKitGTK 4.1: top-level windows that each hold one
// webview, all of them on one shared web context; the embedded pages served from the page
// scheme with the content security policy as a response header; local files served from the
// asset scheme with byte ranges; the script bridge (`window.pelm.invoke` answered as a promise,
// `window.pelm.listen` for events sent to every window); navigation kept on the application's
// own origin; posting work to the UI thread; the event loop and its exit code. A window whose
// web content process ends loads its page again, or shows the host's words when it keeps ending
// (page_recovery.hpp); a window without the system's frame, whose page draws its title bar,
// has a title bar of its own (its × and moving it) while its page is stopped.
//
// No GTK or WebKit header is included here: the program and its tests see plain C++.
//
// Threads: create() and run() belong to the UI thread (the thread that creates the
// application). Every other member may be called from any thread: window operations and
// events are carried out on the UI thread, and a caller on another thread waits for the
// outcome (so, before run(), call them on the UI thread only). The handlers set here are
// called on the UI thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/application.hpp"
#include "platform/gtk/page_recovery.hpp"

namespace pelm::platform::gtk {

inline constexpr std::string_view kDisplayUnavailable = "gtk_display_unavailable";
inline constexpr std::string_view kWindowExists = "window_label_taken";
inline constexpr std::string_view kUiThreadGone = "ui_thread_stopped";
inline constexpr std::string_view kInvokeOriginRefused = "invoke_origin_not_allowed";
inline constexpr std::string_view kInvokeDropped = "invoke_dropped";

// The scheme and origin of the embedded pages, and the scheme of local files:
// "pelm-app://localhost/index.html", "asset://localhost/<percent-encoded absolute path>".
inline constexpr std::string_view kPageScheme = "pelm-app";
inline constexpr std::string_view kPageOrigin = "pelm-app://localhost";
inline constexpr std::string_view kAssetScheme = "asset";

// The command-line switch that lets WebKitWebDriver drive the program (tests only; off unless
// given): WebApplicationOptions::automation.
inline constexpr std::string_view kAutomationSwitch = "--pelm-automation";

// One embedded page or module, as the page lookup answers it.
struct EmbeddedFile {
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string bytes;
};
// Looks up an embedded file by its path ("/index.html"); none when there is no such file.
// Called on the UI thread.
using EmbeddedLookup = std::function<std::optional<EmbeddedFile>(std::string_view path)>;

// An icon as 8-bit RGBA pixels, row by row without padding.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::string pixels;  // width * height * 4 bytes
};

struct WebApplicationOptions {
  // The program name and window class (WM_CLASS), e.g. "com.pelm.workbench".
  std::string identifier;
  // The name shown for the application, e.g. "PelmAI".
  std::string display_name;
  // Its version, "major.minor.micro" (given to automation sessions).
  std::string version = "0.0.0";
  // Sent as the Content-Security-Policy header with every HTML page of the page scheme.
  std::string content_security_policy;
  EmbeddedLookup embedded;
  // The default icon of every window; none leaves GTK's.
  std::optional<RgbaIcon> icon;
  // Where the web context keeps its data (cookies, local storage, caches); none keeps it in
  // memory only.
  std::optional<std::filesystem::path> web_data_folder;
  // Lets WebKitWebDriver drive the windows (for end-to-end tests only): automation is allowed
  // on the web context and every webview is made as one controlled by automation.
  bool automation = false;
  // Whether the window labelled so hears events: events go only to such windows, and
  // window.pelm.listen throws "event_listen_not_allowed" in the others. None: every window.
  std::function<bool(std::string_view label)> hears_events;
  // Called with a link that a page tried to open elsewhere than the application's own origin
  // (http and https only, and only on a user's gesture); the navigation itself is refused.
  std::function<void(const std::string& url)> open_external;
  // Documents that a window may also show besides the application's own, which the
  // navigation policy lets through (tests load a document of another origin with it; the
  // program sets none). The bridge is never given to them.
  std::function<bool(std::string_view uri)> also_navigable;
  // The words of the page a window shows once its page ended twice in a short time, and of the
  // view it draws without the engine once that page ended too, in the person's language (text
  // of static storage).
  StoppedPageWords stopped_page;
};

// How a top-level window with its webview is made: what every window of the platform has
// (label, page relative to the page origin, title, sizes in logical pixels; a size of 0 leaves
// GTK's) and the settings of a declared window such as the main one.
struct WindowOptions {
  WindowSpec spec;
  bool visible = true;
  // Without the system's frame a resizable window takes its own resize edges: a press of the
  // first button within kResizeBorder pixels of its border starts a resize drag there.
  bool decorated = true;
  bool resizable = true;
  bool centred = true;
};

// The answer to one call of `window.pelm.invoke`. resolve() and reject() may be called once,
// from any thread; the page's promise settles on the UI thread. A reply that is dropped
// unanswered rejects with "invoke_dropped". Movable, not copyable.
class InvokeReply {
 public:
  struct State;
  explicit InvokeReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  InvokeReply(InvokeReply&&) noexcept = default;
  InvokeReply& operator=(InvokeReply&&) noexcept = default;
  ~InvokeReply();

  // Settles the promise with a JSON value (its text).
  void resolve(std::string json_text);
  // Rejects the promise with a text (the page sees a string).
  void reject(std::string message);

 private:
  std::shared_ptr<State> state_;
};

// A call of `window.pelm.invoke(name, args)` from a page of the application's own origin (the
// window's page is checked; frames of other origins are kept out by the content security
// policy, as WebKit does not say which frame posted a message). Calls from other pages are
// rejected with "invoke_origin_not_allowed" and never reach the handler.
struct Invocation {
  std::string window_label;  // the calling window
  std::string name;          // e.g. "desktop_invoke"
  std::string args_json;     // the argument object as JSON text ("null" when absent)
  // Set when the page sent a command and its payload apart (window.pelm.invokeCommand):
  // args_json is then the payload's JSON text as the page wrote it.
  std::optional<std::string> command;
};
using InvokeHandler = std::function<void(Invocation, InvokeReply)>;

// Called when the user (or close_window) asks to close a window; answers true to keep it open.
// A close it lets go on is then put to the window's page, which may keep the window too.
using CloseRequestHandler = std::function<bool(const std::string& label)>;
// Called on the UI thread once a window is gone (its native window destroyed), with its label.
using ClosedHandler = std::function<void(const std::string& label)>;

class WebApplication {
 public:
  // Initialises GTK on this thread (which becomes the UI thread) and makes the shared web
  // context with both schemes. Fails "gtk_display_unavailable" without a display. One per
  // process.
  static Result<std::unique_ptr<WebApplication>> create(WebApplicationOptions options);
  ~WebApplication();
  WebApplication(const WebApplication&) = delete;
  WebApplication& operator=(const WebApplication&) = delete;

  // Handlers; set them before run().
  void set_invoke_handler(InvokeHandler handler);
  void set_close_request_handler(CloseRequestHandler handler);
  void set_closed_handler(ClosedHandler handler);
  // What the pages are told when a quit asks them (exit_when_pages_agree): a JSON value's text,
  // made on the UI thread at each quit (none: null).
  void set_quit_details(std::function<std::string()> details);

  // Window operations; a label with no window fails "window_closed:<label>"
  // (platform::kWindowClosed).
  Result<void> create_window(const WindowOptions& options);
  bool has_window(const std::string& label);
  Result<void> show_window(const std::string& label);
  Result<void> hide_window(const std::string& label);
  Result<void> focus_window(const std::string& label);
  Result<void> minimize_window(const std::string& label);
  Result<void> maximize_window(const std::string& label);
  Result<void> unmaximize_window(const std::string& label);
  Result<void> restore_window(const std::string& label);  // out of the minimised state
  Result<bool> is_maximized(const std::string& label);
  // Waits (never on the UI thread, where it answers at once) until the window's maximised state
  // is `maximized` or `limit` has passed, and answers the state then.
  Result<bool> wait_until_maximized(const std::string& label, bool maximized,
                                    std::chrono::milliseconds limit);
  Result<bool> is_minimized(const std::string& label);
  Result<bool> is_visible(const std::string& label);
  Result<void> set_skip_taskbar(const std::string& label, bool skip);
  // Starts moving the window with the mouse from the pointer's position.
  Result<void> start_drag(const std::string& label);
  // Asks the window to close: the close request handler decides, as for the user's close.
  Result<void> close_window(const std::string& label);

  // Sends an event to every window that may hear events: listeners of `event` get the JSON value
  // `payload_json`.
  Result<void> emit(std::string_view event, std::string_view payload_json);

  // Runs `task` on the UI thread soon. Thread-safe. Fails "ui_thread_stopped" once the event
  // loop has ended.
  Result<void> post(std::function<void()> task);
  // Runs `work` on the UI thread and answers its outcome; a caller on another thread waits for
  // it, a caller on the UI thread runs it at once. Fails "ui_thread_stopped" once the event
  // loop has ended.
  Result<void> call_on_ui(const std::function<Result<void>()>& work);

  // Runs the event loop until exit() and answers its code. UI thread only.
  int run();
  // Ends the event loop with `code`. Thread-safe.
  void exit(int code);
  // Asks every window's page first (as a close does, see the bridge's close guard): when all
  // let go, calls `agreed` (when given) and ends the event loop with `code`; when one keeps its
  // window, nothing happens (that page asks its user and quits again itself). Thread-safe.
  void exit_when_pages_agree(int code, std::function<void()> agreed = {});
  // From the moment exit() or exit_when_pages_agree() is called, unless a page keeps its
  // window: the application takes over no later start of the program then. Thread-safe.
  bool ending() const;

  // Whether this application lets WebDriver sessions drive it.
  bool automation() const;

  struct Impl;

 private:
  explicit WebApplication(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelm::platform::gtk
