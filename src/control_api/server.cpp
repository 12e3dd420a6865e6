#include "control_api/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/ascii.hpp"
#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "control_api/connection_table.hpp"
#include "diag/debug_console.hpp"
#include "json/json.hpp"
#include "records/commands.hpp"
#include "router/command_traits.hpp"

namespace pelm::control_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool is_loopback_host(std::string_view host, const IpSocketAddress& bound) {
  std::string_view name = host;
  std::optional<std::string_view> port_text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  const auto bound_text = bound.to_string();
  const auto bound_name = std::string_view(bound_text).substr(0, bound_text.rfind(':'));
  if (name != "127.0.0.1" && name != "[::1]" && name != bound_name &&
      !ascii::equals_ignoring_case(name, "localhost")) {
    return false;
  }
  if (!port_text) return bound.port == 80;
  return *port_text == std::to_string(bound.port);
}

namespace {

constexpr std::string_view kHealthBody =
    R"({"apiVersion":"pelm.control-api.v1","authentication":"bearer","status":"ok",)"
    R"("transport":"loopback-http"})";
constexpr std::string_view kCommandPath = "/v1/control/command";
constexpr std::string_view kStreamPath = "/v1/control/stream";
constexpr std::string_view kHealthPath = "/v1/health";
constexpr std::string_view kAssetPrefix = "/v1/assets/";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json";
// The most the HTTP layer reads from a socket at once. A body announced as larger cannot have
// come with its header; it is read only once the header has passed every check it can.
constexpr std::uint64_t kOneRead = 65536;
// How long a connection closed with a body still unread goes on taking (and dropping) bytes
// after its answer, so that the client reads the answer before the close resets the connection.
constexpr std::chrono::milliseconds kLingerLimit{1000};

using Request = http::request<http::string_body>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
struct StreamAnswer {
  std::shared_ptr<FrameChannel> channel;
};
using Answer = std::variant<StringResponse, FileResponse, StreamAnswer>;

// The open connections allowed: `wanted`, but never more than half the descriptors the process
// may open, so that a flood of connections leaves the program its own files.
std::size_t connection_cap(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    wanted = std::min<std::size_t>(wanted, limit.rlim_cur / 2);
  }
  return std::max<std::size_t>(wanted, 1);
}

// Everything the handlers share: read-only settings and the mutable state, each piece with its
// own lock.
struct ServerState {
  ControlApiConfig config;
  ServerOptions options;
  std::chrono::milliseconds timeout{};
  IpSocketAddress bound;           // with the port actually bound
  asio::any_io_executor executor;  // the server's own, for strands of new tasks
  std::shared_ptr<Permits> permits;
  std::shared_ptr<Permits> body_bytes;  // bytes of request bodies being read, over all connections
  ConnectionTable connections;
  PaidInvokeWindow paid_invoke_window;
  IdempotencyStore idempotency_store;

  ServerState(ControlApiConfig c, ServerOptions o)
      : config(std::move(c)),
        options(std::move(o)),
        permits(std::make_shared<Permits>(config.max_concurrency)),
        // One body of the largest size always fits.
        body_bytes(std::make_shared<Permits>(
            std::max<std::uint64_t>(options.body_bytes_in_flight, config.max_body_bytes))),
        connections(connection_cap(options.max_connections),
                    connection_cap(options.max_connections) / 8),
        idempotency_store(options.idempotency) {}

  // A strand of its own for a connection or a stream task. On an io_context it is the plain
  // strand of the context: copied with every operation, it must be cheap to copy, and it does
  // not count as outstanding work (each copy of a work-counting executor touches the context's
  // one shared counter).
  asio::any_io_executor new_strand() const {
    using Plain = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                       asio::execution::outstanding_work.tracked))>;
    if (const auto* plain = executor.target<Plain>()) return asio::make_strand(plain->context());
    if (const auto* tracked = executor.target<Tracked>()) {
      return asio::make_strand(tracked->context());
    }
    return asio::make_strand(asio::prefer(executor, asio::execution::outstanding_work.untracked));
  }

  MonotonicInstant now() const { return options.clock(); }
  double millis_since(MonotonicInstant start) const {
    return std::chrono::duration<double, std::milli>(now() - start).count();
  }
  ControlApiError error(std::uint16_t status, std::string_view code,
                        std::string_view message) const {
    return control_api_error(status, code, message, config);
  }
};

