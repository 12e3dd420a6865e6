#pragma once
// `desktop_invoke`: the one command the web UI of every window calls on the native host, with a
// command name and its payload's JSON text. A command of the desktop command router's table
// goes there; any other goes with the text to the service router's text entry (a command that
// reports progress sends it to the windows as "pelm://generation-progress"). Around every
// command it measures the time taken and, when the debug console is on, writes one line
// ("BE-IPC" answered, "BE-ERR" failed) with a short summary of the payload, unless its table
// (desktop or service) calls the command quiet. The path of an answer that names a local file
// must be one the asset protocol may serve.
//
// Thread safety: calls may run at once on any executors; desktop_invoke keeps no state. The
// settings are read only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "router/progress_sink.hpp"
#include "service/handle.hpp"
#include "shell/desktop_router.hpp"

namespace pelm::shell {

inline constexpr std::string_view kDesktopInvokeCommand = "desktop_invoke";
inline constexpr std::string_view kAssetPathMissing = "asset_path_missing";

struct DesktopInvokeSettings {
  // Whether the debug console is on; asked once per call.
  std::function<bool()> console_enabled;  // none: diag::debug_console_enabled
  // A debug-console line: channel, latency in milliseconds, message.
  std::function<void(std::string_view tag, std::optional<double> latency_ms,
                     std::string_view message)>
      log;                                                     // none: diag::debug_console_log
  std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
};

// Runs `command` with its payload's JSON text for the window labelled `caller`, and answers the
// JSON text of the answer, or the error (its display text is the page's failure): a command of
// the desktop table through run_desktop_command, any other through the service router's text
// entry. A payload that does not parse fails with the reader's message, on channel "BE-ERR",
// on either road.
boost::asio::awaitable<Result<std::string>> desktop_invoke(const DesktopCommandHost& host,
                                                           std::string caller, std::string command,
                                                           std::string payload_json,
                                                           const DesktopInvokeSettings& settings);

// One call as the bridge hands it over: with `command`, that command and its payload's JSON
// text; without, the argument object's JSON text (decode_desktop_invoke_args). Then
// desktop_invoke.
boost::asio::awaitable<Result<std::string>> desktop_invoke_call(
    const DesktopCommandHost& host, std::string caller, std::optional<std::string> command,
    std::string text, const DesktopInvokeSettings& settings);

// A call's command and its payload's JSON text, as it stands in the argument object ("null"
// when there is none).
struct DesktopInvokeArgs {
  std::string command;
  std::string payload_json;
};

// The arguments of a `window.pelm.invoke("desktop_invoke", args)` call: the request under the
// key "request", as an object {command, payload?} or an array [command, payload?]. A missing
// command, a member given twice or a value of the wrong kind fails with the decoder's text.
Result<DesktopInvokeArgs> decode_desktop_invoke_args(std::string_view args_json);

// Where the reports of a command that reports progress go on this road: each to every window
// as the event "pelm://generation-progress", with the request id of the call's payload.
router::ProgressRoad window_progress_road(platform::Application& app);

// Whether the answer (JSON text) of a command whose answer names a local file may reach the
// pages: its member `path` must be a text ("asset_path_missing") that the asset protocol may
// serve ("asset_protocol_path_rejected").
Result<void> check_local_path_answer(std::string_view answer_json);

// What the debug-console line says of a payload: " (projectId=p1, force=true)" over the keys
// projectId, assetId, key, model, kind, category, mediaKind, subpath, storageRoot, url, force,
// refresh, in that order (texts cut to 48 characters; empty texts, null, arrays and objects
// left out); empty when nothing is said or the payload is no object.
std::string summarize_ipc_payload(const json::Value& payload);
// summarize_ipc_payload of the value of `payload_json`, read from the text; empty for a text
// that is not JSON.
std::string summarize_ipc_payload_text(std::string_view payload_json);

}  // namespace pelm::shell
