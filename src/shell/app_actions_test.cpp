/*
 * Checks flag parsing, the JSON form, raising the main window and the delivery of actions, using
 * recording doubles in place of a real toolkit. The fixtures supply app_, and tests add windows to
 * it or script an operation to fail, then compare recorded calls, events and standard error.
 * Queued actions are read with drain_app_actions, which also empties the queue, so a second drain
 * shows that nothing is left. Posted tasks wait until a test calls run_posted, which lets the
 * second-start tests look at the state before and after the UI thread's turn.
 */
#include "shell/app_actions.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/test_support.hpp"
#include "shell/test_support.hpp"

namespace pelm::shell {
namespace {

using json::testing::json_of;
using platform::RecordingWindow;

// Wrapped in an optional so that it can stand beside std::nullopt in the case table and be
// compared directly with what parse_launch_flag returns; tests that need the plain action
// dereference it.
std::optional<DesktopAppAction> open_action(std::string id, bool canvas) {
  return open_project_action(std::move(id), canvas);
}

TEST(LaunchFlagTest, ParsesEachArgumentOnItsOwn) {
  struct Case {
    std::string_view argument;
    std::optional<DesktopAppAction> action;
  };
  // The flag names are matched exactly: another case, a leading space or a missing "=" gives no
  // action. In the values, "a%26b" keeps its ampersand as part of the id, while the bare one in
  // "a&b" ends it at "a". For "&x=1" the id ends before it starts, which counts as empty.
  const std::vector<Case> cases = {
      {"--pelm-new-project", new_project_action()},
      {"--pelm-new-project=1", std::nullopt},
      {"--PELM-NEW-PROJECT", std::nullopt},
      {" --pelm-new-project", std::nullopt},
      {"--pelm-open-canvas=My+Project%2F1", open_action("My Project/1", true)},
      {"--pelm-open-workbench=p1", open_action("p1", false)},
      {"--pelm-open-workbench=", std::nullopt},
      {"--pelm-open-workbench=&x=1", std::nullopt},
      {"--pelm-open-workbench=a%26b", open_action("a&b", false)},
      {"--pelm-open-workbench=a&b", open_action("a", false)},
      {"--pelm-open-workbench=+p+", open_action(" p ", false)},  // the id is not trimmed
      {"--pelm-open-workbench=%E9%A1%B9%E7%9B%AE+1", open_action("项目 1", false)},
      {"--pelm-open-Canvas=p1", std::nullopt},
      {"--pelm-open-canvas", std::nullopt},
      {"/usr/bin/pelm-desktop", std::nullopt},
      {"", std::nullopt},
      // An argument that is not UTF-8 is never a flag, whatever it starts with.
      {"--pelm-open-workbench=\xff\xfe", std::nullopt},
      {"--pelm-open-canvas=p\xc3", std::nullopt},
      {"--pelm-new-project\x80", std::nullopt},
      // Escaped bytes are the id's own: decoded with replacement characters.
      {"--pelm-open-canvas=%FF", open_action("\uFFFD", true)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_launch_flag(c.argument), c.action) << c.argument;
}

TEST(LaunchFlagTest, BuiltArgumentsParseBackToTheSameId) {
  // Each non-ASCII character is escaped byte by byte from its UTF-8 form, three bytes for each of
  // the two here, and the space becomes "+".
  EXPECT_EQ(build_launch_flag_argument("项目 1", false),
            "--pelm-open-workbench=%E9%A1%B9%E7%9B%AE+1");
  EXPECT_EQ(build_launch_flag_argument("a b", true), "--pelm-open-canvas=a+b");
  // These ids hold the characters that form encoding gives a meaning to. Unescaped, "a&b" would
  // come back as "a" and "+" as a space, so a gap in the encoder shows up as a changed id.
  for (const std::string_view id : {"p1", "a&b", "x=y", "项目 1", "100%", " lead", "+", "a\nb"}) {
    for (const bool canvas : {false, true}) {
      EXPECT_EQ(parse_launch_flag(build_launch_flag_argument(id, canvas)),
                open_action(std::string(id), canvas))
          << id;
    }
  }
}

TEST(LaunchFlagTest, ActionsOfArgumentsKeepArgumentOrderAndSkipTheRest) {
  // Five arguments give three actions: "--verbose" is no flag, and the first workbench flag has an
  // empty id. Neither stops the scan or leaves a gap in the result.
  const std::vector<std::string> args = {"--verbose", "--pelm-open-canvas=c1", "--pelm-new-project",
                                         "--pelm-open-workbench=", "--pelm-open-workbench=w1"};
  EXPECT_EQ(launch_actions_from_args(args),
            (std::vector<DesktopAppAction>{*open_action("c1", true), new_project_action(),
                                           *open_action("w1", false)}));
}

TEST(AppActionTest, PayloadIsLeftOutWhenAbsent) {
  // Comparing the written text shows that the payload key is missing, not merely null.
  EXPECT_EQ(json::write(to_json(new_project_action())), R"({"type":"new-project"})");
  EXPECT_EQ(to_json(*open_action("p1", true)),
            json_of(R"({"payload":{"projectId":"p1"},"type":"open-project-canvas"})"));
  // An empty list must still be written as an array, so that a reader can iterate over it without
  // a special case.
  const std::vector<DesktopAppAction> none;
  EXPECT_EQ(json::write(to_json(none)), "[]");
}

class ShowMainWindowTest : public testing::ShellFixture {};

TEST_F(ShowMainWindowTest, RestoresPutsBackOnTheTaskbarShowsAndFocuses) {
  // The window starts minimised and off the taskbar so that both corrections have something to
  // change.
  const auto main =
      add_main_window(RecordingWindow::State{.minimized = true, .skip_taskbar = true});
  ASSERT_TRUE(show_main_window(app_));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"set_skip_taskbar:false", "is_minimized",
                                                     "unminimize", "show", "set_focus"}));
  // The whole state is compared: the fields not named here must be back at their defaults, which
  // covers the minimised and taskbar flags set above.
  EXPECT_EQ(main->state(), (RecordingWindow::State{.visible = true, .focused = true}));

