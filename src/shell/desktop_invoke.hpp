#pragma once
// `desktop_invoke`: the one command the web UI of every window calls on the native host. It
// hands a command the desktop command router owns to that router; every other command goes to
// the service router ("pelm.test.invoke" with its progress sent to the windows as
// "pelm://generation-progress"). Around every command it measures the time taken and, when the
// debug console is on, writes one line ("BE-IPC" answered, "BE-ERR" failed) with a short
// summary of the payload. The path answered by "assets.resolvePath" must be one the asset
// protocol may serve.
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
#include "router/progress_sink.hpp"
#include "service/handle.hpp"
#include "shell/desktop_router.hpp"

namespace pelm::shell {

inline constexpr std::string_view kDesktopInvokeCommand = "desktop_invoke";
inline constexpr std::string_view kAssetPathMissing = "asset_path_missing";

// The roads a call may take; the program uses default_desktop_invoke_routes().
struct DesktopInvokeRoutes {
  std::function<boost::asio::awaitable<DesktopCommandOutcome>(
      const DesktopCommandHost& host, std::string caller, DesktopCommandRequest request)>
      desktop;
  // The commands the desktop road owns: it gets their requests whole (a command it owns and
  // declines goes on to the service road with a null payload) and never sees the others.
  std::function<bool(std::string_view command)> desktop_owns;
  std::function<boost::asio::awaitable<Result<json::Value>>(
      std::string command, json::Value payload, service::DesktopServiceHandle handle)>
      service;
  // The service road from the payload's JSON text to the answer's compact JSON text, which
  // desktop_invoke_payload_text takes for the commands of the plain service road.
  std::function<boost::asio::awaitable<Result<std::string>>(
      std::string command, std::string payload, service::DesktopServiceHandle handle)>
      service_text;
  // The service road of "pelm.test.invoke", with the sink of its progress reports.
  std::function<boost::asio::awaitable<Result<json::Value>>(
      std::string command, json::Value payload, service::DesktopServiceHandle handle,
      router::ProgressSink progress)>
      service_with_progress;
};

// route_desktop_command owning is_desktop_command, invoke_ipc_command, invoke_ipc_command_text
// and dispatch_ipc_command.
DesktopInvokeRoutes default_desktop_invoke_routes();

struct DesktopInvokeSettings {
  DesktopInvokeRoutes routes = default_desktop_invoke_routes();
  // Whether the debug console is on; asked once per call.
  std::function<bool()> console_enabled;  // none: diag::debug_console_enabled
  // A debug-console line: channel, latency in milliseconds, message.
  std::function<void(std::string_view tag, std::optional<double> latency_ms,
                     std::string_view message)>
      log;                                                     // none: diag::debug_console_log
  std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
};

// Runs one request for the window labelled `caller` and answers the JSON text of the answer, or
// the error's display text as the failure.
boost::asio::awaitable<Result<std::string>> desktop_invoke(const DesktopCommandHost& host,
                                                           std::string caller,
                                                           DesktopCommandRequest request,
                                                           const DesktopInvokeSettings& settings);

// desktop_invoke for a command whose payload comes as JSON text (the bridge's command form). A
// command of the plain service road hands that text to the service road's text entry as it
// came, never parsed here (the debug-console line's summary reads the listed keys straight from
// it); any other command runs as desktop_invoke with the parsed payload. A payload that does
// not parse fails with the reader's message, on channel "BE-ERR", as that text entry fails it.
// Otherwise the answer, the error text and the line are those of desktop_invoke.
boost::asio::awaitable<Result<std::string>> desktop_invoke_payload_text(
    const DesktopCommandHost& host, std::string caller, std::string command,
    std::string payload_json, const DesktopInvokeSettings& settings);

// One call as the bridge hands it over: the argument object's JSON text
// (decode_desktop_invoke_args, then desktop_invoke), or with `command` that command and its
// payload's JSON text (desktop_invoke_payload_text).
boost::asio::awaitable<Result<std::string>> desktop_invoke_call(
    const DesktopCommandHost& host, std::string caller, std::optional<std::string> command,
    std::string text, const DesktopInvokeSettings& settings);

// The arguments of a `window.pelm.invoke("desktop_invoke", args)` call: the request under the
// key "request", as an object {command, payload?} or an array [command, payload?]. A missing
// command, a member given twice or a value of the wrong kind fails with the decoder's text.
Result<DesktopCommandRequest> decode_desktop_invoke_args(std::string_view args_json);

// What the debug-console line says of a payload: " (projectId=p1, force=true)" over the keys
// projectId, assetId, key, model, kind, category, mediaKind, subpath, storageRoot, url, force,
// refresh, in that order (texts cut to 48 characters; empty texts, null, arrays and objects
// left out); empty when nothing is said or the payload is no object.
std::string summarize_ipc_payload(const json::Value& payload);
// summarize_ipc_payload of the value of `payload_json`, read from the text; empty for a text
// that is not JSON.
std::string summarize_ipc_payload_text(std::string_view payload_json);

}  // namespace pelm::shell
