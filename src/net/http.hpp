#pragma once
// The HTTP client: libcurl behind awaitable requests. One exchange is `Client::send`, which
// completes with the response head; the body then arrives piece by piece, in order, through
// `Response::next_chunk` (or whole through `Response::read_all`).
//
// What every request gets, whatever the caller:
// - header names and values are checked here (token names; no CR, LF or NUL in values);
// - only http and https; the proxy is the one given in the options or none (libcurl never
//   reads proxy variables from the environment), and a loopback destination never goes
//   through a proxy;
// - redirects are answered as they are unless the options allow them; a followed redirect goes
//   only to a URL that passes `is_allowed_endpoint`, and sheds the credential headers
//   (Authorization, Proxy-Authorization, Cookie, X-Api-Key) when it changes origin. A 301, 302
//   or 303 is followed only by GET and HEAD (any other request would go on without its method
//   and body) and is otherwise answered as it is. Once a hop was answered from outside this
//   machine, no later hop comes back to it: not to a loopback name or numeric address ("127.1",
//   "[::ffff:127.0.0.1]"), and, on a direct connection, not to any loopback address libcurl
//   would connect to (a name that resolves there); through a proxy, the proxy resolves names.
//   A client for web pages (RedirectRule::web_pages) follows plain http to any host instead,
//   and may widen "this machine" to the local network (ClientOptions::is_local_address);
// - time limits per request (connect, total: the whole exchange, redirects and body included);
// - a body-size cap that fails before memory grows: an announced Content-Length above it fails
//   the body at once, and a body that keeps coming fails when it would pass it. Bodies are read
//   with back-pressure, so a slow reader holds a bounded buffer, not the whole body;
// - cancellation through the awaiting coroutine's cancellation slot, at any await point.
//
// Transfers run on one libcurl multi handle per execution context, driven by a thread of its
// own that the context owns (or, on an HttpDriver's context, by the thread that runs it: see
// net/http_driver.hpp): the thread stops and is joined when the context shuts down, and
// transfers still running then are dropped with the coroutines that wait for them. A Response
// therefore lives inside the coroutines of its context, not beyond it.
//
// As with every Asio operation, a coroutine that is cancelled from another thread of a
// multi-threaded io_context (an `||` race between branches, for instance) must run on a strand.
//
// Thread safety: Header, ClientOptions and Request are plain values. A Client holds only
// immutable options: it and its copies may be shared between threads and send concurrently. A
// Response belongs to the one coroutine that reads it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "net/http_rules.hpp"

