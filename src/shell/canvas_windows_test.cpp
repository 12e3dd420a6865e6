// The project-canvas and prompt-follower windows against the recording application: labels and
// URLs of odd ids, one window per label, the stored contexts and the events they send.
#include "shell/canvas_windows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/test_support.hpp"
#include "shell/test_support.hpp"

namespace pelm::shell {
namespace {

using json::testing::json_of;
using platform::RecordingApplication;

// Writes each event as its name, a space and its JSON text, so that a comparison covers the order
// of the members as well as their values.
std::vector<std::string> event_texts(const RecordingApplication& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events())
    out.push_back(event.name + " " + json::write(event.payload));
  return out;
}

// "项目 1" shows the count by characters: two three-byte characters and a space give three dashes,
// which follow the prefix's own dash. "é/&=?*~" is seven characters in eight bytes and so gives
// seven. In the URLs a space becomes "+", "*" stays and "~" is escaped, as form encoding has it.
TEST(CanvasWindowNames, LabelsAndUrlsOfOddIds) {
  const struct {
    std::string id;
    std::string label;
    std::string url_id;
  } cases[] = {
      {"p1", "project-canvas-p1", "p1"},
      {"a_b", "project-canvas-a-b", "a_b"},
      {"a b.c-d", "project-canvas-a-b-c-d", "a+b.c-d"},
      {"项目 1", "project-canvas----1", "%E9%A1%B9%E7%9B%AE+1"},
      {"é/&=?*~", "project-canvas-" + std::string(7, '-'), "%C3%A9%2F%26%3D%3F*%7E"},
      {"", "project-canvas-", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_canvas_window_label(c.id), c.label) << c.id;
    const auto spec = project_canvas_window_spec(c.id, HostWords());
    EXPECT_EQ(spec.label, c.label);
    EXPECT_EQ(spec.url, "index.html?pelmWindow=project-canvas&projectId=" + c.url_id) << c.id;
  }
}

// GoogleTest builds a new fixture for each test, so windows, events and contexts do not carry over
// from one test to the next.
class CanvasWindowsTest : public testing::ShellFixture {
 protected:
  // Chinese words are chosen here, which is why the window titles expected below are Chinese.
  std::shared_ptr<DesktopNativeServiceState> state_ = make_state(HostWords(HostLanguage::Chinese));
};

// The ids "a_b" and "a-b" differ but fold to the same label, so the second opening must find the
// first one's window.
TEST_F(CanvasWindowsTest, OpeningCreatesTheWindowThenAnotherIdOfTheSameLabelBringsItForward) {
  ASSERT_TRUE(open_project_canvas_window(*state_, app_, json_of(R"({"id":"a_b","title":"T"})")));
  ASSERT_EQ(app_.created_windows().size(), 1u);
  EXPECT_EQ(app_.created_windows()[0],
            (platform::WindowSpec{"project-canvas-a-b",
                                  "index.html?pelmWindow=project-canvas&projectId=a_b",
                                  "Pelm 项目画布", 1540, 940, 980, 640}));

  const auto window = app_.recording_window("project-canvas-a-b");
  // Clears what has been recorded so far, so that the calls compared below come from the second
  // opening alone.
  window->clear_calls();
  ASSERT_TRUE(open_project_canvas_window(*state_, app_, json_of(R"({"id":"a-b","n":2})")));
  EXPECT_EQ(app_.created_windows().size(), 1u);
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"show", "set_focus"}));

  // The context names the project first, then the project as it was sent.
  EXPECT_EQ(
      event_texts(app_),
      (std::vector<std::string>{
          R"(pelm://project-canvas-context {"projectId":"a_b","project":{"id":"a_b","title":"T"}})",
          R"(pelm://project-canvas-context {"projectId":"a-b","project":{"id":"a-b","n":2}})"}));
  // The one label now answers with the second project: its context has replaced that of "a_b".
  const auto context = get_canvas_window_context(*state_, "project-canvas-a-b");
  ASSERT_TRUE(context);
  EXPECT_EQ(json::write(to_json(*context)), R"({"projectId":"a-b","project":{"id":"a-b","n":2}})");
}

