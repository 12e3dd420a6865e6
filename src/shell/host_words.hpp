#pragma once
// The host's own words: what the program itself shows around the pages (tray menu and
// tooltip, the secondary windows' titles, the jump list, the page a window shows once its
// own stopped reloading, and the same words drawn without the web engine), in the person's
// language. A Chinese locale of messages gets the Chinese words; every other locale (C and
// POSIX included) gets English words that say the same, as the pages say them. Error texts,
// keys and stored values are never words of this table.
//
// A word is added with one line of kHostWords; a key is checked when the program is compiled.
//
// Thread safety: constant data and plain values; may be read from any thread.

#include <array>
#include <cstddef>
#include <string_view>

#include "base/env.hpp"

namespace pelm::shell {

enum class HostLanguage { English, Chinese };

struct HostWordEntry {
  std::string_view key;
  std::string_view english;
  std::string_view chinese;
};

inline constexpr auto kHostWords = std::to_array<HostWordEntry>({
    {"tray.tooltip", "Pelm AI Infinite Canvas Workbench", "Pelm AI 无限画布工作台"},
    {"tray.show", "Show workbench", "显示主窗口"},
    {"tray.new-project", "New project", "新建项目"},
    {"tray.recent", "Recent projects", "最近项目"},
    {"tray.recent.empty", "No recent projects", "暂无最近项目"},
    {"tray.exit", "Quit", "真正退出"},
    {"mode.workbench", "Workbench", "工作台"},
    {"mode.canvas", "Canvas", "画布"},
    {"window.project-canvas", "Pelm Canvas", "Pelm 项目画布"},
    {"window.prompt-follower", "Prompt follower", "提示词跟随"},
    {"jump.recent-workbench", "Recent workbench projects", "最近工作台"},
    {"jump.recent-canvas", "Recent canvas projects", "最近画布"},
    {"page.stopped.title", "The page stopped", "页面已停止"},
    {"page.stopped.sentence",
     "This window's page stopped twice in a short time and is not loaded again by itself.",
     "此窗口的页面在短时间内两次停止，已不再自动重新加载。"},
    {"page.stopped.retry", "Try again", "重试"},
    {"page.stopped.close", "Close window", "关闭窗口"},
});

// A key of kHostWords; a key that is not there does not compile.
class HostWord {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): written as the key's text at each use
  consteval HostWord(const char* key) : index_(find(key)) {}
  constexpr std::size_t index() const { return index_; }

 private:
  static consteval std::size_t find(std::string_view key) {
    for (std::size_t i = 0; i < kHostWords.size(); ++i) {
      if (kHostWords[i].key == key) return i;
    }
    throw "not a key of kHostWords";
  }
  std::size_t index_;
};

// The language of messages as the C library picks it: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty; Chinese when it names a Chinese locale ("zh", "zh_CN.UTF-8",
// "zh_TW"...), English for anything else and when none is set.
HostLanguage host_language(const env::Environment& environment);

class HostWords {
 public:
  constexpr HostWords() = default;
  constexpr explicit HostWords(HostLanguage language) : language_(language) {}
  static HostWords from_environment(const env::Environment& environment) {
    return HostWords(host_language(environment));
  }

  HostLanguage language() const { return language_; }
  constexpr std::string_view operator[](HostWord word) const {
    const HostWordEntry& entry = kHostWords[word.index()];
    return language_ == HostLanguage::Chinese ? entry.chinese : entry.english;
  }

 private:
  HostLanguage language_ = HostLanguage::English;
};

}  // namespace pelm::shell