namespace pelm::net {

// Failure codes: the first part of an error's message, before any ":" and detail (test them
// with Error::is).
inline constexpr std::string_view kUrlInvalid = "http_url_invalid";        // :<url>
inline constexpr std::string_view kMethodInvalid = "http_method_invalid";  // (no detail)
inline constexpr std::string_view kHeaderInvalid = "http_header_invalid";  // :<name> or :?
inline constexpr std::string_view kProxyInvalid = "http_proxy_invalid";    // (no detail)
inline constexpr std::string_view kTimedOut = "http_timed_out";            // :<reason>
inline constexpr std::string_view kCancelled = "http_cancelled";
inline constexpr std::string_view kBodyTooLarge = "http_body_too_large";       // :<cap>
inline constexpr std::string_view kTransferFailed = "http_transfer_failed";    // :<reason>
inline constexpr std::string_view kRedirectRefused = "http_redirect_refused";  // :<url>
inline constexpr std::string_view kTooManyRedirects = "http_too_many_redirects";

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (ASCII case ignored).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

inline constexpr std::uint64_t kNoBodyCap = std::numeric_limits<std::uint64_t>::max();

// The most memory a reader reserves up front on the strength of an announced Content-Length;
// beyond it, memory follows what really arrives.
inline constexpr std::uint64_t kMaxTrustedReservation = std::uint64_t{16} << 20;

// Which hops a followed redirect may take.
enum class RedirectRule {
  // Each hop passes is_allowed_endpoint (https anywhere, plain http to a loopback host): the
  // rule of the program's own services.
  service_endpoints,
  // http or https to any host: pages of the web. Redirects to this machine are still refused
  // once a hop was answered from outside it.
  web_pages,
};

// Whether a numeric address (as libcurl reports it, or a URL's host) counts as this machine.
// Called on the HTTP client's own thread as well as the caller's, possibly for several requests
// at once: it must be safe to call from any thread.
using LocalAddressRule = std::function<bool(std::string_view address)>;

struct ClientOptions {
  // Zero: no limit of ours (libcurl's connect limit of 300 s still applies).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Proxy URL for every request ("http://host:port", "socks5h://...", credentials allowed);
  // none: no proxy at all.
  std::optional<std::string> proxy{};
  std::string user_agent{};   // empty: no User-Agent header unless a request sets one
  Headers default_headers{};  // sent with every request, before the request's own
  // Redirects followed per request; 0 answers 3xx responses as they are.
  std::size_t max_redirects = 0;
  std::uint64_t max_body_bytes = kNoBodyCap;
  RedirectRule redirect_rule = RedirectRule::service_endpoints;
  // What "this machine" is for the redirect rule; none: is_loopback_address. A hop answered
  // from an address outside it makes every later hop to an address inside it fail.
  LocalAddressRule is_local_address{};
};

// What the wire saw of one request, filled in by the client as its transfer goes. Read it once
// `send` has completed, whether it answered or failed.
struct WireRecord {
  // Some byte of the request (its head or body, on any hop) was written to a connection: it
  // may have reached the server. Never set for a request that ended before that: no
  // connection, a connect or TLS handshake that failed or ran out of time.
  std::atomic<bool> request_written{false};
};

// Not an aggregate on purpose: g++ 12 miscompiles an aggregate temporary built with braces
// inside a co_await expression (`co_await client.send({.url = u})` relocates its strings
// bitwise into the coroutine frame). With constructors that form does not compile; build the
// request first (`Request request("GET", url); request.headers = ...;`) or use a constructor.
struct Request {
  Request() = default;
  Request(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::optional<std::string> body{};  // sent as it is; a POST without body sends an empty one
  // A body sent from shared pieces, one after the other, none of them copied: a large upload
  // stays where its owner keeps it, and a followed redirect sends the same pieces again. Used
  // in place of `body` when not empty.
  std::vector<std::shared_ptr<const std::string>> body_pieces{};
  // Per-request replacements of the client's settings.
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::chrono::milliseconds> total_timeout{};
  std::optional<std::uint64_t> max_body_bytes{};
  // A connection of its own, closed after the exchange. libcurl writes a request again by
  // itself when a connection kept from an earlier exchange turns out closed after it was
  // written ("Connection died, retrying a fresh connect"); on a new connection it never does,
  // so the request is written once. For requests that must not arrive twice; the others share
  // kept connections.
  bool own_connection = false;
  // Where the transfer records what went on the wire; none: nothing is recorded.
  std::shared_ptr<WireRecord> wire{};
};

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

// A received response head with its body still to read. Destroying it before the end of the
// body abandons the transfer (the connection is closed).
class Response {
 public:
  Response() = default;
  Response(Response&& other) noexcept = default;
  Response& operator=(Response&& other) noexcept;
  ~Response();

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  // The URL that answered (the last one when redirects were followed), without fragment.
  const std::string& url() const { return url_; }
  // The announced Content-Length, when there is one that reads as a number.
  std::optional<std::uint64_t> content_length() const;
  // What to reserve for the body before reading it: the announced length, but never more than
  // the body cap of the request nor kMaxTrustedReservation; 0 without an announcement.
  std::size_t body_reservation() const;

  // The next piece of the body as it arrived (pieces have no fixed size); none at its end.
  // Fails with the transfer's failure once the pieces before it have been given out.
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

  // The rest of the body in one text (within the request's cap).
  boost::asio::awaitable<Result<std::string>> read_all();

 private:
  friend class Client;
  void abandon();

  int status_ = 0;
  Headers headers_;
  std::string url_;
  std::shared_ptr<detail::Transfer> transfer_;
  detail::Engine* engine_ = nullptr;
};

class Client {
 public:
  // Checks the options: the proxy must be an http, https or socks URL with a host, the default
  // headers and the user agent valid ("http_proxy_invalid", "http_header_invalid:<name>").
  static Result<Client> create(ClientOptions options);

  const ClientOptions& options() const { return *options_; }

  // Sends `request` and completes with the final response head. Fails with "http_url_invalid"
  // (not an absolute http or https URL), "http_method_invalid", "http_header_invalid",
  // "http_timed_out", "http_cancelled", "http_redirect_refused", "http_too_many_redirects" or
  // "http_transfer_failed" (connection, TLS, protocol; libcurl's text as detail).
  boost::asio::awaitable<Result<Response>> send(Request request) const;

 private:
  explicit Client(std::shared_ptr<const ClientOptions> options) : options_(std::move(options)) {}
  static boost::asio::awaitable<Result<Response>> exchange(
      std::shared_ptr<const ClientOptions> options, Request request);

  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace pelm::net
