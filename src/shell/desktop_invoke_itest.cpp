// The desktop bridge's one road on a real service runtime over a scratch data folder, with the
// recording application: which router answers a command, the answers and failures as the page
// gets them, the debug console's lines, and the two forms of a call.
#include "shell/desktop_invoke.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diag/debug_console.hpp"
#include "fakes/run_task.hpp"
#include "json/test_support.hpp"
#include "platform/application_double.hpp"
#include "platform/updater_linux.hpp"
#include "router/command_table.hpp"
#include "router/router.hpp"
#include "scene/document.hpp"
#include "scene/test_builders.hpp"
#include "service/asset_operations.hpp"
#include "service/runtime_test_support.hpp"
#include "shell/host_test_support.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {
namespace {

using json::Value;
using json::testing::json_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One call of the settings' log function. The texts are owned copies, because the views handed to
// the function need not outlive that call.
struct LoggedLine {
  std::string tag;
  std::optional<double> latency_ms;
  std::string message;
  // Compares all three members. The expected latency 2.5 has an exact binary form, so plain
  // equality of doubles is enough.
  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

// googletest finds this by argument-dependent lookup when a matcher fails. It leaves the latency
// out, so two lines that differ in latency alone print the same.
void PrintTo(const LoggedLine& line, std::ostream* out) {
  *out << "[" << line.tag << "] " << line.message;
}

// Sends calls through desktop_invoke_call with a recorded log and a stepped clock, so that a test
// can compare whole console lines, latency included. Tests reach the bridge through call() or
// invoke(); router_text() goes round the bridge to the service router and gives the answer to
// compare with.
class DesktopInvokeTest : public testing::DesktopHostFixture {
 protected:
  void SetUp() override {
    DesktopHostFixture::SetUp();
    // Reads the member at the time of the call, so a test can switch the console off between two
    // calls.
    settings_.console_enabled = [this] { return console_on_; };
    settings_.log = [this](std::string_view tag, std::optional<double> latency,
                           std::string_view message) {
      lines_.push_back({std::string(tag), latency, std::string(message)});
    };
    // Each reading of the clock is 2.5 ms after the one before.
    settings_.now = [this] {
      // The first reading is 2500 µs and the second 5000 µs, so a call that reads the clock at its
      // start and its end measures 2.5 ms however long it really took. One more reading in between
      // would make it 5.0 and break the expected lines.
      ticks_ += 1;
      return std::chrono::steady_clock::time_point(std::chrono::microseconds(2500 * ticks_));
    };
  }

  // With no launcher given, tripo.launch would fall back to the launcher of the desktop router
  // itself, which starts real processes. The console is set so that debug.frontendLog writes to
  // the fixture's console and not to that of the process.
  DesktopCommandHost host() {
    return DesktopCommandHost{.app = app_,
                              .state = state_,
                              .updater = updater_,
                              .local_data_folder = data_.path() / "local",
                              .clock = clock_,
                              .environment = {},
                              .launcher = nullptr,
                              .console = &console_};
  }

  // A call as the bridge hands it over: a command with its payload's text, or (no command) the
  // argument object's text.
  Result<std::string> call(std::optional<std::string> command, std::string text,
                           std::string caller = "main") {
    // desktop_invoke_call takes the host and the settings by reference and may suspend, so both
    // must outlive run_task: the host as a local, the settings as a member.
    const DesktopCommandHost the_host = host();
    auto answer = fakes::run_task(desktop_invoke_call(
        the_host, std::move(caller), std::move(command), std::move(text), settings_));
    // An empty answer means that the task did not finish. It becomes an ordinary failure, so the
    // test reports a text mismatch instead of reading an empty optional.
    return answer ? std::move(*answer) : fail(std::string("did_not_finish"));
  }
  // The form with a command. The default payload is the JSON text null, which parses; an empty
  // text would not.
  Result<std::string> invoke(std::string command, std::string payload = "null",
                             std::string caller = "main") {
    return call(std::move(command), std::move(payload), std::move(caller));
  }

