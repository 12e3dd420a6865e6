#pragma once
// The local HTTP control API: a loopback listener serving
//   GET  /v1/health             no token
//   GET  /v1/assets/{asset_id}  no token; the asset's file, streamed
//   POST /v1/control/command    bearer token; one command, one JSON answer
//   POST /v1/control/stream     bearer token; one command, answered as server-sent events
// with HEAD on the GET routes, 404 and 405 (with Allow) from the HTTP layer, a body limit
// (refused at the header when the length is announced), the configured cross-origin policy, and
// only loopback Host headers accepted (the bound address among them). Commands reach the
// service router through a Dispatcher.
//
// What outside input can hold is bounded: at most `max_connections` connections are open (and
// never more than half the process's descriptors); when a newcomer would pass that, the
// connection without the token whose last request began the longest ago is closed to make
// room. A connection on which the token was presented is not closed to make room; token
// holders take seven eighths of the places at most, and a token holder's command that finds
// no place among them is answered as past the concurrency limit (429 "concurrency_limit"), as
// is one whose body finds no room among the bodies being read, which share
// `body_bytes_in_flight` bytes. A body too large to come with its header is read only once the
// header has passed every check it can (content type, Host, token).
//
// Thread safety: serve_control_api runs on any executor of a multi-threaded io_context; every
// connection and every stream task runs on a strand of its own. Options are copied at start.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "control_api/admission.hpp"
#include "control_api/frame_channel.hpp"
#include "control_api_config/config.hpp"
#include "json/json.hpp"
#include "records/commands.hpp"

namespace pelm::service {
struct DesktopServiceHandle;
}  // namespace pelm::service

namespace pelm::control_api {

inline constexpr std::string_view kBindFailed = "control_api_bind_failed";  // :<address>
inline constexpr std::string_view kServerFailed = "control_api_server_failed";
inline constexpr std::string_view kCorsOriginInvalid = "control_api_cors_origin_invalid";
inline constexpr std::string_view kStartFailed = "control_api_start_failed";  // :<error>

// Where the stream route's progress reports go: frames of type "progress" whose data carries
// `request_id`, sent through `frames`.
struct StreamTarget {
  std::string request_id;
  FrameSender frames;
};

// Runs one command through the service router. Without a stream target the progress reports
// are dropped. The answer is the router's JSON result or its error. May be cancelled at its
// await points (the command route's time limit).
using Dispatcher = std::function<boost::asio::awaitable<Result<json::Value>>(
    records::DesktopIpcRequest request, std::optional<StreamTarget> stream)>;

// Answers at once, on the connection's own task, a command of the command route that does no
// blocking or asynchronous work: its answer, or none for any other command (which then goes to
// the Dispatcher). It may move the payload out only when it answers. Such a command cannot
// outlast the time limit, so it runs without one.
using DirectDispatcher =
    std::function<std::optional<Result<json::Value>>(records::DesktopIpcRequest& request)>;

struct ResolvedAsset {
  std::filesystem::path path;
  std::string mime;
};
// The file and MIME type of an asset id, or the error whose text the 404 answer carries.
// Blocking; called on the connection's thread.
using AssetResolver = std::function<Result<ResolvedAsset>(std::string_view asset_id)>;

// A debug-console line: channel tag, latency in milliseconds, message.
using DebugLog = std::function<void(std::string_view tag, std::optional<double> latency_ms,
                                    std::string_view message)>;

struct ServerOptions {
  Dispatcher dispatcher;    // required
  DirectDispatcher direct;  // none: every command goes to the dispatcher
  AssetResolver assets;     // none: every asset id is unknown
  DebugLog debug_log;       // none: diag::debug_console_log
  MonotonicClock clock;     // none: std::chrono::steady_clock
  // Lines for standard error (start failures, a token no client can present); none: stderr.
  std::function<void(std::string_view line)> error_line;
  // Told the bound address once the listener is up (the port of a port-0 bind).
  std::function<void(const IpSocketAddress& bound)> on_listening;

  // The command route's time limit; none: the configuration's whole seconds.
  std::optional<std::chrono::milliseconds> command_timeout;
  // A stream silent this long gets a keep-alive comment.
  std::chrono::milliseconds keep_alive_interval{15'000};
  // A request's header must arrive within this (from the connection's start or the previous
  // answer); its body within body_timeout; an answer must be taken within write_timeout.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  std::size_t header_limit = 16 * 1024;  // bytes of the request line and header fields
  // Open connections at most (at least 1; at most half the descriptors the process may open).
  // An idle connection holds little (its socket, a timer and its read buffer); the bodies
  // being read are bounded apart.
  std::size_t max_connections = 4096;
  // Bytes of the request bodies being read at once, over all connections; never less than the
  // configured body limit. A body that would pass it is answered 503 with Retry-After (a token
  // holder's command: 429 "concurrency_limit").
  std::uint64_t body_bytes_in_flight = 32u << 20;
  IdempotencyLimits idempotency;
};

// Binds `config.bind` and serves until `executor`'s context stops. Nothing when the API is
// disabled. Fails with "control_api_bind_failed:<address>" (the system's error as its cause),
// "control_api_cors_origin_invalid" or "control_api_server_failed"; a failure is also written
// as the line "control_api_start_failed:<message>" through options.error_line.
boost::asio::awaitable<Result<void>> serve_control_api(ControlApiConfig config,
                                                       ServerOptions options);

// Commands to the service router as `handle`'s client: invoke_ipc_command on the command
// route, dispatch_ipc_command with the stream sink on the stream route.
Dispatcher service_router_dispatcher(service::DesktopServiceHandle handle);
// The router's commands that answer at once (router::answer_direct_command), as `handle`'s
// client.
DirectDispatcher service_router_direct(service::DesktopServiceHandle handle);
// Asset files as the service runtime resolves them (no capability checked).
AssetResolver service_asset_resolver(service::DesktopServiceHandle handle);

// The program's server: service_router_dispatcher, service_router_direct and
// service_asset_resolver for `handle`.
boost::asio::awaitable<Result<void>> serve_control_api(ControlApiConfig config,
                                                       service::DesktopServiceHandle handle);

// Whether `host` (a Host header) names the server bound at `bound` (its actual port): 127.0.0.1,
// localhost, [::1] or the bound address, followed by ":" and the port (the port may be left out
// only when it is 80).
bool is_loopback_host(std::string_view host, const IpSocketAddress& bound);

}  // namespace pelm::control_api
