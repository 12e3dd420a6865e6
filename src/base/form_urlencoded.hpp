#pragma once
// The application/x-www-form-urlencoded format of the URL Standard: the byte serialiser and the
// parser of a query's name-value pairs.
//
// Thread safety: plain functions on the caller's values.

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

}  // namespace pelm::form_urlencoded
