// The setup hook over a real service runtime (SQLite, asset tree) in scratch folders, with the
// recording application in place of the windows, the tray and the jump list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_shell.hpp"
#include "platform/application_double.hpp"
#include "platform/secret_store_double.hpp"
#include "sdk/credential_store.hpp"
#include "store/store_test_support.hpp"

namespace pelm::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Holds copies, since the hook passes string views that may end with the call. An empty latency_ms
// means that the line carried no time, which is not the same as a latency of 0.
struct LoggedLine {
  std::string tag;
  std::optional<double> latency_ms;
  std::string message;
};

// setup() runs the whole hook, while setup_inputs() gives a test the same inputs for driving the
// halves itself. The callbacks capture this and write to the members without a lock, so the
// fixture must outlive the inputs and two threads must not call them at once.
class SetupHookTest : public ::testing::Test {
 protected:
  SetupHookTest() { reset_app(); }

  // A fresh application with its main window, hidden, as the configuration makes it.
  void reset_app() {
    // Replaces the earlier application together with its tray icon, jump list and events. The
    // fixture's own records stay, so a test that loops over cases has to clear those it checks.
    app_ptr_ = std::make_unique<platform::RecordingApplication>();
    app_ptr_->add_window("main");
  }

  fs::path local() const { return scratch_.path() / "local"; }
  // Expected paths are built here by hand from the identifier, not through app_data_folder(), so
  // that a change in the joined path shows up as a failure.
  fs::path app_data() const { return local() / "com.pelm.workbench"; }

  // By default there are no variables and the command line holds just the program path, so no
  // launch action is queued.
  Result<DesktopShell> setup(env::Environment::Variables variables = {},
                             std::vector<std::string> args = {"/opt/pelm/pelm-desktop"}) {
    return setup_desktop_shell(setup_inputs(std::move(variables), std::move(args)));
  }

  SetupInputs setup_inputs(env::Environment::Variables variables, std::vector<std::string> args) {
    // The application is taken from app_ptr_ at this moment, so reset_app() has to come before the
    // inputs are made.
    return {
        .app = *app_ptr_,
        .folders = folders_,
        .environment = env::Environment(std::move(variables)),
        .args = std::move(args),
        .start_runtime =
            [this](service::DesktopServiceConfig config) {
              // Noted before the config is moved away and before the start can fail. A filled
              // database_ therefore means that the start was attempted, not that it succeeded.
              database_ = config.database_path;
              // The runtime is real, but its secrets come from a scripted store, its proxy lookup
              // finds none and its environment is empty, so that the settings of the machine
              // running the test do not reach it.
              return automation::start_desktop_service_runtime(
                  std::move(config),
                  {.blocking = pool_,
                   .credential_store = std::make_shared<sdk::SystemCredentialStore>(
                       std::make_shared<platform::ScriptedSecretStore>()),
                   .session_seams = {.resolve_proxy = [] { return std::optional<std::string>(); }},
                   .environment = env::Environment({}),
                   .standard_error = [](std::string_view) {}});
            },
        .serve_control_api =
            [this](control_api::ControlApiConfig config, service::DesktopServiceHandle handle) {
              // Keeps the configuration and opens no socket; the length of served_ tells how often
              // the hook asked for the API.
              served_.push_back(config);
              EXPECT_FALSE(handle.client_id.empty());
            },
        .console_line =
            [this](std::string_view tag, std::optional<double> latency, std::string_view text) {
              lines_.push_back({std::string(tag), latency, std::string(text)});
            },
        .error_line = [this](std::string_view line) { errors_.emplace_back(line); },
        .now =
            [this] {
              // Each reading is 10 ms after the one before, the first being 10 ms. A latency thus
              // counts the readings between two points and is the same on a slow machine.
              ticks_ += 1;
              return std::chrono::steady_clock::time_point(std::chrono::milliseconds(10 * ticks_));
            },
    };
  }

