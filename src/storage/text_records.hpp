#pragma once
// Text records: plain UTF-8 files in the text bucket that keep one text generation, its request
// and its result under a few header lines, and the extractors that pick the prompt out of a
// request and the generated text out of a provider's answer.
//
// Thread safety: the records are plain values; the functions may run on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "assets/importer.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "json/value_fwd.hpp"
#include "records/operations.hpp"

namespace pelm::storage {

// Headings of the request and result blocks of a text record.
inline constexpr std::string_view kRequestHeading = "【请求内容】";
inline constexpr std::string_view kResultHeading = "【生成结果】";

// Longest base name, in characters, and longest file name, in bytes (the file-system limit).
inline constexpr std::size_t kTextRecordBaseNameChars = 96;
inline constexpr std::size_t kMaxFileNameBytes = 255;

struct TextRecordRequest {
  std::optional<std::string> id = {};
  std::optional<std::string> file_name = {};
  std::optional<std::string> title = {};
  std::optional<std::string> model = {};
  std::optional<std::string> prompt = {};
  std::string content = {};
};

using records::WrittenTextRecord;

// The trimmed text, or, when it is a JSON object text, its first non-blank text member among
// "prompt", "text", "content", "message", "rawScript", "aihotDigestPrompt",
// "aihotTopicAnalysisPrompt", else among the members whose lower-cased name ends in "prompt"
// (in name order); such a member is answered untrimmed.
std::string extract_prompt_text(std::string_view text);

// The generated text of an answer: a non-empty trimmed text; the lines of an array's texts;
// from an object the first of its output members, "choices", "candidates" and wrapper members
// that yields a text. None when nothing does.
std::optional<std::string> extract_output_text(const json::Value& value);

// The file name a record is written under: the first non-blank of file name, id and title
// (else "text-request"), trimmed, without trailing ".txt", with every character below U+00A0
// other than ASCII letters, digits, "-", "." and "_" replaced by "_", "_" and then "." stripped
// from both ends, at most 96 characters and short enough for a 255-byte file name, plus ".txt".
// An empty result becomes "txt-<milliseconds of now>".
std::string text_record_file_name(const TextRecordRequest& request, time::TimePoint now);

// The file body: header lines (title, model, record id, time), then the request block and the
// result block; a content that already holds a heading is the body alone.
std::string text_record_body(const TextRecordRequest& request, time::TimePoint now);

// Writes the record into <storage root>/bucket/text, replacing a file of the same name
// (atomically). Fails with the text of the layout's, the folder's or the write's error.
Result<WrittenTextRecord> write_bucket_text_record(const assets::AssetCasImporter& importer,
                                                   const time::Clock& clock,
                                                   const TextRecordRequest& request);

// A text record file read back. Lines before any heading set the header fields or count as
// loose lines; the output falls back to the loose lines when there is no result block.
struct ParsedTextRecord {
  std::optional<std::string> title = {};
  std::optional<std::string> model = {};
  std::optional<std::string> record_id;
  std::optional<std::string> time;
  std::optional<std::string> prompt = {};
  std::optional<std::string> output;

  friend bool operator==(const ParsedTextRecord&, const ParsedTextRecord&) = default;
};

ParsedTextRecord parse_text_record_file(std::string_view text);

}  // namespace pelm::storage
