/*
 * Checks the jump list in two stages. The model tests call the pure builder and compare its whole
 * result with literal values. The refresh tests run against the fixture's application, which
 * records applied lists, holds posted tasks until they are run, and can be told to fail a named
 * call.
 */
#include "shell/jump_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/test_support.hpp"

namespace pelm::shell {
namespace {

using Mode = RecentProjectMode;
using platform::JumpListCategory;
using platform::JumpListEntry;

const HostWords kJumpListChinese(HostLanguage::Chinese);

// Spelled out instead of taken from the program's constants, so a changed launch flag or wording
// fails both model tests.
const std::vector<JumpListEntry> kTasks = {{"", "显示主窗口"}, {"--pelm-new-project", "新建项目"}};

TEST(JumpListModelTest, EmptyRecentListHasOnlyTheTwoTasks) {
  const platform::JumpList list = jump_list_model("/opt/pelm/pelm-desktop", {}, kJumpListChinese);
  EXPECT_EQ(list.app_id, "com.pelm.workbench");
  EXPECT_EQ(list.executable, "/opt/pelm/pelm-desktop");
  EXPECT_TRUE(list.categories.empty());
  EXPECT_EQ(list.tasks, kTasks);
}

TEST(JumpListModelTest, CategoriesHoldTheFirstFiveOfEachModeInListOrder) {
  std::vector<RecentProjectEntry> entries;
  for (int i = 1; i <= 7; ++i) {
    entries.push_back({"w" + std::to_string(i), "W" + std::to_string(i), Mode::Workbench, 0});
    // Sits between w2 and w3, so the workbench scan has to skip it without counting it. Its id has
    // a space, which the launch argument carries as "+".
    if (i == 2) entries.push_back({"a b", "Both", Mode::Canvas, 0});
  }
  // Repeats the id w1 under the other mode: each category keeps its own. It also comes after w7,
  // so the canvas scan must go on past the point where the workbench one stopped at five.
  entries.push_back({"w1", "W1", Mode::Canvas, 0});

  const platform::JumpList list = jump_list_model("/x", entries, kJumpListChinese);
  const std::vector<JumpListCategory> expected = {
      {"最近工作台",
       {{"--pelm-open-workbench=w1", "W1"},
        {"--pelm-open-workbench=w2", "W2"},
        {"--pelm-open-workbench=w3", "W3"},
        {"--pelm-open-workbench=w4", "W4"},
        {"--pelm-open-workbench=w5", "W5"}}},
      {"最近画布", {{"--pelm-open-canvas=a+b", "Both"}, {"--pelm-open-canvas=w1", "W1"}}},
  };
  EXPECT_EQ(list.categories, expected);
  EXPECT_EQ(list.tasks, kTasks);

  const std::vector<RecentProjectEntry> canvas_only = {{"c", "C", Mode::Canvas, 0}};
  // With no workbench entries the canvas category moves up to index 0; the size is asserted first
  // because the next line indexes it.
  ASSERT_EQ(jump_list_model("/x", canvas_only, kJumpListChinese).categories.size(), 1u);
  EXPECT_EQ(jump_list_model("/x", canvas_only, kJumpListChinese).categories[0].title, "最近画布");
}

class JumpListRefreshTest : public testing::ShellFixture {};

TEST_F(JumpListRefreshTest, RefreshPostsABuildOfACopyAndFailsOnlyWhenItCannot) {
  std::vector<RecentProjectEntry> entries = {{"p1", "P", Mode::Workbench, 0}};
  app_.set_executable_path("/usr/lib/pelm/pelm-desktop");
  ASSERT_TRUE(refresh_jump_list(app_, entries, kJumpListChinese));
  // Emptied before the posted task runs: the p1 argument found below can only come from what the
  // task captured.
  entries.clear();
  EXPECT_TRUE(app_.recording_jump_list().applied().empty()) << "built later, on the UI thread";
  app_.run_posted();
  ASSERT_EQ(app_.recording_jump_list().applied().size(), 1u);
  EXPECT_EQ(app_.recording_jump_list().applied()[0].categories.at(0).entries.at(0).arguments,
            "--pelm-open-workbench=p1");

  app_.failures().fail("post_to_ui", Error("loop_gone"));
  EXPECT_EQ(refresh_jump_list(app_, entries, kJumpListChinese).error().message(), "loop_gone");
  // The path is read before anything is posted, so this error comes back whether or not posting
  // would fail too.
  app_.failures().fail("executable_path", Error("no_exe"));
  EXPECT_EQ(refresh_jump_list(app_, entries, kJumpListChinese).error().message(), "no_exe");
}

TEST_F(JumpListRefreshTest, BuildFailureIsOnlyReportedOnStandardError) {
  app_.recording_jump_list().failures().fail("apply", Error("write_file_failed:/x"));
  // Succeeds despite the failure set above, since the list is not applied until the posted task
  // runs.
  ASSERT_TRUE(refresh_jump_list(app_, {}, kJumpListChinese));
  ::testing::internal::CaptureStderr();
  app_.run_posted();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "windows_jump_list_refresh_failed:write_file_failed:/x\n");
}

}  // namespace
}  // namespace pelm::shell
