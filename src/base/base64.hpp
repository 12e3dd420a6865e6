#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding), with a strict decoder.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::base64 {

inline constexpr std::string_view kInvalidBase64 = "invalid_base64";

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void append_encoded(std::string& out, std::string_view bytes);
// The length of the encoding of `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) {
  return (size + 2) / 3 * 4;
}

// Encodes bytes that arrive in pieces, appending to `out` as they come: once finished, `out`
// has gained the same text as encode() of all the pieces together. Holds at most two bytes
// back between pieces. Used by one thread at a time; `out` must outlive it.
class StreamEncoder {
 public:
  explicit StreamEncoder(std::string& out) : out_(out) {}
  void add(std::string_view bytes);
  // Encodes the bytes held back, with padding. Call once, after the last piece.
  void finish();

 private:
  std::string& out_;
  std::string carry_;  // at most two bytes that do not yet make a group of three
};

// Accepts only the canonical encoding: standard alphabet, length a multiple of 4, padding
// present and correct, no white space, and the unused low bits of the last symbol zero.
// Fails with "invalid_base64".
Result<std::string> decode(std::string_view text);

}  // namespace pelm::base64
