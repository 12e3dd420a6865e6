/*
 * Brings up the desktop host, and deals with window closes and later starts. The prepare step
 * makes a plan, the runtime step starts the service with the plan's configuration, and the finish
 * step turns both into the shell state, tray icon, jump list and visible main window. A later
 * start can wait in two places: in the relay until there is a handler, then in the slot until the
 * shell state exists. Failures of the setup steps return as a Result, while those that must not
 * stop the program go out as one error line.
 */
#include "app/desktop_shell.hpp"

#include <iostream>
#include <memory>
#include <span>
#include <utility>

#include "app/startup_trace.hpp"
#include "diag/debug_console.hpp"
#include "service/runtime.hpp"
#include "shell/app_actions.hpp"
#include "shell/app_config.hpp"
#include "shell/jump_list.hpp"
#include "shell/tray_menu.hpp"
#include "storage/storage_ops.hpp"

namespace pelm::app {

namespace {

void write_standard_error(std::string_view line) {
  std::cerr << line << '\n' << std::flush;
}

std::chrono::steady_clock::time_point steady_now() {
  return std::chrono::steady_clock::now();
}

double milliseconds_between(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

bool desktop_invoke_handler(std::string_view name) {
  return name == "desktop_invoke";
}

bool hide_main_window_on_close(platform::Window& window,
                               const shell::DesktopNativeServiceState* state,
                               const ErrorLine& error_line) {
  if (window.label() != shell::kMainWindowLabel) return true;
  // No state yet, as while the service runtime still starts, counts as not exiting, so the window
  // hides.
  if (state != nullptr && state->exiting()) return true;
  // The taskbar entry goes only after the window is hidden; if hiding fails the entry stays and
  // the window can still be reached from it.
  Result<void> hidden = window.hide();
  if (hidden) hidden = window.set_skip_taskbar(true);
  if (!hidden) {
    const std::string line = std::string(kHideToTrayFailed) + hidden.error().message();
    error_line ? error_line(line) : write_standard_error(line);
  }
  return false;
}

void ShellSlot::when_ready(Work work) {
  if (state_) {
    work();
  } else {
    waiting_.push_back(std::move(work));
  }
}

// A null state leaves the slot open for a later call, and a second state is ignored.
void ShellSlot::fill(std::shared_ptr<shell::DesktopNativeServiceState> state) {
  if (state_ || !state) return;
  state_ = std::move(state);
  // The state is set and the list emptied before any work runs. Work that calls when_ready() again
  // therefore runs its new work at once and does not grow the vector being walked.
  std::vector<Work> waiting = std::exchange(waiting_, {});
  for (Work& work : waiting)
    work();
}

// The handler runs under the lock, so it must not call back into this relay. The same lock makes
// stop() wait for a call that is under way.
bool SecondStartRelay::deliver(platform::SecondStart start) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  if (handler_) return handler_(std::move(start));
  held_.push_back(std::move(start));
  return true;
}

void SecondStartRelay::deliver_to(platform::SecondStartHandler handler) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  handler_ = std::move(handler);
  // Replayed under the lock, so a start that arrives meanwhile waits and cannot overtake the held
  // ones. The handler's answers are dropped, since deliver() has already answered true for these.
  for (platform::SecondStart& start : std::exchange(held_, {}))
    handler_(std::move(start));
}

void SecondStartRelay::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  handler_ = nullptr;
  held_.clear();
}

