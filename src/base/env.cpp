/*
 * Copies the process's environment into a map that get reads, and wipes named variables from the
 * process itself. A snapshot holds what is present when from_process runs, so it must be taken
 * before remove_from_process if the removed values are still needed.
 */
#include "base/env.hpp"

#include <utility>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "base/utf8.hpp"

extern char** environ;

namespace pelm::env {

Environment::Environment(Variables variables) : variables_(std::move(variables)) {
  // A value that is not valid UTF-8 counts as unset.
  std::erase_if(variables_, [](const auto& entry) { return !utf8::is_valid(entry.second); });
}

Environment Environment::from_process() {
  Variables variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // Skips entries without '=' or with an empty name. When a name occurs twice, try_emplace keeps
    // the first.
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.try_emplace(std::string(text.substr(0, equals)), text.substr(equals + 1));
  }
  return Environment(std::move(variables));
}

std::optional<std::string> Environment::get(std::string_view name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

void remove_from_process(std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    if (name.empty() || name.find('=') != std::string_view::npos) continue;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // The '=' right after the name keeps "KEY" from matching "KEYS=1". Only the value is zeroed,
      // so unsetenv can still find the entry by name.
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        ::explicit_bzero(*entry + name.size() + 1, text.size() - name.size() - 1);
      }
    }
    ::unsetenv(std::string(name).c_str());
  }
}

}  // namespace pelm::env