  // What the service router's text entry answers for the same command and text.
  std::string router_text(std::string command, std::string payload) {
    // Looked up in a statement of its own, because the call below moves `command` away. The row is
    // passed on unchecked: refusing an unknown name is left to run_command_text.
    const router::CommandRow* row = router::find_command(command);
    auto answer = fakes::run_task(
        router::run_command_text(row, std::move(command), std::move(payload), *state_->handle()));
    // Two layers: the outer one says whether the task finished, the inner one whether the command
    // succeeded.
    if (!answer) return "did_not_finish";
    return *answer ? **answer : answer->error().message();
  }

  // Puts answers and failures into one form, so that two calls can be compared whichever way they
  // end. It hides which of the two it was; a test that cares checks that separately.
  static std::string text_of(const Result<std::string>& answer) {
    return answer ? *answer : answer.error().message();
  }

  platform::LinuxUpdaterBackend updater_;
  DesktopInvokeSettings settings_;
  bool console_on_ = true;
  int ticks_ = 0;
  // Grows over all calls of a test. ElementsAre matches the whole list, so a test clears it before
  // it looks at the next call alone.
  std::vector<LoggedLine> lines_;
};

TEST_F(DesktopInvokeTest, ADesktopCommandIsAnsweredByTheDesktopRouterInItsMembersOrder) {
  // The summary names projectId although window.state.get does not read its payload. The ending
  // "(platform)" marks an answer of the desktop table; the service router's lines end at "OK".
  EXPECT_EQ(invoke("window.state.get", R"({"projectId":"p1"})"), R"({"isMaximized":false})");
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{
                          "BE-IPC", 2.5, "cmd=window.state.get (projectId=p1) -> OK (platform)"}));
  // The context answers its members in their declared order, the project as the page sent it.
  const std::string project = R"({"zeta":1,"id":"p1","alpha":[2]})";
  // The members are deliberately out of name order: without the row's keeps_payload_order the
  // project would come back as alpha, id, zeta.
  ASSERT_TRUE(invoke("canvasWindow.open", R"({"project":)" + project + "}"));
  // The context is looked up by the caller's label, so this call is made as the project's canvas
  // window and not as "main".
  EXPECT_EQ(invoke("canvasWindow.context.get", "null", "project-canvas-p1"),
            R"({"projectId":"p1","project":)" + project + "}");
}

TEST_F(DesktopInvokeTest, ADesktopFailureIsTheCallsErrorText) {
  // No window has this label, so calling_window fails before minimize is reached, and the label
  // becomes the detail after the colon.
  auto answer = invoke("window.minimize", "null", "gone");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "window_closed:gone");
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{"BE-ERR", 2.5,
                                             "cmd=window.minimize -> ERR: window_closed:gone"}));
}

TEST_F(DesktopInvokeTest, OtherCommandsGoOnToTheServiceRouterWithTheirPayload) {
  create("p1", json_of(R"({"title":"T"})"));
  const std::string payload = R"({"projectId":"p1"})";
  const auto answer = invoke("projects.get", payload);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, router_text("projects.get", payload));
  // Equality with the router alone would also hold if both roads answered without the project;
  // this shows that it was found.
  EXPECT_NE(answer->find(R"("id":"p1")"), std::string::npos) << *answer;
  EXPECT_THAT(lines_,
              ElementsAre(LoggedLine{"BE-IPC", 2.5, "cmd=projects.get (projectId=p1) -> OK"}));

  lines_.clear();
  // In neither table: the desktop lookup finds nothing, and the refusal comes from the service
  // router.
  auto failed = invoke("nope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ipc_command_not_allowed:nope");
  // A call without payload: nothing between the command and the outcome.
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{"BE-ERR", 2.5,
                                             "cmd=nope -> ERR: ipc_command_not_allowed:nope"}));
}

