// The desktop command router on a real service runtime over a scratch data folder, with the
// recording application: which names it takes, the answers and failures of every command, the
// save road of a canvas window and the commands that go through the service router.
#include "shell/desktop_router.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assets/importer.hpp"
#include "base/base64.hpp"
#include "diag/debug_console.hpp"
#include "fakes/run_task.hpp"
#include "json/test_support.hpp"
#include "net/runtime.hpp"
#include "platform/application_double.hpp"
#include "platform/folder_opener.hpp"
#include "process/process.hpp"
#include "router/router.hpp"
#include "service/asset_operations.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "shell/canvas_windows.hpp"
#include "shell/host_test_support.hpp"

namespace pelm::shell {
namespace {

namespace fs = std::filesystem;
using json::Value;
using json::testing::json_of;
using platform::RecordingApplication;

// An updater whose check finds `offered` (none: no newer release).
class OfferingBackend final : public platform::UpdaterBackend {
 public:
  // Read when prepare() runs, so a test may set it at any point before the command that prepares
  // an updater. Releases handed to earlier updaters do not change with it.
  std::optional<platform::UpdateRelease> offered;

  Result<std::unique_ptr<platform::Updater>> prepare(
      const platform::UpdaterConfig&) const override {
    // The updater carries its own copy of the release, so it stays usable without reaching back
    // into the backend.
    struct Offering final : platform::Updater {
      std::optional<platform::UpdateRelease> release;
      // An empty optional is a successful check that found nothing. This double has no failing
      // check.
      Result<std::optional<platform::UpdateRelease>> check() override { return release; }
      Result<void> download_and_install(const platform::UpdateRelease&,
                                        const platform::ChunkCallback&) override {
        // Installing fails on purpose, which lets a test look at what becomes of the pending
        // release afterwards.
        return fail(std::string("update_download_failed"));
      }
    };
    auto updater = std::make_unique<Offering>();
    updater->release = offered;
    return updater;
  }
};

// Routes commands by name through the real table against the fixture's recording application,
// state and store. The tests then compare the answer text and look at what the doubles recorded.
class DesktopRouterTest : public testing::DesktopHostFixture {
 protected:
  // Built afresh for each call to route(), so a test that replaces `state_` or changes
  // `environment_` midway has the change seen by its next command. The application and the updater
  // are held by reference and must outlive the host.
  DesktopCommandHost host() {
    // The offering backend stands for the update host of a release build.
    platform::UpdaterConfig update_config = updater_config();
    update_config.configured = true;
    return DesktopCommandHost{
        .app = app_,
        .state = state_,
        .updater = updater_,
        .local_data_folder = data_.path() / "local",
        .update_config = std::move(update_config),
        .clock = clock_,
        .environment = environment_,
        .launcher = launcher_,
        .console = &console_,
    };
  }

  // The answer's JSON text, the error's text, or "<not handled>" for a name the router does not
  // own. The payload goes as the bridge hands it over: its text, members in the order written.
  std::string route(std::string command, std::string payload = "null",
                    std::string caller = "main") {
    // The lookup comes first, as in the bridge, so an unknown name ends here without a coroutine
    // being made.
    const DesktopCommand* desktop = find_desktop_command(command);
    if (desktop == nullptr) return "<not handled>";
    // A named local, because the coroutine takes the host by reference and reads it until run_task
    // returns.
    const DesktopCommandHost the_host = host();
    // Two layers come back: an outer optional, empty when the task did not finish, and inside it
    // the command's own Result.
    auto answer = fakes::run_task(
        run_desktop_command(the_host, *desktop, std::move(caller), std::move(payload)));
    if (!answer) return "did_not_finish";
    // Answers and errors fold into one string. They stay distinguishable in the expectations
    // because answers are JSON text ("null", "[]") while errors are bare codes such as
    // "show_failed".
    return *answer ? **answer : answer->error().message();
  }

