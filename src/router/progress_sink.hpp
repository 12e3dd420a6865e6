#pragma once
// Where the progress reports of a model invocation go. The road a command came in on picks the
// sink before it dispatches the command:
// - the web UI's `pelm.test.invoke`: the event sink, which broadcasts each report to every
//   window as the event "pelm://generation-progress";
// - the control API's stream route: the stream sink, which turns each report into a frame
//   {"type": "progress", "data": ...} of the client's event stream;
// - every other road: the discard sink.
// Both non-trivial sinks add the member `requestId` (the sink's request id) to the report's
// JSON form. No failure of a sink (no window listening, a stream already closed) reaches the
// invocation.
//
// Thread safety: a sink is called by one invocation, one report at a time, on the invoking
// task. The emitter and frame sender it holds are called on that task and must not block;
// copies of a sink share what it captured.

#include <functional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "records/invocation.hpp"
#include "sdk/progress.hpp"

namespace pelm::router {

// Takes one report; returns nothing. The same type the invocation takes.
using ProgressSink = sdk::InvokeProgressSink;

inline constexpr std::string_view kGenerationProgressEvent = "pelm://generation-progress";

// Sends one event with its payload to every window of the application; the outcome is not
// reported back (the platform layer drops its own failures).
using EventEmitter = std::function<void(std::string_view event, const json::Value& payload)>;

// Puts one frame on a stream without waiting; a frame for a stream that is already closed is
// dropped without a word.
using FrameSender = std::function<void(json::Value frame)>;

// The request id a road gives its sink: the payload's `requestId` when it is a JSON string
// (taken as sent, also when empty or blank); otherwise the empty text.
std::string progress_request_id(const json::Value& payload);

// The report's JSON form with `requestId` set to `request_id` (replacing one of that name).
json::Value generation_progress_payload(const records::PelmInvokeProgress& progress,
                                        std::string_view request_id);

// {"data": <the report with requestId>, "type": "progress"}.
json::Value stream_progress_frame(const records::PelmInvokeProgress& progress,
                                  std::string_view request_id);

// Emits "pelm://generation-progress" with generation_progress_payload for each report.
ProgressSink event_progress_sink(EventEmitter emit, std::string request_id);

// Sends stream_progress_frame for each report. The sink holds `send` (the sending end of the
// stream) until it is destroyed.
ProgressSink stream_progress_sink(FrameSender send, std::string request_id);

// Makes the sink of a command that reports progress, for the request id its payload names
// (progress_request_id), once the payload is read.
using ProgressRoad = std::function<ProgressSink(std::string request_id)>;

}  // namespace pelm::router
