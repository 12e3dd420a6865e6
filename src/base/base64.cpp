/*
 * Turns bytes into base64 text and back, three bytes to four symbols at a time. encode and
 * StreamEncoder both write through append_encoded, which pads a short last group, so the stream
 * encoder passes it whole groups until finish. decode looks symbols up in a table built at compile
 * time and gives up at the first fault.
 */
#include "base/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pelm::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotBase64 = -1;

// Inverts kAlphabet: 'A' gives 0, 'a' 26 and '/' 63. Bytes outside it, '=' among them, keep
// kNotBase64, so misplaced padding needs no check of its own.
constexpr std::array<int, 256> make_values() {
  std::array<int, 256> values{};
  values.fill(kNotBase64);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return values;
}

constexpr std::array<int, 256> kValues = make_values();

int value_of(char c) {
  // A plain char may be negative; the cast keeps the index within 0 to 255.
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve(encoded_size(bytes.size()));
  append_encoded(out, bytes);
  return out;
}

// `bytes` must not point into `out`, whose buffer the resize may move.
void append_encoded(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + encoded_size(bytes.size()));
  char* at_out = out.data() + start;
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61 and 47: "Zm9v".
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
        static_cast<unsigned char>(bytes[at + 2]);
    *at_out++ = kAlphabet[group >> 18];
    *at_out++ = kAlphabet[group >> 12 & 0x3F];
    *at_out++ = kAlphabet[group >> 6 & 0x3F];
    *at_out++ = kAlphabet[group & 0x3F];
  }
  const std::size_t left = bytes.size() - at;
  // A single 'f' (0x66) gives 25, then its low two bits shifted up, 32: "Zg==".
  if (left == 1) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    *at_out++ = kAlphabet[b0 >> 2];
    *at_out++ = kAlphabet[(b0 & 0x03) << 4];
    *at_out++ = '=';
    *at_out++ = '=';
  } else if (left == 2) {
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
    *at_out++ = kAlphabet[b0 >> 2];
    *at_out++ = kAlphabet[(b0 & 0x03) << 4 | b1 >> 4];
    *at_out++ = kAlphabet[(b1 & 0x0F) << 2];
    *at_out++ = '=';
  }
}

void StreamEncoder::add(std::string_view bytes) {
  if (!carry_.empty()) {
    const std::size_t taken = std::min(3 - carry_.size(), bytes.size());
    carry_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    // The piece was too short to fill the group; its bytes wait in carry_ for the next one.
    if (carry_.size() < 3) return;
    append_encoded(out_, carry_);
    carry_.clear();
  }
  // carry_ is empty here. Of a 5-byte piece, 3 bytes are encoded without padding and 2 are kept.
  const std::size_t whole = bytes.size() / 3 * 3;
  append_encoded(out_, bytes.substr(0, whole));
  carry_.assign(bytes.substr(whole));
}

void StreamEncoder::finish() {
  append_encoded(out_, carry_);
  carry_.clear();
}

Result<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(std::string(kInvalidBase64));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Padding may stand only in the last group: "xx==" or "xxx=".
    std::size_t symbols = 4;
    if (last && text[at + 3] == '=') symbols = text[at + 2] == '=' ? 2 : 3;

    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      // Padding places count as zero bits. "Z===" is taken as two symbols and fails at the second,
      // since '=' has no value.
      const int value = i < symbols ? value_of(text[at + i]) : 0;
      if (value == kNotBase64) return fail(std::string(kInvalidBase64));
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<char>(group >> 16));
    // Two symbols carry 12 bits, four more than the byte needs: "Zh==" makes 0x661000, whose low
    // 16 bits are not zero.
    if (symbols == 2) {
      if ((group & 0xFFFF) != 0)
        return fail(std::string(kInvalidBase64));  // "Zh==" is not canonical
      break;
    }
    out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (symbols == 3) {
      if ((group & 0xFF) != 0) return fail(std::string(kInvalidBase64));
      break;
    }
    out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

}  // namespace pelm::base64