// The kept scenes and what the pages read beyond the records are the desktop table's own: the
// service router (and so the control API) does not know those commands.
TEST_F(DesktopInvokeTest, BridgeOnlyCommandsAreAnsweredByTheDesktopTableAlone) {
  // A hand-kept list: a new bridge-only command is covered here once its name is added. The loop
  // asks the service router directly, so it writes no console lines and the list checked further
  // down starts with canvasScene.open.
  for (const char* command :
       {"sessionView.get", "autoGenerationView.get", "modelChoice.get", "canvasScene.open",
        "canvasScene.openProject", "canvasScene.apply", "canvasScene.plan", "canvasScene.hold",
        "canvasScene.save", "canvasScene.holdDraft", "canvasScene.draft"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(router_text(command, R"({"capability":"image","model":"m1"})"),
              std::string("ipc_command_not_allowed:") + command);
  }
  scene::SceneDocument document;
  document.id = "s1";
  const std::string opening =
      R"({"document":)" + json::write(scene::encode_scene_document(document)) + "}";
  // The caller's label is passed to the kept scenes without a window lookup, so "w1" need not be
  // an open window.
  EXPECT_EQ(invoke("canvasScene.open", opening, "w1"), R"({"revision":0,"sceneId":"s1"})");
  EXPECT_EQ(invoke("canvasScene.hold", R"({"sceneId":"s1","revision":0})", "w1"),
            R"({"revision":0})");
  // The same scene and revision that "w1" just held: a scene is kept for the window that opened
  // it, so another label finds none.
  EXPECT_EQ(text_of(invoke("canvasScene.hold", R"({"sceneId":"s1","revision":0})", "w2")),
            "canvas_scene_not_kept");
  // The lines have no bracketed summary, because document, sceneId and revision are not among the
  // summarized keys.
  EXPECT_THAT(
      lines_,
      ElementsAre(LoggedLine{"BE-IPC", 2.5, "cmd=canvasScene.open -> OK (platform)"},
                  LoggedLine{"BE-IPC", 2.5, "cmd=canvasScene.hold -> OK (platform)"},
                  LoggedLine{"BE-ERR", 2.5, "cmd=canvasScene.hold -> ERR: canvas_scene_not_kept"}));
  lines_.clear();

  const auto view = invoke("autoGenerationView.get");
  ASSERT_TRUE(view) << view.error().message();
  // Compares one member as parsed JSON, so neither the order of members nor anything else in the
  // view matters.
  EXPECT_EQ(json_of(*view)["status"],
            json_of(router_text("plugins.auto-generation.status", "null")));
  EXPECT_EQ(invoke("modelChoice.get", R"({"capability":"image","model":" m1 "})"),
            R"({"model":"m1"})");
  // A payload that does not parse fails as on the other roads, with the reader's message.
  EXPECT_EQ(text_of(invoke("modelChoice.get", "[")), text_of(invoke("window.state.get", "[")));
}

TEST_F(DesktopInvokeTest, AResolvedAssetPathPassesWhenTheAssetSchemeMayServeIt) {
  auto asset = service::assets_import(*runtime_, client_, {"a.txt", "text/plain", "eA=="});
  ASSERT_TRUE(asset) << asset.error().message();
  const std::string payload = R"({"assetId":")" + asset->id + R"("})";
  const auto answer = invoke("assets.resolvePath", payload);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, router_text("assets.resolvePath", payload));
  EXPECT_TRUE(check_local_path_answer(*answer));
  EXPECT_THAT(lines_,
              ElementsAre(LoggedLine{"BE-IPC", 2.5,
                                     "cmd=assets.resolvePath (assetId=" + asset->id + ") -> OK"}));
}

