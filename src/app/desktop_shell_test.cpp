/*
 * Checks the parts around the set-up hook one at a time, with recording doubles for the window and
 * the application. Two of them hold things back during start-up: SecondStartRelay keeps second
 * starts until deliver_to() gives it a handler, and ShellSlot keeps work until fill() brings the
 * shell's state. A second start handed over goes first through the UI queue and then through the
 * slot before its actions are announced. The tests run that queue themselves with run_posted(),
 * which lets them look at the state between the steps.
 */
#include "app/desktop_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "platform/application_double.hpp"
#include "shell/test_support.hpp"

namespace pelm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using State = platform::RecordingWindow::State;

TEST(DesktopInvokeHandler, AdmitsOnlyTheExactName) {
  EXPECT_TRUE(desktop_invoke_handler("desktop_invoke"));
  // Near misses in case, blanks and length. The last is the right name plus a zero byte, 15 bytes
  // in all; the explicit length is needed because a view made from the literal alone would stop at
  // the zero.
  const std::vector<std::string_view> others = {"Desktop_invoke",
                                                "DESKTOP_INVOKE",
                                                "desktop_invoke ",
                                                " desktop_invoke",
                                                "desktop_invok",
                                                "",
                                                std::string_view("desktop_invoke\0", 15)};
  for (const std::string_view name : others) {
    EXPECT_FALSE(desktop_invoke_handler(name)) << name;
  }
}

// The shell's state over a folder of the test's own.
class HideMainWindowOnClose : public shell::testing::ShellFixture {};
class ShellSlotTest : public shell::testing::ShellFixture {};
class HandOverSecondStart : public shell::testing::ShellFixture {};

TEST_F(HideMainWindowOnClose, HidesTheMainWindowToTheTrayUntilTheExitFlagIsSet) {
  struct Case {
    std::string label;
    bool exiting;
    std::string failing;  // the window operation that fails
    // The expected return value: true lets the window close, false keeps it alive.
    bool closes;
    State after;
    std::vector<std::string> calls;
    bool error_line;
  };
  const State shown{.visible = true};
  // The close is held back just for "main" while the exit flag is unset. A failed hide ends the
  // sequence, so the taskbar entry stays with the visible window. A failed taskbar step comes
  // after the hide, so the window stays hidden. Both still refuse the close and report one line.
  const std::vector<Case> cases = {
      {"main",
       false,
       "",
       false,
       {.visible = false, .skip_taskbar = true},
       {"hide", "set_skip_taskbar:true"},
       false},
      {"main", true, "", true, shown, {}, false},
      {"project-canvas-p1", false, "", true, shown, {}, false},
      {"prompt-follower", false, "", true, shown, {}, false},
      {"main", false, "hide", false, shown, {"hide"}, true},
      {"main",
       false,
       "set_skip_taskbar",
       false,
       {.visible = false},
       {"hide", "set_skip_taskbar:true"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + (c.exiting ? " exiting" : "") + " failing " + c.failing);
    platform::RecordingWindow window(c.label, shown);
    if (!c.failing.empty()) window.failures().fail(c.failing, Error("gdk_gone"));
    const auto state = make_state();
    if (c.exiting) state->set_exiting();
    std::vector<std::string> errors;
    EXPECT_EQ(hide_main_window_on_close(window, state.get(),
                                        [&](std::string_view line) { errors.emplace_back(line); }),
              c.closes);
    EXPECT_EQ(window.state(), c.after);
    // The double records a call even when it is told to fail, so the failing operation is in the
    // list too.
    EXPECT_EQ(window.calls(), c.calls);
    if (c.error_line) {
      EXPECT_THAT(errors, ElementsAre("main_window_hide_to_tray_failed:gdk_gone"));
    } else {
      EXPECT_THAT(errors, IsEmpty());
    }
  }
}

TEST_F(HideMainWindowOnClose, HidesBeforeTheShellStateExists) {
  platform::RecordingWindow window("main", State{.visible = true});
  // A null state counts as not exiting, so a close during start-up hides the window as well.
  EXPECT_FALSE(hide_main_window_on_close(window, nullptr, [](std::string_view) {}));
  EXPECT_FALSE(window.state().visible);
}

TEST_F(ShellSlotTest, WorkWaitsForTheStateThenRunsInItsOrder) {
  ShellSlot slot;
  std::vector<std::string> ran;
  slot.when_ready([&] { ran.emplace_back("first"); });
  slot.when_ready([&] { ran.emplace_back("second"); });
  EXPECT_THAT(ran, IsEmpty());
  EXPECT_EQ(slot.state(), nullptr);

  const auto state = make_state();
  // The waiting work runs inside fill(), so its effect can be checked right after without any
  // waiting.
  slot.fill(state);
  EXPECT_THAT(ran, ElementsAre("first", "second"));
  EXPECT_EQ(slot.state(), state);
  // Once filled, work runs at once, and a second fill changes nothing.
  slot.when_ready([&] { ran.emplace_back("third"); });
  slot.fill(make_state());
  EXPECT_THAT(ran, ElementsAre("first", "second", "third"));
  EXPECT_EQ(slot.state(), state);
}

TEST_F(ShellSlotTest, WorkStillWaitingWhenTheSlotGoesIsDroppedUnrun) {
  // What the work holds is released (an invocation's reply then rejects the call).
  auto held = std::make_shared<int>(0);
  bool ran = false;
  {
    ShellSlot slot;
    slot.when_ready([&ran, held] { ran = true; });
  }
  EXPECT_FALSE(ran);
  // The count was 2 while the slot kept the lambda with its copy; 1 shows that the copy is gone.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(HandOverSecondStart, DeliversTheLaunchActionsOnTheUiThreadOnceTheStateExists) {
  // Starts minimized and off the taskbar so that the hand-over has both to undo.
  const auto main = add_main_window(State{.minimized = true, .skip_taskbar = true});
  ShellSlot slot;
  std::vector<std::string> errors;
  const auto error_line = [&](std::string_view line) { errors.emplace_back(line); };

  // Heard while the service runtime still starts: the UI thread holds the hand-over until the
  // setup hook has filled the slot.
  hand_over_second_start(app_, slot, {{"/opt/pelm", "--pelm-open-canvas=p1"}, "/"}, error_line);
  // The posted task has run, but the slot is still empty, so the task leaves its work there and no
  // event appears.
  EXPECT_EQ(app_.run_posted(), 1u);
  EXPECT_THAT(app_.events(), IsEmpty());
  slot.fill(make_state());

  const auto events = app_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "pelm://app-action-available");
  // Fields not named here are false, so this also checks that minimized and skip_taskbar were
  // cleared.
  EXPECT_EQ(main->state(), (State{.visible = true, .focused = true}));
  const auto actions = slot.state()->drain_app_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, "open-project-canvas");

  // When posting fails the caller gets false and the reason is written as an error line.
  app_.failures().fail("post_to_ui", Error("ui_thread_stopped"));
  EXPECT_FALSE(hand_over_second_start(app_, slot, {{"/opt/pelm"}, "/"}, error_line));
  EXPECT_THAT(errors, ElementsAre("single_instance_action_schedule_failed:ui_thread_stopped"));
}