  // Declared first because folders_ is built from its path, and so destroyed last, after the
  // members that use the folder.
  store::testing::TempDir scratch_;
  platform::FixedAppFolders folders_{local()};
  std::unique_ptr<platform::RecordingApplication> app_ptr_;
  // Lends the runtime its threads for blocking work. Its destructor joins them before app_ptr_ and
  // scratch_ go, as members are destroyed in reverse order.
  boost::asio::thread_pool pool_{2};
  fs::path database_;
  std::vector<control_api::ControlApiConfig> served_;
  std::vector<LoggedLine> lines_;
  std::vector<std::string> errors_;
  // Clock readings so far. It is not set back between cases, which does no harm since the tests
  // compare differences.
  int ticks_ = 0;
};

TEST_F(SetupHookTest, BringsUpTheHostAndShowsTheMainWindow) {
  auto shell = setup();
  ASSERT_TRUE(shell) << shell.error().diagnostic();

  EXPECT_EQ(database_, app_data() / "workspace.sqlite3");
  EXPECT_TRUE(fs::exists(database_));
  EXPECT_EQ(shell->state->recent_file(), app_data() / "desktop-shell" / "recent-projects.json");
  // The counterpart of the test with the API enabled: without its variables the hook must not
  // serve it.
  EXPECT_THAT(served_, IsEmpty());
  const auto main = app_ptr_->recording_window("main");
  EXPECT_TRUE(main->state().visible);
  EXPECT_TRUE(main->state().focused);
  // An empty recent list still gives a tray menu and a jump list; nothing is announced.
  ASSERT_TRUE(app_ptr_->recording_tray_icon("pelm-main-tray"));
  EXPECT_FALSE(app_ptr_->recording_tray_icon("pelm-main-tray")->spec().menu.items.empty());
  // Posted work waits until the test runs it, so this call has to come before the look at the jump
  // list.
  EXPECT_EQ(app_ptr_->run_posted(), 1u);
  EXPECT_EQ(app_ptr_->recording_jump_list().applied().size(), 1u);
  EXPECT_THAT(app_ptr_->events(), IsEmpty());
  EXPECT_THAT(errors_, IsEmpty());

  // Three lines: the start of the runtime, its end with its latency (the two clock readings
  // around it) and the end of the start-up with its latency since the hook began.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].tag, "SYS");
  EXPECT_EQ(lines_[0].latency_ms, std::nullopt);
  EXPECT_EQ(lines_[0].message, "开始初始化 DesktopServiceRuntime (db=" + database_.string() +
                                   ", storage_root=" + (app_data() / "assets").string() + ")");
  // With readings at 10, 20, 30 and 40 ms, the runtime's start takes 30 - 20 = 10 and the whole
  // hook 40 - 10 = 30. An added clock reading in the hook would change these numbers.
  EXPECT_EQ(lines_[1].latency_ms, 10.0);
  EXPECT_EQ(lines_[1].message,
            "DesktopServiceRuntime 初始化完成 (SQLite + StorageRoot + SDK Session | 项目: 0, "
            "资产库: 0, 全局存储桶: 0, 存储桶文件: 0)");
  EXPECT_EQ(lines_[2].latency_ms, 30.0);
  EXPECT_THAT(lines_[2].message, StartsWith("GTK/WebKitGTK 主窗口已显示"));
  shell->start.stop();
}

// The program's environment decides the language of the tray and the jump list it makes.
TEST_F(SetupHookTest, TheTrayAndTheJumpListSpeakTheLanguageOfTheLocale) {
  // The third case shows the precedence: LC_ALL=C wins over a Chinese LANG and gives the English
  // texts.
  const struct {
    env::Environment::Variables variables;
    std::string tooltip, exit, show_task;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, "Pelm AI 无限画布工作台", "真正退出", "显示主窗口"},
      {{{"LANG", "en_US.UTF-8"}}, "Pelm AI Infinite Canvas Workbench", "Quit", "Show workbench"},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}},
       "Pelm AI Infinite Canvas Workbench",
       "Quit",
       "Show workbench"},
  };
  for (const auto& c : cases) {
    reset_app();
    auto shell = setup(c.variables);
    ASSERT_TRUE(shell) << shell.error().diagnostic();
    const auto tray = app_ptr_->recording_tray_icon("pelm-main-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->spec().tooltip, c.tooltip);
    // The exit entry is looked up as the last item, so an entry added after it would break this
    // check.
    EXPECT_EQ(tray->spec().menu.items.back().text, c.exit);
    app_ptr_->run_posted();
    ASSERT_EQ(app_ptr_->recording_jump_list().applied().size(), 1u);
    EXPECT_EQ(app_ptr_->recording_jump_list().applied()[0].tasks.at(0).title, c.show_task);
    shell->start.stop();
  }
}

