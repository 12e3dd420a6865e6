#pragma once
// Which windows are granted a platform facility, by label: a pattern is a whole label
// ("main") or a prefix followed by "*" ("project-canvas-*", which also matches
// "project-canvas-"). Pure: may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace pelm::platform::gtk {

bool label_matches(std::string_view pattern, std::string_view label);
// Whether any of `patterns` matches `label`.
bool label_granted(const std::vector<std::string>& patterns, std::string_view label);

}  // namespace pelm::platform::gtk
