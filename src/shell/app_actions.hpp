#pragma once
// Application actions: what the host asks the web UI to do (create or open a project). They
// come from launch flags of this start or of a second start, and from the tray; they wait in
// the shell state's queue until the web UI drains it.
//
// Thread safety: DesktopAppAction is a value; the free functions keep no state.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_config.hpp"  // kMainWindowLabel

namespace pelm::shell {

class DesktopNativeServiceState;

inline constexpr std::string_view kNewProjectAction = "new-project";
inline constexpr std::string_view kOpenWorkbenchAction = "open-project-workbench";
inline constexpr std::string_view kOpenCanvasAction = "open-project-canvas";

inline constexpr std::string_view kNewProjectFlag = "--pelm-new-project";
inline constexpr std::string_view kOpenWorkbenchFlag = "--pelm-open-workbench=";
inline constexpr std::string_view kOpenCanvasFlag = "--pelm-open-canvas=";

inline constexpr std::string_view kAppActionAvailableEvent = "pelm://app-action-available";
inline constexpr std::string_view kMainWindowMissing = "main_window_missing";

struct DesktopAppAction {
  std::string type;
  std::optional<json::Value> payload;  // {"projectId": id} for the two open actions

  friend bool operator==(const DesktopAppAction&, const DesktopAppAction&) = default;
};

// {"type": ...} or {"payload": ..., "type": ...}.
json::Value to_json(const DesktopAppAction& action);
json::Value to_json(std::span<const DesktopAppAction> actions);

DesktopAppAction new_project_action();
DesktopAppAction open_project_action(std::string project_id, bool canvas);

// The id of a launch flag's value (form-urlencoded, ends at the first "&"); empty when none.
std::string parse_launch_flag_project(std::string_view value);
// The action of one command-line argument, or none (always none for an argument that is not
// valid UTF-8).
std::optional<DesktopAppAction> parse_launch_flag(std::string_view argument);
// The open flag of `project_id`: parse_launch_flag of it gives the id back.
std::string build_launch_flag_argument(std::string_view project_id, bool canvas);
// The actions of every argument that is a launch flag, in order.
std::vector<DesktopAppAction> launch_actions_from_args(std::span<const std::string> args);

// Brings the window "main" forward: back on the taskbar, restored when minimised, shown,
// focused. Fails with "main_window_missing" when there is none, or with the first failing
// step's error.
Result<void> show_main_window(platform::Application& app);

// Queues the actions and, when the queue grew, emits "pelm://app-action-available".
Result<void> queue_and_announce(platform::Application& app, DesktopNativeServiceState& state,
                                std::vector<DesktopAppAction> actions);
// show_main_window, then queue_and_announce of the one action. When the window cannot be
// shown the action is dropped.
Result<void> deliver_app_action(platform::Application& app, DesktopNativeServiceState& state,
                                DesktopAppAction action);

// A second start's hand-over, run on the UI thread: brings the main window forward, then
// queues the actions of every argument (the program path included). Failures are reported on
// standard error as "single_instance_action_failed:<text>".
void deliver_launch_actions(platform::Application& app, DesktopNativeServiceState& state,
                            std::vector<std::string> args);
// The single-instance guard's handler: posts deliver_launch_actions to the UI thread;
// reports "single_instance_action_schedule_failed:<text>" when it cannot. Answers whether it
// took the start: an application that is ending takes none. `app` and `state` must outlive
// the guard.
bool on_second_instance(platform::Application& app, DesktopNativeServiceState& state,
                        platform::SecondStart start);

}  // namespace pelm::shell