TEST_F(SetupHookTest, TheRuntimeMayStartOnAnotherThreadBetweenTheHooksTwoHalves) {
  // One named object serves all three calls, so both halves and the start between them share the
  // application, the clock and the log.
  SetupInputs inputs = setup_inputs({}, {"/opt/pelm/pelm-desktop", "--pelm-new-project"});
  auto plan = prepare_desktop_shell(inputs);
  ASSERT_TRUE(plan) << plan.error().diagnostic();
  // The first half only reads the configuration: no database, tray or window yet.
  EXPECT_EQ(plan->config.database_path, app_data() / "workspace.sqlite3");
  EXPECT_FALSE(fs::exists(plan->config.database_path));
  EXPECT_FALSE(app_ptr_->recording_tray_icon("pelm-main-tray"));
  EXPECT_FALSE(app_ptr_->recording_window("main")->state().visible);
  ASSERT_EQ(lines_.size(), 1u);

  std::optional<ShellRuntime> runtime;
  // The thread fills runtime, lines_ and ticks_ without a lock. That works because this thread
  // does nothing but wait in join() until the start is over.
  std::thread starter(
      [&] { runtime.emplace(start_shell_runtime(inputs, std::move(plan->config))); });
  starter.join();
  ASSERT_TRUE(runtime->start) << runtime->start.error().diagnostic();
  // The command line asks for a new project, yet nothing is announced until the second half has
  // run.
  EXPECT_THAT(app_ptr_->events(), IsEmpty());

  // The plan's config was moved into the runtime's start, so the second half has to manage with
  // the rest of the plan.
  auto shell = finish_desktop_shell(inputs, std::move(*plan), std::move(*runtime));
  ASSERT_TRUE(shell) << shell.error().diagnostic();
  EXPECT_TRUE(app_ptr_->recording_window("main")->state().visible);
  ASSERT_EQ(app_ptr_->events().size(), 1u);
  // The same three lines as in one go; the runtime's latency is the time its start took on its
  // thread.
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1].latency_ms, 10.0);
  EXPECT_EQ(lines_[2].latency_ms, 30.0);
  shell->start.stop();
}

TEST_F(SetupHookTest, TheDataFolderVariableMovesTheWorkspaceButNotTheRecentProjects) {
  const fs::path data = scratch_.path() / "elsewhere";
  auto shell = setup({{"PELM_DATA_DIR", data.string()}});
  ASSERT_TRUE(shell) << shell.error().diagnostic();
  EXPECT_EQ(database_, data / "workspace.sqlite3");
  // The recent list stays under the local data folder, so a changed PELM_DATA_DIR does not lose
  // it.
  EXPECT_EQ(shell->state->recent_file(), app_data() / "desktop-shell" / "recent-projects.json");
  shell->start.stop();
}

TEST_F(SetupHookTest, TheDataFolderIsMadeAbsoluteAndAnEmptyVariableIsNoFolder) {
  // A relative value is taken against the working folder at start; every path derived from it
  // is absolute, as the pages' asset checks need.
  struct WorkingFolder {
    // The initializer runs before the constructor's body, so this holds the folder from before the
    // change. The destructor puts it back even when an ASSERT leaves the test early; the working
    // folder belongs to the whole process and would otherwise leak into later tests.
    fs::path previous = fs::current_path();
    explicit WorkingFolder(const fs::path& folder) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(previous); }
  } working_folder(scratch_.path());
  struct Case {
    std::string value;
    fs::path data_dir;
  };
  // The second value also loses its dot steps and its trailing slash: "./relative/../dotted/"
  // becomes "dotted" under the scratch folder.
  const std::vector<Case> cases = {
      {"relative/data", scratch_.path() / "relative" / "data"},
      {"./relative/../dotted/", scratch_.path() / "dotted"},
      {"", app_data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PELM_DATA_DIR=\"" + c.value + "\"");
    reset_app();
    // Without this, lines_[0] would still be the first line of the first case.
    lines_.clear();
    auto shell = setup({{"PELM_DATA_DIR", c.value}});
    ASSERT_TRUE(shell) << shell.error().diagnostic();
    EXPECT_EQ(database_, c.data_dir / "workspace.sqlite3");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_[0].message, "开始初始化 DesktopServiceRuntime (db=" +
                                     (c.data_dir / "workspace.sqlite3").string() +
                                     ", storage_root=" + (c.data_dir / "assets").string() + ")");
    // An empty value taken as a relative path would put the database right in the working folder.
    EXPECT_FALSE(fs::exists(scratch_.path() / "workspace.sqlite3"));
    shell->start.stop();
  }
}

