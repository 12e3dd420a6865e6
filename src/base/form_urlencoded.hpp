#pragma once
// The application/x-www-form-urlencoded format of the URL Standard: the byte serialiser and the
// parser of a query's name-value pairs; and the strict percent-decoding of a URL path.
//
// Thread safety: plain functions on the caller's values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelm::form_urlencoded {

// `text` byte by byte: ASCII letters, digits and "*-._" as they are, a blank as "+", every
// other byte as "%" and two upper-case hexadecimal digits.
std::string encode(std::string_view text);

// The pairs of `query` in order: split at "&" (empty pieces skipped), name and value at the
// first "=", "+" read as a blank, "%" and two hexadecimal digits as that byte (any other "%"
// kept), the bytes then read as UTF-8 with ill-formed sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse(std::string_view query);

// `text` with each "%" and two hexadecimal digits read as that byte and every other byte as it
// is ("+" included); none when a "%" is not followed by two hexadecimal digits. The bytes are
// not checked further: callers that need UTF-8, or no NUL byte, check the result.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace pelm::form_urlencoded
