/*
 * Folds generation input rows into readings of one request or of one slot revision.
 * read_slot_revision picks the latest matching row that is not an interruption, then passes that
 * row's request id to read_request, which scans the full list again. Both depend on the rows
 * coming in the order made, because position alone decides what is latest. The rows kept in a
 * reading are copies, so a reading does not depend on the span it came from.
 */
#include "store/run_now_reading.hpp"

#include <cmath>

#include "json/json.hpp"

namespace pelm::store {

using records::GenerationInputRecord;

bool member_is_true(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find_member(object, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool member_says(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find_member(object, name);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_number()) return value->get<double>() != 0;
  // Arrays and objects count even when empty, so an "error" of {} still rules out a paid result.
  return true;
}

// The pointer leads into `input` itself, so it holds only while that value lives unchanged.
const std::string* request_id_of(const json::Value& input) {
  const json::Value* value = json::find_member(input, "requestId");
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

namespace {

// The row's revision when it is a whole number.
std::optional<std::int64_t> row_revision_of(const json::Value& input) {
  const json::Value* value = json::find_member(input, "revision");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // The bound stays below 2^53, where a double holds whole numbers exactly, and keeps the cast
    // in range: 2.0 gives 2, while 2.5 and 1e16 give nothing.
    if (std::isfinite(number) && std::floor(number) == number && std::abs(number) < 9e15)
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

bool row_is_dismissal(const json::Value& input) {
  return member_is_true(input, "dismissed");
}

}  // namespace

RequestReading read_request(std::span<const GenerationInputRecord> rows,
                            std::string_view request_id) {
  RequestReading reading;
  reading.request_id = std::string(request_id);
  for (const GenerationInputRecord& row : rows) {
    const std::string* id = request_id_of(row.input);
    if (id == nullptr || *id != request_id) continue;
    // A row counts under the first mark that fits: sent, then interrupted, then end. Of the ends
    // A, dismissal, B the dismissal stays, since B finds a dismissed end in place.
    if (member_is_true(row.input, "sent")) {
      reading.trace = row;
    } else if (member_is_true(row.input, "interrupted")) {
      reading.closed = true;
    } else if (!reading.end || !row_is_dismissal(reading.end->input)) {
      // Of several ends the latest stands, but a dismissal is the last word.
      reading.end = row;
    }
  }
  return reading;
}

SlotRevisionRequests read_slot_revision(std::span<const GenerationInputRecord> rows,
                                        std::int64_t revision) {
  SlotRevisionRequests out;
  const GenerationInputRecord* latest = nullptr;
  for (const GenerationInputRecord& row : rows) {
    // An unusable revision reads as nullopt, which is unequal to any number, so such a row is
    // passed over.
    if (row_revision_of(row.input) != revision || request_id_of(row.input) == nullptr) continue;
    const bool sent = member_is_true(row.input, "sent");
    if (!sent && json::find_member(row.input, "result") != nullptr &&
        json::find_member(row.input, "result")->is_object() && !member_says(row.input, "error") &&
        !member_is_true(row.input, "cancelled") && !row_is_dismissal(row.input) &&
        !member_is_true(row.input, "interrupted")) {
      out.paid_result = true;
    }
    // An interruption cannot become the latest row; a revision with no other rows leaves `latest`
    // null.
    if (!member_is_true(row.input, "interrupted")) latest = &row;
  }
  if (latest == nullptr) return out;
  // The whole span goes in, so rows with this request id count even if their own "revision" is
  // absent or different.
  out.latest = read_request(rows, *request_id_of(latest->input));
  return out;
}

}  // namespace pelm::store
