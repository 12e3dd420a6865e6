/*
 * Converts between a text generation held in memory and its file in the text bucket. Writing
 * reduces the request's prompt and content to plain text, derives a file name and a body from the
 * same clock reading, and stores the body. Reading splits such a body line by line into header
 * fields, prompt and output. The two directions agree through the shared headings and through
 * header labels spelled out in both text_record_body and parse_text_record_file, so a label has to
 * change in both places. The JSON search for output text is recursive: objects and arrays hand
 * their members back to extract_output_text.
 */
#include "storage/text_records.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;

// Array order is priority: a name placed earlier wins whenever its value is a non-blank string.
constexpr std::array<std::string_view, 7> kPromptMembers = {"prompt",
                                                            "text",
                                                            "content",
                                                            "message",
                                                            "rawScript",
                                                            "aihotDigestPrompt",
                                                            "aihotTopicAnalysisPrompt"};
constexpr std::array<std::string_view, 5> kOutputMembers = {"output_text", "outputText", "text",
                                                            "reply", "script"};
// Tried after everything else in output_of_object. Each value is searched again in full, so nested
// wrappers unwind: {"data":{"result":{"output_text":"deep"}}} passes through two of them to reach
// "deep".
constexpr std::array<std::string_view, 6> kWrapperMembers = {"content", "message", "response",
                                                             "output",  "result",  "data"};
constexpr std::string_view kTxt = ".txt";

// Accepts null so that the result of a member lookup can be passed in without a check for a
// missing member.
bool is_non_blank_text(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         !utf8::is_blank(value->get_ref<const std::string&>());
}

// The first member of `names` whose value yields an output text.
std::optional<std::string> first_output_of(const json::Value& object,
                                           std::span<const std::string_view> names) {
  for (const auto name : names) {
    if (const auto* value = json::find_member(object, name)) {
      // A member that is present but yields no text does not end the search; the next name is
      // tried.
      if (auto text = extract_output_text(*value)) return text;
    }
  }
  return std::nullopt;
}

// Alternatives are not merged here: the first choice or candidate that yields text is the answer,
// whereas an array reached through extract_output_text has its texts joined.
std::optional<std::string> output_of_object(const json::Value& object) {
  if (auto text = first_output_of(object, kOutputMembers)) return text;
  if (const auto* choices = json::find_member(object, "choices"); choices && choices->is_array()) {
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      static constexpr std::array<std::string_view, 2> kChoiceMembers = {"message", "text"};
      if (auto text = first_output_of(choice, kChoiceMembers)) return text;
    }
  }
  if (const auto* candidates = json::find_member(object, "candidates");
      candidates && candidates->is_array()) {
    for (const auto& candidate : *candidates) {
      if (!candidate.is_object()) continue;
      const auto* content = json::find_member(candidate, "content");
      if (content == nullptr) continue;
      if (content->is_object()) {
        // The parts go first, and an array of them becomes one text with a newline between the
        // pieces. When they yield nothing, or content is not an object, the content itself is
        // searched below.
        if (const auto* parts = json::find_member(*content, "parts")) {
          if (auto text = extract_output_text(*parts)) return text;
        }
      }
      if (auto text = extract_output_text(*content)) return text;
    }
  }
  return first_output_of(object, kWrapperMembers);
}

// DEL and the control characters U+0080 to U+009F lie between the ASCII set and the U+00A0
// threshold, so they are replaced as well.
bool is_kept_name_char(char32_t c) {
  if (c >= 0xA0) return true;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Decodes the code point at `at` of valid UTF-8 text of `length` bytes.
char32_t code_point_at(std::string_view valid, std::size_t at, std::size_t length) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // spoil the shifts and masks.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(valid[at + i]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    // For "文", the bytes E6 96 87 give 0x6000 | 0x580 | 0x07 = U+6587.
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

// The result is a view into the request or a literal, so the request must outlive it.
std::string_view chosen_name_source(const TextRecordRequest& request) {
  for (const auto* candidate : {&request.file_name, &request.id, &request.title}) {
    if (*candidate && !utf8::is_blank(**candidate)) return **candidate;
  }
  return "text-request";
}

void add_header_line(std::string& header, std::string_view label,
                     const std::optional<std::string>& value) {
  if (!value) return;
  const auto trimmed = utf8::trim(*value);
  if (trimmed.empty()) return;
  header.append(label);
  header.append(trimmed);
  header.push_back('\n');
}

}  // namespace

