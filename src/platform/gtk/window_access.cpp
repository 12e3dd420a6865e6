/*
 * Tries a label against the patterns in turn until one matches, so an empty list grants nothing.
 */
#include "platform/gtk/window_access.hpp"

#include <algorithm>

namespace pelm::platform::gtk {

bool label_matches(std::string_view pattern, std::string_view label) {
  // A star is special only at the end; a lone "*" leaves an empty prefix, which every label starts
  // with.
  if (pattern.ends_with('*')) return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return label == pattern;
}

bool label_granted(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns,
                             [label](const std::string& p) { return label_matches(p, label); });
}

}  // namespace pelm::platform::gtk