TEST_F(HandOverSecondStart, AnApplicationThatIsEndingTakesNoStartAndSaysNothing) {
  add_main_window();
  ShellSlot slot;
  slot.fill(make_state());
  std::vector<std::string> errors;
  const auto error_line = [&](std::string_view line) { errors.emplace_back(line); };
  EXPECT_TRUE(hand_over_second_start(app_, slot, {{"/opt/pelm"}, "/"}, error_line));
  EXPECT_EQ(app_.run_posted(), 1u);

  app_.exit(0);
  // The same false as for a failed post, but without an error line, since an ending application is
  // no fault.
  EXPECT_FALSE(hand_over_second_start(app_, slot, {{"/opt/pelm"}, "/"}, error_line));
  EXPECT_EQ(app_.posted_count(), 0u);
  EXPECT_THAT(errors, IsEmpty());
}

std::vector<std::string> first_arguments(const std::vector<platform::SecondStart>& starts) {
  std::vector<std::string> out;
  for (const auto& start : starts)
    out.push_back(start.args.at(1));
  return out;
}

TEST(SecondStartRelay, HoldsStartsUntilThereIsAHandlerThenKeepsTheirOrderAndStopsForGood) {
  SecondStartRelay relay;
  std::vector<platform::SecondStart> heard;
  // True although nobody listens yet: a held start counts as taken.
  EXPECT_TRUE(relay.deliver({{"/opt/pelm", "--pelm-new-project"}, "/a"}));
  EXPECT_TRUE(relay.deliver({{"/opt/pelm", "--pelm-open-canvas=p1"}, "/b"}));
  EXPECT_THAT(heard, IsEmpty());

  bool takes = true;
  // Captures by reference, so changing takes later also changes the answer of the handler that the
  // relay already has.
  const auto handler = [&](platform::SecondStart start) {
    heard.push_back(std::move(start));
    return takes;
  };
  relay.deliver_to(handler);
  EXPECT_THAT(first_arguments(heard), ElementsAre("--pelm-new-project", "--pelm-open-canvas=p1"));
  EXPECT_EQ(heard[1].working_folder, std::filesystem::path("/b"));
  EXPECT_TRUE(relay.deliver({{"/opt/pelm", "--pelm-open-canvas=p2"}, "/c"}));
  EXPECT_EQ(heard.size(), 3u);
  takes = false;  // the handler's answer is the relay's
  EXPECT_FALSE(relay.deliver({{"/opt/pelm", "--pelm-open-canvas=p2"}, "/c"}));
  // The refused start still reached the handler and was recorded. Removing it leaves three entries
  // for the last check.
  heard.pop_back();

  relay.stop();
  EXPECT_FALSE(relay.deliver({{"/opt/pelm", "--pelm-open-canvas=p3"}, "/d"}));
  // A handler given after stop() does not revive the relay; the next start is refused and heard
  // stays as it was.
  relay.deliver_to(handler);
  EXPECT_FALSE(relay.deliver({{"/opt/pelm", "--pelm-open-canvas=p4"}, "/e"}));
  EXPECT_THAT(first_arguments(heard),
              ElementsAre("--pelm-new-project", "--pelm-open-canvas=p1", "--pelm-open-canvas=p2"));
}

