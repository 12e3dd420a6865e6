/*
 * Tests how the locale variables choose a language and how that choice reaches the texts of the
 * tray menu, the window titles and the jump list. The builders are called with the same recent
 * projects and different words, so a difference in their results comes from the language alone.
 * Texts must follow the language, while ids, launch arguments and window labels must not. A last
 * test checks the word table itself.
 */
#include "shell/host_words.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/canvas_windows.hpp"
#include "shell/jump_list.hpp"
#include "shell/tray_menu.hpp"

namespace pelm::shell {
namespace {

using Variables = env::Environment::Variables;

HostLanguage language_of(Variables variables) {
  return host_language(env::Environment(std::move(variables)));
}

// Two rows sit close to the Chinese prefix: "zu_ZA.UTF-8" already fails the test for "zh", while
// "zhx" passes it and is turned down by its third character.
TEST(HostLanguageTest, TheLocaleOfMessagesDecidesInTheCLibrarysOrder) {
  const struct {
    Variables variables;
    HostLanguage language;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, HostLanguage::Chinese},
      {{{"LANG", "zh_TW.UTF-8"}}, HostLanguage::Chinese},
      {{{"LANG", "zh"}}, HostLanguage::Chinese},
      {{{"LANG", "en_US.UTF-8"}}, HostLanguage::English},
      {{{"LANG", "C"}}, HostLanguage::English},
      {{{"LANG", "C.UTF-8"}}, HostLanguage::English},
      {{{"LANG", "POSIX"}}, HostLanguage::English},
      {{{"LANG", "zu_ZA.UTF-8"}}, HostLanguage::English},
      {{{"LANG", "zhx"}}, HostLanguage::English},
      {{}, HostLanguage::English},
      // LC_ALL over LC_MESSAGES over LANG; an empty one does not count.
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "zh_CN.UTF-8"}},
       HostLanguage::English},
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, HostLanguage::Chinese},
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, HostLanguage::Chinese},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, HostLanguage::English},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}}, HostLanguage::Chinese},
      // Other categories say nothing of messages.
      {{{"LC_CTYPE", "zh_CN.UTF-8"}, {"LC_TIME", "zh_CN.UTF-8"}}, HostLanguage::English},
  };
  for (const auto& c : cases) {
    // Lists the row's variables, so that a failure tells which environment gave the wrong
    // language.
    std::string shown;
    for (const auto& [name, value] : c.variables)
      shown += name + "=" + value + " ";
    EXPECT_EQ(language_of(c.variables), c.language) << shown;
  }
}