  OfferingBackend updater_;
  env::Environment::Variables environment_{{"PATH", "/usr/bin:/bin"}};
  // Passed explicitly, since a null launcher would make the router use its process-wide one.
  std::shared_ptr<process::DetachedLauncher> launcher_ =
      std::make_shared<process::DetachedLauncher>();
};

// Names match exactly: a capital letter, a trailing blank, a missing dot or an empty name is
// enough to miss. Real service commands such as "projects.list" must miss too, or the bridge would
// never pass them on.
TEST_F(DesktopRouterTest, NamesThatAreNotDesktopCommandsAreLeftToTheServiceRouter) {
  for (const char* command :
       {"Window.state.get", "window.state.get ", "windowstate.get", "projects.list",
        "assets.resolvePath", "", "DEBUG.STATUS", "canvasScene.commit"}) {
    EXPECT_EQ(route(command), "<not handled>") << command;
  }
}

// All rows run in order on one fixture, so a row must leave nothing behind that a later one could
// see: "canvasWindow.recent" answers "[]" only while no project has been recorded.
TEST_F(DesktopRouterTest, CommandsThatAnswerAtOnce) {
  // The rows separate a missing value from a bad one. A `url` of 7 counts as missing
  // ("video_url_required"), while "" is a text and gets as far as "video_player_not_supported". A
  // `mode` is matched with its case, and the refused text follows the colon, so an empty mode
  // leaves the colon bare.
  const struct {
    std::string command;
    std::string payload;
    std::string answer;
  } cases[] = {
      {"window.state.get", "null", R"({"isMaximized":false})"},
      {"window.drag.start", "{}", "null"},
      {"media.openExternal", "null", "video_url_required"},
      {"media.openExternal", R"({"url":7})", "video_url_required"},
      {"media.openExternal", R"({"url":""})", "video_player_not_supported"},
      {"media.openExternal", R"({"url":"https://example.com/a.mp4"})",
       "video_player_not_supported"},
      {"window.capture.capabilities", "null", R"({"available":true,"mode":"webview-snapshot"})"},
      {"canvasWindow.context.get", "null", "null"},
      {"canvasWindow.recent", "null", "[]"},
      {"appActions.drain", "null", "[]"},
      {"canvasWindow.open", "{}", "project_canvas_project_required"},
      {"canvasWindow.open", R"([{"id":"p"}])", "project_canvas_project_required"},
      {"canvasWindow.open", R"({"project":{"id":5}})", "project_canvas_id_required"},
      {"canvasWindow.open", R"({"project":{"id":"  "}})", "project_canvas_id_required"},
      {"canvasWindow.project.save", R"({"project":null})", "project_canvas_id_required"},
      {"recentProjects.record", R"({"title":"x"})", "recent_project_id_required"},
      {"recentProjects.record", R"({"projectId":"p","mode":"Canvas"})",
       "recent_project_mode_invalid:Canvas"},
      {"recentProjects.record", R"({"projectId":"p","mode":""})", "recent_project_mode_invalid:"},
      {"recentProjects.sync", R"({"projects":"p"})",
       R"(invalid type: string "p", expected a sequence)"},
      {"updates.install", "null", "no_pending_update"},
      {"tripo.detect", "{}", "triposr_package_path_required"},
      {"tripo.launch", R"({"root":"/no/such/folder"})", "triposr_package_path_required"},
      {"tripo.generate", R"({"assetId":3})", "tripo_asset_id_required"},
      {"tripo.generate", R"({"assetId":"missing"})", "asset_not_found"},
      {"assets.readVideoFrame", "{}", "video_frame_asset_id_required"},
      {"assets.readVideoFrame", R"({"assetId":"missing"})", "asset_not_found"},
      {"debug.frontendLog", R"({"message":""})", R"({"ok":true})"},
      {"debug.frontendLog", "[1]", R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    // The payload goes into the message because several rows share one command name.
    EXPECT_EQ(route(c.command, c.payload), c.answer) << c.command << " " << c.payload;
  }
  // The refused "canvasWindow.open" rows must fail before a window is made, and no row may emit an
  // event.
  EXPECT_TRUE(app_.created_windows().empty());
  EXPECT_TRUE(app_.events().empty());
  // Covers the whole table: only "window.state.get" and "window.drag.start" reached the main
  // window, one call each.
  EXPECT_EQ(main_->calls(), (std::vector<std::string>{"is_maximized", "start_dragging"}));
}

// The caller's label picks the window. A second window is used so that an operation wrongly sent
// to the main one would show up in its recorded calls.
TEST_F(DesktopRouterTest, WindowOperationsActOnTheCallingWindow) {
  const auto other = app_.add_window("project-canvas-p1");
  EXPECT_EQ(route("window.maximize.toggle", "null", "project-canvas-p1"),
            R"({"isMaximized":true})");
  EXPECT_EQ(route("window.maximize.toggle", "null", "project-canvas-p1"),
            R"({"isMaximized":false})");
  // Each toggle emits one event with the same body as its answer.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(pelm://window-state {"isMaximized":true})",
                                                R"(pelm://window-state {"isMaximized":false})"}));
  EXPECT_EQ(route("window.minimize", "null", "project-canvas-p1"), "null");
  EXPECT_TRUE(other->state().minimized);
  EXPECT_EQ(route("canvasWindow.close", "null", "project-canvas-p1"), "null");
  EXPECT_TRUE(other->state().closed);
  // Still empty after four kinds of operation, so none of them fell back to the main window.
  EXPECT_TRUE(main_->calls().empty());