TEST(SecondStartRelay, StartsHeldAtTheStopAreDropped) {
  SecondStartRelay relay;
  int calls = 0;
  relay.deliver({{"/opt/pelm", "--pelm-new-project"}, "/"});
  relay.stop();
  // Counts the call and answers true, so one delivered start would already make calls 1.
  relay.deliver_to([&](platform::SecondStart) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
}

TEST(AppDataFolder, IsTheLocalDataFolderJoinedWithTheIdentifier) {
  EXPECT_EQ(app_data_folder(platform::FixedAppFolders("/home/u/.local/share")),
            std::filesystem::path("/home/u/.local/share/com.pelm.workbench"));
  // Without a local data folder there is no path at all, rather than a relative one made of the
  // identifier.
  EXPECT_EQ(app_data_folder(platform::FixedAppFolders(std::nullopt)), std::nullopt);
}

TEST(DebugConsoleBanner, NamesTheProcessAndTheLogFileBetweenTwoRules) {
  const auto lines = debug_console_banner(4242, "/opt/pelm/pelm-debug-console.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string(80, '='));
  EXPECT_EQ(lines[4], lines[0]);
  EXPECT_EQ(
      lines[1],
      "PelmAI 后台命令行监控模式已启动 | PID=4242 | 日志文件=/opt/pelm/pelm-debug-console.log");
}

TEST(EmbeddedPages, ServeTheWebUiWithItsContentType) {
  const auto index = read_embedded_page("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_THAT(index->bytes, StartsWith("<!doctype html>"));
  // An unknown path gives nothing instead of falling back to the index page, and a path with a
  // parent step is not resolved to it either.
  EXPECT_EQ(read_embedded_page("/no-such-file.js"), std::nullopt);
  EXPECT_EQ(read_embedded_page("/../index.html"), std::nullopt);

  EXPECT_EQ(embedded_content_type("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(embedded_content_type("/a/b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(embedded_content_type("/icon.svg"), "image/svg+xml");
  // The type follows from the ending of the name; an unknown ending gets the general binary type.
  EXPECT_EQ(embedded_content_type("/data.bin"), "application/octet-stream");
}

TEST(RunOnSizedThread, RunsTheWorkOnANamedThreadWithTheStackAskedFor) {
  std::size_t stack = 0;
  std::string name;
  std::thread::id worker;
  // The work writes to locals of this test that are read right afterwards, so the call must not
  // return before the thread has finished.
  ASSERT_TRUE(run_on_sized_thread(kContextThreadStackBytes, "pelm-app-context-maker", [&] {
    worker = std::this_thread::get_id();
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
  }));
  EXPECT_NE(worker, std::this_thread::get_id());
  // At least, not exactly, because the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, kContextThreadStackBytes);
  // Linux keeps 15 characters of a thread name plus the closing zero, so "pelm-app-context-maker"
  // is cut to this.
  EXPECT_EQ(name, "pelm-app-contex");
}

}  // namespace
}  // namespace pelm::app