// What a person reads around the pages, by locale: the Part's words with a Chinese locale,
// English ones otherwise.
TEST(HostWordsTest, TrayTitlesAndJumpListSpeakThePersonsLanguage) {
  // One project of each mode under the same name, so only the mode's word tells the two tray
  // entries apart and both jump list categories are filled.
  const std::vector<RecentProjectEntry> recent = {{"w1", "Demo", RecentProjectMode::Workbench, 2},
                                                  {"c1", "Demo", RecentProjectMode::Canvas, 1}};
  // Collects the texts in a fixed order that the two expected lists below must follow entry by
  // entry. The positions are those of the built menu: item 2 holds the recent projects as children
  // and item 4 is the quit entry, so a new or moved menu item means changing the indexes here.
  const auto seen = [&](const HostWords& words) {
    const TrayMenuBuild tray = build_tray_menu(recent, words);
    // Without recent projects the submenu still has one child, which carries the
    // "tray.recent.empty" text.
    const TrayMenuBuild empty = build_tray_menu({}, words);
    const platform::JumpList jump = jump_list_model("/x", recent, words);
    return std::vector<std::string>{
        std::string(words["tray.tooltip"]),
        tray.menu.items[0].text,
        tray.menu.items[1].text,
        tray.menu.items[2].text,
        tray.menu.items[2].children[0].text,
        tray.menu.items[2].children[1].text,
        empty.menu.items[2].children[0].text,
        tray.menu.items[4].text,
        project_canvas_window_spec("p1", words).title,
        prompt_follower_window_spec(words).title,
        jump.categories[0].title,
        jump.categories[1].title,
        jump.tasks[0].title,
        jump.tasks[1].title,
    };
  };
  // The last two texts repeat the second and third, because the jump list's tasks use the same
  // words as the tray's first two items.
  const std::vector<std::string> chinese = {"Pelm AI 无限画布工作台",
                                            "显示主窗口",
                                            "新建项目",
                                            "最近项目",
                                            "Demo · 工作台",
                                            "Demo · 画布",
                                            "暂无最近项目",
                                            "真正退出",
                                            "Pelm 项目画布",
                                            "提示词跟随",
                                            "最近工作台",
                                            "最近画布",
                                            "显示主窗口",
                                            "新建项目"};
  const std::vector<std::string> english = {"Pelm AI Infinite Canvas Workbench",
                                            "Show workbench",
                                            "New project",
                                            "Recent projects",
                                            "Demo · Workbench",
                                            "Demo · Canvas",
                                            "No recent projects",
                                            "Quit",
                                            "Pelm Canvas",
                                            "Prompt follower",
                                            "Recent workbench projects",
                                            "Recent canvas projects",
                                            "Show workbench",
                                            "New project"};
  const struct {
    const char* lang;
    // A reference, so the "en_US.UTF-8" and "C" rows share one list; both lists are declared above
    // and outlive the table.
    const std::vector<std::string>& texts;
  } cases[] = {{"zh_CN.UTF-8", chinese}, {"en_US.UTF-8", english}, {"C", english}};
  for (const auto& c : cases) {
    // Goes through the environment instead of naming a language, so the choice made by
    // host_language is covered together with the words.
    const HostWords words =
        HostWords::from_environment(env::Environment(Variables{{"LANG", c.lang}}));
    EXPECT_EQ(seen(words), c.texts) << c.lang;
  }
}

TEST(HostWordsTest, TheIdsOfMenuItemsAndTheLaunchFlagsAreTheSameInEveryLanguage) {
  const std::vector<RecentProjectEntry> recent = {{"w1", "Demo", RecentProjectMode::Workbench, 1}};
  // Gathers what the program uses to recognise an item, a launch or a window, as opposed to what a
  // person reads. A translated value among these would make the two lists differ.
  const auto ids_and_flags = [&](HostLanguage language) {
    const HostWords words(language);
    const TrayMenuBuild tray = build_tray_menu(recent, words);
    std::vector<std::string> out;
    for (const auto& item : tray.menu.items)
      out.push_back(item.id);
    // The keys of recent_actions are the ids that lead from a chosen recent project to its action.
    for (const auto& [id, action] : tray.recent_actions)
      out.push_back(id);
    const platform::JumpList jump = jump_list_model("/x", recent, words);
    for (const auto& task : jump.tasks)
      out.push_back(task.arguments);
    // The only recent project is a workbench one, so its category comes first; at() throws if the
    // category or its entry is absent, which fails the test instead of reading past the end.
    out.push_back(jump.categories.at(0).entries.at(0).arguments);
    out.push_back(project_canvas_window_spec("p1", words).label);
    return out;
  };
  // Vectors compare by length and position, so an item added, dropped or moved in one language
  // fails as well.
  EXPECT_EQ(ids_and_flags(HostLanguage::Chinese), ids_and_flags(HostLanguage::English));
}

TEST(HostWordsTest, EveryKeyIsThereOnceWithBothWords) {
  std::set<std::string_view> keys;
  for (const HostWordEntry& entry : kHostWords) {
    // insert reports false for a key seen before. HostWord takes the first row with a matching
    // key, so the words of a second row with that key would never be shown.
    EXPECT_TRUE(keys.insert(entry.key).second) << entry.key;
    EXPECT_FALSE(entry.english.empty()) << entry.key;
    EXPECT_FALSE(entry.chinese.empty()) << entry.key;
  }
}

}  // namespace
}  // namespace pelm::shell
