#include "net/http.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/ascii.hpp"
#include "net/caller_work.hpp"
#include "net/http_engine.hpp"
#include "net/url.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
using detail::Engine;
using detail::SteadyClock;
using detail::Transfer;

using ascii::equals_ignoring_case;
using ascii::to_lower;

Result<void> check_headers(const Headers& headers) {
  for (const auto& header : headers) {
    if (!is_valid_header_name(header.name) || !is_valid_header_value(header.value)) {
      // The name is shown only when it is itself printable.
      return fail(Error::with_detail(kHeaderInvalid,
                                     is_valid_header_name(header.name) ? header.name : "?"));
    }
  }
  return {};
}

// An absolute http or https URL with a host, without its fragment.
Result<urls::url> parse_target(std::string_view text) {
  auto parsed = parse_absolute_url(text);
  if (!parsed) return fail(Error::with_detail(kUrlInvalid, redact_url_credentials(text)));
  urls::url url = std::move(*parsed);
  const std::string scheme = to_lower(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() ||
      url.encoded_host().empty()) {
    return fail(Error::with_detail(kUrlInvalid, redact_url_credentials(text)));
  }
  url.remove_fragment();
  return url;
}

std::string text_of(const urls::url& url) {
  return std::string(url.buffer());
}

// scheme, lower-case host and effective port: two URLs of one origin share it.
std::string origin_of(const urls::url& url) {
  const std::string scheme = to_lower(url.scheme());
  std::string port(url.port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + to_lower(url.encoded_host()) + ":" + port;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void erase_headers(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return equals_ignoring_case(h.name, name); });
}

// The default headers overridden by the request's own headers of the same name.
Headers merge_headers(const Headers& defaults, const Headers& own) {
  Headers merged;
  for (const auto& header : defaults) {
    if (!find_header(own, header.name)) merged.push_back(header);
  }
  merged.insert(merged.end(), own.begin(), own.end());
  return merged;
}

struct Exchange {
  std::string method;
  urls::url url;
  Headers headers;
  // Set when the request has a body (possibly empty): its pieces, shared by every hop.
  std::optional<std::vector<std::shared_ptr<const std::string>>> body;
  std::chrono::milliseconds connect_timeout{0};
  std::optional<SteadyClock::time_point> deadline;
  std::uint64_t max_body = kNoBodyCap;
  // A hop so far was answered from outside this machine (through a proxy, or from an address
  // that is not a loopback one): later hops may not come back to it.
  bool left_machine = false;
  bool own_connection = false;       // every hop on a connection of its own
  std::shared_ptr<WireRecord> wire;  // what the hops wrote, when asked
};

// Whether `address` counts as this machine under the client's rule.
bool is_local(const ClientOptions& options, std::string_view address) {
  return options.is_local_address ? options.is_local_address(address)
                                  : is_loopback_address(address);
}

// The redirect rule of web pages: http or https, to any host.
bool is_web_endpoint(std::string_view scheme, std::string_view host) {
  return !host.empty() && (ascii::equals_ignoring_case(scheme, "https") ||
                           ascii::equals_ignoring_case(scheme, "http"));
}

// Whether a request to `url` goes through the configured proxy.
bool through_proxy(const ClientOptions& options, const urls::url& url) {
  return options.proxy && !is_loopback_host(url.encoded_host());
}