TEST_F(CanvasWindowsTest, OpeningRefusesProjectsWithoutAUsableId) {
  for (const char* project : {R"({"title":"x"})", R"({"id":7})", R"({"id":" \u3000\t"})",
                              R"({"id":""})", R"("p1")", "null"}) {
    const auto opened = open_project_canvas_window(*state_, app_, json_of(project));
    ASSERT_FALSE(opened) << project;
    EXPECT_EQ(opened.error().message(), "project_canvas_id_required") << project;
  }
  // Looked at after all the cases: a refusal must come before any window is created or event sent.
  EXPECT_TRUE(app_.created_windows().empty());
  EXPECT_TRUE(app_.events().empty());
}

// Each space around the "p" turns into a dash of the label, hence "project-canvas--p-", while the
// stored id keeps its spaces.
TEST_F(CanvasWindowsTest, TheIdIsUsedUntrimmed) {
  ASSERT_TRUE(open_project_canvas_window(*state_, app_, json_of(R"({"id":" p "})")));
  EXPECT_EQ(app_.created_windows().at(0).label, "project-canvas--p-");
  EXPECT_EQ(get_canvas_window_context(*state_, "project-canvas--p-")->project_id, " p ");
}

TEST_F(CanvasWindowsTest, AFailedWindowCreationKeepsTheStoredContextAndEmitsNothing) {
  // Makes the creation fail after the context has been stored, which is the order the last
  // expectation of this test depends on.
  app_.failures().fail("create_window", Error("window_create_failed"));
  const auto opened = open_project_canvas_window(*state_, app_, json_of(R"({"id":"p1"})"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "window_create_failed");
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(get_canvas_window_context(*state_, "project-canvas-p1"));
}

TEST_F(CanvasWindowsTest, PublishingReachesTheMainWindowOnlyWhenThereIsOne) {
  // No main window has been added yet, so the call succeeds and stores the context without sending
  // an event.
  ASSERT_TRUE(publish_canvas_project_update(*state_, app_, json_of(R"({"id":"p.1","v":1})")));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(get_canvas_window_context(*state_, "project-canvas-p-1")->project,
            json_of(R"({"id":"p.1","v":1})"));

  add_main_window();
  // No emptiness test here: a blank id is published like any other.
  ASSERT_TRUE(publish_canvas_project_update(*state_, app_, json_of(R"({"id":" "})")));
  EXPECT_EQ(event_texts(app_),
            (std::vector<std::string>{
                R"(pelm://project-canvas-update {"projectId":" ","project":{"id":" "}})"}));

  // Here the member `id` exists but holds null, which is refused just like a missing one.
  const auto no_id = publish_canvas_project_update(*state_, app_, json_of(R"({"id":null})"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "project_canvas_id_required");
}

TEST_F(CanvasWindowsTest, ThePromptFollowerIsCreatedOnceThenBroughtForward) {
  ASSERT_TRUE(open_prompt_follower_window(app_, HostWords(HostLanguage::Chinese)));
  // The second call finds the window by its fixed label, so one creation is expected, followed by
  // one "show" and one "set_focus".
  ASSERT_TRUE(open_prompt_follower_window(app_, HostWords(HostLanguage::Chinese)));
  EXPECT_EQ(app_.created_windows(), (std::vector<platform::WindowSpec>{
                                        {"prompt-follower", "index.html?pelmWindow=prompt-follower",
                                         "提示词跟随", 1040, 820, 760, 520}}));
  EXPECT_EQ(app_.recording_window("prompt-follower")->calls(),
            (std::vector<std::string>{"show", "set_focus"}));
  // Unlike a canvas window, this one has no project context to announce, so opening it sends no
  // event.
  EXPECT_TRUE(app_.events().empty());

  // Focusing is the last step of bringing a window forward, and its error must reach the caller
  // unchanged.
  app_.recording_window("prompt-follower")->failures().fail("set_focus", Error("focus_failed"));
  const auto opened = open_prompt_follower_window(app_, HostWords(HostLanguage::Chinese));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "focus_failed");
}

}  // namespace
}  // namespace pelm::shell
