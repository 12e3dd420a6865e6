#pragma once
// The client's request layer: one exchange with the service (URL, credential, accept header,
// where a body goes, the debug-console line), the retry policy, the conditional GET of the
// caches, reading a 2xx answer by its content type, turning an error answer into an error
// value, the request of one contract operation, and the account calls.
//
// Every request carries the credential, so it goes only to the origin (scheme, host and port)
// of the client's base URL: a path that resolves elsewhere is refused before anything is sent,
// and redirects are never followed. Bodies are read within kMaxAnswerBytes, error bodies within
// kMaxErrorBodyBytes. No error text and no debug-console line holds the credential.
//
// Thread safety: plain coroutines on a shared, immutable SdkClient; any number may run at once.
// Destroying a coroutine (or cancelling it through its slot) abandons the request in flight.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "net/http.hpp"
#include "sdk/attempt_look.hpp"
#include "sdk/catalog.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

// InvalidConfiguration texts of the request layer.
inline constexpr std::string_view kCredentialHeaderInvalid = "credential_header_invalid";
inline constexpr std::string_view kCacheEtagInvalid = "cache_etag_invalid";
inline constexpr std::string_view kOperationMethodInvalid = "operation_method_invalid";
inline constexpr std::string_view kApiKeyRequired = "api_key_required";
// A path that resolves outside the base URL's origin: ":<scheme>://<host>:<port>" follows.
inline constexpr std::string_view kRequestOutsideService = "request_outside_service_origin";
// Transport text of a GET or DELETE body that cannot be sent as query parameters.
inline constexpr std::string_view kQueryBodyInvalid = "request_query_body_invalid";

// What every request accepts unless its headers say otherwise.
inline constexpr std::string_view kDefaultAccept =
    "application/json, text/plain, text/event-stream, audio/*, image/*, video/*";

// The largest answer body read (512 MiB); a longer one is a Response error.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{512} << 20;
// The most memory the value read from an answer may take (json::estimated_decoded_bytes):
// 640 MiB, room for a body at kMaxAnswerBytes that is mostly long strings, while a body of
// small values, which takes ten times its size and more once read, is refused before it is
// read: a Response error "answer_decoded_too_large:<limit>".
inline constexpr std::uint64_t kMaxAnswerDecodedBytes = std::uint64_t{640} << 20;
inline constexpr std::string_view kAnswerDecodedTooLarge = "answer_decoded_too_large";
// The most of an error answer's body that is read (1 MiB); the rest is dropped.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

// `text` with every occurrence of the credential, as it is and as it stands escaped inside a
// JSON string, replaced by "<redacted>" (an empty credential replaces nothing).
std::string redact_credential(std::string_view text, std::string_view credential);

// The text of `error` as it leaves the client, whatever its kind: its display text with the
// client's credential redacted as redact_credential does. Every caller that passes an SdkError
// on (an answer, a command's error, a log line) takes its text from here.
std::string shown_error(const SdkClient& client, const SdkError& error);

// The answer's content-type in ASCII lower case; empty when absent or not printable ASCII.
std::string response_content_type(const net::Response& answer);

// Whether the coroutine whose cancellation state this is was cancelled. Once it was, awaiting
// another awaitable throws, so the client checks this before awaiting more and answers
// cancelled_error() instead: its operations end with values, never by exception.
bool is_cancelled(const boost::asio::cancellation_state& state);
// Transport "http_cancelled".
SdkError cancelled_error();

// Runs `work` on the client's blocking pool, or in place when the client has none: for the
// file work of the caches and the debug console.
boost::asio::awaitable<void> run_client_work(const SdkClient& client, std::function<void()> work);

// Pause before attempt `retry + 1` (retry counted from 0): 250 ms doubled per earlier retry,
// at most 4000 ms.
std::chrono::milliseconds retry_pause(std::uint32_t retry);

// Statuses that send_request tries again: 408, 425, 429 and 500 to 599.
bool is_retried_status(int status);

// Transport text of a paid send whose bytes went on the wire and whose answer never came (the
// total time limit, a connection cut before any answer): ":<the transfer's text>" follows. The
// service may have taken it (and charged for it); it is not sent again by the client.
inline constexpr std::string_view kPaidSendUnanswered = "paid_request_unanswered";