Result<void> set_url(Transfer& t, const urls::url& url) {
  t.url = curl_url();
  if (t.url == nullptr) return fail(Error::with_detail(kTransferFailed, "out of memory"));
  const std::string scheme = to_lower(url.scheme());
  const std::string host(url.encoded_host());
  std::string path(url.encoded_path());
  if (path.empty()) path = "/";
  bool ok = curl_url_set(t.url, CURLUPART_SCHEME, scheme.c_str(), 0) == CURLUE_OK &&
            curl_url_set(t.url, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
            curl_url_set(t.url, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
  if (ok && url.has_port()) {
    const std::string port(url.port());
    ok = curl_url_set(t.url, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK;
  }
  if (ok && url.has_query()) {
    const std::string query(url.encoded_query());
    ok = curl_url_set(t.url, CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK;
  }
  if (ok && url.has_userinfo()) {
    const std::string user(url.encoded_user());
    ok = curl_url_set(t.url, CURLUPART_USER, user.c_str(), 0) == CURLUE_OK;
    if (ok && url.has_password()) {
      const std::string password(url.encoded_password());
      ok = curl_url_set(t.url, CURLUPART_PASSWORD, password.c_str(), 0) == CURLUE_OK;
    }
  }
  if (!ok) return fail(Error::with_detail(kUrlInvalid, redact_url_credentials(url.buffer())));
  return {};
}

// libcurl's upload buffer for bodies above kLargeBodyBytes (its largest size; the default is
// 64 KiB).
constexpr long kUploadBufferBytes = 2L * 1024L * 1024L;
constexpr curl_off_t kLargeBodyBytes = 1L << 20;

// libcurl's read callback of a body sent from pieces: copies the next bytes into its buffer.
std::size_t read_body_pieces(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * count;
  std::size_t filled = 0;
  while (filled < room && t.next_piece < t.body_pieces.size()) {
    const std::string& piece = *t.body_pieces[t.next_piece];
    const std::size_t n = std::min(room - filled, piece.size() - t.piece_offset);
    std::memcpy(buffer + filled, piece.data() + t.piece_offset, n);
    filled += n;
    t.piece_offset += n;
    if (t.piece_offset == piece.size()) {
      ++t.next_piece;
      t.piece_offset = 0;
    }
  }
  return filled;
}

// libcurl's seek callback of a body sent from pieces: it rewinds when it sends the request
// again (on a reused connection that turned out closed).
int seek_body_pieces(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::uint64_t>(offset);
  t.next_piece = 0;
  t.piece_offset = 0;
  while (t.next_piece < t.body_pieces.size() && left >= t.body_pieces[t.next_piece]->size()) {
    left -= t.body_pieces[t.next_piece]->size();
    ++t.next_piece;
  }
  if (t.next_piece == t.body_pieces.size())
    return left == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  t.piece_offset = static_cast<std::size_t>(left);
  return CURL_SEEKFUNC_OK;
}

bool append_header_line(Transfer& t, const std::string& line) {
  curl_slist* next = curl_slist_append(t.header_list, line.c_str());
  if (next == nullptr) return false;
  t.header_list = next;
  return true;
}

// One easy handle set up for `exchange`, not yet started.
Result<std::shared_ptr<Transfer>> prepare(const ClientOptions& options, const Exchange& exchange) {
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(Error::with_detail(kTransferFailed, "curl_easy_init failed"));
  if (auto url = set_url(*t, exchange.url); !url) return fail_from(url);
  CURL* easy = t->easy;
  curl_easy_setopt(easy, CURLOPT_CURLU, t->url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  if (exchange.own_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  t->wire = exchange.wire;

  // An explicit proxy or none: an empty proxy also keeps libcurl from reading the proxy
  // variables of the environment, and an empty no-proxy list from reading NO_PROXY.
  const bool use_proxy = through_proxy(options, exchange.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, use_proxy ? options.proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Through a proxy the connection goes to the proxy, which resolves the name itself: only the
  // name rules of the redirect apply then.
  if (exchange.left_machine && !use_proxy) {
    refuse_loopback_connections(
        *t, Error::with_detail(kRedirectRefused, redact_url_credentials(exchange.url.buffer())),
        options.is_local_address);
  }

  if (exchange.connect_timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(exchange.connect_timeout.count()));
  }
  if (exchange.deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*exchange.deadline - SteadyClock::now());
    if (left.count() <= 0) return fail(Error::with_detail(kTimedOut, "total time limit reached"));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    t->deadline = exchange.deadline;
  }
  t->max_body = exchange.max_body;

  const std::string& method = exchange.method;
  if (exchange.body || method == "POST") {
    static const std::string kNoBytes;
    if (exchange.body) t->body_pieces = *exchange.body;
    curl_off_t size = 0;
    for (const auto& piece : t->body_pieces)
      size += static_cast<curl_off_t>(piece->size());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // libcurl sends a body through its upload buffer; a large one goes faster through a larger
    // buffer.
    if (size > kLargeBodyBytes)
      curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    if (t->body_pieces.size() <= 1) {
      // One piece is handed to libcurl as it is; it stays alive with the transfer.
      const std::string& bytes = t->body_pieces.empty() ? kNoBytes : *t->body_pieces.front();
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &read_body_pieces);
      curl_easy_setopt(easy, CURLOPT_READDATA, t.get());
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &seek_body_pieces);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, t.get());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    t->head_only = true;
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (!options.user_agent.empty() && !find_header(exchange.headers, "user-agent")) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  bool listed = true;
  for (const auto& header : exchange.headers) {
    // libcurl reads "Name:" as "remove Name"; an empty value is written "Name;".
    listed =
        listed && append_header_line(*t, header.value.empty() ? header.name + ";"
                                                              : header.name + ": " + header.value);
  }
  // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask
  // for.
  if (!find_header(exchange.headers, "expect"))
    listed = listed && append_header_line(*t, "Expect:");
  if (exchange.body || method == "POST") {
    if (!find_header(exchange.headers, "content-type")) {
      listed = listed && append_header_line(*t, "Content-Type:");
    }
  }
  if (!listed) return fail(Error::with_detail(kTransferFailed, "out of memory"));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

std::unexpected<Error> cancelled_error() {
  return fail(std::string(kCancelled));
}

bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// Suspends until `ready(transfer)` holds (checked under the transfer's lock). A cancellation of
// the awaiting coroutine cancels the transfer, which then wakes it.
template <class Ready>
// `ready` runs with the transfer's mutex held (the analysis cannot follow that through the
// call: the predicates say NO_THREAD_SAFETY_ANALYSIS).
auto wait_for(std::shared_ptr<Transfer> transfer, Engine& engine, Ready ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [transfer = std::move(transfer), &engine, ready](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto resume = caller_work(handler);
        std::unique_lock lock(transfer->mutex);
        if (ready(*transfer)) {
          lock.unlock();
          std::move(resume).resume(std::move(handler));
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(transfer), &engine](asio::cancellation_type) {
            if (auto t = weak.lock()) engine.cancel(std::move(t));
          });
        }
        transfer->waker = [handler = std::move(handler), resume = std::move(resume),
                           slot]() mutable {
          std::move(resume).resume([handler = std::move(handler), slot]() mutable {
            slot.clear();
            std::move(handler)();
          });
        };
      },
      asio::use_awaitable);
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// ---- Response ----

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abandon();
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
    transfer_ = std::move(other.transfer_);
    engine_ = other.engine_;
  }
  return *this;
}

Response::~Response() {
  abandon();
}

void Response::abandon() {
  if (!transfer_ || engine_ == nullptr) return;
  bool running = false;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
  }
  if (running) engine_->cancel(transfer_);
  transfer_.reset();
}

