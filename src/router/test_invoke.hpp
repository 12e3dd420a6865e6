#pragma once
// pelm.test.invoke: one model invocation on the remote service for the web UI or an outside
// program, with its progress going to the dispatch's sink.
//
// Payload (read in this order; each failure ends the command before any operation runs):
//   an object ("ipc_payload_object_required");
//   `parameters`: an object, {} when absent ("ipc_parameters_object_required");
//   `requestId`: a text that is not blank, else ignored; copied as "__pelmRequestId" into the
//     parameters unless they hold that key already;
//   `media`: a list of media inputs, [] when absent ("ipc_media_array_required");
//   `model`, `kind`, `prompt`: required texts ("ipc_<name>_required").
// Then PelmSdkUse, the model for the kind, the media resolved, the request id ("__pelmRequestId"
// when it is a text, else the parameters' text `requestId`, or their text `id` when there is no
// `requestId`), and for the kinds "text" and "script" (ASCII case ignored) a text record
// "<model> <kind>" written before the invocation (empty result) and after it (output text),
// whose path, file name and output text the answer's `response` object gains. Other kinds keep
// stored copies of the response's remote media. The answer is the invocation's result.
//
// The command table runs it as one paid request of the host's record (paid_test_invoke_command):
// admitted on its own road, with the host's last look before each attempt leaves, counted in
// flight until it ends and cancellable by its key; its answers and errors stay as above.
//
// Thread safety: a plain coroutine on the dispatch's task; the sink is called there (a gated
// invocation's sink is called on the strand it runs on, one report at a time).

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "router/progress_sink.hpp"
#include "sdk/invoke.hpp"
#include "service/handle.hpp"

namespace pelm::router {

inline constexpr std::string_view kParametersObjectRequired = "ipc_parameters_object_required";
inline constexpr std::string_view kMediaArrayRequired = "ipc_media_array_required";

// `sink` is lent for the call; the payload and handle must outlive it.
boost::asio::awaitable<Result<json::Value>> test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink);
// The same with the invocation's own seams (clock, pauses, log lines); the default ones run the
// session's blocking steps on the runtime's pool.
boost::asio::awaitable<Result<json::Value>> test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, sdk::InvokeSeams seams);

// pelm.test.invoke as the command table runs it: a paid request on the road "invoke"
// (service/paid_requests.hpp), keyed by `paid_key` (the control API's idempotency key) when it
// is not empty, else by the payload's `requestId` when that is a text that is not blank, else by
// an id made for it; a key in flight already is kept by the request that holds it, and this one
// gets a made id. Its only new answers are a cancel's: kCancelledBeforeSending (also when the
// cancel came before it was admitted) and kCancelledAfterSending.
boost::asio::awaitable<Result<json::Value>> paid_test_invoke_command(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, std::string_view paid_key);

// How an answer is kept under its request's end (its end row's "result"). Blocking.
using PaidResultSummary = std::function<json::Value(const json::Value& answer)>;

// The invocation of a paid request the host has admitted as `request_id`: test_invoke_command of
// `payload` with the host's last look before each attempt, on a strand of its own so that a
// cancel stops it at once, and its end on the record (PaidRequests::finish) however it ends:
// the answer (summed up by `summary`; none: an empty object), the error, or none when the
// dispatch is dropped (cut off). A cancel that ended it answers kCancelledBeforeSending or
// kCancelledAfterSending; an answer whose end cannot be written answers the store's error.
boost::asio::awaitable<Result<json::Value>> run_admitted_invoke(
    const json::Value& payload, const service::DesktopServiceHandle& handle,
    const ProgressSink& sink, std::string request_id, const PaidResultSummary& summary);

}  // namespace pelm::router
