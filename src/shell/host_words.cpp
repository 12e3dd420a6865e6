/*
 * Chooses the language of the host's words from the locale variables of the given environment.
 */
#include "shell/host_words.hpp"

#include <optional>
#include <string>

namespace pelm::shell {

HostLanguage host_language(const env::Environment& environment) {
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::optional<std::string> value = environment.get(name);
    if (!value || value->empty()) continue;
    const std::string_view locale = *value;
    // "zh" must be the whole language code, so "zh_TW" matches and "zhx" does not; the size test
    // keeps locale[2] in range.
    const bool chinese = locale.starts_with("zh") && (locale.size() == 2 || locale[2] == '_' ||
                                                      locale[2] == '.' || locale[2] == '@');
    return chinese ? HostLanguage::Chinese : HostLanguage::English;
  }
  return HostLanguage::English;
}

}  // namespace pelm::shell
