/*
 * Tests the tray menu from its build through its handlers to the refresh, against an application
 * double that records windows, events, exit codes and posted work. The build tests compare whole
 * menus and maps. The handler tests start with the map of three entries already stored in the
 * state and feed item ids or icon events directly to the handlers. The refresh tests create an
 * icon with the empty menu first, so that a later match with the full menu can only come from the
 * refresh.
 */
#include "shell/tray_menu.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shell/jump_list.hpp"
#include "shell/test_support.hpp"

namespace pelm::shell {
namespace {

using Mode = RecentProjectMode;
using platform::MenuItem;
using platform::RecordingWindow;
using platform::TrayIconEvent;

// Fixed to Chinese so that the expected texts do not depend on the language of a default
// `HostWords`.
const HostWords kTrayChinese(HostLanguage::Chinese);

// The first two entries share a title and differ in id and mode, so a label or action built from
// the title alone would not pass.
const std::vector<RecentProjectEntry> kThree = {{"w1", "Demo", Mode::Workbench, 3},
                                                {"c1", "Demo", Mode::Canvas, 2},
                                                {"w2", "Other", Mode::Workbench, 1}};

TEST(TrayMenuTest, MenuListsEveryRecentEntryWithItsModeAndMapsItsAction) {
  const TrayMenuBuild build = build_tray_menu(kThree, kTrayChinese);
  const std::vector<MenuItem> expected = {
      MenuItem::item("tray.show", "显示主窗口"),
      MenuItem::item("tray.new-project", "新建项目"),
      MenuItem::submenu("tray.recent", "最近项目",
                        {MenuItem::item("tray.recent.0", "Demo · 工作台"),
                         MenuItem::item("tray.recent.1", "Demo · 画布"),
                         MenuItem::item("tray.recent.2", "Other · 工作台")}),
      MenuItem::separator(),
      MenuItem::item("tray.exit", "真正退出"),
  };
  EXPECT_EQ(build.menu.items, expected);
  EXPECT_EQ(build.recent_actions, (std::map<std::string, DesktopAppAction>{
                                      {"tray.recent.0", open_project_action("w1", false)},
                                      {"tray.recent.1", open_project_action("c1", true)},
                                      {"tray.recent.2", open_project_action("w2", false)}}));
}

TEST(TrayMenuTest, EmptyListShowsOneDisabledItemAndMapsNothing) {
  const TrayMenuBuild build = build_tray_menu({}, kTrayChinese);
  // Stops the test here on a wrong count, since the next check indexes item 2, the submenu.
  ASSERT_EQ(build.menu.items.size(), 5u);
  EXPECT_EQ(build.menu.items[2].children,
            std::vector<MenuItem>{MenuItem::item("tray.recent.empty", "暂无最近项目", false)});
  EXPECT_TRUE(build.recent_actions.empty());
}

class TrayHandlerTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    state_ = make_state();
    // Stands in for a refresh: without the stored map, the handlers would find no action for any
    // "tray.recent" id.
    state_->store_tray_recent_actions(build_tray_menu(kThree, kTrayChinese).recent_actions);
  }
  std::shared_ptr<DesktopNativeServiceState> state_;
};

TEST_F(TrayHandlerTest, RecentItemShowsTheWindowQueuesItsActionAndAnnouncesIt) {
  // Starts minimized and off the taskbar, so the handler has to undo both as well as show and
  // focus the window.
  const auto main =
      add_main_window(RecordingWindow::State{.minimized = true, .skip_taskbar = true});
  handle_tray_menu_event(app_, *state_, "tray.recent.1");
  EXPECT_EQ(main->state(), (RecordingWindow::State{.visible = true, .focused = true}));
  // Draining empties the queue, so the checks further down see only what later clicks add.
  EXPECT_EQ(state_->drain_app_actions(),
            std::vector<DesktopAppAction>{open_project_action("c1", true)});
  ASSERT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(app_.events()[0].name, "pelm://app-action-available");

  handle_tray_menu_event(app_, *state_, "tray.new-project");
  EXPECT_EQ(state_->drain_app_actions(), std::vector<DesktopAppAction>{new_project_action()});

  // The disabled placeholder, an index one past the last entry (three entries have 0 to 2) and the
  // submenu itself: none is a key of the map.
  for (std::string_view inert : {"tray.recent.empty", "tray.recent.3", "tray.recent"}) {
    handle_tray_menu_event(app_, *state_, inert);
  }
  EXPECT_TRUE(state_->drain_app_actions().empty());
  // One event for each of the two delivered actions; the three inert ids added none.
  EXPECT_EQ(app_.events().size(), 2u);
}

TEST_F(TrayHandlerTest, ExitSetsTheFlagAndEndsWithCodeZero) {
  add_main_window();
  // A close goes through only once the exiting flag is set, so the two `request_close` answers
  // below show the flag's effect before and after the exit item.
  app_.set_close_request_handler([&](platform::Window&) { return state_->exiting(); });
  EXPECT_FALSE(app_.request_close("main"));
  handle_tray_menu_event(app_, *state_, "tray.exit");
  EXPECT_TRUE(state_->exiting());
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(app_.request_close("main"));
}

TEST_F(TrayHandlerTest, ExitWaitsWhileAPageKeepsItsWindowForUnsavedWork) {
  add_main_window();
  app_.set_close_request_handler([&](platform::Window&) { return state_->exiting(); });
  // Makes the pages refuse to go, so `quit` must not run the callback that sets the exiting flag.
  // Were the flag set too early, the next close request would really close the window.
  app_.set_pages_keep_open(true);
  handle_tray_menu_event(app_, *state_, "tray.exit");
  EXPECT_FALSE(state_->exiting());
  EXPECT_TRUE(app_.exit_codes().empty());
  EXPECT_FALSE(app_.request_close("main"));  // still hidden to the tray, not closed

  app_.set_pages_keep_open(false);
  // The refused exit left nothing behind that blocks a second one: the same item now sets the flag
  // and records a single exit code.
  handle_tray_menu_event(app_, *state_, "tray.exit");
  EXPECT_TRUE(state_->exiting());
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
}

