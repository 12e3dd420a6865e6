#pragma once
// ASCII letter case: for protocol texts (schemes, header names, flags, file-name endings) where
// only A-Z and a-z fold and every other byte stays as it is. Unicode lower-casing is
// utf8::to_lower.

#include <string>
#include <string_view>

namespace pelm::ascii {

constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z.
std::string to_lower(std::string_view text);
// `text` with a-z turned into A-Z.
std::string to_upper(std::string_view text);

// Whether `a` and `b` are equal when A-Z and a-z count as the same.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// `text` without every `c` at its start and at its end ("__a_b__" with '_' gives "a_b").
std::string_view strip_both(std::string_view text, char c);

// Whether `text` holds only printable ASCII (0x20 to 0x7E) and tabs: what a header value must
// hold to be read or written by us (the empty text included).
bool printable_or_tab(std::string_view text);

}  // namespace pelm::ascii