// One attempt: `path` resolved against the base URL (InvalidConfiguration with the parser's
// text, or kRequestOutsideService), "authorization: Bearer <credential>" replacing any given
// one ("credential_header_invalid"), accept kDefaultAccept unless given; a body goes into the
// query for GET and DELETE (form-urlencoded members of an object; else Transport
// "request_query_body_invalid") and as JSON for other methods (content-type application/json
// unless given). A failed exchange is Transport with transport_error_text. When the debug
// console is on, writes "<METHOD> <url> (req=<n>B) -> HTTP <status>" (SDK-HTTP) or "... ->
// FAILED: <error>" (BE-ERR) with the elapsed milliseconds; the URL shown has no query added
// from the body, and <n> is the body's compact JSON length. With `wire`, the attempt of a paid
// send: it goes on a connection of its own (never a kept one, so the HTTP client never writes
// it twice), and `wire` says afterwards whether any of its bytes were written.
// Yields the answer with its body unread.
boost::asio::awaitable<SdkResult<net::Response>> build_request(
    const SdkClient& client, std::string method, std::string path, HeaderMap headers = {},
    std::optional<json::Value> body = std::nullopt,
    std::shared_ptr<net::WireRecord> wire = nullptr);

// One attempt of a paid send, once `look` let it go (attempt `index`): build_request on a
// connection of its own; then `look.after` hears what the wire said (unless the send was
// cancelled meanwhile). A transport failure after some of its bytes were written is Transport
// "paid_request_unanswered:<its text>"; one before any was written is as build_request gave it.
boost::asio::awaitable<SdkResult<net::Response>> send_paid_attempt(
    const SdkClient& client, std::string method, std::string path, HeaderMap headers,
    std::optional<json::Value> body, const AttemptLook& look, std::uint32_t index);

// build_request with retries: up to `max_attempts` tries (0 counts as 1); a transport failure
// or a retried status is tried again after retry_pause while tries remain. A 2xx answer is
// decode_response'd; any other status (304 included) is read_api_error's error. Only the
// last error is returned.
boost::asio::awaitable<SdkResult<json::Value>> send_request(
    const SdkClient& client, std::string method, std::string path, HeaderMap headers = {},
    std::optional<json::Value> body = std::nullopt);

// send_request for a paid send: `look` is asked before every attempt, the first included, and
// its failure ends the send with InvalidConfiguration of its message, sending nothing more;
// each attempt goes as send_paid_attempt sends it, and its look hears what the wire said. An
// attempt that wrote nothing did not leave: it is tried again as send_request would. One whose
// bytes were written and whose answer never came is not tried again (Transport
// "paid_request_unanswered:<its text>"). Retried statuses are tried again as send_request does.
boost::asio::awaitable<SdkResult<json::Value>> send_paid_request(
    const SdkClient& client, std::string method, std::string path, HeaderMap headers,
    std::optional<json::Value> body, const AttemptLook& look);

// One GET of `path` with "if-none-match: <etag>" when `etag` is given and not empty
// ("cache_etag_invalid" when it cannot be sent); no retry, no status check.
boost::asio::awaitable<SdkResult<net::Response>> send_conditional_get(
    const SdkClient& client, std::string path, std::optional<std::string> etag);

// The body of a 2xx answer by its content type (lower-cased; empty when absent or not
// printable ASCII): "application/json" or "+json" parsed as JSON; "audio/", "image/",
// "video/" or "application/octet-stream" as {"object": "binary_result", "contentType",
// "dataBase64"}; "text/event-stream" as {"object": "sse_result", "events"}; anything else
// parsed as JSON when it parses, else {"object": "text_result", "text"}. A body that cannot be
// read, JSON that does not parse where JSON was announced, or a body whose value would pass
// kMaxAnswerDecodedBytes, is a Response error.
boost::asio::awaitable<SdkResult<json::Value>> decode_response(net::Response answer);

// The Http error of an answer outside 200..299: code from the body's error object ("code",
// else "type") or the body's "code"; message from the error object's "message", the body's
// "message" or "detail", else the whole body as compact JSON. The credential is replaced by
// "<redacted>" in both.
boost::asio::awaitable<SdkError> read_api_error(const SdkClient& client, net::Response answer);

// Sends the request of one contract operation: its `method` text as the HTTP method
// ("operation_method_invalid" when it is not a token), the headers of
// operation_request_headers, its `path`, and `body`, through send_request (send_paid_request
// with `paid` when given).
boost::asio::awaitable<SdkResult<json::Value>> operation_http_method(
    const SdkClient& client, const PelmOperation& operation,
    std::optional<json::Value> body = std::nullopt, const AttemptLook* paid = nullptr);

// GET "/v1/overview" for an API key ("api_key_required" without a request otherwise).
boost::asio::awaitable<SdkResult<json::Value>> get_overview(const SdkClient& client);
// GET "/api/users/me" for a user token ("user_token_required" without a request otherwise).
boost::asio::awaitable<SdkResult<json::Value>> get_current_user(const SdkClient& client);
// GET "/api/users/billing/overview" for a user token (as get_current_user).
boost::asio::awaitable<SdkResult<json::Value>> get_billing_overview(const SdkClient& client);

}  // namespace pelm::sdk