std::string extract_prompt_text(std::string_view text) {
  const auto trimmed = utf8::trim(text);
  if (trimmed.starts_with('{') && trimmed.ends_with('}')) {
    // Braces at both ends are just a cheap hint. Text that then fails to parse, such as "{not
    // json}", falls through and is returned trimmed.
    if (auto parsed = json::parse(trimmed); parsed && parsed->is_object()) {
      for (const auto name : kPromptMembers) {
        const auto* value = json::find_member(*parsed, name);
        if (is_non_blank_text(value)) return value->get<std::string>();
      }
      // Reached when none of the fixed names held usable text. Lower-casing lets "userPrompt" and
      // "aPROMPT" both match; if nothing matches, the JSON text itself is the answer.
      for (const auto& [name, value] : parsed->items()) {
        if (utf8::to_lower(name).ends_with("prompt") && is_non_blank_text(&value)) {
          return value.get<std::string>();
        }
      }
    }
  }
  return std::string(trimmed);
}

std::optional<std::string> extract_output_text(const json::Value& value) {
  if (value.is_string()) {
    const auto trimmed = utf8::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (value.is_array()) {
    // Stays empty until an element yields text, which keeps "no text" apart from a result and puts
    // newlines only between texts: ["a"," b ",3] gives "a\nb".
    std::optional<std::string> joined;
    for (const auto& element : value) {
      auto text = extract_output_text(element);
      if (!text) continue;
      if (joined) {
        joined->push_back('\n');
        joined->append(*text);
      } else {
        joined = std::move(text);
      }
    }
    return joined;
  }
  if (value.is_object()) return output_of_object(value);
  return std::nullopt;
}

std::string text_record_file_name(const TextRecordRequest& request, time::TimePoint now) {
  // code_point_at needs valid UTF-8, so broken input is repaired first. The string is kept in a
  // local because base is a view into it.
  const std::string source = utf8::decode_lossy(chosen_name_source(request));
  std::string_view base = utf8::trim(source);
  // The comparison is case-sensitive: "a.txt.txt" shrinks to "a", but "a.TXT" keeps its ending and
  // is written as "a.TXT.txt".
  while (base.ends_with(kTxt))
    base.remove_suffix(kTxt.size());

  std::string safe;
  safe.reserve(base.size());
  for (std::size_t at = 0; at < base.size();) {
    // A length of at least 1 guarantees that the loop advances.
    const std::size_t length = std::max<std::size_t>(1, utf8::sequence_length(base, at));
    if (is_kept_name_char(code_point_at(base, at, length))) {
      safe.append(base.substr(at, length));
    } else {
      safe.push_back('_');
    }
    at += length;
  }
  // Underscores go before dots, one pass each: "__.hidden._" becomes ".hidden." and then "hidden".
  // An underscore uncovered by the dot pass stays, so "._a" ends as "_a".
  std::string_view stripped = ascii::strip_both(ascii::strip_both(safe, '_'), '.');
  if (stripped.empty()) return "txt-" + std::to_string(time::unix_millis(now)) + std::string(kTxt);
  stripped = utf8::cut_code_points(stripped, kTextRecordBaseNameChars);
  // The character limit alone is not enough for wide text: 96 three-byte characters take 288
  // bytes. With 251 bytes left beside the suffix, the cut falls back to 249 bytes, or 83 whole
  // characters.
  stripped = utf8::cut_bytes_on_boundary(stripped, kMaxFileNameBytes - kTxt.size());
  return std::string(stripped) + std::string(kTxt);
}

std::string text_record_body(const TextRecordRequest& request, time::TimePoint now) {
  const std::string prompt = request.prompt ? extract_prompt_text(*request.prompt) : std::string();
  const std::string content = extract_prompt_text(request.content);
  // A heading inside the content could open a new section when the file is read back, so such
  // content is returned without header lines or the separate prompt.
  if (content.find(kRequestHeading) != std::string::npos ||
      content.find(kResultHeading) != std::string::npos) {
    return content;
  }
  std::string body;
  add_header_line(body, "标题: ", request.title);
  add_header_line(body, "模型: ", request.model);
  add_header_line(body, "记录ID: ", request.id);
  // The time line is written without a newline, because add_block starts with the line break and a
  // blank line. With no blocks, the body ends at the time.
  body.append("时间: ");
  body.append(time::format_rfc3339(now));

  const auto add_block = [&body](std::string_view heading, std::string_view text) {
    body.append("\n\n");
    if (!heading.empty()) {
      body.append(heading);
      body.push_back('\n');
    }
    body.append(text);
  };
  if (!prompt.empty()) {
    add_block(kRequestHeading, prompt);
    // Content equal to the prompt is not repeated, so a record like that reads back with no
    // output.
    if (!content.empty() && content != prompt) add_block(kResultHeading, content);
  } else if (!content.empty()) {
    // Without a heading these lines count as loose when parsed, which brings them back as the
    // output.
    add_block({}, content);
  }
  return body;
}

Result<WrittenTextRecord> write_bucket_text_record(const assets::AssetCasImporter& importer,
                                                   const time::Clock& clock,
                                                   const TextRecordRequest& request) {
  auto root = assets::ensure_storage_layout(importer);
  if (!root) return fail_from(root);
  const fs::path folder = *root / "bucket" / "text";
  if (auto created = files::create_folders(folder); !created) return fail_from(created);

  // Read once, so a time-based file name and the time line in the body describe the same moment.
  const auto now = clock.now();
  WrittenTextRecord record;
  record.file_name = text_record_file_name(request, now);
  record.path = folder / record.file_name;
  const std::string body = text_record_body(request, now);
  if (auto written = files::write_file_atomic(record.path, body); !written) {
    return fail_from(written);
  }
  record.bytes = body.size();
  return record;
}

ParsedTextRecord parse_text_record_file(std::string_view text) {
  // Header labels are recognised only before the first heading. Afterwards a line such as "标题: x"
  // is ordinary prompt or output text.
  enum class Section { None, Prompt, Output };
  Section section = Section::None;
  // The collected lines are views into the text argument; they are copied when joined at the end.
  std::vector<std::string_view> prompt_lines;
  std::vector<std::string_view> output_lines;
  std::vector<std::string_view> loose_lines;
  ParsedTextRecord parsed;

  // The labels omit the space the writer puts after the colon, so hand-edited lines without it
  // match too.
  static constexpr std::array<
      std::pair<std::string_view, std::optional<std::string> ParsedTextRecord::*>, 4>
      kHeaderFields = {{{"标题:", &ParsedTextRecord::title},
                        {"模型:", &ParsedTextRecord::model},
                        {"记录ID:", &ParsedTextRecord::record_id},
                        {"时间:", &ParsedTextRecord::time}}};

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For a last line without a newline this moves past the end and stops the loop.
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    const auto trimmed = utf8::trim(line);
    if (trimmed == kRequestHeading) {
      section = Section::Prompt;
      continue;
    }
    if (trimmed == kResultHeading) {
      section = Section::Output;
      continue;
    }
    if (section == Section::Prompt) {
      prompt_lines.push_back(line);
      continue;
    }
    if (section == Section::Output) {
      output_lines.push_back(line);
      continue;
    }
    bool header = false;
    for (const auto& [prefix, field] : kHeaderFields) {
      if (!trimmed.starts_with(prefix)) continue;
      header = true;
      const auto rest = utf8::trim(trimmed.substr(prefix.size()));
      // A label with a blank value is still consumed as a header but leaves its field as it was.
      // When a label is repeated, the last non-blank value wins.
      if (!rest.empty()) parsed.*field = std::string(rest);
      break;
    }
    // Blank lines are dropped here but kept inside sections. The untrimmed line is stored so that
    // indentation between lines survives.
    if (!header && !trimmed.empty()) loose_lines.push_back(line);
  }

  const auto joined = [](const std::vector<std::string_view>& lines) -> std::optional<std::string> {
    std::string all;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) all.push_back('\n');
      all.append(lines[i]);
    }
    // Trimming the whole block also removes the blank line that the writer places between the
    // prompt and the result heading.
    const auto trimmed = utf8::trim(all);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  parsed.prompt = joined(prompt_lines);
  parsed.output = joined(output_lines);
  if (!parsed.output) parsed.output = joined(loose_lines);
  return parsed;
}

}  // namespace pelm::storage