// The value of the field `name` (an http::field or a name), if the request has it.
template <class Name>
std::optional<std::string_view> header_of(const Request& request, const Name& name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

StringResponse string_response(http::status status, std::string body,
                               std::string_view content_type) {
  StringResponse response{status, 11};
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

StringResponse error_response(const ControlApiError& error) {
  return string_response(static_cast<http::status>(error.status), control_api_error_body(error),
                         kJson);
}

StringResponse json_response(const json::Value& value) {
  return string_response(http::status::ok, json::write(value), kJson);
}

StringResponse malformed_request() {
  return string_response(http::status::bad_request, "malformed request", kPlainText);
}

// Whether the request's framing is one this server reads unambiguously: one Host field, and a
// Transfer-Encoding, if any, that is exactly "chunked". Any other transfer coding would leave
// the body's end unknown, and its bytes would be read as the next request.
bool framing_is_sound(const Request& request) {
  if (request.count(http::field::host) > 1) return false;
  const auto codings = request.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return true;
  if (std::next(codings.first) != codings.second) return false;
  auto value = std::string_view(codings.first->value());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return ascii::equals_ignoring_case(value, "chunked");
}

// The Origin field among the unparsed bytes of a request header that could not be parsed
// whole: the first line named Origin (any case) before the end of the header, with a value that
// could be sent back in a header.
std::optional<std::string_view> origin_in_raw_header(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find("\r\n\r\n"));
  for (std::size_t start = 0; start != std::string_view::npos;) {
    const auto end = bytes.find("\r\n", start);
    const auto line = bytes.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? end : end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        !ascii::equals_ignoring_case(line.substr(0, colon), "origin")) {
      continue;
    }
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    if (value.empty() || !ascii::printable_or_tab(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Routing

enum class Route : std::uint8_t { Health, Asset, Command, Stream, None };

struct Target {
  Route route = Route::None;
  std::string_view asset_segment;
};

Target route_of(std::string_view target) {
  const auto path = target.substr(0, target.find('?'));
  if (path == kHealthPath) return {Route::Health, {}};
  if (path == kCommandPath) return {Route::Command, {}};
  if (path == kStreamPath) return {Route::Stream, {}};
  if (path.starts_with(kAssetPrefix)) {
    const auto segment = path.substr(kAssetPrefix.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) {
      return {Route::Asset, segment};
    }
  }
  return {};
}

std::string_view allowed_methods(Route route) {
  return route == Route::Health || route == Route::Asset ? "GET,HEAD" : "POST";
}

bool method_allowed(Route route, http::verb method) {
  if (route == Route::Health || route == Route::Asset) {
    return method == http::verb::get || method == http::verb::head;
  }
  return method == http::verb::post;
}

bool is_preflight(const Request& request) {
  return request.method() == http::verb::options && header_of(request, http::field::origin) &&
         header_of(request, http::field::access_control_request_method);
}

// The cross-origin headers of an answer to a request from `origin` (its Origin header).
template <class Fields>
void add_cors_headers(const ServerState& state, std::optional<std::string_view> origin,
                      Fields& response) {
  if (!state.config.cors_origin) return;
  if (*state.config.cors_origin == "*") {
    if (origin) {
      response.set(http::field::access_control_allow_origin, *origin);
      response.set(http::field::access_control_allow_credentials, "true");
    }
    response.set(http::field::vary, "Origin");
  } else {
    response.set(http::field::access_control_allow_origin, *state.config.cors_origin);
  }
}

StringResponse preflight_response(const ServerState& state, const Request& request) {
  auto response = string_response(http::status::no_content, {}, {});
  if (*state.config.cors_origin == "*") {
    response.set(http::field::access_control_allow_methods,
                 *header_of(request, http::field::access_control_request_method));
    if (const auto headers = header_of(request, http::field::access_control_request_headers)) {
      response.set(http::field::access_control_allow_headers, *headers);
    }
  } else {
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
  }
  return response;
}

// The answer given from the header alone: Host refused, preflight, unknown path, wrong method.
std::optional<StringResponse> answer_from_header(const ServerState& state, const Request& request) {
  const auto host = header_of(request, http::field::host);
  if (!host || !is_loopback_host(*host, state.bound)) {
    return error_response(state.error(403, kHostNotAllowed, kHostRefused));
  }
  if (state.config.cors_origin && is_preflight(request)) {
    return preflight_response(state, request);
  }
  const auto target = route_of(std::string_view(request.target().data(), request.target().size()));
  if (target.route == Route::None) return string_response(http::status::not_found, {}, {});
  if (!method_allowed(target.route, request.method())) {
    auto response = string_response(http::status::method_not_allowed, {}, {});
    response.set(http::field::allow, allowed_methods(target.route));
    return response;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Health and assets

// The segment percent-decoded; none when an escape is malformed or the result is no UTF-8.
std::optional<std::string> percent_decode(std::string_view segment) {
  auto decoded = form_urlencoded::percent_decode(segment);
  if (!decoded || !utf8::is_valid(*decoded)) return std::nullopt;
  return decoded;
}

Answer handle_asset_get(const ServerState& state, std::string_view segment, bool head) {
  const auto asset_id = percent_decode(segment);
  if (!asset_id) {
    return string_response(http::status::bad_request, "invalid percent-encoding in the path",
                           kPlainText);
  }
  auto resolved = state.options.assets ? state.options.assets(*asset_id)
                                       : Result<ResolvedAsset>(fail(std::string(kAssetNotFound)));
  if (!resolved) {
    return error_response(state.error(404, kAssetNotFound, resolved.error().message()));
  }
  const auto read_failed = [&](int errno_value) -> Answer {
    return error_response(state.error(404, kAssetReadFailed, system_error_text(errno_value)));
  };
  struct stat info {};
  if (::stat(resolved->path.c_str(), &info) != 0) return read_failed(errno);
  if (S_ISDIR(info.st_mode)) return read_failed(EISDIR);

  const auto content_type = ascii::printable_or_tab(resolved->mime) && !resolved->mime.empty()
                                ? std::string_view(resolved->mime)
                                : std::string_view("application/octet-stream");
  const auto with_headers = [&](auto& response) {
    response.set(http::field::content_type, content_type);
    response.set(http::field::cache_control, "public, max-age=31536000, immutable");
    response.set("X-Content-Type-Options", "nosniff");
  };
  if (head) {
    auto response = string_response(http::status::ok, {}, {});
    with_headers(response);
    response.content_length(static_cast<std::uint64_t>(info.st_size));
    return response;
  }
  FileResponse response{http::status::ok, 11};
  beast::error_code error;
  response.body().open(resolved->path.c_str(), beast::file_mode::scan, error);
  if (error) return read_failed(error.value());
  with_headers(response);
  response.content_length(response.body().size());
  return response;
}

// ---------------------------------------------------------------------------------------------
// The command routes

// A JSON media type: application/json or application/<anything>+json, parameters allowed.
bool json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  auto mime = value->substr(0, value->find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t'))
    mime.remove_suffix(1);
  const auto lower = ascii::to_lower(mime);
  return lower == kJson || (lower.starts_with("application/") && lower.ends_with("+json"));
}

std::optional<StringResponse> refuse_content_type(const Request& request) {
  if (json_content_type(header_of(request, http::field::content_type))) return std::nullopt;
  return string_response(http::status::unsupported_media_type,
                         "expected a request with the content type application/json", kPlainText);
}

// The body as the router's request, or the HTTP layer's plain-text refusal.
std::variant<records::DesktopIpcRequest, StringResponse> read_ipc_request(const Request& request) {
  if (auto refusal = refuse_content_type(request)) return std::move(*refusal);
  auto value = json::parse(request.body());
  if (!value) {
    return string_response(http::status::bad_request,
                           "invalid JSON body: " + value.error().message(), kPlainText);
  }
  auto decoded = records::decode_desktop_ipc_request(*value);
  if (!decoded) {
    return string_response(http::status::unprocessable_entity,
                           "invalid request body: " + decoded.error().message(), kPlainText);
  }
  return std::move(*decoded);
}

// Whether the router's table says that the command's calls get no debug-console line.
bool quiet_command(std::string_view command) {
  const router::CommandTraits* traits = router::command_traits(command);
  return traits != nullptr && traits->quiet;
}

// The checks both command routes share, up to and including the paid-invoke window and the
// idempotency key: the refusal, or nothing with `key` set for a paid command.
std::optional<ControlApiError> admit_command(ServerState& state, const Request& request,
                                             std::string_view command,
                                             std::optional<std::string>& key) {
  if (!check_bearer_token(header_of(request, http::field::authorization),
                          state.config.bearer_token)) {
    return state.error(401, kAuthenticationRequired, kBearerTokenInvalid);
  }
  const auto grant = authorize_control_command(state.config, command);
  if (!grant) return state.error(403, kCommandDenied, grant.error().message());
  if (!grant->paid) return std::nullopt;
  if (!state.paid_invoke_window.admit(state.config.invokes_per_minute, state.now())) {
    return state.error(429, kInvokeRateLimit, kPaidInvokeRateLimit);
  }
  key = read_idempotency_key(header_of(request, "idempotency-key"));
  if (!key) return state.error(400, kIdempotencyKeyRequired, kIdempotencyKeyRule);
  return std::nullopt;
}

bool is_command_request(const Request& request) {
  const auto route =
      route_of(std::string_view(request.target().data(), request.target().size())).route;
  return (route == Route::Command || route == Route::Stream) &&
         request.method() == http::verb::post;
}

// The answer given from the header alone to a request whose body is too large to have come
// with it, so that no body is read for a request that will be refused anyway: the content type
// of the command routes, then what answer_from_header answers, then the bearer token of the
// command routes (`token_presented`).
std::optional<StringResponse> answer_before_body(const ServerState& state, const Request& request,
                                                 bool token_presented) {
  const bool command_request = is_command_request(request);
  if (command_request) {
    if (auto refusal = refuse_content_type(request)) return refusal;
  }
  if (auto early = answer_from_header(state, request)) return early;
  if (command_request && !token_presented) {
    return error_response(state.error(401, kAuthenticationRequired, kBearerTokenInvalid));
  }
  return std::nullopt;
}

// The answer to a request whose body finds no room in the budget of bodies being read: a token
// holder's command is past a limit like any other, the rest are asked to come back.
StringResponse bodies_busy(const ServerState& state, bool tokens_command) {
  if (tokens_command) {
    return error_response(state.error(429, kConcurrencyLimit, kConcurrencyLimitReached));
  }
  auto busy = string_response(http::status::service_unavailable,
                              "too many request bodies are being read; try again", kPlainText);
  busy.set(http::field::retry_after, "1");
  return busy;
}

// Ends an idempotency reservation that was neither stored nor replayed.
class ReservationGuard {
 public:
  ReservationGuard(IdempotencyStore& store, std::string key)
      : store_(&store), key_(std::move(key)) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() {
    if (store_) store_->release(key_);
  }
  void keep() { store_ = nullptr; }

 private:
  IdempotencyStore* store_;
  std::string key_;
};

// The command route's run, raced against its time limit.
struct TimedRun {
  explicit TimedRun(asio::any_io_executor executor) : wake(std::move(executor)) {}
  asio::steady_timer wake;
  std::optional<Result<json::Value>> outcome;
  asio::cancellation_signal cancel;
};

asio::awaitable<void> run_timed_command(Dispatcher dispatcher, records::DesktopIpcRequest request,
                                        Permit permit, std::shared_ptr<TimedRun> run) {
  auto outcome = co_await dispatcher(std::move(request), std::nullopt);
  permit.release();
  run->outcome = std::move(outcome);
  run->wake.cancel();
}

// One permit of the command semaphore, taken without waiting; none when every permit is taken
// or the connection found no place among the token holders' (`placed`).
std::optional<Permit> take_permit(ServerState& state, bool placed) {
  if (!placed) return std::nullopt;
  return state.permits->try_acquire();
}

StringResponse command_answer(ServerState& state, const Result<json::Value>& outcome,
                              const std::string& command, MonotonicInstant start,
                              const std::optional<std::string>& key, const std::string& fingerprint,
                              std::optional<ReservationGuard>& reservation);

// The direct dispatcher's answer to a command that needs no waiting: none when it has none
// (or there is no direct dispatcher); an empty outcome when it threw, which is answered as a
// run that died.
std::optional<std::optional<Result<json::Value>>> answer_directly(
    const ServerState& state, records::DesktopIpcRequest& request) {
  if (!state.options.direct) return std::nullopt;
  try {
    auto answer = state.options.direct(request);
    if (!answer) return std::nullopt;
    return std::optional<Result<json::Value>>(std::move(*answer));
  } catch (const std::exception&) {
    return std::optional<Result<json::Value>>();
  }
}

asio::awaitable<Answer> handle_control_command(const std::shared_ptr<ServerState>& state,
                                               const Request& http_request,
                                               records::DesktopIpcRequest request, bool placed) {
  std::optional<std::string> key;
  if (auto refusal = admit_command(*state, http_request, request.command, key)) {
    co_return error_response(*refusal);
  }

  std::optional<ReservationGuard> reservation;
  std::string fingerprint;
  if (key) {
    fingerprint = idempotency_fingerprint(request.command, request.payload);
    auto found = state->idempotency_store.find_or_reserve(*key, fingerprint, state->now());
    switch (found.outcome) {
      case IdempotencyStore::Outcome::Replay: co_return json_response(found.response);
      case IdempotencyStore::Outcome::Conflict:
        co_return error_response(state->error(409, kIdempotencyConflict, kIdempotencyKeyReused));
      case IdempotencyStore::Outcome::InFlight:
        co_return error_response(state->error(409, kIdempotencyConflict, kIdempotencyKeyInFlight));
      case IdempotencyStore::Outcome::Reserved:
        reservation.emplace(state->idempotency_store, *key);
        break;
    }
  }

  auto permit = take_permit(*state, placed);
  if (!permit) {
    co_return error_response(state->error(429, kConcurrencyLimit, kConcurrencyLimitReached));
  }

  const auto start = state->now();
  auto direct = answer_directly(*state, request);
  if (direct) {
    permit->release();
    if (!*direct) co_return error_response(state->error(504, kRequestTimeout, kRequestTimedOut));
    co_return command_answer(*state, **direct, request.command, start, key, fingerprint,
                             reservation);
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto command = request.command;
  if (key) request.idempotency_key = *key;
  auto run = std::make_shared<TimedRun>(executor);
  run->wake.expires_after(state->timeout);
  asio::co_spawn(
      executor,
      run_timed_command(state->options.dispatcher, std::move(request), std::move(*permit), run),
      asio::bind_cancellation_slot(run->cancel.slot(),
                                   [run](std::exception_ptr) { run->wake.cancel(); }));
  co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!run->outcome) {
    // The limit passed (or the run died): abandon it where it stands.
    run->cancel.emit(asio::cancellation_type::terminal);
    co_return error_response(state->error(504, kRequestTimeout, kRequestTimedOut));
  }
  co_return command_answer(*state, *run->outcome, command, start, key, fingerprint, reservation);
}

// The answer of a command that ran: 502 with its error, else its value (logged, and stored
// under the idempotency key of a paid command).
StringResponse command_answer(ServerState& state, const Result<json::Value>& outcome,
                              const std::string& command, MonotonicInstant start,
                              const std::optional<std::string>& key, const std::string& fingerprint,
                              std::optional<ReservationGuard>& reservation) {
  if (!outcome) {
    return error_response(state.error(502, kBackendError, outcome.error().message()));
  }
  if (!quiet_command(command)) {
    state.options.debug_log("BE-HTTP", state.millis_since(start),
                            "POST /v1/control/command cmd=" + command + " -> OK");
  }
  if (reservation) {
    state.idempotency_store.store(*key, fingerprint, *outcome, state.now());
    reservation->keep();
  }
  return json_response(*outcome);
}

asio::awaitable<void> run_control_stream_command(std::shared_ptr<ServerState> state,
                                                 records::DesktopIpcRequest request,
                                                 std::string request_id, FrameSender frames,
                                                 MonotonicInstant start, std::string command,
                                                 Permit permit) {
  Result<json::Value> outcome = fail("control_api_command_failed");
  try {
    // Built first: a braced temporary inside a co_await expression is miscompiled by g++ 12.
    std::optional<StreamTarget> target(StreamTarget{std::move(request_id), frames});
    outcome = co_await state->options.dispatcher(std::move(request), std::move(target));
  } catch (const std::exception&) {
    // Kept as the failure above: the stream still gets its final frame.
  }
  const double latency = state->millis_since(start);
  if (!outcome) {
    const auto message = redact_and_shorten(outcome.error().message(), state->config.bearer_token);
    state->options.debug_log("BE-ERR", latency,
                             "POST /v1/control/stream cmd=" + command + " -> ERR: " + message);
    frames.send(json::Value{{"data", {{"message", message}}}, {"type", "error"}});
  } else {
    if (!quiet_command(command)) {
      state->options.debug_log("BE-HTTP", latency,
                               "POST /v1/control/stream cmd=" + command + " -> OK");
    }
    frames.send(json::Value{{"data", std::move(*outcome)}, {"type", "result"}});
  }
  permit.release();
}

asio::awaitable<Answer> handle_control_stream(const std::shared_ptr<ServerState>& state,
                                              const Request& http_request,
                                              records::DesktopIpcRequest request, bool placed) {
  // Validated, then the key of its paid request: the stream never replays.
  std::optional<std::string> key;
  if (auto refusal = admit_command(*state, http_request, request.command, key)) {
    co_return error_response(*refusal);
  }
  if (key) request.idempotency_key = std::move(*key);
  auto permit = take_permit(*state, placed);
  if (!permit) {
    co_return error_response(state->error(429, kConcurrencyLimit, kConcurrencyLimitReached));
  }
  std::string request_id;
  if (const auto* id = json::find_member(request.payload, "requestId"); id && id->is_string()) {
    request_id = id->get<std::string>();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto channel = FrameChannel::create(executor);
  auto command = request.command;
  asio::co_spawn(state->new_strand(),
                 run_control_stream_command(state, std::move(request), std::move(request_id),
                                            channel->sender(), state->now(), std::move(command),
                                            std::move(*permit)),
                 asio::detached);
  co_return StreamAnswer{std::move(channel)};
}

// ---------------------------------------------------------------------------------------------
// Connections

// Frees a request's body and the share of the body budget it held.
void drop_body(Request& request, std::optional<Permit>& body_bytes) {
  std::string().swap(request.body());
  body_bytes.reset();
}

// `body_bytes` (the body's share of the budget) goes back as soon as the body is parsed. A
// command runs only on a connection `placed` among the token holders'.
asio::awaitable<Answer> answer_request(const std::shared_ptr<ServerState>& state, Request& request,
                                       std::optional<Permit>& body_bytes, bool placed) {
  const auto target = route_of(std::string_view(request.target().data(), request.target().size()));
  const bool head = request.method() == http::verb::head;
  switch (target.route) {
    case Route::Health: {
      auto response = string_response(http::status::ok, std::string(kHealthBody), kJson);
      co_return response;
    }
    case Route::Asset: co_return handle_asset_get(*state, target.asset_segment, head);
    case Route::Command:
    case Route::Stream: {
      auto body = read_ipc_request(request);
      drop_body(request, body_bytes);
      if (auto* refusal = std::get_if<StringResponse>(&body)) co_return std::move(*refusal);
      auto& ipc = std::get<records::DesktopIpcRequest>(body);
      if (target.route == Route::Command) {
        co_return co_await handle_control_command(state, request, std::move(ipc), placed);
      }
      co_return co_await handle_control_stream(state, request, std::move(ipc), placed);
    }
    case Route::None: break;
  }
  co_return string_response(http::status::not_found, {}, {});
}

// The time limits of one connection's reads and writes: one timer, which closes the socket
// once the current deadline has passed. Moving the deadline costs no timer operation: the timer
// is never armed further than `tick` (the shortest of the limits) ahead, so a new deadline,
// being at least `tick` away, never falls before the armed expiry; when the timer fires early
// it is armed again toward the deadline. Used on the connection's strand only.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(tcp::socket& socket, std::chrono::milliseconds tick)
      : socket_(socket), timer_(socket.get_executor()), tick_(tick) {}

  void expires_after(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    if (!armed_ && !stopped_) arm(Clock::now());
  }
  void expires_never() { deadline_ = Clock::time_point::max(); }
  // The connection is done: the socket is no longer touched.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point now) {
    armed_ = true;
    timer_.expires_at(std::min(deadline_, now + tick_));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      self->fired(error);
    });
  }

  void fired(const boost::system::error_code& error) {
    armed_ = false;
    if (error || stopped_ || deadline_ == Clock::time_point::max()) return;
    const auto now = Clock::now();
    if (now < deadline_) {
      arm(now);
      return;
    }
    // The pending read or write ends with an error, and the connection with it.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket& socket_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds tick_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  bool stopped_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
      : state_(std::move(state)),
        stream_(std::move(socket)),
        watchdog_(std::make_shared<Watchdog>(stream_, shortest_limit(state_->options))) {
    // Answers are written at once where the socket takes them (send); asynchronous operations
    // are not affected.
    beast::error_code ignored;
    stream_.non_blocking(true, ignored);
  }
  ~Connection() {
    watchdog_->stop();
    if (place_ != nullptr) state_->connections.remove(*place_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Enters the server's table, closing the tokenless connection idle the longest when it is
  // full.
  void admit() {
    place_ =
        &state_->connections.admit([self = weak_from_this(), executor = stream_.get_executor()] {
          asio::post(executor, [self] {
            if (const auto connection = self.lock()) connection->close();
          });
        });
  }

  asio::awaitable<void> run() {
    auto wait = state_->options.header_timeout;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(state_->options.header_limit));
      parser.body_limit(state_->config.max_body_bytes);
      watchdog_->expires_after(wait);
      auto [read_error, header_bytes] = co_await http::async_read_header(
          stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      if (read_error) {
        co_await refuse_unreadable(read_error, parser);
        co_return;
      }
      const auto& header = parser.get();
      const auto origin = header_of(header, http::field::origin);
      const bool head = header.method() == http::verb::head;
      const bool body_unread = !parser.is_done();
      if (!framing_is_sound(header)) {
        co_await write(malformed_request(), origin, false, false, body_unread);
        co_return;
      }
      place_->active();
      // A client that presents the token is not closed to make room for others, while there is
      // a place for it; without one, its commands are answered as past the concurrency limit.
      const bool token_presented = check_bearer_token(header_of(header, http::field::authorization),
                                                      state_->config.bearer_token);
      if (token_presented && !vouched_) vouched_ = state_->connections.vouch(*place_);
      const bool body_in_one_read =
          !parser.chunked() && parser.content_length().value_or(0) <= kOneRead;
      auto early = body_in_one_read ? answer_from_header(*state_, header)
                                    : answer_before_body(*state_, header, token_presented);
      if (early) {
        const bool keep = header.keep_alive() && !body_unread;
        if (!co_await write(std::move(*early), origin, keep, head, body_unread)) co_return;
        wait = state_->options.idle_timeout;
        continue;
      }
      std::optional<Permit> body_bytes;
      if (body_unread) {
        body_bytes = state_->body_bytes->try_acquire(
            parser.chunked() ? state_->config.max_body_bytes : *parser.content_length());
        if (!body_bytes) {
          co_await write(bodies_busy(*state_, token_presented && is_command_request(header)),
                         origin, false, head, true);
          co_return;
        }
        if (const auto expect = header_of(header, http::field::expect);
            expect && ascii::equals_ignoring_case(*expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          watchdog_->expires_after(state_->options.write_timeout);
          auto [error, written] = co_await asio::async_write(stream_, asio::buffer(kContinue),
                                                             asio::as_tuple(asio::use_awaitable));
          if (error) {
            close();
            co_return;
          }
        }
        watchdog_->expires_after(state_->options.body_timeout);
        beast::error_code body_error;
        if (!parse_buffered_body(parser, body_error) && !body_error) {
          auto [read_error, body_bytes_read] = co_await http::async_read(
              stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
          body_error = read_error;
        }
        if (body_error) {
          co_await refuse_unreadable(body_error, parser);
          co_return;
        }
      }
      Request request = parser.release();
      // The read limits guard the reads: while the answer is made, a command runs under its
      // route's time limit alone (a stream under none), and the write has a limit of its own.
      watchdog_->expires_never();
      auto answer = co_await answer_request(state_, request, body_bytes, vouched_);
      drop_body(request, body_bytes);
      const auto request_origin = header_of(request, http::field::origin);
      bool open = false;
      if (auto* text = std::get_if<StringResponse>(&answer)) {
        open = co_await write(std::move(*text), request_origin, request.keep_alive(), head);
      } else if (auto* file = std::get_if<FileResponse>(&answer)) {
        open = co_await write(std::move(*file), request_origin, request.keep_alive(), false);
      } else {
        open = co_await write_stream(std::get<StreamAnswer>(answer).channel, request);
      }
      if (!open) co_return;
      if (buffer_.capacity() > kOneRead) buffer_.shrink_to_fit();
      wait = state_->options.idle_timeout;
    }
  }

  void close() {
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
  }

 private:
  // Writes the answer as far as the socket takes it at once (all of a small answer: then
  // nothing waits, and the task is not resumed through the scheduler's queue), and the rest as
  // the socket drains, within the write time limit.
  template <class Body>
  asio::awaitable<beast::error_code> send(http::response<Body>& response) {
    http::response_serializer<Body> serializer{response};
    beast::error_code error;
    while (!error && !serializer.is_done())
      http::write_some(stream_, serializer, error);
    if (error != asio::error::would_block && error != asio::error::try_again) co_return error;
    watchdog_->expires_after(state_->options.write_timeout);
    auto [rest_error, written] =
        co_await http::async_write(stream_, serializer, asio::as_tuple(asio::use_awaitable));
    co_return rest_error;
  }

  // Parses the body from the bytes already read with the header, when they hold all of it (a
  // small command's body comes in the same segment): true when the request is then whole. A
  // read started for bytes already here would be answered through the scheduler's queue.
  bool parse_buffered_body(http::request_parser<http::string_body>& parser,
                           beast::error_code& error) {
    const auto length = parser.content_length();
    if (parser.chunked() || !length || *length > buffer_.size()) return false;
    const auto used = parser.put(buffer_.data(), error);
    buffer_.consume(used);
    if (error == http::error::need_more) error = {};
    return !error && parser.is_done();
  }

  // A request that cannot be read to its end: answer what can be answered, then close.
  asio::awaitable<void> refuse_unreadable(const beast::error_code& error,
                                          const http::request_parser<http::string_body>& parser) {
    std::optional<StringResponse> response;
    if (error == http::error::body_limit) {
      response = string_response(http::status::payload_too_large,
                                 "the request body exceeds the size limit", kPlainText);
    } else if (error == http::error::header_limit) {
      response = string_response(http::status::request_header_fields_too_large,
                                 "the request header is too large", kPlainText);
    } else if (error.category() == http::make_error_code(http::error::bad_target).category() &&
               error != http::error::end_of_stream && error != http::error::partial_message) {
      response = malformed_request();
    }
    if (!response) {
      close();
      co_return;
    }
    // The answer carries the cross-origin headers of any other: the Origin is taken from the
    // fields parsed so far, else from the bytes the parser stopped at.
    auto origin = header_of(parser.get(), http::field::origin);
    std::string raw;
    if (!origin && !parser.is_header_done()) {
      raw = beast::buffers_to_string(buffer_.data());
      origin = origin_in_raw_header(raw);
    }
    co_await write(std::move(*response), origin, false, false, true);
  }

  // Writes an answer; closes afterwards unless `keep`. With `body_unread`, the client may still
  // be sending: the connection lingers, dropping what comes, so that the answer is not lost to
  // a reset.
  template <class Body>
  asio::awaitable<bool> write(http::response<Body> response, std::optional<std::string_view> origin,
                              bool keep, bool head, bool body_unread = false) {
    add_cors_headers(*state_, origin, response);
    response.keep_alive(keep);
    if constexpr (std::is_same_v<Body, http::string_body>) {
      if (head) {
        // HEAD: the length of the body GET would send, and no body.
        if (!response.has_content_length()) response.content_length(response.body().size());
        response.body().clear();
      } else if (!response.has_content_length()) {
        response.content_length(response.body().size());
      }
    }
    const auto error = co_await send(response);
    if (!error && !keep && body_unread) co_await linger();
    if (error || !keep) {
      close();
      co_return false;
    }
    co_return true;
  }

  // Half-closes and drops what the client still sends, until it closes or the limit passes.
  asio::awaitable<void> linger() {
    beast::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
    watchdog_->expires_after(kLingerLimit);
    std::array<char, 4096> sink{};
    for (;;) {
      auto [error, read] =
          co_await stream_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (error) break;
    }
  }

  asio::awaitable<bool> write_stream(std::shared_ptr<FrameChannel> channel,
                                     const Request& request) {
    http::response<http::empty_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    add_cors_headers(*state_, header_of(request, http::field::origin), response);
    response.chunked(true);
    response.keep_alive(request.keep_alive());
    http::response_serializer<http::empty_body> serializer{response};
    watchdog_->expires_after(state_->options.write_timeout);
    auto [head_error, head_bytes] =
        co_await http::async_write_header(stream_, serializer, asio::as_tuple(asio::use_awaitable));
    if (head_error) {
      channel->close_receiver();
      close();
      co_return false;
    }
    std::string events;
    for (;;) {
      watchdog_->expires_never();
      events.clear();
      auto frames = co_await channel->receive(state_->options.keep_alive_interval);
      if (frames.empty() && channel->finished()) break;
      if (frames.empty()) {
        events = ":\n\n";
      } else {
        for (const auto& frame : frames)
          events.append("data: ").append(frame).append("\n\n");
      }
      watchdog_->expires_after(state_->options.write_timeout);
      auto [error, written] = co_await asio::async_write(
          stream_, http::make_chunk(asio::buffer(events)), asio::as_tuple(asio::use_awaitable));
      if (error) {
        channel->close_receiver();
        close();
        co_return false;
      }
    }
    watchdog_->expires_after(state_->options.write_timeout);
    auto [end_error, end_bytes] = co_await asio::async_write(stream_, http::make_chunk_last(),
                                                             asio::as_tuple(asio::use_awaitable));
    if (end_error || !request.keep_alive()) {
      close();
      co_return false;
    }
    co_return true;
  }

  static std::chrono::milliseconds shortest_limit(const ServerOptions& options) {
    return std::max(std::chrono::milliseconds(1),
                    std::min({options.header_timeout, options.idle_timeout, options.body_timeout,
                              options.write_timeout}));
  }

  std::shared_ptr<ServerState> state_;
  tcp::socket stream_;
  std::shared_ptr<Watchdog> watchdog_;  // declared after the socket it closes
  beast::flat_buffer buffer_;
  ConnectionTable::Place* place_ = nullptr;  // set by admit
  bool vouched_ = false;                     // a token holder's, with a place as such
};

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
  co_await connection->run();
}

// Accept errors the loop outlives: the peer gave up, or the process is short of descriptors
// or memory for a while (then it pauses before the next accept).
bool accept_error_is_transient(const boost::system::error_code& error, bool& pause) {
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: pause = true; return true;
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH: pause = false; return true;
    default: return false;
  }
}

tcp::endpoint endpoint_of(const IpSocketAddress& address) {
  if (address.family == IpSocketAddress::Family::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(address.address.begin(), 4, bytes.begin());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(address.address.begin(), 16, bytes.begin());
  return {asio::ip::address_v6(bytes), address.port};
}

boost::system::error_code last_system_error() {
  return {errno, boost::system::system_category()};
}

// The listening socket and each accepted one are close-on-exec from the moment they exist, so
// that no program started meanwhile by another thread (the web engine's processes among them)
// inherits one: it would hold the port after the program's end and could take its connections.
// The listener is non-blocking: connections are taken with accept4 once it is readable.
Result<void> bind_listener(tcp::acceptor& acceptor, const IpSocketAddress& address) {
  const auto endpoint = endpoint_of(address);
  boost::system::error_code error;
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  if (fd < 0) {
    error = last_system_error();
  } else {
    acceptor.assign(endpoint.protocol(), fd, error);
    if (error) ::close(fd);
  }
  if (!error) acceptor.non_blocking(true, error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return fail(Error(Error::with_detail(kBindFailed, address.to_string()).message(),
                      Error(error.message())));
  }
  return {};
}

// The next connection of the listener, close-on-exec (see bind_listener), its socket on
// `executor`; or the error that the accept or the wait for it met.
asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_connection(
    tcp::acceptor& acceptor, asio::any_io_executor executor) {
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      tcp::socket socket(std::move(executor));
      boost::system::error_code error;
      socket.assign(acceptor.local_endpoint().protocol(), fd, error);
      if (error) ::close(fd);
      co_return std::pair{error, std::move(socket)};
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::pair{last_system_error(), tcp::socket(executor)};
    auto [waited] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return std::pair{waited, tcp::socket(executor)};
  }
}

asio::awaitable<Result<void>> serve(ControlApiConfig config, ServerOptions options) {
  if (!config.enabled) co_return Result<void>{};
  if (!options.debug_log) {
    options.debug_log = [](std::string_view tag, std::optional<double> latency,
                           std::string_view message) {
      diag::debug_console_log(tag, latency, message);
    };
  }
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
  if (config.cors_origin && !ascii::printable_or_tab(*config.cors_origin)) {
    co_return fail(std::string(kCorsOriginInvalid));
  }
  if (!bearer_token_presentable(config.bearer_token)) {
    options.error_line("control_api_token_not_presentable");
  }

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  if (auto bound = bind_listener(acceptor, config.bind); !bound) co_return bound;

  auto state = std::make_shared<ServerState>(std::move(config), std::move(options));
  state->bound = state->config.bind;
  state->bound.port = acceptor.local_endpoint().port();
  state->executor = executor;
  state->timeout = state->options.command_timeout.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(state->config.timeout));
  if (state->options.on_listening) state->options.on_listening(state->bound);

  asio::steady_timer pause_timer(executor);
  for (;;) {
    auto [error, socket] = co_await accept_connection(acceptor, state->new_strand());
    if (!error) {
      const auto socket_executor = socket.get_executor();
      auto connection = std::make_shared<Connection>(state, std::move(socket));
      connection->admit();
      asio::co_spawn(socket_executor, serve_connection(std::move(connection)),
                     [](std::exception_ptr) {});
      continue;
    }
    if (error == asio::error::operation_aborted) co_return Result<void>{};
    bool pause = false;
    if (!accept_error_is_transient(error, pause)) {
      co_return fail(Error(std::string(kServerFailed), Error(error.message())));
    }
    if (pause) {
      pause_timer.expires_after(std::chrono::milliseconds(50));
      co_await pause_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> serve_control_api(ControlApiConfig config, ServerOptions options) {
  if (!options.error_line) {
    options.error_line = [](std::string_view line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  auto error_line = options.error_line;
  auto outcome = co_await serve(std::move(config), std::move(options));
  if (!outcome) error_line(std::string(kStartFailed) + ":" + outcome.error().message());
  co_return outcome;
}

}  // namespace pelm::control_api
