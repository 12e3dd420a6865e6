/*
 * Sends HTTP requests to the service under the client's credential and turns the answers into JSON
 * values or errors. One exchange is made by build_request; send_attempts repeats it by status and
 * failure, reads a 2xx answer through decode_response and another status through read_api_error.
 * Paid sends take the same path through paid_attempt, which adds a wire record, so that the loop
 * knows whether a failed attempt left the machine. Cancellation is checked between awaits, because
 * a cancelled coroutine may not await further work. Texts taken from a URL, an answer or a
 * transfer have the credential replaced before they go into an error or the debug console.
 */
#include "sdk/requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <utility>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "diag/debug_console.hpp"
#include "diag/diagnostics.hpp"
#include "net/http_rules.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"
#include "sdk/answers.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using json::Value;
using std::chrono::milliseconds;

// Scheme, host and port (the scheme's default when none is written), in lower case.
std::string origin_of(const boost::urls::url& url) {
  // Writing the default port out makes equal origins compare equal: scheme HTTPS with host Api and
  // no port gives the same text as https, api and port 443. For a scheme other than http and
  // https, a missing port stays empty after the colon.
  const std::string scheme = ascii::to_lower(url.scheme());
  std::string port(url.port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + ascii::to_lower(url.encoded_host()) + ":" + port;
}

// The comparison is exact, so a method written "get" counts as one that carries its body as JSON.
bool is_query_method(std::string_view method) {
  return method == "GET" || method == "DELETE";
}

// A body object's members as form-urlencoded query parameters: texts as they are, numbers and
// booleans as their JSON text; a null member is left out. Nested values cannot be written.
std::optional<std::string> query_of(const Value& body) {
  // A null body is a valid empty query, while nullopt means the body cannot be sent. build_request
  // keeps the two apart.
  if (body.is_null()) return std::string();
  if (!body.is_object()) return std::nullopt;
  std::string out;
  for (const auto& [name, value] : body.items()) {
    std::string text;
    // Skipped before the separator is written, so a null member leaves no stray '&':
    // {"a":1,"b":null,"c":"x"} gives a=1&c=x.
    if (value.is_null()) continue;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
      text = json::write(value);
    } else {
      // One nested value refuses the whole body, and the pairs already written are dropped, so no
      // partial query is sent.
      return std::nullopt;
    }
    if (!out.empty()) out.push_back('&');
    out.append(form_urlencoded::encode(name));
    out.push_back('=');
    out.append(form_urlencoded::encode(text));
  }
  return out;
}

// Compares the names itself, ignoring case, so the answer does not depend on how the map orders or
// matches its keys.
bool has_header(const HeaderMap& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const auto& entry) {
    return ascii::equals_ignoring_case(entry.first, name);
  });
}

diag::DebugConsole& console_of(const SdkClient& client) {
  return client.console != nullptr ? *client.console : diag::process_debug_console();
}

// Rebuilds the error with the same kind, and for Http the same status, around cleaned texts. The
// code of an Http error is cleaned as well, since it comes from the answer's body. PollTimeout is
// passed through unchanged. A new kind needs its own case here, or it falls through to the last
// return with its text as it was.
SdkError redacted(const SdkClient& client, SdkError error) {
  const std::string& secret = client.config.credential;
  switch (error.kind()) {
    case SdkError::Kind::InvalidConfiguration:
      return SdkError::invalid_configuration(redact_credential(error.text(), secret));
    case SdkError::Kind::Http:
      return SdkError::http(error.status(), redact_credential(error.code(), secret),
                            redact_credential(error.text(), secret));
    case SdkError::Kind::Transport:
      return SdkError::transport(redact_credential(error.text(), secret));
    case SdkError::Kind::Response:
      return SdkError::response(redact_credential(error.text(), secret));
    case SdkError::Kind::Cache: return SdkError::cache(redact_credential(error.text(), secret));
    case SdkError::Kind::PollTimeout: return error;
  }
  return error;
}

