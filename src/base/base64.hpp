#pragma once
// Base64 (RFC 4648, standard alphabet, "=" padding), with a strict decoder.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::base64 {

inline constexpr std::string_view kInvalidBase64 = "invalid_base64";

std::string encode(std::string_view bytes);

// Accepts only the canonical encoding: standard alphabet, length a multiple of 4, padding
// present and correct, no white space, and the unused low bits of the last symbol zero.
// Fails with "invalid_base64".
Result<std::string> decode(std::string_view text);

}  // namespace pelm::base64