std::optional<std::uint64_t> Response::content_length() const {
  const auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

asio::awaitable<Result<std::optional<std::string>>> Response::next_chunk() {
  if (!transfer_) co_return std::optional<std::string>();
  for (;;) {
    std::string piece;
    bool have_piece = false;
    bool resume = false;
    bool finished = false;
    std::optional<Error> failure;
    {
      std::lock_guard lock(transfer_->mutex);
      if (!transfer_->buffer.empty()) {
        piece.swap(transfer_->buffer);
        have_piece = true;
        resume = std::exchange(transfer_->paused, false);
      } else if (transfer_->finished) {
        finished = true;
        failure = transfer_->failure;
      }
    }
    if (resume) engine_->resume(transfer_);
    if (have_piece) co_return std::optional<std::string>(std::move(piece));
    if (finished) {
      if (failure) co_return fail(*failure);
      co_return std::optional<std::string>();
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      abandon();
      co_return fail(std::string(kCancelled));
    }
    co_await wait_for(transfer_, *engine_, [](Transfer& t) NO_THREAD_SAFETY_ANALYSIS {
      return !t.buffer.empty() || t.finished;
    });
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      abandon();
      co_return fail(std::string(kCancelled));
    }
  }
}

std::size_t Response::body_reservation() const {
  const auto announced = content_length();
  if (!announced) return 0;
  const std::uint64_t cap = transfer_ ? transfer_->max_body : kNoBodyCap;
  return static_cast<std::size_t>(std::min({*announced, cap, kMaxTrustedReservation}));
}

asio::awaitable<Result<std::string>> Response::read_all() {
  std::string body;
  body.reserve(body_reservation());
  for (;;) {
    auto piece = co_await next_chunk();
    if (!piece) co_return fail_from(piece);
    if (!*piece) co_return body;
    if (body.empty() && body.capacity() < (*piece)->size()) {
      body = std::move(**piece);
    } else {
      body += **piece;
    }
  }
}

// ---- Client ----

Result<Client> Client::create(ClientOptions options) {
  if (options.proxy) {
    const auto parsed = parse_absolute_url(*options.proxy);
    if (!parsed || parsed->encoded_host().empty()) return fail(std::string(kProxyInvalid));
    const std::string scheme = to_lower(parsed->scheme());
    static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                    "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
      return fail(std::string(kProxyInvalid));
    }
  }
  if (auto checked = check_headers(options.default_headers); !checked) {
    return fail_from(checked);
  }
  if (!is_valid_header_value(options.user_agent)) {
    return fail(Error::with_detail(kHeaderInvalid, "User-Agent"));
  }
  return Client(std::make_shared<const ClientOptions>(std::move(options)));
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // The coroutine holds its own reference to the options: the client may go before it ends.
  return exchange(options_, std::move(request));
}

