#pragma once
// The two kinds of secondary window: one project-canvas window per project and the one
// prompt-follower window, each showing the embedded web UI with the application it should show
// in its query. The shell state keeps, by window label, the project each canvas window shows;
// the save road of a canvas window writes the project through the service router and hands it
// back to the main window.
//
// Thread safety: free functions without state of their own; they may run on any thread (window
// operations are requests to the application, carried out on its UI thread). The canvas
// contexts live in the shell state behind its lock, which is never held across a window
// operation, an event or a wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "shell/canvas_project.hpp"
#include "shell/host_words.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

inline constexpr std::string_view kProjectCanvasContextEvent = "pelm://project-canvas-context";
inline constexpr std::string_view kProjectCanvasUpdateEvent = "pelm://project-canvas-update";

inline constexpr std::string_view kPromptFollowerWindowLabel = "prompt-follower";

// "project-canvas-" and the id with every character other than an ASCII letter or digit
// replaced by one "-" (a character of several UTF-8 bytes gives one "-").
std::string project_canvas_window_label(std::string_view project_id);

// The window of a project: its label, the web UI at
// "index.html?pelmWindow=project-canvas&projectId=<id form-urlencoded>", title (in `words`)
// and sizes.
platform::WindowSpec project_canvas_window_spec(std::string_view project_id,
                                                const HostWords& words);
platform::WindowSpec prompt_follower_window_spec(const HostWords& words);

// {"projectId": ..., "project": ...}, in that order.
json::OrderedValue to_json(const CanvasWindowContext& context);

// The member `project` of a payload (any JSON value, null included); fails
// "project_canvas_project_required" when there is none (a payload that is no object has none).
// Its id: canvas_project_id (canvas_project.hpp).
Result<const json::Value*> canvas_payload_project(const json::Value& payload);

// `project` (the payload's member) with its members in the order they came: the member
// `project` of `ordered_payload` when that holds one, else `project` in name order.
json::OrderedValue canvas_project_in_order(
    const json::Value& project, const std::optional<json::OrderedValue>& ordered_payload);

// Stores the project as the context of its window, then brings the window forward (shown, then
// focused) or creates it, then emits "pelm://project-canvas-context" with the context. Fails
// "project_canvas_id_required" for an id that is missing or blank (the id is used untrimmed),
// or with the application's error; the stored context stays then.
Result<void> open_project_canvas_window(DesktopNativeServiceState& state,
                                        platform::Application& app,
                                        const json::OrderedValue& project);

// A copy of the context stored under `label`.
std::optional<CanvasWindowContext> get_canvas_window_context(const DesktopNativeServiceState& state,
                                                             std::string_view label);

// Stores the project as the context of its window and, when the main window exists, emits
// "pelm://project-canvas-update" with it. Fails "project_canvas_id_required" without a text id,
// or with the emission's error.
Result<void> publish_canvas_project_update(DesktopNativeServiceState& state,
                                           platform::Application& app,
                                           const json::OrderedValue& project);

// Brings the prompt-follower window forward, or creates it (titled in `words`).
Result<void> open_prompt_follower_window(platform::Application& app, const HostWords& words);

// The save of a canvas window: save_canvas_window_project at the store's revision (the router's
// projects.get, then projects.saveDocument at that revision, or projects.create, named by the
// project's `title`, when the store holds no such project); then publish_canvas_project_update
// with the project as it came (canvas_project_in_order). Service errors pass through unchanged;
// nothing is written after one.
boost::asio::awaitable<Result<void>> save_canvas_project(
    std::shared_ptr<DesktopNativeServiceState> state, platform::Application& app,
    json::Value payload, std::optional<json::OrderedValue> ordered_payload = std::nullopt);

}  // namespace pelm::shell