  // A window that has gone fails with the application's text.
  app_.remove_window("project-canvas-p1");
  // The label follows the colon, which tells the page which window was meant.
  EXPECT_EQ(route("window.state.get", "null", "project-canvas-p1"),
            "window_closed:project-canvas-p1");

  main_->failures().fail("maximize", Error("maximize_failed"));
  EXPECT_EQ(route("window.maximize.toggle"), "maximize_failed");
  // The two events are those of the earlier toggles; a toggle that fails emits none.
  EXPECT_EQ(app_.events().size(), 2u);
}

TEST_F(DesktopRouterTest, TheMaximizeToggleAnswersTheStateTheWindowSystemApplied) {
  // As under a window manager: the change shows only after the call that asks for it.
  main_->set_maximize_applied_later(true);
  std::vector<std::string> answers;
  // Three rounds, so that the change is awaited in both directions and the last round starts from
  // a state that was itself applied late.
  for (int i = 0; i < 3; ++i)
    answers.push_back(route("window.maximize.toggle"));
  // A state read straight after the request would still be the old one, giving false in the first
  // round. These answers need the router to wait for the change, for which kMaximizeSettleLimit
  // sets the bound.
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"({"isMaximized":true})", R"({"isMaximized":false})",
                                      R"({"isMaximized":true})"}));
  // The events too must carry the applied state, or the page's window button would disagree with
  // the window.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(pelm://window-state {"isMaximized":true})",
                                                R"(pelm://window-state {"isMaximized":false})",
                                                R"(pelm://window-state {"isMaximized":true})"}));
  EXPECT_TRUE(main_->state().maximized);
}

TEST_F(DesktopRouterTest, ClosingTheMainWindowAsksItToCloseAndQuittingExitsWithZero) {
  EXPECT_EQ(route("window.close"), "null");
  EXPECT_EQ(main_->calls(), (std::vector<std::string>{"close"}));
  // Asking the main window to close is not an exit in itself; no exit code is recorded until
  // "app.quit".
  EXPECT_TRUE(app_.exit_codes().empty());

  EXPECT_EQ(route("app.quit"), "null");
  EXPECT_EQ(app_.exit_codes(), (std::vector<int>{0}));
  // The command leaves the shell state's exiting flag unset, even though the application has been
  // given its exit code.
  EXPECT_FALSE(state_->exiting());
}

TEST_F(DesktopRouterTest, QuittingWhileAPageKeepsItsWindowAnswersAndLeavesTheAppRunning) {
  app_.set_pages_keep_open(true);
  // The answer is the same "null" as for a quit that goes through, so a page cannot tell from it
  // whether the application is leaving.
  EXPECT_EQ(route("app.quit"), "null");
  EXPECT_TRUE(app_.exit_codes().empty());
}

TEST_F(DesktopRouterTest, NotificationsCarryThePayloadUnchanged) {
  // A call without a payload still emits, with JSON null as the event's body.
  EXPECT_EQ(route("notifications.show"), "null");
  EXPECT_EQ(route("notifications.show", R"({"title":"t","body":{"z":1,"a":[2]}})"), "null");
  app_.failures().fail("emit", Error("emit_failed"));
  // The emit failure becomes the command's error, and the refused notification is missing from the
  // events compared below.
  EXPECT_EQ(route("notifications.show", "1"), "emit_failed");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "pelm://notification null",
                          R"(pelm://notification {"title":"t","body":{"z":1,"a":[2]}})"}));
}

