#pragma once
// The program's own logic around the platform: the setup hook that brings up the desktop host
// (data folder, service configuration and runtime, control API, shell state, tray icon, jump
// list, the visible main window, the launch actions of the command line), the main window's
// close handler (hide to the tray), the admission of invocations, the hand-over of a second
// start, and the debug console's banner. The GTK assembly is in main.cpp; everything here works
// against platform::Application, so tests use the recording double.
//
// The setup hook comes in three parts so that the program can start the service runtime (the
// slow part: the database, the credential store) on a thread of its own while GTK and WebKit
// start and the main window's page loads: prepare_desktop_shell, start_shell_runtime,
// finish_desktop_shell. setup_desktop_shell runs the three in a row.
//
// Thread safety: prepare_desktop_shell, finish_desktop_shell, setup_desktop_shell and
// hide_main_window_on_close run on the UI thread; start_shell_runtime on any thread. A ShellSlot
// belongs to the UI thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/startup.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "control_api_config/config.hpp"
#include "platform/app_folders.hpp"
#include "platform/application.hpp"
#include "platform/single_instance.hpp"
#include "service/config.hpp"
#include "service/handle.hpp"
#include "shell/shell_state.hpp"
#include "storage/legacy_import.hpp"

namespace pelm::app {

inline constexpr std::string_view kAppDataFolderUnavailable = "app_data_folder_unavailable";
inline constexpr std::string_view kAppDataFolderMadePrivate = "app_data_folder_made_private";
inline constexpr std::string_view kMainWindowMissingAfterSetup = "main_window_missing_after_setup";
inline constexpr std::string_view kHideToTrayFailed = "main_window_hide_to_tray_failed:";
inline constexpr std::string_view kRecentProjectsFolder = "desktop-shell";
inline constexpr std::string_view kRecentProjectsFile = "recent-projects.json";
// The name of the webview framework in the start-up's last log line.
inline constexpr std::string_view kFrameworkName = "GTK/WebKitGTK";

// A debug-console line: channel, latency in milliseconds, message.
using ConsoleLine = std::function<void(std::string_view tag, std::optional<double> latency_ms,
                                       std::string_view message)>;
// A line for standard error (without its line break).
using ErrorLine = std::function<void(std::string_view line)>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Whether the invocation named `name` is the one the host answers: "desktop_invoke", compared
// byte for byte.
bool desktop_invoke_handler(std::string_view name);

// The shell state once the setup hook has made it, and the work that waits for it (invocations
// and hand-overs that arrive while the service runtime still starts). UI thread only.
class ShellSlot {
 public:
  using Work = std::move_only_function<void()>;

  // Empty until fill().
  const std::shared_ptr<shell::DesktopNativeServiceState>& state() const { return state_; }
  // Runs `work` at once when the slot is filled, else when it is, in the order of arrival.
  // Work still waiting when the slot goes is dropped unrun.
  void when_ready(Work work);
  // Fills the slot (once) and runs the work that waited for it.
  void fill(std::shared_ptr<shell::DesktopNativeServiceState> state);

 private:
  std::shared_ptr<shell::DesktopNativeServiceState> state_;
  std::vector<Work> waiting_;
};

// Later starts heard by the single-instance guard, held until the program can act on them: the
// guard is claimed before GTK starts, so that a later start hands over without starting it, and
// the desktop application exists only afterwards. May be shared between threads.
class SecondStartRelay {
 public:
  // The guard's handler: hands `start` on and answers the handler's answer, or holds it until
  // deliver_to() (true). Once stopped: false, the start is left to a later instance.
  bool deliver(platform::SecondStart start);
  // From now on starts go to `handler`, the held ones first, in the order they came.
  void deliver_to(platform::SecondStartHandler handler);
  // Takes no later start; once it returns, the handler is not called again.
  void stop();

