#include "router/progress_sink.hpp"

#include <utility>

#include "json/decode.hpp"

namespace pelm::router {

// A report always has a JSON form (a percent that is not finite is written as null), so the
// sinks need no stand-in for a report that cannot be converted.

std::string progress_request_id(const json::Value& payload) {
  const json::Value* member = json::find_member(payload, "requestId");
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

json::Value generation_progress_payload(const records::PelmInvokeProgress& progress,
                                        std::string_view request_id) {
  json::Value payload = json::encode(progress);
  payload["requestId"] = std::string(request_id);
  return payload;
}

json::Value stream_progress_frame(const records::PelmInvokeProgress& progress,
                                  std::string_view request_id) {
  json::Value frame = json::Value::object();
  frame["type"] = "progress";
  frame["data"] = generation_progress_payload(progress, request_id);
  return frame;
}

ProgressSink event_progress_sink(EventEmitter emit, std::string request_id) {
  return [emit = std::move(emit),
          request_id = std::move(request_id)](const records::PelmInvokeProgress& progress) {
    if (emit) emit(kGenerationProgressEvent, generation_progress_payload(progress, request_id));
  };
}

ProgressSink stream_progress_sink(FrameSender send, std::string request_id) {
  return [send = std::move(send),
          request_id = std::move(request_id)](const records::PelmInvokeProgress& progress) {
    if (send) send(stream_progress_frame(progress, request_id));
  };
}

}  // namespace pelm::router
