/*
 * Turns command-line flags into application actions and carries them to the queue that the web UI
 * drains. A second start enters at on_second_instance, which only posts a task; on the UI thread
 * the main window is brought forward first, then the arguments are parsed, queued and announced
 * with a single event. deliver_app_action follows the same window-then-queue path for one
 * ready-made action. Pending actions live in the DesktopNativeServiceState passed in, so the event
 * carries no payload and merely says that there is something to drain.
 */
#include "shell/app_actions.hpp"

#include <utility>

#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {
namespace {

// Only the error's text is escaped, which keeps a report to one line; the prefix is written as
// given, so callers pass a plain literal.
void report_failure(std::string_view prefix, const Error& error) {
  diag::write_standard_error_line(std::string(prefix) +
                                  diag::escape_control_characters(error.diagnostic()));
}

}  // namespace

json::Value to_json(const DesktopAppAction& action) {
  json::Value out = json::Value::object();
  out["type"] = action.type;
  // Without a payload the key is left out altogether, not written as null.
  if (action.payload) out["payload"] = *action.payload;
  return out;
}

json::Value to_json(std::span<const DesktopAppAction> actions) {
  json::Value out = json::Value::array();
  for (const DesktopAppAction& action : actions)
    out.push_back(to_json(action));
  return out;
}

DesktopAppAction new_project_action() {
  return {std::string(kNewProjectAction), std::nullopt};
}

DesktopAppAction open_project_action(std::string project_id, bool canvas) {
  json::Value payload = json::Value::object();
  payload["projectId"] = std::move(project_id);
  return {std::string(canvas ? kOpenCanvasAction : kOpenWorkbenchAction), std::move(payload)};
}

std::string parse_launch_flag_project(std::string_view value) {
  // Putting the name in front makes the value the first pair of a query, so the form parser does
  // the unescaping. "a&b" becomes "project=a&b", whose first pair yields "a"; a later "project"
  // pair is not reached.
  const std::string query = "project=" + std::string(value);
  for (auto& [name, decoded] : form_urlencoded::parse(query)) {
    if (name == "project") return std::move(decoded);
  }
  return {};
}

std::optional<DesktopAppAction> parse_launch_flag(std::string_view argument) {
  // Arguments are text: one that is not UTF-8 is no flag of ours.
  if (!utf8::is_valid(argument)) return std::nullopt;
  // The whole argument must be equal, so "--pelm-new-project=1" falls through to the prefix tests
  // and is rejected there.
  if (argument == kNewProjectFlag) return new_project_action();
  bool canvas = false;
  if (argument.starts_with(kOpenWorkbenchFlag)) {
    argument.remove_prefix(kOpenWorkbenchFlag.size());
  } else if (argument.starts_with(kOpenCanvasFlag)) {
    argument.remove_prefix(kOpenCanvasFlag.size());
    canvas = true;
  } else {
    return std::nullopt;
  }
  std::string project_id = parse_launch_flag_project(argument);
  // An open action must name a project: "--pelm-open-canvas=" gives no action instead of one with
  // an empty id.
  if (project_id.empty()) return std::nullopt;
  return open_project_action(std::move(project_id), canvas);
}

std::string build_launch_flag_argument(std::string_view project_id, bool canvas) {
  // Encoding turns "&" into "%26"; left bare, it would end the id when the flag is parsed.
  return std::string(canvas ? kOpenCanvasFlag : kOpenWorkbenchFlag) +
         form_urlencoded::encode(project_id);
}

std::vector<DesktopAppAction> launch_actions_from_args(std::span<const std::string> args) {
  std::vector<DesktopAppAction> actions;
  for (const std::string& argument : args) {
    if (auto action = parse_launch_flag(argument)) actions.push_back(std::move(*action));
  }
  return actions;
}

Result<void> show_main_window(platform::Application& app) {
  const std::shared_ptr<platform::Window> window = app.window(kMainWindowLabel);
  if (!window) return fail(std::string(kMainWindowMissing));
  // Each step returns on its own failure and nothing is rolled back, so a window can be back on
  // the taskbar and still hidden.
  if (auto done = window->set_skip_taskbar(false); !done) return done;
  const Result<bool> minimized = window->is_minimized();
  if (!minimized) return fail_from(minimized);
  if (*minimized) {
    if (auto done = window->unminimize(); !done) return done;
  }
  if (auto done = window->show(); !done) return done;
  return window->set_focus();
}

Result<void> queue_and_announce(platform::Application& app, DesktopNativeServiceState& state,
                                std::vector<DesktopAppAction> actions) {
  // A false answer means there is nothing new to announce and counts as success. If the emit below
  // fails, the actions stay queued and a later drain still returns them.
  if (!state.queue_app_actions(std::move(actions))) return {};
  return app.emit(kAppActionAvailableEvent, nullptr);
}

Result<void> deliver_app_action(platform::Application& app, DesktopNativeServiceState& state,
                                DesktopAppAction action) {
  if (auto shown = show_main_window(app); !shown) return shown;
  std::vector<DesktopAppAction> actions;
  actions.push_back(std::move(action));
  return queue_and_announce(app, state, std::move(actions));
}

void deliver_launch_actions(platform::Application& app, DesktopNativeServiceState& state,
                            std::vector<std::string> args) {
  // This runs as a posted task with no caller to take an error, hence the report. A failed window
  // step also drops the arguments before they are parsed.
  if (auto shown = show_main_window(app); !shown) {
    report_failure("single_instance_action_failed:", shown.error());
    return;
  }
  std::vector<DesktopAppAction> actions = launch_actions_from_args(args);
  if (actions.empty()) return;
  if (auto announced = queue_and_announce(app, state, std::move(actions)); !announced) {
    report_failure("single_instance_action_failed:", announced.error());
  }
}

bool on_second_instance(platform::Application& app, DesktopNativeServiceState& state,
                        platform::SecondStart start) {
  if (app.ending()) return false;
  // The task runs after this call has returned, so it owns the arguments but refers to app and
  // state. Without mutable, the captured vector would be const and the move would copy it.
  auto posted = app.post_to_ui([&app, &state, args = std::move(start.args)]() mutable {
    deliver_launch_actions(app, state, std::move(args));
  });
  if (!posted) report_failure("single_instance_action_schedule_failed:", posted.error());
  // True means the task was posted; a failure during delivery is reported later and does not
  // change this answer.
  return posted.has_value();
}

}  // namespace pelm::shell