TEST_F(DesktopRouterTest, PayloadsAndProjectsPassedOnUnchangedKeepTheirMembersOrder) {
  // The members are out of alphabetical order at each level, so reading them into a sorted object
  // and writing them back would change the text.
  const std::string project = R"({"zeta":{"y":1,"b":[{"k":2,"c":3}]},"id":"p_1","alpha":true})";
  EXPECT_EQ(route("notifications.show", R"({"zeta":1,"alpha":{"z":2,"a":3}})"), "null");
  EXPECT_EQ(route("canvasWindow.open", R"({"project":)" + project + "}"), R"({"opened":true})");
  // The window label has "-" where the project id has "_": "p_1" gives "project-canvas-p-1". The
  // context keeps the id as it was written.
  EXPECT_EQ(route("canvasWindow.context.get", "null", "project-canvas-p-1"),
            R"({"projectId":"p_1","project":)" + project + "}");

  // The save road: what the store holds, and what the windows are told.
  create("p_1", json_of(R"({"canvasScene":{}})"));
  // Has the same id but a different member order from the opened project, so a context left over
  // from the opening cannot pass for the saved one.
  const std::string saved = R"({"title":"T","id":"p_1","canvasScene":{"nodes":[],"edges":[]}})";
  EXPECT_EQ(
      route("canvasWindow.project.save", R"({"project":)" + saved + "}", "project-canvas-p-1"),
      "null");
  const auto stored = service::projects_get(*runtime_, client_, {"p_1"});
  // The outer value says the read succeeded, the inner one that the project exists; both are
  // needed before the document is read.
  ASSERT_TRUE(stored && *stored);
  // Compares parsed values rather than text; the order of the members is checked through the
  // context and the events below.
  EXPECT_EQ((*stored)->document, json_of(saved));
  // Saving replaces the window's context, so a page that asks again gets the saved project and not
  // the one it was opened with.
  EXPECT_EQ(route("canvasWindow.context.get", "null", "project-canvas-p-1"),
            R"({"projectId":"p_1","project":)" + saved + "}");
  // Opening emits the context event and saving emits the update event, each wrapping the untouched
  // project text beside its id.
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"(pelm://notification {"zeta":1,"alpha":{"z":2,"a":3}})",
                R"(pelm://project-canvas-context {"projectId":"p_1","project":)" + project + "}",
                R"(pelm://project-canvas-update {"projectId":"p_1","project":)" + saved + "}"}));
}

TEST_F(DesktopRouterTest, OpeningACanvasWindowRecordsTheProjectAndRefreshesTrayAndJumpList) {
  EXPECT_EQ(route("canvasWindow.open", R"({"project":{"id":"p_1","nodes":[]}})"),
            R"({"opened":true})");
  EXPECT_EQ(app_.created_windows().at(0).label, "project-canvas-p-1");
  EXPECT_EQ(route("canvasWindow.recent"), R"(["p_1"])");
  // The project came without a title, so the default one is recorded.
  EXPECT_EQ(state_->snapshot_recent_projects().at(0).title, "未命名项目");
  EXPECT_EQ(app_.posted_count(), 1u);  // the jump list's refresh

  EXPECT_EQ(route("canvasWindow.context.get", "null", "project-canvas-p-1"),
            R"({"projectId":"p_1","project":{"id":"p_1","nodes":[]}})");
  // The context belongs to the calling window's label. The main window has none, which is answered
  // with null and not an error.
  EXPECT_EQ(route("canvasWindow.context.get"), "null");

  // The window stays open when recording fails.
  app_.failures().fail("executable_path", Error("executable_path_unreadable"));
  // The caller gets the error although the window was created, so a failed answer here does not
  // mean that nothing opened.
  EXPECT_EQ(route("canvasWindow.open", R"({"project":{"id":"p2","title":" T "}})"),
            "executable_path_unreadable");
  EXPECT_EQ(app_.created_windows().size(), 2u);
  // The project was recorded before the step that failed, at the front of the list, with the
  // blanks around its title removed.
  EXPECT_EQ(state_->snapshot_recent_projects().at(0).title, "T");
}

TEST_F(DesktopRouterTest, ThePromptFollowerAndTheOwnerWindowComeForward) {
  EXPECT_EQ(route("promptFollowerWindow.open"), R"({"opened":true})");
  EXPECT_EQ(app_.created_windows().at(0).label, "prompt-follower");

  EXPECT_EQ(route("canvasWindow.owner.focus", "null", "prompt-follower"), "null");
  // The calls land on the main window although the follower made the request, with showing before
  // focusing.
  EXPECT_EQ(main_->calls(), (std::vector<std::string>{"show", "set_focus"}));
  main_->failures().fail("show", Error("show_failed"));
  EXPECT_EQ(route("canvasWindow.owner.focus"), "show_failed");

  app_.remove_window("main");
  // With no main window there is nothing to bring forward, and the command succeeds, unlike the
  // window operations, which answer "window_closed:" for a missing window.
  EXPECT_EQ(route("canvasWindow.owner.focus", "null", "prompt-follower"), "null");
}

