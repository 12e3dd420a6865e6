#pragma once
// Reading a server-sent event stream ("text/event-stream") as it arrives: the received pieces
// are cut into events at blank lines, each event's "data:" lines give one payload, the payload
// is read as JSON (or kept as {"text": payload}), its text delta is collected and reported to
// the progress sink as a "token" report, and at the end the answer is
// {"events": [...], "object": "sse_result", "text": "..."}.
//
// Pieces may cut a line or a UTF-8 character anywhere: the bytes of a character split between
// two pieces are held back until it is whole, and an event is handled once, when the piece
// that completes its separator arrives, so the result and the reports do not depend on how the
// body was cut. An event ends at the first blank line, "\n\n" or "\r\n\r\n", whichever comes
// first. Work is linear in the bytes received: the unfinished event is never scanned twice.
//
// Thread safety: an EventStreamReader belongs to the one task that feeds it, an SseLines to the
// one caller that walks it; the functions are plain functions on the caller's values.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "sdk/progress.hpp"

namespace pelm::net {
class Response;
}

namespace pelm::sdk {

// The most text an unfinished event may hold before the read fails.
inline constexpr std::size_t kMaxEventStreamEventBytes = std::size_t{64} << 20;
// The failure of an event that grows past its limit (":<limit in bytes>").
inline constexpr std::string_view kEventStreamEventTooLarge = "event_stream_event_too_large";

// What a whole stream may leave in its answer: the events kept, the bytes of their payloads,
// and the memory their values take (json::estimated_decoded_bytes). A stream past any of them
// fails with the code below and ":<limit>"; what it had collected is dropped.
struct EventStreamTotals {
  std::size_t events = std::size_t{1} << 18;           // 262,144 events
  std::size_t payload_bytes = std::size_t{32} << 20;   // 32 MiB of event text
  std::size_t decoded_bytes = std::size_t{256} << 20;  // 256 MiB of values
};
inline constexpr std::string_view kEventStreamTooManyEvents = "event_stream_too_many_events";
inline constexpr std::string_view kEventStreamTooLarge = "event_stream_too_large";
inline constexpr std::string_view kEventStreamDecodedTooLarge = "event_stream_decoded_too_large";

// The lines of a text, split at "\n", each without one trailing "\r"; a last line without a
// line end counts.
class SseLines {
 public:
  explicit SseLines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next non-empty "data:" payload of one event's lines: leading white space of the line is
// skipped, the prefix is case-sensitive, the payload is trimmed. Other lines (comments, other
// fields) are passed over. None when the lines are used up.
std::optional<std::string_view> sse_data_payload(SseLines& lines);

// The same over the lines of a whole body read at once, with each line trimmed at both ends
// first, and only payloads for which is_stream_data_payload holds (not empty, not "[DONE]")
// given.
std::optional<std::string_view> sse_body_payload(SseLines& lines);

// A data payload as an event value: its JSON, or {"text": payload} when it is not JSON (invalid
// UTF-8 replaced).
json::Value stream_payload_value(std::string_view payload);

// What handle_stream_chunk kept of one event: its payload's bytes and the memory its value
// takes (an estimate); both 0 when the event had nothing to keep.
struct StreamChunkCost {
  std::size_t payload_bytes = 0;
  std::size_t decoded_bytes = 0;
};

// Handles one event's text (valid UTF-8): its data payloads joined with "\n"; nothing for an
// empty payload or "[DONE]"; else the payload as JSON (or {"text": payload}) is appended to
// `events`, and its text delta, when it has one, is appended to `text` and reported to `sink`
// as {"state": "token", "delta": ...}. A payload whose value would take more than
// `decoded_room` is not read at all (nothing appended, nothing reported); its cost says so.
// Never fails.
StreamChunkCost handle_stream_chunk(std::string_view event, std::vector<json::Value>& events,
                                    std::string& text, const InvokeProgressSink& sink,
                                    std::size_t decoded_room = SIZE_MAX);

// The incremental reader behind read_event_stream, for callers that hold the pieces
// themselves.
class EventStreamReader {
 public:
  explicit EventStreamReader(InvokeProgressSink sink,
                             std::size_t max_event_bytes = kMaxEventStreamEventBytes,
                             EventStreamTotals totals = {});

  // Takes the next piece of the body and handles every event it completes. Fails with
  // "event_stream_event_too_large:<limit>" when the unfinished event passes the limit, and
  // with the codes of EventStreamTotals when the events kept pass theirs; the reader is then
  // spent.
  Result<void> feed(std::string_view bytes);

  // Ends the body: bytes of an unfinished character become U+FFFD, a remainder that is not
  // blank is handled as a last event (which may pass the totals), and the answer object is
  // built. The reader is spent.
  Result<json::Value> finish();

  const std::vector<json::Value>& events() const { return events_; }
  const std::string& text() const { return text_; }

 private:
  void append_decoded(std::string_view bytes);
  void handle_complete_events();
  // Handles one event and counts what it kept; past a total, the failure is set and all that
  // was collected dropped.
  void handle_event(std::string_view event);
  Result<void> spend_on_failure();

  InvokeProgressSink sink_;
  std::size_t max_event_bytes_;
  EventStreamTotals totals_;
  StreamChunkCost kept_;  // the sums over the events kept
  std::optional<Error> failure_;
  std::string buffer_;  // decoded text; the unfinished event starts at event_start_
  std::size_t event_start_ = 0;
  std::size_t scan_from_ = 0;  // where the search for the next separator goes on
  std::string pending_bytes_;  // the first bytes of a character that is not yet whole
  std::vector<json::Value> events_;
  std::string text_;
};

// {"events": events, "object": "sse_result", "text": text}.
json::Value sse_result(std::vector<json::Value> events, std::string text);

// Reads the body of `response` piece by piece through an EventStreamReader and answers its
// result. A failure while receiving ends the read with that failure (what was collected is
// dropped), as does an event past kMaxEventStreamEventBytes or a stream past the totals.
boost::asio::awaitable<Result<json::Value>> read_event_stream(net::Response& response,
                                                              InvokeProgressSink sink);

}  // namespace pelm::sdk