bool hand_over_second_start(platform::Application& app, ShellSlot& slot,
                            platform::SecondStart start, const ErrorLine& error_line) {
  // Asked before the post: a quit asked from here on does not meet a start it took.
  if (app.ending()) return false;
  // Two stages: the post moves to the UI thread, which owns the slot, and the slot then waits for
  // the state. Both lambdas hold references, so the application and the slot must outlive the
  // posted work. The state is dereferenced without a check because the slot runs work only once
  // filled.
  auto posted = app.post_to_ui([&app, &slot, args = std::move(start.args)]() mutable {
    slot.when_ready([&app, &slot, args = std::move(args)]() mutable {
      shell::deliver_launch_actions(app, *slot.state(), std::move(args));
    });
  });
  if (!posted) {
    const std::string line = "single_instance_action_schedule_failed:" + posted.error().message();
    error_line ? error_line(line) : write_standard_error(line);
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> app_data_folder(const platform::AppFolders& folders) {
  auto local = folders.local_app_data();
  if (!local) return std::nullopt;
  return *local / shell::kAppIdentifier;
}

void make_app_data_folder_private(const std::filesystem::path& folder,
                                  const ErrorLine& error_line) {
  // Three outcomes: an error gives its message, a count above zero gives the line with the folder
  // and the number, and zero says nothing. The caller is not told of a failure, so the start goes
  // on.
  const auto changed = platform::make_folder_tree_private(folder);
  std::string line;
  if (!changed) {
    line = changed.error().message();
  } else if (*changed > 0) {
    line = std::string(kAppDataFolderMadePrivate) + ":" + folder.string() + " (" +
           std::to_string(*changed) + " entries)";
  } else {
    return;
  }
  error_line ? error_line(line) : write_standard_error(line);
}

Result<ShellPlan> prepare_desktop_shell(const SetupInputs& inputs) {
  const SteadyNow now = inputs.now ? inputs.now : steady_now;
  const ConsoleLine log = inputs.console_line ? inputs.console_line : diag::debug_console_log;
  ShellPlan plan;
  // Taken first, because the last log line of the finish step measures the whole start from here.
  plan.started = now();
  startup_mark("setup hook");

  auto folder = app_data_folder(inputs.folders);
  if (!folder) return fail(std::string(kAppDataFolderUnavailable));
  plan.app_data_folder = std::move(*folder);
  plan.recent_file = plan.app_data_folder / kRecentProjectsFolder / kRecentProjectsFile;

  // PELM_DATA_DIR, when it names a folder, moves the workspace; the recent projects stay.
  auto data_dir = service::configured_data_dir(inputs.environment);
  if (!data_dir) return fail_from(data_dir);
  // Two layers to open: the result, checked above, holds an optional folder. Without one the
  // workspace falls back to the application data folder.
  auto config = service::build_desktop_service_config(*data_dir ? **data_dir : plan.app_data_folder,
                                                      inputs.environment);
  if (!config) return fail_from(config);
  plan.config = std::move(*config);
  log("SYS", std::nullopt,
      "开始初始化 DesktopServiceRuntime (db=" + plan.config.database_path.string() +
          ", storage_root=" + plan.config.asset_root.string() + ")");
  return plan;
}

// May run off the UI thread, so it leaves the application in the inputs alone. A failed start is
// not returned as an error but carried in the result, for the finish step to report.
ShellRuntime start_shell_runtime(const SetupInputs& inputs, service::DesktopServiceConfig config) {
  const SteadyNow now = inputs.now ? inputs.now : steady_now;
  const auto started = now();
  ShellRuntime runtime{.start = inputs.start_runtime(std::move(config)), .inventory = {}};
  if (runtime.start) {
    startup_mark("service runtime started");
    // Counted before the clock is read again, so the latency covers the start and the count
    // together.
    runtime.inventory = storage::count_startup_inventory(*runtime.start->runtime);
  }
  runtime.latency_ms = milliseconds_between(started, now());
  return runtime;
}

Result<DesktopShell> finish_desktop_shell(const SetupInputs& inputs, ShellPlan plan,
                                          ShellRuntime runtime) {
  const SteadyNow now = inputs.now ? inputs.now : steady_now;
  const ConsoleLine log = inputs.console_line ? inputs.console_line : diag::debug_console_log;
  const ErrorLine error_line = inputs.error_line ? inputs.error_line : write_standard_error;
  platform::Application& app = inputs.app;

  // Checked before anything is built, so a failed runtime leaves no tray icon or control API
  // behind.
  if (!runtime.start) return fail_from(runtime.start);
  DesktopShell shell;
  shell.app_data_folder = std::move(plan.app_data_folder);
  shell.start = std::move(*runtime.start);
  const storage::StartupInventory& inventory = runtime.inventory;
  log("SYS", runtime.latency_ms,
      "DesktopServiceRuntime 初始化完成 (SQLite + StorageRoot + SDK Session | 项目: " +
          std::to_string(inventory.projects) +
          ", 资产库: " + std::to_string(inventory.asset_library_entries) +
          ", 全局存储桶: " + std::to_string(inventory.global_bucket_entries) +
          ", 存储桶文件: " + std::to_string(inventory.bucket_files) + ")");

  // Needs both the setting and a function to serve it; without the function the host comes up with
  // no control API.
  if (shell.start.control_api.enabled && inputs.serve_control_api) {
    inputs.serve_control_api(shell.start.control_api, *shell.start.handle);
  }

  shell.state = shell::new_native_service_state(
      shell.start.handle, plan.recent_file, shell::HostWords::from_environment(inputs.environment));
  // A quit tells the pages how many paid requests it would cut off: they ask the person first.
  app.set_quit_details(
      [runtime = std::weak_ptr<service::DesktopServiceRuntime>(shell.start.runtime)] {
        // Held weakly, so that this callback does not keep the runtime alive. Two paid requests in
        // flight give {"running":2}; a runtime that is gone counts as 0.
        const auto alive = runtime.lock();
        const std::size_t running = alive ? alive->paid_requests.in_flight_count() : 0;
        return "{\"running\":" + std::to_string(running) + "}";
      });
  // One snapshot feeds both the tray menu and the jump list, so the two start from the same
  // projects.
  const std::vector<shell::RecentProjectEntry> recent = shell.state->snapshot_recent_projects();

  shell::TrayMenuBuild menu = shell::build_tray_menu(recent, shell.state->words());
  // Stored before the icon is made, so that the state knows the actions by the time a menu item
  // can be chosen.
  shell.state->store_tray_recent_actions(std::move(menu.recent_actions));
  auto tray = app.create_tray_icon(shell::tray_icon_spec(app, shell.state, std::move(menu.menu)));
  if (!tray) return fail_from(tray);
  shell.tray = std::move(*tray);
  startup_mark("tray icon made");

  if (auto jump = shell::refresh_jump_list(app, recent, shell.state->words()); !jump) {
    return fail_from(jump);
  }

  startup_mark("jump list refreshed");
  // A missing window is only reported here, but a window that cannot be shown or focused ends the
  // setup with its error.
  if (const auto main = app.window(shell::kMainWindowLabel)) {
    if (auto shown = main->show(); !shown) return fail_from(shown);
    if (auto focused = main->set_focus(); !focused) {
      return fail_from(focused);
    }
  } else {
    error_line(kMainWindowMissingAfterSetup);
  }

  // Drops the program path: {"app", "x"} leaves {"x"}. The empty case is split off because
  // subspan(1) of an empty span is undefined. The result views the inputs' own strings, without a
  // copy.
  const std::span<const std::string> own_args =
      inputs.args.empty() ? std::span<const std::string>{}
                          : std::span<const std::string>(inputs.args).subspan(1);
  if (auto shown = shell::show_main_window(app); !shown) {
    return fail_from(shown);
  }
  if (auto actions = shell::launch_actions_from_args(own_args); !actions.empty()) {
    if (auto queued = shell::queue_and_announce(app, *shell.state, std::move(actions)); !queued) {
      return fail_from(queued);
    }
  }

  // Counted from the start of the prepare step, so it includes the runtime's start and any wait
  // between the steps.
  log("SYS", milliseconds_between(plan.started, now()),
      std::string(kFrameworkName) +
          " 主窗口已显示并完成启动挂载，正在监听前后端全部 IPC / HTTP 请求...");
  return shell;
}

Result<DesktopShell> setup_desktop_shell(SetupInputs inputs) {
  auto plan = prepare_desktop_shell(inputs);
  if (!plan) return fail_from(plan);
  // Moves the configuration out of the plan before the plan is handed on. That works because the
  // finish step reads only the plan's paths and start time.
  ShellRuntime runtime = start_shell_runtime(inputs, std::move(plan->config));
  return finish_desktop_shell(inputs, std::move(*plan), std::move(runtime));
}

std::vector<std::string> debug_console_banner(std::int64_t pid,
                                              const std::filesystem::path& log_path) {
  // The parentheses matter: with braces this would be the two characters "P=", as 80 is the code
  // of "P".
  const std::string rule(80, '=');
  return {
      rule,
      "PelmAI 后台命令行监控模式已启动 | PID=" + std::to_string(pid) +
          " | 日志文件=" + log_path.string(),
      "耗时颜色说明: 绿色 <50ms (极速) | 黄色 50-200ms (正常) | 红色 >=200ms [SLOW] (慢请求/卡顿)",
      "分类说明: [FE-IPC] 前端调后端 | [BE-IPC] 后端处理IPC | [FE-HTTP] 前端网络请求 | [SDK-HTTP] "
      "AI网关请求 | [FE-LAG!] UI主线程阻塞",
      rule,
  };
}

}  // namespace pelm::app