TEST_F(DesktopRouterTest, RecentProjectsAreRecordedAndSynced) {
  // A mode that is not a text falls back to "workbench", whereas an unknown text such as "Canvas"
  // is refused.
  EXPECT_EQ(
      route("recentProjects.record", R"({"projectId":"a","mode":5})"),
      R"([{"projectId":"a","title":"未命名项目","mode":"workbench","openedAt":1740816930000}])");
  // The fixture's clock gives both entries the same time, so the newest-first order comes from the
  // order of recording and not from comparing `openedAt`.
  EXPECT_EQ(
      route("recentProjects.record", R"({"projectId":"b","title":"B","mode":"canvas"})"),
      R"([{"projectId":"b","title":"B","mode":"canvas","openedAt":1740816930000},)"
      R"({"projectId":"a","title":"未命名项目","mode":"workbench","openedAt":1740816930000}])");
  // A sync replaces the list: "b" is not named in the payload and disappears.
  EXPECT_EQ(route("recentProjects.sync", R"({"projects":[{"projectId":"a","title":"A2"}]})"),
            R"([{"projectId":"a","title":"A2","mode":"workbench","openedAt":1740816930000}])");
  // A missing `projects` counts as an empty list and clears everything, while one of the wrong
  // type is refused.
  EXPECT_EQ(route("recentProjects.sync", "{}"), "[]");
  EXPECT_TRUE(state_->snapshot_recent_projects().empty());
  // One posted refresh for each of the two recordings and two syncs, the clearing one included.
  EXPECT_EQ(app_.posted_count(), 4u);
}

TEST_F(DesktopRouterTest, PendingActionsAreDrainedWithTheTypeFirst) {
  state_->queue_app_actions({new_project_action(), open_project_action("p 1", true)});
  // Actions come out in the order they were queued, and one without data has no `payload` member
  // at all.
  EXPECT_EQ(
      route("appActions.drain"),
      R"([{"type":"new-project"},{"type":"open-project-canvas","payload":{"projectId":"p 1"}}])");
  // Draining empties the queue, so an action is handed to a page once.
  EXPECT_EQ(route("appActions.drain"), "[]");
}

TEST_F(DesktopRouterTest, UpdateCommandsReportTheStateAndEmitIt) {
  const std::string start = route("updates.getState");
  // Only the beginning is compared; this is the state before any check has run.
  EXPECT_TRUE(start.starts_with(R"({"status":"disabled","supported":false,)")) << start;

  platform::UpdateRelease release;
  release.version = "9.0.0";
  release.raw = json_of(R"({"ui":{"x":1}})");
  // Set after the first state query and before the check, since the backend copies it when an
  // updater is prepared.
  updater_.offered = release;
  const std::string checked = route("updates.check");
  EXPECT_NE(checked.find(R"("status":"available")"), std::string::npos) << checked;
  EXPECT_NE(checked.find(R"("availableVersion":"9.0.0")"), std::string::npos) << checked;
  // The check stores its result in the shell state, so a later query repeats the same text without
  // checking again.
  EXPECT_EQ(route("updates.getState"), checked);
  ASSERT_EQ(app_.events().size(), 2u);  // checking, then available
  EXPECT_EQ(app_.events()[1].name, "pelm://update-state");

  // The first failure must put the release back. Had it been used up, the next call would answer
  // "no_pending_update" in place of the download error.
  EXPECT_EQ(route("updates.install"), "update_download_failed");
  EXPECT_EQ(route("updates.install"), "update_download_failed");  // the release was kept again
}

TEST_F(DesktopRouterTest, TriposrCommandsWorkInTheLocalDataFolder) {
  const std::string status = route("tripo.status");
  EXPECT_NE(status.find(R"("installed":false)"), std::string::npos) << status;
  // The `launched` member belongs to the launch answer and must not appear in a plain status.
  EXPECT_EQ(status.find("launched"), std::string::npos);

  // The blank in the folder name checks that the path survives both the JSON payload and the
  // launch.
  const fs::path package = data_.path() / "TripoSR package";
  fs::create_directories(package);
  files::write_file_atomic(package / "run.sh", "#!/bin/sh\nexit 0\n").value();
  // Written through the JSON writer so that quotes and escapes in the path come out right inside
  // the payload built below.
  const std::string root = json::write(Value(package.string()));
  const std::string detected = route("tripo.detect", R"({"root":)" + root + "}");
  EXPECT_NE(detected.find(R"("installed":true)"), std::string::npos) << detected;
  // Detection leaves the chosen root on disk, and the launch that follows names no root of its
  // own.
  EXPECT_TRUE(fs::exists(data_.path() / "local" / "triposr" / "manual-root.txt"));
  const std::string launched = route("tripo.launch");
  EXPECT_NE(launched.find(R"("launched":true)"), std::string::npos) << launched;

  // Without an interpreter the generation stops before it starts anything.
  auto image = service::assets_import(*runtime_, client_,
                                      {"i.png", "image/png", base64::encode("not really a png")});
  ASSERT_TRUE(image) << image.error().message();
  // The asset exists, so the call gets past the missing-id and unknown-asset failures and reaches
  // the search for an interpreter.
  EXPECT_EQ(route("tripo.generate", R"({"assetId":")" + image->id + R"("})"),
            "triposr_python_not_found");
}