  // On the second run the window is no longer minimised, so unminimize is skipped, but show and
  // set_focus are still called on a window that is already visible.
  main->clear_calls();
  ASSERT_TRUE(show_main_window(app_));
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"set_skip_taskbar:false", "is_minimized",
                                                     "show", "set_focus"}));
}

TEST_F(ShowMainWindowTest, StopsAtTheFirstFailingStep) {
  // No window has been added yet, so the lookup itself fails.
  EXPECT_EQ(show_main_window(app_).error().message(), "main_window_missing");

  const auto main = add_main_window();
  main->failures().fail("show", Error("show_refused"));
  EXPECT_EQ(show_main_window(app_).error().message(), "show_refused");
  // The refused call is recorded too, so "show" ends the list, and the missing "set_focus" proves
  // the early return.
  EXPECT_EQ(main->calls(),
            (std::vector<std::string>{"set_skip_taskbar:false", "is_minimized", "show"}));
}

class DeliveryTest : public testing::ShellFixture {};

TEST_F(DeliveryTest, DeliveredActionIsQueuedAndAnnouncedOnce) {
  const auto state = make_state();
  add_main_window();
  ASSERT_TRUE(deliver_app_action(app_, *state, new_project_action()));
  ASSERT_TRUE(deliver_app_action(app_, *state, *open_action("p1", true)));

  // Each delivery grows the queue and emits its own event, even though the first action has not
  // been drained yet.
  const std::vector<platform::RecordingApplication::Event> events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pelm://app-action-available");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(state->drain_app_actions(),
            (std::vector<DesktopAppAction>{new_project_action(), *open_action("p1", true)}));
  EXPECT_TRUE(state->drain_app_actions().empty());
}

// The two halves pin the order inside deliver_app_action: the window comes before the queue, so a
// missing window loses the action; the queue comes before the emit, so a refused emit does not.
TEST_F(DeliveryTest, ActionIsDroppedWhenTheWindowCannotBeShownAndKeptWhenTheEmitFails) {
  const auto state = make_state();
  EXPECT_EQ(deliver_app_action(app_, *state, new_project_action()).error().message(),
            "main_window_missing");
  EXPECT_TRUE(state->drain_app_actions().empty());

  add_main_window();
  app_.failures().fail("emit", Error("emit_refused"));
  EXPECT_EQ(deliver_app_action(app_, *state, new_project_action()).error().message(),
            "emit_refused");
  EXPECT_EQ(state->drain_app_actions(), std::vector<DesktopAppAction>{new_project_action()});
}

class SecondStartTest : public testing::ShellFixture {};