TEST_F(SetupHookTest, QueuesTheLaunchActionsOfItsOwnCommandLineAndAnnouncesThemOnce) {
  auto shell = setup({}, {"/opt/pelm/pelm-desktop", "--pelm-new-project", "--other"});
  ASSERT_TRUE(shell) << shell.error().diagnostic();
  const auto events = app_ptr_->events();
  ASSERT_EQ(events.size(), 1u);
  // The event just says that actions are waiting; the action itself is fetched with
  // drain_app_actions(). The unknown --other adds none.
  EXPECT_EQ(events[0].name, "pelm://app-action-available");
  const auto actions = shell->state->drain_app_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].type, "new-project");
  shell->start.stop();
}

TEST_F(SetupHookTest, StartsTheControlApiOnlyWhenItIsEnabled) {
  auto shell = setup({{"PELM_CONTROL_API_ENABLED", "1"},
                      {"PELM_CONTROL_API_TOKEN", std::string(40, 't')},
                      {"PELM_CONTROL_API_BIND", "127.0.0.1:0"}});
  ASSERT_TRUE(shell) << shell.error().diagnostic();
  ASSERT_EQ(served_.size(), 1u);
  EXPECT_TRUE(served_[0].enabled);
  EXPECT_EQ(served_[0].bearer_token, std::string(40, 't'));
  shell->start.stop();
}

TEST_F(SetupHookTest, TheFirstFailingStepEndsTheHook) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    env::Environment::Variables variables;
    std::string error;
    // Whether the start was attempted. The case whose runtime cannot start expects true as well,
    // because database_ is set before the failure.
    bool runtime_started;
  };
  // The first two failures come before the runtime's start, the third inside it and the rest after
  // it.
  const std::vector<Case> cases = {
      {"no data folder",
       [this] { folders_ = platform::FixedAppFolders(std::nullopt); },
       {},
       "app_data_folder_unavailable",
       false},
      {"bad control API setting",
       [] {},
       {{"PELM_CONTROL_API_BIND", "localhost:1"}},
       "control_api_bind_invalid",
       false},
      {"runtime cannot start",
       [this] { std::ofstream(scratch_.path() / "taken") << "a file where the data folder goes"; },
       {{"PELM_DATA_DIR", (scratch_.path() / "taken").string()}},
       "create_database_parent:",
       true},
      {"no tray icon",
       [this] { app_ptr_->failures().fail("create_tray_icon", Error("tray_unavailable")); },
       {},
       "tray_unavailable",
       true},
      {"main window cannot show",
       [this] { app_ptr_->recording_window("main")->failures().fail("show", Error("gdk_gone")); },
       {},
       "gdk_gone",
       true},
      {"no main window",
       [this] { app_ptr_->remove_window("main"); },
       {},
       "main_window_missing",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case arranged. It must come before arrange(), which changes folders_
    // or the new application.
    folders_ = platform::FixedAppFolders(local());
    reset_app();
    database_.clear();
    errors_.clear();
    c.arrange();
    auto shell = setup(c.variables);
    ASSERT_FALSE(shell);
    // Compares the beginning alone, since an error such as "create_database_parent:" goes on with
    // details.
    EXPECT_THAT(std::string(shell.error().message()), StartsWith(c.error));
    EXPECT_EQ(!database_.empty(), c.runtime_started);
    // A missing main window is reported twice: as the hook's error and as a line of its own.
    if (c.error == "main_window_missing") {
      EXPECT_THAT(errors_, ElementsAre("main_window_missing_after_setup"));
    }
  }
}

}  // namespace
}  // namespace pelm::app