TEST_F(DesktopRouterTest, DebugCommands) {
  // Keeps console lines out of the test's own output; the close-on-exec flag stops child processes
  // from inheriting the descriptor. The log file read further down is still written.
  console_.set_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const auto status = json_of(route("debug.status"));
  EXPECT_TRUE(status["enabled"].is_boolean());
  EXPECT_TRUE(status["logFile"].is_string());

  EXPECT_EQ(route("debug.frontendLog", R"({"category":"CANVAS","elapsedMs":12.5,"message":"m"})"),
            R"({"ok":true})");
  EXPECT_EQ(route("debug.frontendLog", R"({"message":"second"})"), R"({"ok":true})");
  // An empty or missing text message writes nothing.
  EXPECT_EQ(route("debug.frontendLog", R"({"category":"X","message":""})"), R"({"ok":true})");
  EXPECT_EQ(route("debug.frontendLog", R"({"message":7})"), R"({"ok":true})");
  const std::string log = file("console.log");
  // One line for "m" and one for "second"; the empty message and the numeric one were answered
  // with ok but added none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("[CANVAS]"), std::string::npos) << log;
  EXPECT_NE(log.find("12.5ms"), std::string::npos) << log;
  EXPECT_NE(log.find("] m"), std::string::npos) << log;
  EXPECT_NE(log.find("FE-LOG"), std::string::npos) << log;
}

// ---- The save road of a canvas window ----

TEST_F(DesktopRouterTest, SavingAStoredProjectWritesItsDocumentAtTheStoredRevision) {
  create("p1", json_of(R"({"canvasScene":{}})"));
  const auto before = service::projects_get(*runtime_, client_, {"p1"});
  ASSERT_TRUE(before && *before);

  // The stored revision is not in the payload: the router has to find it for itself before it
  // writes.
  EXPECT_EQ(route("canvasWindow.project.save",
                  R"({"project":{"id":"p1","title":"ignored","canvasScene":{"nodes":[]}}})",
                  "project-canvas-p1"),
            "null");
  const auto after = service::projects_get(*runtime_, client_, {"p1"});
  ASSERT_TRUE(after && *after);
  // A higher revision shows that the existing project was updated, not left alone behind a
  // successful answer.
  EXPECT_GT((*after)->revision, (*before)->revision);
  EXPECT_EQ((*after)->document["title"], "ignored");
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(pelm://project-canvas-update {"projectId":"p1","project":{"id":"p1","title":"ignored","canvasScene":{"nodes":[]}}})"}));
  EXPECT_EQ(
      route("canvasWindow.context.get", "null", "project-canvas-p1"),
      R"({"projectId":"p1","project":{"id":"p1","title":"ignored","canvasScene":{"nodes":[]}}})");
}

TEST_F(DesktopRouterTest, SavingAnUnknownProjectCreatesItUnderItsTitle) {
  // Without a main window there is nobody to tell, which must not stop the save.
  app_.remove_window("main");
  EXPECT_EQ(route("canvasWindow.project.save", R"({"project":{"id":"new","title":"新"}})"), "null");
  // A title that is not a text does not fail the save; the project is created under the default
  // name.
  EXPECT_EQ(route("canvasWindow.project.save", R"({"project":{"id":"other","title":1}})"), "null");
  // The same two ids, each with the name its title should have led to.
  for (const auto& [id, name] : {std::pair{"new", "新"}, std::pair{"other", "未命名项目"}}) {
    const auto created = service::projects_get(*runtime_, client_, {id});
    ASSERT_TRUE(created && *created) << id;
    EXPECT_EQ((*created)->name, name);
  }
  // No main window: nothing is emitted, the context is stored all the same.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(route("canvasWindow.context.get", "null", "project-canvas-new"),
            R"({"projectId":"new","project":{"id":"new","title":"新"}})");
}

TEST_F(DesktopRouterTest, AServiceErrorEndsTheSaveWithItsText) {
  // The blank id goes to the service router unchanged, which refuses it.
  EXPECT_EQ(route("canvasWindow.project.save", R"({"project":{"id":" "}})"),
            "ipc_projectId_required");
  // The refusal comes before any write, so no project is left under a blank id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_TRUE(app_.events().empty());
  // The blank id maps to a label ending in "--". Looking it up shows that the refused save did not
  // store a context either.
  EXPECT_FALSE(get_canvas_window_context(*state_, "project-canvas--"));
}