TEST_F(DesktopInvokeTest, FrontendLogCallsAndASilentConsoleWriteNoLine) {
  EXPECT_EQ(invoke("debug.frontendLog", R"({"message":"m"})"), R"({"ok":true})");
  EXPECT_EQ(invoke("debug.frontendLog"), R"({"ok":true})");
  // The console is still on here, so the silence comes from the command's quiet flag; after the
  // switch below it comes from the console.
  EXPECT_THAT(lines_, IsEmpty());

  console_on_ = false;
  EXPECT_EQ(invoke("projects.list", R"({"projectId":"p1"})"), "[]");
  EXPECT_FALSE(invoke("nope"));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(DesktopInvokeTest, TheArgumentObjectAnswersAsTheCommandWithItsPayloadText) {
  create("p1", json_of("{}"));
  // Successes and failures are mixed on purpose: "p2" and "a1" were never created and "nope" is no
  // command. The uneven spacing in the second payload must not change the outcome either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"projects.get", R"({"projectId":"p1"})"},
      {"projects.get", R"( { "force": true , "projectId" : "p2", "x": [1, {"y": null}] } )"},
      {"projects.list", "null"},
      {"window.state.get", R"({"projectId":"p1"})"},
      {"assets.resolvePath", R"({"assetId":"a1"})"},
      {"nope", R"({"key":"k"})"},
  };
  for (const auto& [command, payload] : cases) {
    SCOPED_TRACE(command + " " + payload);
    lines_.clear();
    const auto expected = invoke(command, payload);
    // A copy, because the list is cleared for each form below. The lines stay comparable although
    // the clock moves on, since the latency is a difference of readings.
    const auto expected_lines = lines_;
    for (const std::string& args :
         {R"({"request":{"command":")" + command + R"(","payload":)" + payload + "}}",
          R"({"request":[")" + command + R"(",)" + payload + "]}"}) {
      lines_.clear();
      EXPECT_EQ(text_of(call(std::nullopt, args)), text_of(expected)) << args;
      EXPECT_EQ(lines_, expected_lines) << args;
    }
  }
  auto refused = call(std::nullopt, R"({"request":{"payload":1}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            decode_desktop_invoke_args(R"({"request":{"payload":1}})").error().message());
}

TEST_F(DesktopInvokeTest, APayloadTextThatDoesNotParseFailsWithTheReadersMessageOnEveryRoad) {
  // The comma before the closing brace makes the text invalid.
  const std::string broken = R"({"projectId":"p1",})";
  const std::string message = json::parse(broken).error().message();
  // One command of the service router, one of the desktop table, and one whose answer names a
  // local file.
  for (const std::string command : {"projects.get", "window.minimize", "assets.resolvePath"}) {
    SCOPED_TRACE(command);
    lines_.clear();
    auto answer = invoke(command, broken);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), message);
    // No "(projectId=p1)" here: the summary of a text that is not JSON is empty, even if a listed
    // key comes before the error.
    EXPECT_THAT(lines_,
                ElementsAre(LoggedLine{"BE-ERR", 2.5, "cmd=" + command + " -> ERR: " + message}));
  }
  // window.minimize was among the commands; parsing fails before its function runs, so the window
  // is not touched.
  EXPECT_THAT(app_.recording_window("main")->calls(), IsEmpty());
}

TEST_F(DesktopInvokeTest, EveryFormKeepsTheMembersOrderForCommandsThatPassThePayloadOn) {
  // Out of name order at both depths (zeta before alpha, y before b, k before c), so sorting at
  // either level would show in the event text.
  const std::string payload = R"({"zeta":{"y":1,"b":2},"alpha":[{"k":1,"c":2}]})";
  ASSERT_TRUE(call("notifications.show", payload));
  ASSERT_TRUE(call(std::nullopt,
                   R"({"request":{"command":"notifications.show","payload":)" + payload + "}}"));
  ASSERT_TRUE(call(std::nullopt, R"({"request":["notifications.show",)" + payload + "]}"));
  // An array with the command alone: the payload becomes the text null, which is sent on as the
  // event's payload.
  ASSERT_TRUE(call(std::nullopt, R"({"request":["notifications.show"]})"));
  const std::string event = "pelm://notification " + payload;
  EXPECT_THAT(events(), ElementsAre(event, event, event, "pelm://notification null"));
}

TEST_F(DesktopInvokeTest, ThePlainServiceRoadAnswersTheBytesOfTheRoutersTextEntry) {
  scene::SceneDocument document;
  document.id = "d";
  document.nodes = {scene::testing::node("a", 0, 0)};
  const std::string payload =
      R"({ "document": )" + json::write(scene::encode_scene_document(document)) +
      R"(, "camera":{"x":0,"y":0,"zoom":1}, "viewport":[800, 600], "projectId" : "p1" })";
  const auto plan = invoke("scene.buildRenderPlan", payload);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, router_text("scene.buildRenderPlan", payload));
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{"BE-IPC", 2.5,
                                             "cmd=scene.buildRenderPlan (projectId=p1) -> OK"}));

  lines_.clear();
  // An empty object parses, so this failure is the command's own and not the reader's.
  auto failed = invoke("scene.buildRenderPlan", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ipc_document_required");
  EXPECT_THAT(lines_,
              ElementsAre(LoggedLine{"BE-ERR", 2.5,
                                     "cmd=scene.buildRenderPlan -> ERR: ipc_document_required"}));
}

}  // namespace
}  // namespace pelm::shell
