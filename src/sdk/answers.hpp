#pragma once
// Reading the service's answers, which come from many providers in no single shape: the text
// of an answer, the text delta of one streamed chunk, server-sent event boundaries and payloads,
// the catalog and a contract, the entity tag, and for asynchronous tasks the identifier, the
// status path, the state and the progress.
//
// Thread safety: plain functions on the caller's values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "net/http.hpp"
#include "sdk/cache.hpp"
#include "sdk/catalog.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

// What a status description's empty lists stand for when a task is polled.
inline constexpr std::array<std::string_view, 4> kDefaultIdentifierFields{"task_id", "id", "name",
                                                                          "operation_name"};
inline constexpr std::array<std::string_view, 4> kDefaultStatusFields{"status", "state",
                                                                      "task_status", "done"};
inline constexpr std::array<std::string_view, 6> kDefaultPendingStates{
    "queued", "pending", "submitted", "processing", "running", "in_progress"};
inline constexpr std::array<std::string_view, 5> kDefaultSuccessStates{
    "completed", "succeeded", "success", "done", "finished"};
inline constexpr std::array<std::string_view, 7> kDefaultFailureStates{
    "failed", "error", "canceled", "cancelled", "expired", "rejected", "timeout"};
inline constexpr std::array<std::string_view, 10> kDefaultProgressFields{
    "progress_percent", "progressPercent",       "percentage",           "percent",
    "progress",         "data.progress_percent", "data.progressPercent", "data.percentage",
    "data.percent",     "data.progress"};
// Where a streamed chunk carries its text, in the order tried.
inline constexpr std::array<std::string_view, 8> kStreamDeltaPaths{
    "choices[0].delta.content",
    "choices[0].delta.text",
    "choices[0].message.content",
    "candidates[0].content.parts[0].text",
    "candidates[0].content.text",
    "delta.text",
    "token",
    "text"};

// The answer of the catalog operation.
struct ModelCatalogResult {
  std::vector<PelmModel> models;  // in answer order
  json::Value raw;                // the catalog answer as received or cached
  std::string etag;
  std::uint64_t fetched_at = 0;  // seconds since the Unix epoch
  bool from_cache = false;       // answered from a fresh cache file without a request
};

// A non-empty text; the joined texts of an array's elements; the first of an object's "text",
// "content", "value" that gives text; none otherwise.
std::optional<std::string> response_text(const json::Value& value);

// The first text found along kStreamDeltaPaths.
std::optional<std::string> stream_delta_text(const json::Value& chunk);

// Where the first event of a server-sent event buffer ends: the first CR LF CR LF (length 4),
// else the first LF LF (length 2).
struct SseSeparator {
  std::size_t position = 0;
  std::size_t length = 0;
  friend bool operator==(const SseSeparator&, const SseSeparator&) = default;
};
std::optional<SseSeparator> split_sse_events(std::string_view buffer);

// The "data:" payloads of a whole event-stream body, in order, each parsed as JSON (or
// {"text": payload} when it is not JSON); empty payloads and "[DONE]" are left out.
std::vector<json::Value> event_stream_payloads(std::string_view body);
bool is_stream_data_payload(std::string_view text);
// Not empty after trimming white space.
bool is_non_blank(std::string_view text);

// The catalog's "data" array (or "models" when "data" is missing), each element a PelmModel.
// Response "model_catalog_array_missing", or the decoder's message for a bad entry.
SdkResult<std::vector<PelmModel>> parse_model_catalog(const json::Value& answer);
SdkResult<ModelCatalogResult> model_catalog_result_from_document(const PelmCacheDocument& document,
                                                                 bool from_cache);

// The contract, with at least one operation ("model_contract_operations_missing").
SdkResult<PelmModelContract> contract_operations(const json::Value& answer);

// The ETag header when it holds only printable ASCII and tabs; else empty.
std::string response_etag(const net::Headers& headers);

// The first path whose value exists and is neither null nor the empty text, with that value.
std::optional<std::pair<std::string, json::Value>> status_state(const json::Value& value,
                                                                std::span<const std::string> paths);

// `path_template` with "{task_id}", "{id}", "{name}", "{operation_name}" and "{<last segment
// of the identifier path>}" replaced, in that order, by the identifier (its text, or its
// compact JSON).
std::string async_task_id(std::string_view path_template, std::string_view identifier_path,
                          const json::Value& identifier);

// The task's progress from 0 to 100 with at most two decimals: the first progress field that
// has a value (the status description's, else kDefaultProgressFields); a number, or a text
// that reads as one ("45%"); a fraction at most 1 (without "%") counts as a share of 100.
std::optional<double> read_progress_percent(const json::Value& answer,
                                            const PelmAsyncStatus& status);

// `list`, or `defaults` when it is empty.
std::vector<std::string> list_or_default(std::span<const std::string> list,
                                         std::span<const std::string_view> defaults);

}  // namespace pelm::sdk