asio::awaitable<void> default_retry_wait(milliseconds pause) {
  // With as_tuple, a cancelled wait ends with an error code that is dropped here instead of an
  // exception. The caller therefore has to check for cancellation itself after the pause, as
  // send_attempts does.
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The body of an error answer as text, at most kMaxErrorBodyBytes of it; empty when it cannot
// be read.
asio::awaitable<std::string> read_error_text(net::Response& answer) {
  std::string bytes;
  for (;;) {
    auto piece = co_await answer.next_chunk();
    // The outer test is a failed read, the inner one the end of the body. A failed read discards
    // the pieces already collected, so a caller does not mistake half a body for the whole.
    if (!piece) co_return std::string();
    if (!*piece) break;
    bytes.append(**piece);
    if (bytes.size() >= kMaxErrorBodyBytes) {
      // The last piece can overshoot the limit, so the text is cut back to it. The cut may fall
      // inside a multi-byte character, which is one reason the bytes are decoded lossily below.
      bytes.resize(kMaxErrorBodyBytes);
      break;
    }
  }
  co_return utf8::decode_lossy(bytes);
}

// The first of `names` that `object` holds (even as null).
const Value* first_member(const Value& object, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (const Value* found = detail::member(object, name)) return found;
  }
  return nullptr;
}

// The "object" member tells a caller which kind of wrapper decode_response built around a body
// that was not returned as parsed JSON.
Value tagged_object(std::string_view tag) {
  Value out = Value::object();
  out["object"] = std::string(tag);
  return out;
}

}  // namespace

std::string redact_credential(std::string_view text, std::string_view credential) {
  std::string out = diag::redact_secret(text, credential);
  // Inside JSON text the credential may stand escaped.
  std::string escaped;
  json::append_string(escaped, credential);
  // append_string writes the surrounding quotes too, and they are cut off here: the credential a"b
  // is written as "a\"b" and searched for as a\"b. An empty credential leaves an empty `inner`,
  // equal to it, so the second pass is skipped.
  const std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
  if (inner != credential) out = diag::redact_secret(out, inner);
  return out;
}

std::string shown_error(const SdkClient& client, const SdkError& error) {
  return redact_credential(error.display(), client.config.credential);
}

// Absent and unprintable types both come back empty, which sends decode_response to its last
// branch: JSON if the body parses, else plain text.
std::string response_content_type(const net::Response& answer) {
  const auto value = answer.header("content-type");
  if (!value) return {};
  return ascii::printable_or_tab(*value) ? ascii::to_lower(*value) : std::string();
}

// Any cancellation type counts, partial and total as well as terminal.
bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

SdkError cancelled_error() {
  return SdkError::transport(std::string(net::kCancelled));
}

// Without a pool, `work` runs before the coroutine goes on and holds up the calling thread for as
// long as it takes.
asio::awaitable<void> run_client_work(const SdkClient& client, std::function<void()> work) {
  if (client.blocking != nullptr) {
    co_await net::run_blocking(*client.blocking, std::move(work));
  } else {
    work();
  }
}

milliseconds retry_pause(std::uint32_t retry) {
  // Retries 0, 1, 2 and 3 give 250, 500, 1000 and 2000 ms, and 4 or more give 4000 ms. The bound
  // also keeps the shift within the width of the integer, beyond which it would be undefined.
  return milliseconds(250) * (1u << std::min<std::uint32_t>(retry, 4));
}

