/*
 * Turns text into form-encoded bytes and back, and decodes URL paths. parse walks the query by
 * shrinking a view from the front and hands names and values to decode_piece, which is forgiving:
 * a broken escape stays as text and the bytes are repaired to valid UTF-8. percent_decode shares
 * the hex lookup but is strict, giving up at the first broken escape and leaving the bytes
 * unchecked.
 */
#include "base/form_urlencoded.hpp"

#include "base/utf8.hpp"

namespace pelm::form_urlencoded {
namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_piece(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%') {
      // The bounds are tested before a digit is read, so an escape cut off by the end counts as
      // broken. For "%2F", 2 and 15 give 2 * 16 + 15 = 47, a slash.
      const int high = i + 1 < piece.size() ? hex_digit_value(piece[i + 1]) : -1;
      const int low = i + 2 < piece.size() ? hex_digit_value(piece[i + 2]) : -1;
      if (high < 0 || low < 0) {
        bytes.push_back(c);
        continue;
      }
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired only once the piece is complete, because one character can span several escapes, as
  // in "%E9%A1%B9".
  return utf8::decode_lossy(bytes);
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string encode(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would shift to a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped "%26" or "%3D" is data and not a
    // separator.
    pairs.emplace_back(decode_piece(name), decode_piece(value));
  }
  return pairs;
}

}  // namespace pelm::form_urlencoded
