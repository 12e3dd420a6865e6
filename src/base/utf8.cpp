#include "base/utf8.hpp"

#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "base/ascii.hpp"

namespace pelm::utf8 {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

struct Step {
  char32_t code_point;  // meaningful only when `valid`
  std::size_t length;   // bytes taken: the whole sequence, or its maximal subpart
  bool valid;
};

// Decodes the sequence starting at `bytes[at]` (at < bytes.size()). An ill-formed sequence takes
// its maximal subpart: the bytes that are still a prefix of some well-formed sequence, at least
// one byte. The byte ranges are those of the Unicode standard's table of well-formed sequences.
Step decode_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t trailing = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80;  // allowed range of the byte after the lead
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};  // a continuation byte, C0, C1 or F5..FF: never a lead
  }

  std::size_t length = 1;
  for (; length <= trailing; ++length) {
    if (at + length >= bytes.size()) return {0, length, false};
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    if (byte < low || byte > high) return {0, length, false};
    low = 0x80;
    high = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length, true};
}

// Lower-cases valid UTF-8 whose length fits ICU's 32-bit lengths. Returns false when ICU fails.
bool lower_chunk(std::string_view valid, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<int32_t>(valid.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return false;

  // Lower-casing can grow the text (U+0130 becomes two code units): preflight, then convert.
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length) + 1);
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), utf16_length, "",
               &status);
  if (U_FAILURE(status)) return false;

  status = U_ZERO_ERROR;
  int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(utf8_length) + 1);
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + start, utf8_length + 1, &utf8_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) {
    out.resize(start);
    return false;
  }
  out.resize(start + static_cast<std::size_t>(utf8_length));
  return true;
}

}  // namespace

std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const Step step = decode_at(bytes, at);
  return step.valid ? step.length : 0;
}

bool is_valid(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Step step = decode_at(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Step step = decode_at(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      out.append(kReplacementUtf8);
    }
    at += step.length;
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Step step = decode_at(bytes, at);
    out.push_back(step.valid ? step.code_point : U'\uFFFD');
    at += step.length;
  }
  return out;
}

std::size_t count_code_points(std::string_view valid) {
  std::size_t count = 0;
  for (const char c : valid) {
    if (!is_continuation(c)) ++count;
  }
  return count;
}

std::string_view cut_code_points(std::string_view valid, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    if (is_continuation(valid[at])) continue;
    if (seen == n) return valid.substr(0, at);
    ++seen;
  }
  return valid;
}

std::string_view cut_bytes_on_boundary(std::string_view valid, std::size_t max_bytes) {
  if (valid.size() <= max_bytes) return valid;
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(valid[end]))
    --end;
  return valid.substr(0, end);
}

bool is_white_space(char32_t code_point) {
  if (code_point > 0x10FFFF) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Step step = decode_at(text, at);
    if (!step.valid || !is_white_space(step.code_point)) break;
    at += step.length;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last sequence (at most three continuation bytes), then
    // accept it only when it decodes to a white space code point that ends exactly at `end`.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(text[start]))
      --start;
    const Step step = decode_at(text.substr(0, end), start);
    if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

bool is_blank(std::string_view text) {
  return trim_start(text).empty();
}

std::string to_lower(std::string_view text) {
  const std::string valid = decode_lossy(text);

  bool ascii = true;
  for (const char c : valid) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii::to_lower(valid);

  // ICU counts in int32_t; longer text goes through in pieces cut on code point boundaries.
  constexpr std::size_t kChunk = std::size_t{1} << 28;
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    const std::string_view chunk = cut_bytes_on_boundary(rest, kChunk);
    if (!lower_chunk(chunk, out)) out.append(chunk);
    rest.remove_prefix(chunk.size());
  }
  return out;
}

}  // namespace pelm::utf8
