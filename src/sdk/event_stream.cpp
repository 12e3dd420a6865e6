#include "sdk/event_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "sdk/answers.hpp"

namespace pelm::sdk {
namespace {

// How many bytes a sequence that starts with `lead` has; 0 for a byte that starts none.
std::size_t sequence_size(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as the second byte of a well-formed sequence.
bool valid_second_byte(unsigned char lead, unsigned char byte) {
  switch (lead) {
    case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
    case 0xED: return byte >= 0x80 && byte <= 0x9F;
    case 0xF0: return byte >= 0x90 && byte <= 0xBF;
    case 0xF4: return byte >= 0x80 && byte <= 0x8F;
    default: return byte >= 0x80 && byte <= 0xBF;
  }
}

// The length of the end of `bytes` that is the beginning of a well-formed sequence still
// missing bytes: held back until the next piece, so that a character cut between two pieces
// is decoded whole. An end that can never become well-formed is not held back: it decodes the
// same now as later.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t longest = std::min<std::size_t>(bytes.size(), 3);
  for (std::size_t back = 1; back <= longest; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (lead < 0x80) return 0;
    if (lead < 0xC0) continue;  // a continuation byte: the lead lies further back
    const std::size_t size = sequence_size(lead);
    if (size <= back) return 0;
    for (std::size_t i = 1; i < back; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back + i]);
      const bool fits = i == 1 ? valid_second_byte(lead, byte) : (byte >= 0x80 && byte <= 0xBF);
      if (!fits) return 0;
    }
    return back;
  }
  return 0;
}

constexpr std::size_t kSmallPiece = 16;

