#pragma once
// What a request's rows say: its trace (written before it left), its end, and whether its window
// said it closed while it ran; and of one slot revision, its latest Run now and whether a Run now
// of it ended with its result. Pure readings of generation inputs, shared by the store (which
// keeps each slot revision's reading with its rows) and the host's record of paid requests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value_fwd.hpp"
#include "records/generation.hpp"

namespace pelm::store {

// How a request's rows are read, member by member: a member that is the boolean true; one that
// says something as the pages read it (present and not null, false, 0 or an empty text); the
// text "requestId" (null when it is not a text).
bool member_is_true(const json::Value& input, std::string_view name);
bool member_says(const json::Value& input, std::string_view name);
const std::string* request_id_of(const json::Value& input);

// What the rows of one request say: its trace, its end (of several, the latest, but a dismissal
// is the last word) and whether a row says its window closed while it ran (no end: cut off).
struct RequestReading {
  std::string request_id;
  std::optional<records::GenerationInputRecord> trace;  // none: a request with an end alone
  std::optional<records::GenerationInputRecord> end;    // none while it has no end
  bool closed = false;
};

// The rows of `request_id` among `rows` (in the order made).
RequestReading read_request(std::span<const records::GenerationInputRecord> rows,
                            std::string_view request_id);

// What the Run now rows of one slot (list_run_now_rows) say of one of its revisions.
struct SlotRevisionRequests {
  std::optional<RequestReading> latest;  // its latest Run now, if any
  bool paid_result = false;              // a Run now of the revision ended with its result
};

// Reads the Run now rows of a slot (in the order made) for `revision`: rows whose "revision" is
// that number (2.0 counts as 2) and whose "requestId" is a text. The latest Run now is the
// request of the latest such row that is not a window's close.
SlotRevisionRequests read_slot_revision(std::span<const records::GenerationInputRecord> rows,
                                        std::int64_t revision);

}  // namespace pelm::store