bool is_retried_status(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

asio::awaitable<SdkResult<net::Response>> build_request(const SdkClient& client, std::string method,
                                                        std::string path, HeaderMap headers,
                                                        std::optional<Value> body,
                                                        std::shared_ptr<net::WireRecord> wire) {
  auto url = net::resolve_url_reference(client.api_url, path);
  if (!url) {
    co_return sdk_fail(redacted(client, SdkError::invalid_configuration(url.error().diagnostic())));
  }
  // Compared after resolving, because an absolute reference or one starting with "//" replaces the
  // host of the base URL. The check has to stay ahead of the authorization header and the send, so
  // that the credential never goes to another origin.
  if (origin_of(*url) != origin_of(client.api_url)) {
    std::string text(kRequestOutsideService);
    text.push_back(':');
    text.append(origin_of(*url));
    co_return sdk_fail(redacted(client, SdkError::invalid_configuration(std::move(text))));
  }

  std::string authorization = "Bearer " + client.config.credential;
  if (!net::is_valid_header_value(authorization)) {
    co_return sdk_fail(SdkError::invalid_configuration(std::string(kCredentialHeaderInvalid)));
  }
  net::Request request(method, std::string(url->buffer()));
  request.max_body_bytes = kMaxAnswerBytes;
  // Has to be set before the next line, which moves `wire` out and leaves it null.
  request.own_connection = wire != nullptr;
  request.wire = std::move(wire);
  const bool wants_accept = !has_header(headers, "accept");
  const bool wants_content_type = !has_header(headers, "content-type");
  for (auto& [name, value] : headers) {
    // A caller's own authorization header is dropped whatever its case, so the request carries
    // exactly one, added after the loop.
    if (ascii::equals_ignoring_case(name, "authorization")) continue;
    request.headers.push_back(net::Header{name, std::move(value)});
  }
  request.headers.push_back(net::Header{"authorization", std::move(authorization)});
  if (wants_accept) request.headers.push_back(net::Header{"accept", std::string(kDefaultAccept)});

  diag::DebugConsole& console = console_of(client);
  const bool logging = console.enabled();
  const auto started = std::chrono::steady_clock::now();
  // Writing the body as JSON costs time and memory, so it is done for the log line only when the
  // console is on. Without a body the line shows 0.
  const std::size_t measured = logging && body ? json::write(*body).size() : 0;
  // The URL as the line shows it: before a body's query, without user information.
  std::string shown(url->buffer());
  if (url->has_userinfo()) shown = net::redact_url_credentials(shown);

  // From here on a failure is kept instead of returned, so that it still gets its debug line. The
  // refusals above return at once and write none.
  std::optional<SdkError> failure;
  if (body && is_query_method(method)) {
    auto query = query_of(*body);
    if (!query) {
      failure = SdkError::transport(std::string(kQueryBodyInvalid));
    } else if (!query->empty()) {
      // Spliced into the text as it is: the parser's setters would rewrite its escapes.
      const std::string_view text = url->buffer();
      // A fragment is cut off, since the query must stand before it; when there is no '#', find
      // gives npos and the minimum keeps the whole text. With the query b=2, the path /a#f becomes
      // /a?b=2, /a?x=1 becomes /a?x=1&b=2, and /a? becomes /a?b=2.
      const std::size_t end = std::min(text.find('#'), text.size());
      std::string full(text.substr(0, end));
      if (!url->has_query()) {
        full.push_back('?');
      } else if (!url->encoded_query().empty()) {
        full.push_back('&');
      }
      full.append(*query);
      request.url = std::move(full);
    }
  } else if (body) {
    request.body = json::write(*body);
    if (wants_content_type) {
      request.headers.push_back(net::Header{"content-type", "application/json"});
    }
  }

  // Exactly one of `answer` and `failure` is set once the send is over. The log line and the
  // returns below read `answer` without a check because of this.
  std::optional<net::Response> answer;
  if (!failure) {
    auto sent = co_await client.http_client.send(std::move(request));
    if (sent) {
      answer = std::move(*sent);
    } else {
      failure = SdkError::transport(transport_error_text(sent.error(), client.config.credential));
    }
  }
  if (logging) {
    // The time runs until the send yields an answer or fails. Reading the body comes later and is
    // not counted.
    const double latency =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::string line = method + " " + shown + " (req=" + std::to_string(measured) + "B) -> ";
    line += failure ? "FAILED: " + failure->display() : "HTTP " + std::to_string(answer->status());
    // The whole line is cleaned at once, as the credential could stand in the URL as well as in
    // the failure text.
    line = redact_credential(line, client.config.credential);
    // The tag tells whether an answer came, not whether it was a good one: a status of 500 is
    // logged under SDK-HTTP.
    const std::string_view tag = failure ? "BE-ERR" : "SDK-HTTP";
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      console.log(tag, latency, line);  // the coroutine may await nothing more
    } else {
      co_await run_client_work(client, [&] { console.log(tag, latency, line); });
    }
  }
  if (failure) co_return sdk_fail(std::move(*failure));
  co_return std::move(*answer);
}

