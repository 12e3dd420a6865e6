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
// Thread safety: a plain coroutine on the dispatch's task; the sink is called there.

#include <boost/asio/awaitable.hpp>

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

}  // namespace pelm::router