 private:
  Mutex mutex_;  // held while the handler runs
  platform::SecondStartHandler handler_ GUARDED_BY(mutex_);
  std::vector<platform::SecondStart> held_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// Decides a close request of `window`: true lets it close. The main window hides to the tray
// (taken off the taskbar once hidden) unless the tray's exit item set the exit flag; a failure
// to hide is written as "main_window_hide_to_tray_failed:<text>" and the close is still
// prevented. Other windows close.
bool hide_main_window_on_close(platform::Window& window,
                               const shell::DesktopNativeServiceState* state,
                               const ErrorLine& error_line);

// A later start of the program, heard on the guard's thread: posts the hand-over (main window
// forward, the start's launch actions queued and announced) to the UI thread, where it runs
// once the setup hook has filled the slot. Answers whether it took the start: an application
// that is ending takes none (the later start then waits and runs itself), and one whose UI
// thread takes no more work says "single_instance_action_schedule_failed:<text>".
bool hand_over_second_start(platform::Application& app, ShellSlot& slot,
                            platform::SecondStart start, const ErrorLine& error_line);

// The application data folder: the local application data folder joined with the identifier.
std::optional<std::filesystem::path> app_data_folder(const platform::AppFolders& folders);

// Makes the application data folder, where the web engine keeps the pages' storage and cache,
// private before the engine starts (platform::make_folder_tree_private): says
// "app_data_folder_made_private:<folder> (<n> entries)" when it closed any (a folder left open
// by an earlier version), or the error when the folder cannot be made.
void make_app_data_folder_private(const std::filesystem::path& folder, const ErrorLine& error_line);

// What the setup hook works with; the program fills it from the process.
struct SetupInputs {
  platform::Application& app;
  const platform::AppFolders& folders;
  env::Environment environment;  // as the program read it at start
  // The process's command line, the program path first.
  std::vector<std::string> args;
  // Starts the service runtime for the configuration.
  std::function<Result<automation::DesktopServiceStart>(service::DesktopServiceConfig config)>
      start_runtime;
  // Starts the control API as a detached task; called only when it is enabled.
  std::function<void(control_api::ControlApiConfig config, service::DesktopServiceHandle handle)>
      serve_control_api;
  ConsoleLine console_line;  // none: diag::debug_console_log
  ErrorLine error_line;      // none: standard error
  SteadyNow now;             // none: the steady clock
};

// What the setup hook brought up; kept for the life of the event loop.
struct DesktopShell {
  std::filesystem::path app_data_folder;
  automation::DesktopServiceStart start;
  std::shared_ptr<shell::DesktopNativeServiceState> state;
  std::shared_ptr<platform::TrayIcon> tray;
};

// The setup hook's steps before the service runtime: the data folder, the service configuration
// and the runtime's first log line. Fails when the folder cannot be found or the configuration
// is invalid.
struct ShellPlan {
  std::filesystem::path app_data_folder;
  std::filesystem::path recent_file;
  service::DesktopServiceConfig config;
  std::chrono::steady_clock::time_point started;  // when the hook began
};
Result<ShellPlan> prepare_desktop_shell(const SetupInputs& inputs);

// The service runtime started for `config`, with the start-up inventory and the time both took.
struct ShellRuntime {
  Result<automation::DesktopServiceStart> start;
  storage::StartupInventory inventory;  // zero when the start failed
  double latency_ms = 0;
};
ShellRuntime start_shell_runtime(const SetupInputs& inputs, service::DesktopServiceConfig config);

// The rest of the hook once the runtime is there: its second log line, the control API, the
// shell state, tray icon, jump list, the main window shown, the launch actions, the last log
// line. Fails with the runtime's error when it did not start, else with the first failing
// step's.
Result<DesktopShell> finish_desktop_shell(const SetupInputs& inputs, ShellPlan plan,
                                          ShellRuntime runtime);

// The setup hook in one go on the calling thread: everything the desktop host needs, in order.
// The first failing step ends it with that step's error.
Result<DesktopShell> setup_desktop_shell(SetupInputs inputs);

// The five lines the debug console starts with (process id and log file named).
std::vector<std::string> debug_console_banner(std::int64_t pid,
                                              const std::filesystem::path& log_path);

}  // namespace pelm::app