namespace {

// An attempt of a paid send and whether any of its bytes were written (see send_paid_attempt).
struct PaidAttempt {
  SdkResult<net::Response> answer;
  // Also stays false when the request is refused before sending. Together with a Transport
  // failure, false is what allows send_attempts to try again.
  bool written = false;
};

asio::awaitable<PaidAttempt> paid_attempt(const SdkClient& client, std::string method,
                                          std::string path, HeaderMap headers,
                                          std::optional<Value> body, const AttemptLook& look,
                                          std::uint32_t index) {
  // Shared because the request that holds it is moved into the HTTP client, while the record must
  // still be readable here after the exchange has ended.
  auto wire = std::make_shared<net::WireRecord>();
  PaidAttempt out;
  out.answer = co_await build_request(client, std::move(method), std::move(path),
                                      std::move(headers), std::move(body), wire);
  out.written = wire->request_written.load();
  // A cancelled task awaits nothing more: its owner's cancel keeps the record.
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return out;
  if (look.after) {
    const AttemptOnWire said{
        .index = index, .written = out.written, .answered = out.answer.has_value()};
    co_await look.after(said);
  }
  // The written flag matters as much as the kind: a query body that cannot be written is a
  // Transport failure too, but nothing of it was sent. The new text comes after look.after, which
  // learns only whether an answer came.
  if (!out.answer && out.written && out.answer.error().kind() == SdkError::Kind::Transport) {
    // Its bytes may have reached the service, which may be working on it still.
    out.answer = sdk_fail(
        SdkError::transport(std::string(kPaidSendUnanswered) + ":" + out.answer.error().text()));
  }
  co_return out;
}

}  // namespace

asio::awaitable<SdkResult<net::Response>> send_paid_attempt(
    const SdkClient& client, std::string method, std::string path, HeaderMap headers,
    std::optional<Value> body, const AttemptLook& look, std::uint32_t index) {
  // The written flag is not returned. A caller learns of it through look.after, or from the
  // kPaidSendUnanswered text of the error.
  auto attempt = co_await paid_attempt(client, std::move(method), std::move(path),
                                       std::move(headers), std::move(body), look, index);
  co_return std::move(attempt.answer);
}

namespace {

// send_request's attempts; with `look`, those of a paid send.
asio::awaitable<SdkResult<Value>> send_attempts(const SdkClient& client, std::string method,
                                                std::string path, HeaderMap headers,
                                                std::optional<Value> body,
                                                const AttemptLook* look) {
  // The loop below has no end condition of its own: on the last attempt each outcome returns. With
  // max_attempts 3 the attempts are 0, 1 and 2, with pauses of 250 and 500 ms between them.
  const std::uint32_t attempts = std::max<std::uint32_t>(client.config.max_attempts, 1);
  std::string again_after;
  bool any_written = false;  // an earlier attempt of a paid send went on the wire
  for (std::uint32_t attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= attempts;
    // Used to decide anything only in a paid send, where paid_attempt's result replaces it.
    bool written = true;
    SdkResult<net::Response> answer;
    if (look != nullptr) {
      // An empty look asks nothing, yet the send remains a paid one, with its own connection and
      // its rule against repeating an unanswered attempt.
      if (*look) {
        const SendAttempt next{.index = attempt, .again_after = again_after};
        if (auto go = co_await (*look)(next); !go) {
          co_return sdk_fail(SdkError::invalid_configuration(go.error().message()));
        }
      }
      // The arguments are copied, not moved, because a later attempt has to send the same request
      // again.
      auto sent = co_await paid_attempt(client, method, path, headers, body, *look, attempt);
      answer = std::move(sent.answer);
      written = sent.written;
    } else {
      answer = co_await build_request(client, method, path, headers, body);
    }
    // Checked before the result is looked at, since reading a body would await again. A cancelled
    // send therefore ends with cancelled_error even if an answer had arrived or a paid request had
    // been written.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return sdk_fail(cancelled_error());
    }
    std::string failed;
    if (!answer) {
      // A paid send's attempt that went on the wire unanswered ends it (paid_attempt's text).
      if (last || answer.error().kind() != SdkError::Kind::Transport ||
          (look != nullptr && written)) {
        co_return sdk_fail(std::move(answer.error()));
      }
      failed = answer.error().display();
    } else {
      const int status = answer->status();
      // A body that cannot be read or decoded is returned as the error and not tried again,
      // because the service has already accepted the request.
      if (status >= 200 && status <= 299) co_return co_await decode_response(std::move(*answer));
      // The error body is read before the retry decision, because its text serves either as the
      // final error or as the reason given to the next attempt.
      SdkError refused = co_await read_api_error(client, std::move(*answer));
      if (last || !is_retried_status(status)) co_return sdk_fail(std::move(refused));
      failed = refused.display();
    }
    // Why the next one goes: the last attempt that went on the wire, once one has.
    if (written || !any_written) again_after = std::move(failed);
    any_written = any_written || written;
    // A cancelled request is not tried again, whether the cancellation ended the attempt or
    // the pause.
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return sdk_fail(cancelled_error());
    }
    const milliseconds pause = retry_pause(attempt);
    // The client's own wait takes the place of the timer when it is set, and gets the same
    // computed pause.
    if (client.wait_before_retry) {
      co_await client.wait_before_retry(pause);
    } else {
      co_await default_retry_wait(pause);
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
      co_return sdk_fail(cancelled_error());
    }
  }
}

}  // namespace