asio::awaitable<Result<Response>> Client::exchange(std::shared_ptr<const ClientOptions> options,
                                                   Request request) {
  if (!is_token(request.method)) co_return fail(std::string(kMethodInvalid));
  if (auto checked = check_headers(request.headers); !checked) co_return fail_from(checked);
  auto target = parse_target(request.url);
  if (!target) co_return fail_from(target);

  const auto executor = co_await asio::this_coro::executor;
  Engine& engine = asio::use_service<Engine>(asio::query(executor, asio::execution::context));

  Exchange exchange;
  exchange.method = std::move(request.method);
  exchange.url = std::move(*target);
  exchange.headers = merge_headers(options->default_headers, request.headers);
  if (!request.body_pieces.empty()) {
    exchange.body = std::move(request.body_pieces);
  } else if (request.body) {
    exchange.body.emplace();
    exchange.body->push_back(std::make_shared<const std::string>(std::move(*request.body)));
  }
  exchange.connect_timeout = request.connect_timeout.value_or(options->connect_timeout);
  const auto total = request.total_timeout.value_or(options->total_timeout);
  if (total.count() > 0) exchange.deadline = SteadyClock::now() + total;
  exchange.max_body = request.max_body_bytes.value_or(options->max_body_bytes);
  exchange.own_connection = request.own_connection;
  exchange.wire = std::move(request.wire);

  for (std::size_t hops = 0;; ++hops) {
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled_error();
    auto prepared = prepare(*options, exchange);
    if (!prepared) co_return fail_from(prepared);
    const std::shared_ptr<Transfer> transfer = std::move(*prepared);
    engine.start(transfer);
    co_await wait_for(transfer, engine, [](Transfer& t) NO_THREAD_SAFETY_ANALYSIS {
      return t.head_done || t.finished;
    });

    Response response;
    response.transfer_ = transfer;
    response.engine_ = &engine;
    response.url_ = text_of(exchange.url);
    std::optional<Error> failure;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->head_done) {
        response.status_ = transfer->status;
        response.headers_ = transfer->headers;
        if (through_proxy(*options, exchange.url) || !is_local(*options, transfer->primary_ip)) {
          exchange.left_machine = true;
        }
      } else {
        failure =
            transfer->failure.value_or(Error(Error::with_detail(kTransferFailed, "no response")));
      }
    }
    if (failure) co_return fail(std::move(*failure));
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled_error();

    if (options->max_redirects == 0 || !is_redirect_status(response.status())) {
      co_return response;
    }
    // 301, 302 and 303 ask for a GET in place of the request. Only a GET (or a HEAD) follows
    // them: a request that would arrive without its method and body is answered as it is.
    const int status = response.status();
    if ((status == 301 || status == 302 || status == 303) && exchange.method != "GET" &&
        exchange.method != "HEAD") {
      co_return response;
    }
    const auto location = response.header("location");
    if (!location) co_return response;
    if (hops >= options->max_redirects) co_return fail(std::string(kTooManyRedirects));

    auto resolved = resolve_url_reference(exchange.url, *location);
    if (!resolved)
      co_return fail(Error::with_detail(kRedirectRefused, redact_url_credentials(*location)));
    urls::url next = std::move(*resolved);
    next.remove_fragment();
    const std::string next_text = text_of(next);
    // Each hop passes the endpoint rule again, and once an answer came from elsewhere no hop
    // is steered at this machine: not by name here, not by address when it connects.
    const auto next_host = next.encoded_host();
    const bool endpoint_allowed = options->redirect_rule == RedirectRule::web_pages
                                      ? is_web_endpoint(next.scheme(), next_host)
                                      : is_allowed_endpoint(next.scheme(), next_host);
    if (!endpoint_allowed ||
        (exchange.left_machine && (is_loopback_host(next_host) || is_local(*options, next_host)))) {
      co_return fail(Error::with_detail(kRedirectRefused, redact_url_credentials(next_text)));
    }

    if (origin_of(next) != origin_of(exchange.url)) {
      erase_headers(exchange.headers, "authorization");
      erase_headers(exchange.headers, "proxy-authorization");
      erase_headers(exchange.headers, "cookie");
      erase_headers(exchange.headers, "x-api-key");
    }
    exchange.url = std::move(next);
  }
}

}  // namespace pelm::net
