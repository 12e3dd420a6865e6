#pragma once
// The commands the router answers itself, or whose answer object it builds around one
// operation: the debug console's status and the web UI's log lines, the outbox sync's enqueue
// and flush, the auto-generation package's status, and the scene functions (validate, apply a
// command, build a render plan) over documents that travel in the payload. The page fetch is
// in fetch_html.hpp, the test invocation in test_invoke.hpp.
//
// Every function reads its own payload members (the router's accessors and texts), so that a
// command table row only names the function. The synchronous ones may block briefly (the store,
// the log file) and are run off the async workers by the caller.
//
// Thread safety: plain functions; the handle's runtime is shared and only read.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "diag/debug_console.hpp"
#include "json/json.hpp"
#include "service/handle.hpp"

namespace pelm::router {

// debug.status: {"enabled": the console switch, "logFile": the console log's path}. Reads no
// payload and never fails.
Result<json::Value> debug_status(const json::Value& payload,
                                 const service::DesktopServiceHandle& handle);

// debug.frontendLog: while the console is on, a payload object's non-empty text `message` is
// written as one console line with the label `category` (a text, empty included; "FE-LOG"
// when not a text) and `elapsedMs` (any number) as its latency. Control characters of the
// label and message are escaped by the console. Answers {"ok": true} whatever happened.
Result<json::Value> debug_frontend_log(const json::Value& payload,
                                       const service::DesktopServiceHandle& handle);
// The same through `console`.
json::Value debug_frontend_log_to(const json::Value& payload, diag::DebugConsole& console);

// sync.enqueue: payload object; `operationType` (text, else "object-library.upsert");
// `projectId` (text, else none); `envelope` (required, any value). {"enqueued": bool}.
Result<json::Value> sync_enqueue_command(const json::Value& payload,
                                         const service::DesktopServiceHandle& handle);

// sync.flush: {"delivered", "enabled", "frozen", "pending", "retried"}; all 0 and not enabled
// without a sync endpoint. Reads no payload.
boost::asio::awaitable<Result<json::Value>> sync_flush_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle);

// plugins.auto-generation.status: {"configuration", "enabled", "id"}; no capability needed.
Result<json::Value> auto_generation_status_command(const json::Value& payload,
                                                   const service::DesktopServiceHandle& handle);

// scene.validate: `document` as a scene document; {"revision": its revision, "valid": true},
// or the validation's error.
Result<json::Value> scene_validate_command(const json::Value& payload,
                                           const service::DesktopServiceHandle& handle);

// scene.applyCommand: `document`, then `command`, each decoded before the next is read; the
// new document, or the edit's or validation's error.
Result<json::Value> scene_apply_command_command(const json::Value& payload,
                                                const service::DesktopServiceHandle& handle);

// scene.buildRenderPlan: `document`, `camera`, `viewport` in this order; the render plan.
Result<json::Value> scene_build_render_plan_command(const json::Value& payload,
                                                    const service::DesktopServiceHandle& handle);
// The same, moving the members out of a payload the caller no longer needs (no copy of the
// document).
Result<json::Value> scene_build_render_plan_command(json::Value&& payload);
// The same from the payload's text to the answer's text (json::write of the answer), with the
// records read straight from the text. Nothing when the text is not an object holding each of
// `document`, `camera` and `viewport` once, each accepted by its reader, in well-formed JSON:
// the value road then gives the answer or the error.
std::optional<std::string> scene_build_render_plan_text(std::string_view payload);

}  // namespace pelm::router
