/*
 * Checks the pure functions behind the .desktop file without writing anything; paths such as
 * /unused are never opened. The first test pins the quoting of single arguments, the next two
 * compare the complete text with and without links, and the others cover the file, icon and
 * program paths.
 */
#include "platform/desktop_entry_jump_list.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::platform {
namespace {

TEST(DesktopEntryTest, ExecArgumentsAreQuotedWhenNeededAndPercentIsDoubled) {
  // The expected values are the bytes in the file, after both quoting and string escaping. A
  // single backslash therefore becomes four: quoting makes it two, and escaping doubles each of
  // those. The ";" and "&" row gets quotes but no backslash.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"--pelm-new-project", "--pelm-new-project"},
      {"--pelm-open-workbench=%E9%A1%B9+1", "--pelm-open-workbench=%%E9%%A1%%B9+1"},
      {"/opt/my app/pelm", R"("/opt/my app/pelm")"},
      {"a$b", R"("a\\$b")"},
      {R"(a"b)", R"("a\\"b")"},
      {R"(a\b)", R"("a\\\\b")"},
      {"a`b", R"("a\\`b")"},
      {"a;b&c", R"("a;b&c")"},
      {"", R"("")"},
  };
  for (const auto& [argument, written] : cases) {
    EXPECT_EQ(desktop_exec_argument(argument), written) << argument;
  }
}

TEST(DesktopEntryTest, EveryLinkBecomesAnActionAfterTheMainGroup) {
  const DesktopEntrySettings settings{"/unused", "Pelm Workbench", "pelm-workbench"};
  // Two categories with one link each and two tasks must give action-0 to action-3, categories
  // first. The data also carries the edge cases: a line break in a title, a "%" and a "+" in
  // arguments, and a task with empty arguments whose Exec is the program alone.
  const JumpList list{"com.pelm.workbench",
                      "/opt/pelm/pelm-desktop",
                      {{"最近工作台", {{"--pelm-open-workbench=100%25", "Demo\nTwo"}}},
                       {"最近画布", {{"--pelm-open-canvas=a+b", "C"}}}},
                      {{"", "显示主窗口"}, {"--pelm-new-project", "新建项目"}}};
  EXPECT_EQ(desktop_entry_text(settings, list),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Pelm Workbench\n"
            "Exec=/opt/pelm/pelm-desktop\n"
            "Icon=pelm-workbench\n"
            "Terminal=false\n"
            "StartupWMClass=com.pelm.workbench\n"
            "Actions=action-0;action-1;action-2;action-3;\n"
            "\n[Desktop Action action-0]\n"
            "Name=最近工作台 · Demo\\nTwo\n"
            "Exec=/opt/pelm/pelm-desktop --pelm-open-workbench=100%%25\n"
            "\n[Desktop Action action-1]\n"
            "Name=最近画布 · C\n"
            "Exec=/opt/pelm/pelm-desktop --pelm-open-canvas=a+b\n"
            "\n[Desktop Action action-2]\n"
            "Name=显示主窗口\n"
            "Exec=/opt/pelm/pelm-desktop\n"
            "\n[Desktop Action action-3]\n"
            "Name=新建项目\n"
            "Exec=/opt/pelm/pelm-desktop --pelm-new-project\n");
}

TEST(DesktopEntryTest, ListWithoutLinksHasNoActionsKey) {
  // An empty icon and an empty application id drop the Icon and StartupWMClass lines as well,
  // which leaves the smallest text the function writes.
  const std::string text = desktop_entry_text({"/unused", "P", ""}, JumpList{"", "/p", {}, {}});
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=P\nExec=/p\nTerminal=false\n");
}

TEST(DesktopEntryTest, FileLiesInTheApplicationsFolderOfTheDataFolder) {
  EXPECT_EQ(desktop_entry_file(FixedAppFolders("/home/u/.local/share"), "com.pelm.workbench"),
            std::filesystem::path("/home/u/.local/share/applications/com.pelm.workbench.desktop"));
  // With no data folder the answer is none, not a path relative to the working directory.
  EXPECT_EQ(desktop_entry_file(FixedAppFolders(std::nullopt), "com.pelm.workbench"), std::nullopt);
}

TEST(DesktopEntryTest, TheIconLiesInTheHicolorThemeOfTheSameDataFolder) {
  // The side of 16 appears twice in the folder name, and the icon lands beside the applications
  // folder, not inside it.
  EXPECT_EQ(desktop_entry_icon_file("/home/u/.local/share/applications/com.pelm.workbench.desktop",
                                    "com.pelm.workbench", 16),
            std::filesystem::path(
                "/home/u/.local/share/icons/hicolor/16x16/apps/com.pelm.workbench.png"));
}

TEST(DesktopEntryTest, LinksStartTheAppImageWhenTheProgramRunsFromOne) {
  // An absolute value is passed on unchanged, spaces included, because quoting happens later when
  // the Exec line is built. Unset, empty and relative values all give none.
  const struct {
    env::Environment::Variables variables;
    std::optional<std::filesystem::path> program;
  } cases[] = {
      {{{"APPIMAGE", "/home/u/Apps/Pelm.AppImage"}}, "/home/u/Apps/Pelm.AppImage"},
      {{{"APPIMAGE", "/opt/with space/Pelm.AppImage"}}, "/opt/with space/Pelm.AppImage"},
      {{}, std::nullopt},
      {{{"APPIMAGE", ""}}, std::nullopt},
      {{{"APPIMAGE", "Pelm.AppImage"}}, std::nullopt},  // not absolute: not to be trusted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relaunch_program(env::Environment(c.variables)), c.program);
  }
}

}  // namespace
}  // namespace pelm::platform
