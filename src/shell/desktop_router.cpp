#include "shell/desktop_router.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/base64.hpp"
#include "diag/debug_console.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "platform/asset_path.hpp"
#include "process/process.hpp"
#include "router/command_traits.hpp"
#include "router/own_commands.hpp"
#include "router/router.hpp"
#include "router/typed_requests.hpp"
#include "service/runtime.hpp"
#include "shell/canvas_windows.hpp"
#include "shell/kept_scenes.hpp"
#include "shell/page_views.hpp"
#include "shell/paid_commands.hpp"
#include "shell/tray_menu.hpp"
#include "shell/triposr.hpp"
#include "shell/update_commands.hpp"
#include "shell/video_frame.hpp"
#include "store/projects.hpp"

namespace pelm::shell {
namespace {

namespace asio = boost::asio;
using json::OrderedValue;
using Answer = Result<OrderedValue>;

// One command's inputs; lives as long as the command.
struct DesktopCall {
  const DesktopCommandHost& host;
  const std::string& caller;
  json::Value& payload;
  // The payload with its members in the order they came, for a command that passes it (or the
  // project in it) on unchanged; without it the command passes on `payload`, members in name
  // order.
  std::optional<OrderedValue>& ordered_payload;

  DesktopNativeServiceState& state() const { return *host.state; }
  net::BlockingPool& blocking_pool() const { return host.state->handle()->runtime->blocking; }
};

OrderedValue object_with(std::string_view name, OrderedValue value) {
  OrderedValue out = OrderedValue::object();
  out[std::string(name)] = std::move(value);
  return out;
}

Answer answer_of(Result<void> done) {
  if (!done) return fail_from(done);
  return OrderedValue();
}

std::optional<std::string> optional_text(const json::Value& payload, std::string_view name) {
  const auto text = router::ipc_optional_text(payload, name);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// ---- The calling window ----

Result<std::shared_ptr<platform::Window>> calling_window(const DesktopCall& call) {
  auto window = call.host.app.window(call.caller);
  if (window == nullptr) return fail(platform::kWindowClosed, call.caller);
  return window;
}

// Runs `operation` on the calling window and answers null.
template <Result<void> (platform::Window::*operation)()>
Answer on_calling_window(DesktopCall& call) {
  auto window = calling_window(call);
  if (!window) return fail_from(window);
  return answer_of(((**window).*operation)());
}

Answer window_state_get(DesktopCall& call) {
  auto window = calling_window(call);
  if (!window) return fail_from(window);
  auto maximized = (*window)->is_maximized();
  if (!maximized) return fail_from(maximized);
  return object_with("isMaximized", *maximized);
}

asio::awaitable<Answer> window_maximize_toggle(DesktopCall& call) {
  auto window = calling_window(call);
  if (!window) co_return fail_from(window);
  auto maximized = (*window)->is_maximized();
  if (!maximized) co_return fail_from(maximized);
  auto toggled = *maximized ? (*window)->unmaximize() : (*window)->maximize();
  if (!toggled) co_return fail_from(toggled);
  // The window system applies the change a moment later: the answer is the state once it has
  // (or, when it does not within the bound, the state then), waited for off the workers.
  auto settled = [target = *window, wanted = !*maximized] {
    return target->wait_until_maximized(wanted, kMaximizeSettleLimit);
  };
  auto now_maximized = co_await net::run_blocking(call.blocking_pool(), std::move(settled));
  if (!now_maximized) co_return fail_from(now_maximized);
  OrderedValue state = object_with("isMaximized", *now_maximized);
  if (auto emitted = call.host.app.emit(kWindowStateEvent, state); !emitted) {
    co_return fail_from(emitted);
  }
  co_return state;
}

// Leaves the exit flag alone (only the tray's exit item sets it): ending the event loop does
// not ask the windows to close. Their pages are asked first: one with unsaved work keeps the
// application running and asks its user (the answer is null either way).
Answer app_quit(DesktopCall& call) {
  call.host.app.quit(0);
  return OrderedValue();
}

// ---- Media, capture, notifications ----

Answer media_open_external(DesktopCall& call) {
  if (!router::ipc_optional_text(call.payload, "url")) return fail(std::string(kVideoUrlRequired));
  return fail(std::string(kVideoPlayerNotSupported));
}

// The file of the payload's asset, as the service router resolves it: fails `id_required`
// without a text `assetId`, else with the service router's text.
asio::awaitable<Result<std::string>> payload_asset_file(const DesktopCall& call,
                                                        std::string_view id_required) {
  const auto asset_id = router::ipc_optional_text(call.payload, "assetId");
  if (!asset_id) co_return fail(std::string(id_required));
  auto resolved =
      co_await router::resolve_asset_path(*call.state().handle(), std::string(*asset_id));
  if (!resolved) co_return fail_from(resolved);
  co_return std::move(resolved->path);
}

// The first frame of `video`, extracted on a thread of the blocking pool with an event loop of
// its own, so that no async worker waits for ffprobe and ffmpeg. A task that ends by an
// exception fails "video_frame_ffmpeg_join_failed".
asio::awaitable<Result<std::string>> extract_frame_off_workers(
    net::BlockingPool& pool, std::string video, env::Environment::Variables environment) {
  auto extract = [video = std::move(video), environment = std::move(environment)] {
    asio::io_context io;
    std::optional<Result<std::string>> png;
    asio::co_spawn(io, extract_video_frame_png(video, environment),
                   [&png](std::exception_ptr error, Result<std::string> done) {
                     if (error) std::rethrow_exception(error);
                     png.emplace(std::move(done));
                   });
    io.run();
    if (!png) throw std::runtime_error("frame extraction did not finish");
    return std::move(*png);
  };
  bool joined = true;
  Result<std::string> png = fail(std::string(kVideoFrameJoinFailed));
  try {
    png = co_await net::run_blocking(pool, std::move(extract));
  } catch (...) {
    joined = false;
  }
  if (!joined) co_return fail(std::string(kVideoFrameJoinFailed));
  co_return png;
}

asio::awaitable<Answer> assets_read_video_frame(DesktopCall& call) {
  auto path = co_await payload_asset_file(call, kVideoFrameAssetIdRequired);
  if (!path) co_return fail_from(path);
  if (auto allowed = check_asset_protocol_path(*path); !allowed) {
    co_return fail_from(allowed);
  }
  auto png = co_await extract_frame_off_workers(call.blocking_pool(), *path, call.host.environment);
  if (!png) co_return fail_from(png);
  OrderedValue answer = OrderedValue::object();
  answer["base64"] = base64::encode(*png);
  answer["mime"] = "image/png";
  co_return answer;
}

Answer window_capture_capabilities(DesktopCall&) {
  OrderedValue answer = OrderedValue::object();
  answer["available"] = true;
  answer["mode"] = std::string(kWindowCaptureMode);
  return answer;
}

// The payload as it came (members in name order when the road did not keep their order).
OrderedValue payload_in_order(const DesktopCall& call) {
  return call.ordered_payload ? *call.ordered_payload : json::to_ordered(call.payload);
}

Answer notifications_show(DesktopCall& call) {
  return answer_of(call.host.app.emit(kNotificationEvent, payload_in_order(call)));
}

// ---- Canvas and prompt-follower windows ----

Answer canvas_window_open(DesktopCall& call) {
  auto project = canvas_payload_project(call.payload);
  if (!project) return fail_from(project);
  auto id = canvas_project_id(**project);
  if (!id) return fail_from(id);
  const std::string title(
      router::ipc_optional_text(**project, "title").value_or(store::kUntitledProjectName));
  if (auto opened = open_project_canvas_window(
          call.state(), call.host.app, canvas_project_in_order(**project, call.ordered_payload));
      !opened) {
    return fail_from(opened);
  }
  auto recent = call.state().record_recent_project(*id, title, RecentProjectMode::Canvas);
  if (!recent) return fail_from(recent);
  if (auto refreshed = refresh_tray_and_jump_list(call.host.app, call.state(), *recent);
      !refreshed) {
    return fail_from(refreshed);
  }
  return object_with("opened", true);
}

Answer prompt_follower_window_open(DesktopCall& call) {
  if (auto opened = open_prompt_follower_window(call.host.app, call.state().words()); !opened) {
    return fail_from(opened);
  }
  return object_with("opened", true);
}

Answer canvas_window_context_get(DesktopCall& call) {
  const auto context = get_canvas_window_context(call.state(), call.caller);
  return context ? to_json(*context) : OrderedValue();
}

asio::awaitable<Answer> canvas_window_project_save(DesktopCall& call) {
  co_return answer_of(co_await save_canvas_project(
      call.host.state, call.host.app, std::move(call.payload), std::move(call.ordered_payload)));
}

Answer canvas_window_owner_focus(DesktopCall& call) {
  const auto main = call.host.app.window(kMainWindowLabel);
  if (main == nullptr) return OrderedValue();
  if (auto shown = main->show(); !shown) return fail_from(shown);
  return answer_of(main->set_focus());
}

// ---- Recent projects and application actions ----

Answer canvas_window_recent(DesktopCall& call) {
  OrderedValue ids = OrderedValue::array();
  for (std::string& id : call.state().recent_projects_by_mode(RecentProjectMode::Canvas))
    ids.push_back(std::move(id));
  return ids;
}

// Refreshes tray and jump list with the changed list, and answers the list.
Answer recent_list_answer(DesktopCall& call, Result<std::vector<RecentProjectEntry>> recent) {
  if (!recent) return fail_from(recent);
  if (auto refreshed = refresh_tray_and_jump_list(call.host.app, call.state(), *recent);
      !refreshed) {
    return fail_from(refreshed);
  }
  return json::encode_ordered(*recent);
}

Answer recent_projects_record(DesktopCall& call) {
  const auto project_id = router::ipc_optional_text(call.payload, "projectId");
  if (!project_id) return fail(std::string(kRecentProjectIdRequired));
  const auto title =
      router::ipc_optional_text(call.payload, "title").value_or(store::kUntitledProjectName);
  RecentProjectMode mode = RecentProjectMode::Workbench;
  if (const auto mode_text = router::ipc_optional_text(call.payload, "mode")) {
    const auto known = recent_project_mode_from_text(*mode_text);
    if (!known) return fail(kRecentProjectModeInvalid, *mode_text);
    mode = *known;
  }
  return recent_list_answer(call, call.state().record_recent_project(*project_id, title, mode));
}

Answer recent_projects_sync(DesktopCall& call) {
  std::vector<RecentProjectIdentity> identities;
  if (const json::Value* projects = json::find_member(call.payload, "projects")) {
    auto decoded = json::decode<std::vector<RecentProjectIdentity>>(*projects);
    if (!decoded) return fail_from(decoded);
    identities = std::move(*decoded);
  }
  return recent_list_answer(call, call.state().sync_recent_projects(identities));
}

// {"type", "payload"} in that order; no "payload" when the action has none.
Answer app_actions_drain(DesktopCall& call) {
  OrderedValue actions = OrderedValue::array();
  for (const DesktopAppAction& action : call.state().drain_app_actions()) {
    OrderedValue entry = object_with("type", action.type);
    if (action.payload) entry["payload"] = json::to_ordered(*action.payload);
    actions.push_back(std::move(entry));
  }
  return actions;
}

// ---- Updates ----

UpdateCommandContext update_context(const DesktopCall& call) {
  return UpdateCommandContext{
      .block = call.state().update(),
      .backend = call.host.updater,
      .config = call.host.update_config,
      .emit = application_emitter(call.host.app),
      .clock = call.host.clock,
  };
}

Answer updates_get_state(DesktopCall& call) {
  return get_update_state(call.state().update());
}

// Runs an update command on the blocking pool: it waits for the network.
template <Result<OrderedValue> (*command)(const UpdateCommandContext&)>
asio::awaitable<Answer> update_command_off_workers(DesktopCall& call) {
  // A local, not a temporary of the co_await expression (g++ 12 miscompiles those).
  auto run = [context = update_context(call)] { return command(context); };
  co_return co_await net::run_blocking(call.blocking_pool(), std::move(run));
}

// ---- TripoSR ----

Answer tripo_answer(Result<TriposrStatus> status) {
  if (!status) return fail_from(status);
  return json::to_ordered(to_json(*status));
}

Answer tripo_status(DesktopCall& call) {
  return tripo_answer(triposr_status(call.host.local_data_folder));
}

Answer tripo_detect(DesktopCall& call) {
  return tripo_answer(
      detect_triposr_package(call.host.local_data_folder, optional_text(call.payload, "root")));
}

Answer tripo_launch(DesktopCall& call) {
  static process::DetachedLauncher own_launcher;
  process::DetachedLauncher& launcher = call.host.launcher ? *call.host.launcher : own_launcher;
  return tripo_answer(launch_triposr(launcher, call.host.local_data_folder,
                                     optional_text(call.payload, "root"), call.host.environment));
}

asio::awaitable<Answer> tripo_generate(DesktopCall& call) {
  auto path = co_await payload_asset_file(call, kTripoAssetIdRequired);
  if (!path) co_return fail_from(path);
  auto mesh =
      co_await generate_triposr_mesh(call.host.local_data_folder, *path, call.host.environment);
  if (!mesh) co_return fail_from(mesh);
  co_return json::to_ordered(to_json(*mesh));
}

// ---- Debug console ----

Answer debug_status(DesktopCall& call) {
  auto status = router::debug_status(call.payload, *call.state().handle());
  if (!status) return fail_from(status);
  return json::to_ordered(*status);
}

Answer debug_frontend_log(DesktopCall& call) {
  diag::DebugConsole& console =
      call.host.console ? *call.host.console : diag::process_debug_console();
  return json::to_ordered(router::debug_frontend_log_to(call.payload, console));
}

// ---- Kept scenes (kept_scenes.hpp) ----

// A kept-scene command that works on the calling window's scene alone, on the blocking pool.
template <auto command>
asio::awaitable<Result<std::string>> kept_scene(DesktopCall& call) {
  KeptScenes& scenes = call.state().kept_scenes();
  co_return co_await net::run_blocking(call.blocking_pool(), [&]() -> Result<std::string> {
    auto answer = (scenes.*command)(call.caller, std::move(call.payload));
    if (!answer) return fail_from(answer);
    return json::write(*answer);
  });
}

asio::awaitable<Result<std::string>> canvas_scene_open_project(DesktopCall& call) {
  co_return co_await open_kept_project(call.state().kept_scenes(), *call.state().handle(),
                                       call.caller, std::move(call.payload));
}

asio::awaitable<Result<std::string>> canvas_scene_save(DesktopCall& call) {
  // A project-canvas window's save hands the project back to the main window.
  HandBack hand_back;
  if (call.caller != kMainWindowLabel) {
    hand_back = [&host = call.host](const json::Value& project) {
      return publish_canvas_project_update(*host.state, host.app, json::to_ordered(project));
    };
  }
  co_return co_await save_kept_scene(call.state().kept_scenes(), *call.state().handle(),
                                     call.caller, std::move(call.payload), std::move(hand_back));
}

asio::awaitable<Result<std::string>> canvas_scene_draft(DesktopCall& call) {
  co_return co_await save_kept_draft(call.state().kept_scenes(), *call.state().handle(),
                                     call.caller, std::move(call.payload));
}

// ---- Page views (page_views.hpp) ----

// A page view, answered on the blocking pool: some of them read the workspace database.
template <Result<json::Value> (*view)(const service::DesktopServiceHandle&, const json::Value&)>
asio::awaitable<Result<std::string>> page_view(DesktopCall& call) {
  const service::DesktopServiceHandle& handle = *call.state().handle();
  co_return co_await net::run_blocking(call.blocking_pool(), [&]() -> Result<std::string> {
    auto answer = view(handle, call.payload);
    if (!answer) return fail_from(answer);
    return json::write(*answer);
  });
}

Result<json::Value> session_view_of(const service::DesktopServiceHandle& handle,
                                    const json::Value&) {
  return session_view(handle);
}

// ---- Paid requests (paid_commands.hpp) ----

asio::awaitable<Result<std::string>> paid_request_send(DesktopCall& call) {
  const std::shared_ptr<const service::DesktopServiceHandle> handle = call.state().handle();
  platform::Application& app = call.host.app;
  const router::ProgressSink sink = router::event_progress_sink(
      [&app](std::string_view event, const json::Value& payload) {
        // Fails only once the windows are gone: nobody is left to hear the progress.
        (void)app.emit(event, json::to_ordered(payload));
      },
      router::progress_request_id(call.payload));
  auto answer = co_await send_paid_request(*handle, call.payload, sink);
  if (!answer) co_return fail_from(answer);
  co_return json::write(*answer);
}

}  // namespace

// How a command runs: `now` completes without suspending; `awaited` waits for a service
// request, the blocking pool or a child process; `text` answers the answer's JSON text itself.
// Exactly one of the three is set.
struct DesktopCommand {
  std::string_view name;
  Answer (*now)(DesktopCall& call) = nullptr;
  asio::awaitable<Answer> (*awaited)(DesktopCall& call) = nullptr;
  asio::awaitable<Result<std::string>> (*text)(DesktopCall& call) = nullptr;
  // The command passes its payload, or the project in it, on as it came.
  bool keeps_payload_order = false;
  bool quiet = false;  // see is_quiet
};

namespace {

// In the order the names are compared: the host's own commands, then the bridge-only ones.
constexpr DesktopCommand kDesktopCommands[] = {
    {"window.state.get", &window_state_get},
    {"window.minimize", &on_calling_window<&platform::Window::minimize>},
    {"window.maximize.toggle", nullptr, &window_maximize_toggle},
    {"window.drag.start", &on_calling_window<&platform::Window::start_dragging>},
    {"window.close", &on_calling_window<&platform::Window::close>},
    {"app.quit", &app_quit},
    {"media.openExternal", &media_open_external},
    {"assets.readVideoFrame", nullptr, &assets_read_video_frame},
    {"window.capture.capabilities", &window_capture_capabilities},
    {.name = "notifications.show", .now = &notifications_show, .keeps_payload_order = true},
    {.name = "canvasWindow.open", .now = &canvas_window_open, .keeps_payload_order = true},
    {"promptFollowerWindow.open", &prompt_follower_window_open},
    {"canvasWindow.context.get", &canvas_window_context_get},
    {.name = "canvasWindow.project.save",
     .awaited = &canvas_window_project_save,
     .keeps_payload_order = true},
    {"canvasWindow.owner.focus", &canvas_window_owner_focus},
    {"canvasWindow.close", &on_calling_window<&platform::Window::close>},
    {"canvasWindow.recent", &canvas_window_recent},
    {"recentProjects.record", &recent_projects_record},
    {"recentProjects.sync", &recent_projects_sync},
    {"appActions.drain", &app_actions_drain},
    {"updates.getState", &updates_get_state},
    {"updates.check", nullptr, &update_command_off_workers<&check_for_updates>},
    {"updates.install", nullptr, &update_command_off_workers<&install_update>},
    {"tripo.status", &tripo_status},
    {"tripo.detect", &tripo_detect},
    {"tripo.launch", &tripo_launch},
    {"tripo.generate", nullptr, &tripo_generate},
    {router::kDebugStatusCommand, &debug_status},
    {.name = router::kDebugFrontendLogCommand, .now = &debug_frontend_log, .quiet = true},
    {.name = "canvasScene.open", .text = &kept_scene<&KeptScenes::open>},
    {.name = "canvasScene.openProject", .text = &canvas_scene_open_project},
    {.name = "canvasScene.apply", .text = &kept_scene<&KeptScenes::apply>},
    {.name = "canvasScene.plan", .text = &kept_scene<&KeptScenes::plan>},
    {.name = "canvasScene.hold", .text = &kept_scene<&KeptScenes::hold>},
    {.name = "canvasScene.save", .text = &canvas_scene_save},
    {.name = "canvasScene.holdDraft", .text = &kept_scene<&KeptScenes::hold_draft>},
    {.name = "canvasScene.draft", .text = &canvas_scene_draft},
    {.name = kSessionViewCommand, .text = &page_view<&session_view_of>},
    {.name = kAutoGenerationViewCommand, .text = &page_view<&auto_generation_view>},
    {.name = kAutoGenerationStakesCommand, .text = &page_view<&auto_generation_stakes>},
    {.name = kModelChoiceCommand, .text = &page_view<&model_choice>},
    {.name = kPaidRequestSendCommand, .text = &paid_request_send},
    {.name = kPaidRequestCancelCommand, .text = &page_view<&cancel_paid_request>},
    {.name = kPaidRequestHistoryCommand, .text = &page_view<&paid_request_history>},
};

}  // namespace

const DesktopCommand* find_desktop_command(std::string_view command) {
  for (const DesktopCommand& row : kDesktopCommands) {
    if (row.name == command) return &row;
  }
  return nullptr;
}

bool is_quiet(const DesktopCommand& command) {
  return command.quiet;
}

asio::awaitable<Result<std::string>> run_desktop_command(const DesktopCommandHost& host,
                                                         const DesktopCommand& command,
                                                         std::string caller,
                                                         std::string payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload) co_return fail_from(payload);
  std::optional<OrderedValue> ordered_payload;
  if (command.keeps_payload_order) {
    if (auto ordered = json::parse_ordered(payload_json)) ordered_payload = std::move(*ordered);
  }
  DesktopCall call{host, caller, *payload, ordered_payload};
  if (command.text != nullptr) co_return co_await command.text(call);
  Answer answer;
  if (command.now != nullptr) {
    answer = command.now(call);
  } else {
    answer = co_await command.awaited(call);
  }
  if (!answer) co_return fail_from(answer);
  co_return json::write(*answer);
}

Result<void> check_asset_protocol_path(std::string_view path) {
  if (!platform::is_asset_protocol_path(path)) return fail(std::string(kAssetProtocolPathRejected));
  return {};
}

}  // namespace pelm::shell