// A canvas window's kept-scene save hands the document back to the main window by its `id`: a
// document without a text one is refused before the project is written or created, so the
// store holds no half of the save (a write without its history).
TEST_F(DesktopRouterTest, ACanvasWindowsSaveOfADocumentWithoutAnIdWritesNothing) {
  const struct {
    const char* what;
    bool stored;  // the store holds "p1", at the revision the window holds
    const char* document;
  } cases[] = {
      {"stored, no id", true, R"({"title":"Board"})"},
      {"stored, an id that is no text", true, R"({"id":7,"title":"Board"})"},
      {"not stored, no id", false, R"({"title":"Board"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string window = "project-canvas-p1";
    // JSON null stands for a project the store does not hold; for a stored one the real revision
    // takes its place. Either way the expected revision is right, which leaves the document's id
    // as the reason for the refusal.
    std::string expected = "null";
    if (c.stored) {
      const std::int64_t revision = create("p1", json_of(R"({"title":"Board"})")).revision;
      expected = std::to_string(revision);
    }
    const auto stored_before = service::projects_get(*runtime_, client_, {"p1"});
    // Only the read itself must succeed here, since the last case has no project to find.
    ASSERT_TRUE(stored_before);
    // Keeps scene "s1" at revision 3, the scene and revision that the save below names, so the
    // save has a kept scene to work from.
    ASSERT_EQ(route("canvasScene.open",
                    R"({"document":{"version":"1","id":"s1","projectId":"p1","title":"T",)"
                    R"("revision":3,"createdAt":"2024-01-01T00:00:00Z",)"
                    R"("updatedAt":"2024-01-01T00:00:00Z","camera":{"x":0,"y":0,"zoom":1},)"
                    R"("metadata":null,"nodes":[],"edges":[]}})",
                    window),
              R"({"revision":3,"sceneId":"s1"})");
    // A single step from revision 2 to 3, agreeing with the kept scene, so the history would be
    // acceptable on its own.
    const std::string operations =
        R"([{"operationId":"op1","sceneId":"s1","baseRevision":2,"nextRevision":3,)"
        R"("operations":[],"createdAt":"2024-01-02T00:00:00Z"}])";

    EXPECT_EQ(
        route("canvasScene.save",
              R"({"projectId":"p1","expectedRevision":)" + expected + R"(,"document":)" +
                  c.document + R"(,"sceneId":"s1","revision":3,"operations":)" + operations + "}",
              window),
        "project_canvas_id_required");
    const auto stored_after = service::projects_get(*runtime_, client_, {"p1"});
    ASSERT_TRUE(stored_after);
    // Existence must be as before: stored projects stay, and the one that was absent has not been
    // created.
    EXPECT_EQ(stored_after->has_value(), c.stored);
    if (c.stored) {
      EXPECT_EQ((*stored_after)->revision, (*stored_before)->revision);
    }
    // The history tables matter as much as the project: an operation or snapshot without its
    // project write would be the other half of a broken save.
    EXPECT_EQ(count("SELECT COUNT(*) FROM scene_operations"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM scene_snapshots"), 0);
    EXPECT_TRUE(app_.events().empty());
    if (c.stored) {
      // Clears "p1" for the next round, which either creates it again or needs it absent. Deleting
      // takes the current revision.
      ASSERT_TRUE(service::projects_delete(*runtime_, client_, {"p1", (*stored_after)->revision}));
    }
  }
}

TEST_F(DesktopRouterTest, SavesAndRecordingsOfManyCanvasWindowsRunSideBySide) {
  // One host serves every task and is declared outside the runtime's scope, so it outlives the
  // coroutines that refer to it.
  const DesktopCommandHost the_host = host();
  constexpr std::size_t kWindows = 8;
  const DesktopCommand* save = find_desktop_command("canvasWindow.project.save");
  const DesktopCommand* record = find_desktop_command("recentProjects.record");
  ASSERT_TRUE(save != nullptr && record != nullptr);
  // Sized up front, so each task writes its own slot and nothing reallocates under the others. A
  // slot still empty afterwards means its task never got that far.
  std::vector<std::optional<Result<std::string>>> saved(kWindows);
  std::vector<std::optional<Result<std::string>>> recorded(kWindows);
  {
    // The inner scope ends the runtime before the results are read.
    net::Runtime runtime{fakes::kThreadedRuntime};
    ASSERT_TRUE(fakes::run_side_by_side(
        runtime, kWindows, [&](std::size_t i) -> boost::asio::awaitable<void> {
          const std::string id = "p" + std::to_string(i);
          const std::string label = project_canvas_window_label(id);
          // Within a task the save finishes before the recording starts; the overlap is between
          // the eight tasks.
          saved[i] = co_await run_desktop_command(the_host, *save, label,
                                                  R"({"project":{"id":")" + id + R"(","n":1}})");
          recorded[i] = co_await run_desktop_command(
              the_host, *record, label, R"({"projectId":")" + id + R"(","mode":"canvas"})");
        }));
  }
  for (std::size_t i = 0; i < kWindows; ++i) {
    ASSERT_TRUE(saved[i]) << i;
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(*saved[i]) << i << " " << saved[i]->error().message();
    ASSERT_TRUE(recorded[i]) << i;
    EXPECT_TRUE(*recorded[i]) << i;
    const auto context = get_canvas_window_context(*state_, "project-canvas-p" + std::to_string(i));
    ASSERT_TRUE(context) << i;
    EXPECT_EQ(context->project["n"], 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), static_cast<std::int64_t>(kWindows));
  // One update event per save; recording a recent project emits none.
  EXPECT_EQ(app_.events().size(), kWindows);
  // A recording that overwrote another's change to the shared list would leave fewer than eight
  // entries.
  EXPECT_EQ(state_->recent_projects_by_mode(RecentProjectMode::Canvas).size(), kWindows);
}

// ---- Video frames ----

TEST_F(DesktopRouterTest, AVideoAssetAnswersItsFirstFrameAsPng) {
  const fs::path clip = data_.path() / "clip.avi";
  {
    net::Runtime maker{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    // Makes a real clip: 0.2 seconds at 10 frames a second gives two frames of 24 by 16 pixels.
    // The test needs ffmpeg with the lavfi input in one of the PATH folders.
    process::Command command{
        "ffmpeg",
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=24x16:rate=10:duration=0.2",
         "-c:v", "mjpeg", clip.string()},
        {},
        {{"PATH", "/usr/bin:/bin"}}};
    auto made = maker.block_on(process::run(std::move(command), {}));
    ASSERT_TRUE(made && made->exit_code == 0);
  }
  auto asset = service::assets_import_path(*runtime_, client_, {clip});
  ASSERT_TRUE(asset) << asset.error().message();

  const auto frame =
      json_of(route("assets.readVideoFrame", R"({"assetId":")" + asset->id + R"("})"));
  EXPECT_EQ(frame["mime"], "image/png");
  auto png = base64::decode(frame["base64"].get<std::string>());
  ASSERT_TRUE(png);
  // The eight-byte PNG signature, so the data really is a PNG and not merely labelled as one.
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
}

TEST_F(DesktopRouterTest, AVideoWhoseFileResolvesToARelativePathIsRefusedBeforeExtraction) {
  // A runtime whose asset tree is named relative to the working folder answers relative paths.
  struct WorkingFolder {
    // Initialised before the constructor body runs, so it holds the old folder and not the new
    // one.
    const fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
    // The working folder belongs to the whole process. Restoring it in the destructor also covers
    // the early returns of the ASSERT macros, which would otherwise leave later tests in the
    // scratch folder.
    ~WorkingFolder() { fs::current_path(before); }
  } in_data_folder(data_.path());
  auto importer = assets::open_asset_importer("relative-assets");
  ASSERT_TRUE(importer) << importer.error().message();
  // Shares the fixture's store, session and blocking pool; the importer is what makes its asset
  // paths relative.
  auto relative = service::new_desktop_service_runtime(service::DesktopServiceParts{
      .data_dir = data_.path(),
      .device_id = "desktop_device",
      .session = session_,
      .blocking = pool_,
      .store = runtime_->store,
      .asset_importer = std::move(*importer),
      .package_registry = runtime_->package_registry,
      .outbox_sync = nullptr,
      .folder_opener = opener_,
  });
  // The new runtime needs its own client, which the replacement handle below pairs with it.
  const std::string client = service::register_desktop_client(*relative);
  auto clip =
      service::assets_import(*relative, client, {"c.mp4", "video/mp4", base64::encode("x")});
  ASSERT_TRUE(clip) << clip.error().message();
  // The next route() builds its host from this state, so the command goes to the runtime with the
  // relative tree.
  state_ = std::make_shared<DesktopNativeServiceState>(
      std::make_shared<const service::DesktopServiceHandle>(
          service::DesktopServiceHandle{client, relative}),
      data_.path() / "recent.json", clock_);

  const std::string payload = R"({"assetId":")" + clip->id + R"("})";
  // Asks the service router directly, to confirm that the path really is relative before the
  // refusal is put down to it.
  const auto resolved = fakes::run_task(
      router::invoke_ipc_command("assets.resolvePath", json_of(payload), *state_->handle()));
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_TRUE((**resolved)["path"].get<std::string>().starts_with("relative-assets/"));
  // Without a PATH no ffmpeg is found: had the extraction started, it would fail otherwise.
  environment_.clear();
  // The code is that of check_asset_protocol_path, which wants a leading "/";
  // "relative-assets/..." has none.
  EXPECT_EQ(route("assets.readVideoFrame", payload), "asset_protocol_path_rejected");
}

}  // namespace
}  // namespace pelm::shell