bool is_ascii(std::string_view bytes) {
  for (const char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool contains_line_feed(std::string_view text) {
  if (text.size() <= kSmallPiece) {
    for (const char c : text) {
      if (c == '\n') return true;
    }
    return false;
  }
  return std::memchr(text.data(), '\n', text.size()) != nullptr;
}

}  // namespace

std::optional<std::string_view> SseLines::next() {
  if (done_) return std::nullopt;
  std::string_view line;
  if (const auto end = rest_.find('\n'); end != std::string_view::npos) {
    line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
  } else {
    line = rest_;
    done_ = true;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> sse_data_payload(SseLines& lines) {
  while (const auto line = lines.next()) {
    const std::string_view field = utf8::trim_start(*line);
    if (!field.starts_with("data:")) continue;
    const std::string_view payload = utf8::trim(field.substr(5));
    if (!payload.empty()) return payload;
  }
  return std::nullopt;
}

std::optional<std::string_view> sse_body_payload(SseLines& lines) {
  while (const auto line = lines.next()) {
    const std::string_view field = utf8::trim(*line);
    if (!field.starts_with("data:")) continue;
    const std::string_view payload = utf8::trim(field.substr(5));
    if (is_stream_data_payload(payload)) return payload;
  }
  return std::nullopt;
}

json::Value stream_payload_value(std::string_view payload) {
  auto parsed = json::parse(payload);
  if (parsed) return std::move(*parsed);
  json::Value value = json::Value::object();
  value["text"] = utf8::decode_lossy(payload);
  return value;
}

StreamChunkCost handle_stream_chunk(std::string_view event, std::vector<json::Value>& events,
                                    std::string& text, const InvokeProgressSink& sink,
                                    std::size_t decoded_room) {
  SseLines lines(event);
  // One data line, the usual case, is read where it lies; several are joined.
  std::string_view payload;
  std::string joined;
  while (const auto data = sse_data_payload(lines)) {
    if (payload.empty()) {
      payload = *data;
      continue;
    }
    if (joined.empty()) joined.assign(payload);
    joined += '\n';
    joined.append(*data);
    payload = joined;
  }
  if (!is_stream_data_payload(payload)) return {};

  // Counted before anything is built: a text that is no JSON is kept as {"text": payload}.
  constexpr std::size_t kTextObject = 256;
  const StreamChunkCost cost{payload.size(), std::max(json::estimated_decoded_bytes(payload),
                                                      payload.size() + kTextObject)};
  if (cost.decoded_bytes > decoded_room) return cost;
  json::Value value = stream_payload_value(payload);
  if (auto delta = stream_delta_text(value)) {
    text.append(*delta);
    if (sink) {
      records::PelmInvokeProgress report;
      report.state = "token";
      report.delta = std::move(*delta);
      sink(report);
    }
  }
  events.push_back(std::move(value));
  return cost;
}

json::Value sse_result(std::vector<json::Value> events, std::string text) {
  json::Value answer = json::Value::object();
  json::Value list = json::Value::array();
  list.get_ref<json::Value::array_t&>() = std::move(events);
  answer["events"] = std::move(list);
  answer["object"] = "sse_result";
  answer["text"] = std::move(text);
  return answer;
}

EventStreamReader::EventStreamReader(InvokeProgressSink sink, std::size_t max_event_bytes,
                                     EventStreamTotals totals)
    : sink_(std::move(sink)), max_event_bytes_(max_event_bytes), totals_(totals) {}

void EventStreamReader::handle_event(std::string_view event) {
  if (failure_) return;
  const std::size_t room =
      totals_.decoded_bytes > kept_.decoded_bytes ? totals_.decoded_bytes - kept_.decoded_bytes : 0;
  const StreamChunkCost cost = handle_stream_chunk(event, events_, text_, sink_, room);
  if (cost.payload_bytes == 0 && cost.decoded_bytes == 0) return;
  kept_.payload_bytes += cost.payload_bytes;
  kept_.decoded_bytes += cost.decoded_bytes;
  if (kept_.decoded_bytes > totals_.decoded_bytes) {
    failure_ =
        Error::with_detail(kEventStreamDecodedTooLarge, std::to_string(totals_.decoded_bytes));
  } else if (kept_.payload_bytes > totals_.payload_bytes) {
    failure_ = Error::with_detail(kEventStreamTooLarge, std::to_string(totals_.payload_bytes));
  } else if (events_.size() > totals_.events) {
    failure_ = Error::with_detail(kEventStreamTooManyEvents, std::to_string(totals_.events));
  }
  if (failure_) {
    std::vector<json::Value>().swap(events_);
    std::string().swap(text_);
  }
}

Result<void> EventStreamReader::spend_on_failure() {
  if (!failure_) return {};
  std::string().swap(buffer_);
  pending_bytes_.clear();
  event_start_ = scan_from_ = 0;
  return fail(*failure_);
}

Result<void> EventStreamReader::feed(std::string_view bytes) {
  if (failure_) return fail(*failure_);
  const std::size_t old_size = buffer_.size();
  if (bytes.size() == 1 && pending_bytes_.empty() && static_cast<unsigned char>(bytes[0]) < 0x80) {
    buffer_.push_back(bytes[0]);  // one plain byte, the smallest piece a slow stream gives
  } else if (pending_bytes_.empty()) {
    const std::size_t held = unfinished_tail(bytes);
    append_decoded(bytes.substr(0, bytes.size() - held));
    if (held > 0) pending_bytes_.assign(bytes.substr(bytes.size() - held));
  } else {
    pending_bytes_.append(bytes);
    const std::size_t ready = pending_bytes_.size() - unfinished_tail(pending_bytes_);
    append_decoded(std::string_view(pending_bytes_).substr(0, ready));
    pending_bytes_.erase(0, ready);
  }

  // Only a new line feed, or one that waited for the bytes after it, can end an event.
  if (scan_from_ < old_size || contains_line_feed(std::string_view(buffer_).substr(old_size))) {
    handle_complete_events();
  } else {
    scan_from_ = buffer_.size();
  }
  if (failure_) return spend_on_failure();
  if (buffer_.size() - event_start_ > max_event_bytes_) {
    buffer_.clear();
    event_start_ = scan_from_ = 0;
    return fail(kEventStreamEventTooLarge, std::to_string(max_event_bytes_));
  }
  return {};
}

void EventStreamReader::append_decoded(std::string_view bytes) {
  // Pieces of a byte or two are common on slow streams: no library call for them.
  if (bytes.size() <= kSmallPiece && is_ascii(bytes)) {
    for (const char c : bytes)
      buffer_.push_back(c);
  } else if (utf8::is_valid(bytes)) {
    buffer_.append(bytes);
  } else {
    buffer_.append(utf8::decode_lossy(bytes));
  }
}

void EventStreamReader::handle_complete_events() {
  const char* const data = buffer_.data();
  const std::size_t size = buffer_.size();
  std::size_t at = scan_from_;
  while (at < size) {
    const void* found = std::memchr(data + at, '\n', size - at);
    if (found == nullptr) {
      at = size;
      break;
    }
    const auto newline = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    // An event ends at the first blank line: "\n\n", or "\r\n\r\n" around this line feed.
    std::size_t separator = 0;
    std::size_t length = 0;
    if (newline + 1 >= size) {
      at = newline;  // the next piece decides
      break;
    }
    if (data[newline + 1] == '\n') {
      separator = newline;
      length = 2;
    } else if (newline > event_start_ && data[newline - 1] == '\r' && data[newline + 1] == '\r') {
      if (newline + 2 >= size) {
        at = newline;
        break;
      }
      if (data[newline + 2] == '\n') {
        separator = newline - 1;
        length = 4;
      }
    }
    if (length == 0) {
      at = newline + 1;
      continue;
    }
    handle_event(std::string_view(data + event_start_, separator - event_start_));
    event_start_ = separator + length;
    at = event_start_;
    if (failure_) break;
  }
  scan_from_ = at;
  // Handled events leave the buffer once they make up half of it, so that moving the rest
  // costs no more than what was handled.
  if (event_start_ > 0 && event_start_ >= buffer_.size() / 2) {
    buffer_.erase(0, event_start_);
    scan_from_ -= event_start_;
    event_start_ = 0;
  }
}

Result<json::Value> EventStreamReader::finish() {
  if (!pending_bytes_.empty()) {
    buffer_.append(utf8::decode_lossy(pending_bytes_));
    pending_bytes_.clear();
    handle_complete_events();
  }
  if (!failure_) {
    const std::string_view rest = std::string_view(buffer_).substr(event_start_);
    if (!utf8::is_blank(rest)) handle_event(rest);
  }
  if (failure_) return fail(spend_on_failure().error());
  buffer_.clear();
  event_start_ = scan_from_ = 0;
  return sse_result(std::move(events_), std::move(text_));
}

boost::asio::awaitable<Result<json::Value>> read_event_stream(net::Response& response,
                                                              InvokeProgressSink sink) {
  EventStreamReader reader(std::move(sink));
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return fail_from(chunk);
    if (!*chunk) break;
    if (auto fed = reader.feed(**chunk); !fed) co_return fail_from(fed);
  }
  auto answer = reader.finish();
  if (!answer) co_return fail_from(answer);
  co_return std::move(*answer);
}

}  // namespace pelm::sdk
