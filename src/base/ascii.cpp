/*
 * Works byte by byte on ASCII text: the case functions return a changed copy, while strip_both
 * returns a view into its argument and copies nothing.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace pelm::ascii {

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = to_lower(c);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(x) == to_lower(y);
         });
}

std::string_view strip_both(std::string_view text, char c) {
  while (!text.empty() && text.front() == c)
    text.remove_prefix(1);
  while (!text.empty() && text.back() == c)
    text.remove_suffix(1);
  return text;
}

bool printable_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // As unsigned, 0xC3 is 195 whatever the sign of char, and fails the upper bound.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
  });
}

}  // namespace pelm::ascii
