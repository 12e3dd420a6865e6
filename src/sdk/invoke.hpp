#pragma once
// One generation on the remote service (sdk_invoke): the session's credential and client, the
// model's contract, the contract operation for the wanted kind of output, the media limits of
// that operation, the media uploaded, the request body, and then one of three answers: a plain
// JSON (or binary) answer, a stream of server-sent events read as it arrives, or an
// asynchronous task polled until it ends.
//
// Progress goes to the caller's sink, on the invoking task and in order:
//   {"submitted", 0}          the body is built, before it is sent;
//   {"token", delta}          each text delta of a streamed answer;
//   {<state>|"processing", p} each status answer of a polled task (p when it reports one);
//   {<state>|"completed", 100} a polled task that succeeded, unless its last report said 100;
//   {"completed", 100}        an answer that needed no polling.
//
// Lines on standard error and in the generation log (never holding the credential):
//   "[Pelm][sdk-poll] state=<s> progress=Some(<p>)|None final_media=<b>" when a polled task's
//     state changes;
//   "[Pelm][Perf][sdk-invoke] elapsed_ms=<n> kind=<k> model=<m> ok=<b>" after every
//     invocation that got as far as its client, and on failure
//   "[Pelm][sdk-invoke-error] <error>".
// A cancelled invocation (its coroutine cancelled through its slot) ends with
// "PelmAPI transport error: http_cancelled" and writes no line.
//
// Thread safety: plain coroutines; the session is shared and only read. Any number of
// invocations may run at once; they share the session and its caches.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "net/blocking.hpp"
#include "records/invocation.hpp"
#include "records/session.hpp"
#include "sdk/attempt_look.hpp"
#include "sdk/catalog.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"
#include "sdk/progress.hpp"

namespace pelm::sdk {

class SdkSession;

// InvalidConfiguration "media_limit_exceeded:<kind>:<count>/<limit>".
inline constexpr std::string_view kMediaLimitExceeded = "media_limit_exceeded";
// Response texts of a polled task.
inline constexpr std::string_view kAsyncIdentifierMissing = "async_identifier_missing";
inline constexpr std::string_view kAsyncTaskFailed = "async_task_failed";  // :<state>

// The pause between two status requests grows by this factor (in single precision) up to
// kMaxPollPause.
inline constexpr float kPollPauseFactor = 1.35f;
inline constexpr std::chrono::seconds kMaxPollPause{10};
// Video operations of this family take up to this many reference images, whatever their
// contract declares.
inline constexpr std::uint64_t kVeoImageLimit = 10;

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
// Waits one pause between two status requests (cancellable through the awaiting coroutine's
// cancellation slot).
using PollPause = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;
// One line, without its line feed.
using InvokeLogLine = std::function<void(std::string_view)>;

// What an invocation reaches besides the session and the network. Empty members take the
// process's own: the steady clock, an Asio timer, standard error and diag::append_generation_log.
// Not an aggregate on purpose (g++ 12 miscompiles a braced aggregate temporary inside a
// co_await expression): build it, then pass it.
struct InvokeSeams {
  InvokeSeams() = default;

  // Where the session's blocking steps, the log lines and the client's cache files go; none:
  // in place.
  net::BlockingPool* blocking = nullptr;
  // Adjusts the session's client before it is used (its clock, console, retry pauses, polling
  // configuration).
  std::function<void(SdkClient&)> prepare_client{};
  MonotonicNow now{};
  PollPause pause{};
  InvokeLogLine standard_error{};
  InvokeLogLine generation_log{};
  // The last look before each attempt of the paid request leaves, once everything before it
  // (contract, media uploads, body) is ready: a failure ends the invocation with its message
  // and sends nothing more; after each attempt, its `after` hears what the wire said. A paid
  // send whose bytes went on the wire and whose answer never came is not sent again
  // (sdk::kPaidSendUnanswered).
  AttemptLook before_send{};
};

// The media limits of `operation` (media_inputs_spec) against the inputs counted by their kind
// in ASCII lower case; a kind without a limit has the limit 0. For a "video" invocation
// (ASCII case ignored) of a model, operation name or path that contains "veo" (ASCII case
// ignored), images are allowed up to at least kVeoImageLimit. Fails with
// "media_limit_exceeded:<kind>:<count>/<limit>" for the first offending kind in name order.
SdkResult<void> check_media_limits(const PelmOperation& operation, std::string_view model_id,
                                   std::string_view kind, const std::vector<PelmMediaInput>& media);

// Polls the task that `submit_answer` started until it ends, and answers its final answer (the
// content answer when the status names a content path and the last status answer carried no
// final media; else the last status answer).
// - the identifier: the first present of the identifier fields ("async_identifier_missing");
//   the status path is the path template with its placeholders replaced (async_task_id);
// - the status method when it is a token, else GET; the headers of operation_request_headers;
// - before each status request, a deadline `poll_deadline` after the start
//   (PollTimeout); each request goes through send_request, whose failure ends the polling;
// - the state: true "done", false "pending", a text in ASCII lower case, any other value as
//   compact JSON without surrounding quotes, lower-cased; none present, the empty text;
// - each answer reports {state or "processing", percent}; a state in the failure set fails
//   with "async_task_failed:<state>"; a state in the success set, or a present final media
//   field with a state that is not pending, ends it; otherwise the pause, which starts at
//   `poll_interval` and grows by kPollPauseFactor up to kMaxPollPause.
boost::asio::awaitable<SdkResult<json::Value>> poll_async_task(const SdkClient& client,
                                                               const PelmAsyncStatus& status,
                                                               const json::Value& submit_answer,
                                                               const InvokeProgressSink& sink,
                                                               const InvokeSeams& seams);

// The invocation. `session` is kept alive by the coroutine. An empty sink drops the reports.
// The error is the session's (no stored credential: "pelm_not_authenticated"; the client that
// cannot be built) unchanged and without log lines, or the display text of the SdkError that
// ended the invocation proper.
boost::asio::awaitable<Result<records::PelmInvokeResult>> sdk_invoke(
    std::shared_ptr<const SdkSession> session, std::string model, std::string kind,
    std::string prompt, std::vector<PelmMediaInput> media, json::Value parameters,
    InvokeProgressSink sink, InvokeSeams seams = InvokeSeams());

}  // namespace pelm::sdk