asio::awaitable<SdkResult<Value>> send_request(const SdkClient& client, std::string method,
                                               std::string path, HeaderMap headers,
                                               std::optional<Value> body) {
  co_return co_await send_attempts(client, std::move(method), std::move(path), std::move(headers),
                                   std::move(body), nullptr);
}

// Passing the address is what makes the send a paid one, even if `look` itself is empty. The
// object must live until the send has ended.
asio::awaitable<SdkResult<Value>> send_paid_request(const SdkClient& client, std::string method,
                                                    std::string path, HeaderMap headers,
                                                    std::optional<Value> body,
                                                    const AttemptLook& look) {
  co_return co_await send_attempts(client, std::move(method), std::move(path), std::move(headers),
                                   std::move(body), &look);
}

asio::awaitable<SdkResult<net::Response>> send_conditional_get(const SdkClient& client,
                                                               std::string path,
                                                               std::optional<std::string> etag) {
  HeaderMap headers;
  // An empty etag counts as none, giving a plain GET whose full answer fills the cache anew.
  if (etag && !etag->empty()) {
    if (!net::is_valid_header_value(*etag)) {
      co_return sdk_fail(SdkError::invalid_configuration(std::string(kCacheEtagInvalid)));
    }
    headers.emplace("if-none-match", std::move(*etag));
  }
  // Goes to build_request directly, because send_attempts would turn a 304 into an error. The
  // caller has to check the status and read the body itself.
  co_return co_await build_request(client, "GET", std::move(path), std::move(headers));
}

asio::awaitable<SdkResult<Value>> decode_response(net::Response answer) {
  const std::string type = response_content_type(answer);
  // Searched for anywhere in the type, so parameters such as "; charset=utf-8" do no harm. It is
  // tested before the binary types, so an image type ending in "+json" is parsed as JSON.
  const bool is_json =
      type.find("application/json") != std::string::npos || type.find("+json") != std::string::npos;
  if (!is_json &&
      (type.starts_with("audio/") || type.starts_with("image/") || type.starts_with("video/") ||
       type.find("application/octet-stream") != std::string::npos)) {
    // Encoded piece by piece as the body arrives: the body is never held whole beside its text.
    // The text's room is reserved for an announced length within the cap; a length the body
    // does not reach costs address space only, as untouched pages take no memory.
    std::string data;
    if (const auto announced = answer.content_length();
        announced && *announced <= kMaxAnswerBytes) {
      data.reserve(base64::encoded_size(static_cast<std::size_t>(*announced)));
    }
    base64::StreamEncoder encoder(data);
    for (;;) {
      auto piece = co_await answer.next_chunk();
      // The text encoded so far is dropped, so a broken transfer never passes for a complete file.
      if (!piece) co_return sdk_fail(SdkError::response(piece.error().diagnostic()));
      if (!*piece) break;
      encoder.add(**piece);
    }
    // Has to run before `data` is moved out. Base64 turns three bytes into four characters, so the
    // end of the body may leave one or two bytes that still need their padded group.
    encoder.finish();
    Value out = tagged_object("binary_result");
    // Parameters are cut off: "audio/mpeg; rate=1" gives "audio/mpeg". Without a semicolon, find
    // gives npos and the whole type is kept.
    out["contentType"] = type.substr(0, type.find(';'));
    out["dataBase64"] = std::move(data);
    co_return out;
  }

  auto bytes = co_await answer.read_all();
  if (!bytes) co_return sdk_fail(SdkError::response(bytes.error().diagnostic()));
  // Counted on the text before anything is built from it (events, JSON or the text itself).
  if (json::estimated_decoded_bytes(*bytes) > kMaxAnswerDecodedBytes) {
    co_return sdk_fail(SdkError::response(std::string(kAnswerDecodedTooLarge) + ":" +
                                          std::to_string(kMaxAnswerDecodedBytes)));
  }
  if (is_json) {
    auto parsed = json::parse(*bytes);
    // Announced JSON that does not parse is an error here, while a body without that announcement
    // falls back to text further down.
    if (!parsed) co_return sdk_fail(SdkError::response(parsed.error().message()));
    co_return std::move(*parsed);
  }
  std::string text = utf8::decode_lossy(*bytes);
  if (type.find("text/event-stream") != std::string::npos) {
    Value out = tagged_object("sse_result");
    Value events = Value::array();
    for (Value& event : event_stream_payloads(text))
      events.push_back(std::move(event));
    out["events"] = std::move(events);
    co_return out;
  }
  if (auto parsed = json::parse(text)) co_return std::move(*parsed);
  Value out = tagged_object("text_result");
  out["text"] = std::move(text);
  co_return out;
}