TEST_F(SecondStartTest, HandOverRunsOnTheUiThreadAndQueuesEveryFlagWithOneEvent) {
  const auto state = make_state();
  const auto main = add_main_window(RecordingWindow::State{.skip_taskbar = true});
  // Declared after the state, so it is destroyed first; its handler refers to the state and must
  // not outlive it.
  platform::ScriptedSingleInstance guard;
  ASSERT_EQ(guard.claim({{"/opt/pelm"}, "/"},
                        [&](platform::SecondStart start) {
                          return on_second_instance(app_, *state, std::move(start));
                        }),
            platform::SingleInstanceGuard::Role::Primary);

  // The repeated flag is deliberate: equal actions are both kept, giving three in the queue.
  ASSERT_TRUE(guard.second_start(
      {{"--pelm-new-project", "--pelm-new-project", "--pelm-open-canvas=p1"}, "/tmp"}));
  EXPECT_FALSE(main->state().visible) << "nothing happens before the UI thread runs the task";
  // One start posts one task however many flags it carries, and the whole batch is queued by one
  // call, hence the single event below.
  EXPECT_EQ(app_.run_posted(), 1u);

  EXPECT_TRUE(main->state().visible);
  EXPECT_FALSE(main->state().skip_taskbar);
  EXPECT_EQ(app_.events().size(), 1u);
  EXPECT_EQ(state->drain_app_actions(),
            (std::vector<DesktopAppAction>{new_project_action(), new_project_action(),
                                           *open_action("p1", true)}));
}

TEST_F(SecondStartTest, StartWithoutFlagsOnlyBringsTheWindowForward) {
  const auto state = make_state();
  const auto main = add_main_window();
  // The program path is parsed like the other arguments and yields no action, so delivery ends
  // before anything is queued or emitted.
  on_second_instance(app_, *state, {{"/opt/pelm/pelm-desktop"}, "/"});
  app_.run_posted();
  EXPECT_EQ(main->state(), (RecordingWindow::State{.visible = true, .focused = true}));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(state->drain_app_actions().empty());
}

TEST_F(SecondStartTest, AnApplicationThatIsEndingTakesNoStart) {
  const auto state = make_state();
  add_main_window();
  app_.set_pages_keep_open(true);
  app_.quit(0, {});  // a page keeps the application: it still takes starts
  // This start is accepted, but its task stays posted until run_posted below.
  EXPECT_TRUE(on_second_instance(app_, *state, {{"pelm", "--pelm-new-project"}, "/"}));
  app_.exit(0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(on_second_instance(app_, *state, {{"pelm", "--pelm-new-project"}, "/"}));
  // Turning a start away is not a failure, so nothing may be printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The single task belongs to the start accepted before the exit. The refused one posted nothing,
  // which is why only one action is drained.
  EXPECT_EQ(app_.run_posted(), 1u);
  EXPECT_EQ(state->drain_app_actions(), std::vector<DesktopAppAction>{new_project_action()});
}

TEST_F(SecondStartTest, FailuresAreReportedOnStandardError) {
  struct Case {
    std::string_view name;
    std::string_view failing;  // an application operation, or "" for a missing main window
    std::string expected_line;
    std::size_t queued;
  };
  // The queued count shows how far each start got: a missing window stops before the queue, a
  // refused emit comes after it, and a refused post means that delivery never ran.
  const std::vector<Case> cases = {
      {"no main window", "", "single_instance_action_failed:main_window_missing\n", 0},
      {"emit refused", "emit", "single_instance_action_failed:refused\n", 1},
      {"post refused", "post_to_ui", "single_instance_action_schedule_failed:refused\n", 0},
  };
  for (const Case& c : cases) {
    // A fresh application for each case keeps the scripted failures and windows of one case out of
    // the next.
    platform::RecordingApplication app;
    const auto state = make_state();
    if (!c.failing.empty()) {
      app.add_window("main");
      app.failures().fail(std::string(c.failing), Error("refused"));
    }
    ::testing::internal::CaptureStderr();
    on_second_instance(app, *state, {{"pelm", "--pelm-new-project"}, "/"});
    // Must run while standard error is still captured, because the first two cases report from
    // inside the posted task.
    app.run_posted();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected_line) << c.name;
    EXPECT_EQ(state->drain_app_actions().size(), c.queued) << c.name;
  }
}

}  // namespace
}  // namespace pelm::shell