// No main window is added here, so each item that needs one fails. The placeholder has no action
// to deliver and therefore prints nothing.
TEST_F(TrayHandlerTest, FailuresOfMenuItemsAreReportedWithTheItemId) {
  struct Case {
    std::string_view item;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"tray.show", "tray_menu_action_failed:tray.show:main_window_missing\n"},
      {"tray.new-project", "tray_menu_action_failed:tray.new-project:main_window_missing\n"},
      {"tray.recent.0", "tray_menu_action_failed:tray.recent.0:main_window_missing\n"},
      {"tray.recent.empty", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    handle_tray_menu_event(app_, *state_, c.item);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.item;
  }
  // An action whose delivery failed must not stay queued, or it would run when a window appears
  // later.
  EXPECT_TRUE(state_->drain_app_actions().empty());
}

TEST_F(TrayHandlerTest, OnlyAReleasedLeftClickOrALeftDoubleClickShowsTheWindow) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::State;
  struct Case {
    TrayIconEvent event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{K::Click, B::Left, S::Up}, true},         {{K::DoubleClick, B::Left, S::Up}, true},
      {{K::Click, B::Left, S::Down}, false},      {{K::Click, B::Right, S::Up}, false},
      {{K::DoubleClick, B::Right, S::Up}, false}, {{K::Click, B::Middle, S::Up}, false},
      {{K::Enter, B::Left, S::Up}, false},        {{K::Move, B::Left, S::Up}, false},
      {{K::Leave, B::Left, S::Up}, false},
  };
  for (const Case& c : cases) {
    // A new hidden window for each case, so a window shown by one case cannot make the next one
    // pass.
    const auto main = add_main_window(RecordingWindow::State{.skip_taskbar = true});
    handle_tray_icon_event(app_, c.event);
    EXPECT_EQ(main->state().visible, c.shows)
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button);
  }
  // Without a main window the same released left click fails, and the handler has to report it
  // instead of dropping it.
  app_.remove_window("main");
  ::testing::internal::CaptureStderr();
  handle_tray_icon_event(app_, {K::Click, B::Left, S::Up});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tray_show_window_failed:main_window_missing\n");
}

class TrayRefreshTest : public testing::ShellFixture {};

TEST_F(TrayRefreshTest, RefreshSetsTheMenuStoresTheMapAndPostsTheJumpList) {
  const auto state = make_state(kTrayChinese);
  auto created =
      app_.create_tray_icon(tray_icon_spec(app_, state, build_tray_menu({}, kTrayChinese).menu));
  ASSERT_TRUE(created);
  const auto tray = app_.recording_tray_icon("pelm-main-tray");
  EXPECT_EQ(tray->spec().tooltip, "Pelm AI 无限画布工作台");
  EXPECT_FALSE(tray->spec().menu_on_left_click);

  ASSERT_TRUE(refresh_tray_and_jump_list(app_, *state, kThree));
  EXPECT_EQ(tray->menu(), build_tray_menu(kThree, kTrayChinese).menu);
  EXPECT_EQ(state->tray_recent_action("tray.recent.2"), open_project_action("w2", false));
  // The jump list is posted rather than applied during the refresh, so the posted work has to run
  // before `applied` is checked.
  EXPECT_EQ(app_.run_posted(), 1u);
  EXPECT_EQ(app_.recording_jump_list().applied(),
            std::vector<platform::JumpList>{
                jump_list_model("/opt/pelm/pelm-desktop", kThree, kTrayChinese)});

  // The icon's own handlers reach the state.
  add_main_window();
  // Calls the handler stored in the icon's settings, which checks the binding made by
  // `tray_icon_spec` and not just the free function.
  tray->spec().on_menu_event("tray.recent.0");
  EXPECT_EQ(state->drain_app_actions(),
            std::vector<DesktopAppAction>{open_project_action("w1", false)});
}

TEST_F(TrayRefreshTest, MenuThatCannotBeSetStopsBeforeTheJumpListButTheMapIsReplaced) {
  const auto state = make_state(kTrayChinese);
  ASSERT_TRUE(
      app_.create_tray_icon(tray_icon_spec(app_, state, build_tray_menu({}, kTrayChinese).menu)));
  const auto tray = app_.recording_tray_icon("pelm-main-tray");
  // Injected after the icon exists, so creation succeeds and the refresh is what meets the
  // failure.
  tray->failures().fail("set_menu", Error("menu_refused"));

  EXPECT_EQ(refresh_tray_and_jump_list(app_, *state, kThree).error().message(), "menu_refused");
  // The icon keeps its old, empty menu while the state already has the new map.
  EXPECT_EQ(tray->menu(), build_tray_menu({}, kTrayChinese).menu);
  EXPECT_TRUE(state->tray_recent_action("tray.recent.0"));
  // Nothing was posted, so the refresh returned before it reached the jump list.
  EXPECT_EQ(app_.posted_count(), 0u);
}

// A missing icon is no error: the refresh succeeds and posts the jump list once.
TEST_F(TrayRefreshTest, WithoutATrayIconTheJumpListIsStillRefreshed) {
  const auto state = make_state();
  ASSERT_TRUE(refresh_tray_and_jump_list(app_, *state, kThree));
  EXPECT_EQ(app_.posted_count(), 1u);
}

}  // namespace
}  // namespace pelm::shell