asio::awaitable<SdkError> read_api_error(const SdkClient& client, net::Response answer) {
  const std::string text = co_await read_error_text(answer);
  auto parsed = json::parse(text);
  // A body that is not JSON becomes a string value. It has no members to find, so the message ends
  // up as that text written as a JSON string, quotes included.
  const Value body = parsed ? std::move(*parsed) : Value(text);
  const Value* error_member = detail::member(body, "error");
  // A reference into `body`, or `body` itself when there is no "error" member, so `body` must
  // outlive the lookups below. {"error":{"type":"quota","message":"full"}} gives code quota and
  // message full; {"detail":"no"} gives an empty code and message no.
  const Value& error = error_member != nullptr ? *error_member : body;

  const Value* code = first_member(error, {"code", "type"});
  if (code == nullptr) code = detail::member(body, "code");
  const Value* message = detail::member(error, "message");
  if (message == nullptr) message = first_member(body, {"message", "detail"});

  // A code that is not text becomes empty, while a message that is not text gives way to the whole
  // body, so that what the service said is not lost.
  const std::string* code_text = code != nullptr ? detail::as_text(*code) : nullptr;
  const std::string* message_text = message != nullptr ? detail::as_text(*message) : nullptr;
  // Clamped before narrowing to 16 bits: 70000 becomes 65535 instead of wrapping round to 4464,
  // and a negative status becomes 0.
  const auto status = static_cast<std::uint16_t>(std::clamp(answer.status(), 0, 65535));
  co_return redacted(client, SdkError::http(status, code_text ? *code_text : std::string(),
                                            message_text ? *message_text : json::write(body)));
}

asio::awaitable<SdkResult<Value>> operation_http_method(const SdkClient& client,
                                                        const PelmOperation& operation,
                                                        std::optional<Value> body,
                                                        const AttemptLook* paid) {
  // The method text comes from the operation and is written into the request, so it is checked
  // before an attempt is made or a paid look is asked.
  if (!net::is_token(operation.method)) {
    co_return sdk_fail(SdkError::invalid_configuration(std::string(kOperationMethodInvalid)));
  }
  HeaderMap headers = operation_request_headers(client, operation.headers);
  co_return co_await send_attempts(client, operation.method, operation.path, std::move(headers),
                                   std::move(body), paid);
}

asio::awaitable<SdkResult<Value>> get_overview(const SdkClient& client) {
  // Decided from the credential's kind alone, so a wrong kind costs neither a request nor a retry.
  if (client_credential_kind(client) != CredentialKind::ApiKey) {
    co_return sdk_fail(SdkError::invalid_configuration(std::string(kApiKeyRequired)));
  }
  co_return co_await send_request(client, "GET", "/v1/overview");
}

asio::awaitable<SdkResult<Value>> get_current_user(const SdkClient& client) {
  // The error of require_user_token is passed on as it is; get_billing_overview relies on the same
  // check.
  if (auto allowed = require_user_token(client); !allowed) co_return sdk_fail(allowed.error());
  co_return co_await send_request(client, "GET", "/api/users/me");
}

asio::awaitable<SdkResult<Value>> get_billing_overview(const SdkClient& client) {
  if (auto allowed = require_user_token(client); !allowed) co_return sdk_fail(allowed.error());
  co_return co_await send_request(client, "GET", "/api/users/billing/overview");
}

}  // namespace pelm::sdk
