#pragma once
// The commands that belong to the native host rather than to the service layer: operations on
// the calling window, the exit, notifications, project-canvas and prompt-follower windows,
// recent projects, pending application actions, updates, TripoSR, video frames and the debug
// console; and the bridge-only commands that no other road knows: the kept scenes of the canvas
// pages (kept_scenes.hpp) and what the pages read beyond the service commands' records
// (page_views.hpp). The desktop bridge asks this router first; a command it does not own goes
// on to the service router.
//
// Thread safety: any number of commands may run at once on any executors of the runtime; the
// router keeps no state of its own (everything lives in the shell state and the application).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/application.hpp"
#include "platform/updater.hpp"
#include "shell/app_config.hpp"
#include "shell/shell_state.hpp"

namespace pelm::diag {
class DebugConsole;
}  // namespace pelm::diag

namespace pelm::process {
class DetachedLauncher;
}  // namespace pelm::process

namespace pelm::shell {

// The router's own failure texts.
inline constexpr std::string_view kVideoUrlRequired = "video_url_required";
inline constexpr std::string_view kVideoPlayerNotSupported = "video_player_not_supported";
inline constexpr std::string_view kVideoFrameAssetIdRequired = "video_frame_asset_id_required";
inline constexpr std::string_view kVideoFrameJoinFailed = "video_frame_ffmpeg_join_failed";
inline constexpr std::string_view kRecentProjectModeInvalid = "recent_project_mode_invalid";
inline constexpr std::string_view kTripoAssetIdRequired = "tripo_asset_id_required";
inline constexpr std::string_view kAssetProtocolPathRejected = "asset_protocol_path_rejected";

inline constexpr std::string_view kWindowStateEvent = "pelm://window-state";
// How long window.maximize.toggle waits for the window system to apply the change.
inline constexpr std::chrono::milliseconds kMaximizeSettleLimit{500};
inline constexpr std::string_view kNotificationEvent = "pelm://notification";

// The `mode` of the "window.capture.capabilities" answer: the webview's own snapshot of its
// page, handed to the host.
inline constexpr std::string_view kWindowCaptureMode = "webview-snapshot";

// What the desktop commands work with; lives as long as the application.
struct DesktopCommandHost {
  platform::Application& app;
  // Its handle must be set: the commands that make service requests go through it, and blocking
  // work runs on its runtime's blocking pool.
  std::shared_ptr<DesktopNativeServiceState> state;
  const platform::UpdaterBackend& updater;
  // The application's local data folder (where the TripoSR runtime is looked for).
  std::filesystem::path local_data_folder;
  // What the update commands prepare an updater from.
  platform::UpdaterConfig update_config = updater_config();
  // Stamps the end of an update check.
  std::shared_ptr<const time::Clock> clock = time::system_clock();
  // The environment of ffprobe, ffmpeg and the TripoSR programs.
  env::Environment::Variables environment;
  // Starts the TripoSR launcher; null: one launcher of the router's own for the process.
  std::shared_ptr<process::DetachedLauncher> launcher;
  // Where the front end's log lines go; null: the process's debug console.
  diag::DebugConsole* console = nullptr;
};

// One command of the router's table.
struct DesktopCommand;

// The command named exactly `command`, or null when the router owns no command of that name.
const DesktopCommand* find_desktop_command(std::string_view command);

// Whether the command's calls get no debug-console line ("debug.frontendLog").
bool is_quiet(const DesktopCommand& command);

// Runs `command` for the window labelled `caller` with its payload's JSON text ("null" when
// the call carried none), and answers the answer's JSON text or the error (its text is what
// the page sees). A payload that does not parse fails with the reader's message. The commands
// that pass their payload, or the project in it, on unchanged ("notifications.show",
// "canvasWindow.open", "canvasWindow.project.save") pass it with its members in the order they
// came.
boost::asio::awaitable<Result<std::string>> run_desktop_command(const DesktopCommandHost& host,
                                                                const DesktopCommand& command,
                                                                std::string caller,
                                                                std::string payload_json);

// Whether the web UI may load `path` through the local-file asset scheme: an absolute path
// (starting with "/") none of whose components is "..". Looks at the text only. Fails with
// "asset_protocol_path_rejected".
Result<void> check_asset_protocol_path(std::string_view path);

}  // namespace pelm::shell
