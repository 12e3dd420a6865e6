/*
 * Checks the switch decision and the log output against real files, links and descriptors. For
 * each of its tests the fixture builds a folder tree under the temporary folder, with the working
 * folder and the executable in separate branches so that each search can be tested apart. Tests
 * either place env files there and ask for a decision, or write through a console of their own and
 * read back what arrived. One test stands outside the fixture and checks the log path of the
 * running process.
 */
#include "diag/debug_console.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "diag/diagnostics.hpp"

namespace pelm::diag {
namespace {

namespace fs = std::filesystem;
using Vars = env::Environment::Variables;

class DebugConsoleFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelm-console-" + ids::hex32());
    // root/a/b/c/d/work is the working folder; root/x/y/bin holds the executable.
    work_ = root_ / "a" / "b" / "c" / "d" / "work";
    // Only the folder is created, not the file: the search and the log path both use nothing but
    // the parent of this path.
    exe_ = root_ / "x" / "y" / "bin" / "pelm-desktop";
    fs::create_directories(work_);
    fs::create_directories(exe_.parent_path());
  }
  void TearDown() override {
    // With an error code `remove_all` reports failure instead of throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const fs::path& path, std::string_view text) {
    // A failed ASSERT leaves only this helper. The test is marked as failed but runs on.
    ASSERT_TRUE(files::write_file_atomic(path, text).has_value());
  }

  // Calls the decision directly, past the once-per-process switch, so one test can ask many times
  // with different inputs. The default argument list holds no flag.
  bool decide(Vars variables = {}, std::vector<std::string> arguments = {"pelm-desktop"}) {
    return decide_debug_console({.arguments = std::move(arguments),
                                 .environment = env::Environment(std::move(variables)),
                                 .working_folder = work_,
                                 .executable = exe_});
  }

  fs::path root_;
  fs::path work_;
  fs::path exe_;
};

// Both searches end inside the tree: the working folder's at b, the executable's at `root_` after
// bin, y and x. An env file elsewhere on the machine cannot change the result.
TEST_F(DebugConsoleFilesTest, OffWithoutFlagVariableOrFile) {
  EXPECT_FALSE(decide());
}

TEST_F(DebugConsoleFilesTest, FlagsWinOverVariablesAndVariablesOverFiles) {
  write(work_ / ".env", "PELM_DEBUG_CONSOLE=1\n");
  EXPECT_TRUE(decide());
  // "0" is not blank, so it decides and the file that says on is not reached.
  EXPECT_FALSE(decide({{"PELM_LOG_CONSOLE", "0"}}));
  EXPECT_TRUE(decide({{"PELM_LOG_CONSOLE", "  Debug  "}}));
  // Blank variables are skipped; the next one set decides.
  EXPECT_TRUE(decide({{"PELM_DEBUG_CONSOLE", "   "}, {"PELM_CONSOLE", "yes"}}));
  // PELM_CONSOLE stands before VITE_PELM_DEBUG_CONSOLE in the list, so its "no" hides the "1".
  EXPECT_FALSE(decide({{"PELM_CONSOLE", "no"}, {"VITE_PELM_DEBUG_CONSOLE", "1"}}));
  // Any flag switches it on whatever the variables say; only exact arguments count.
  const Vars all_off = {{"PELM_DEBUG_CONSOLE", "off"}, {"PELM_CONSOLE", "off"}};
  EXPECT_TRUE(decide(all_off, {"pelm-desktop", "--console"}));
  EXPECT_TRUE(decide(all_off, {"pelm-desktop", "--log-console"}));
  EXPECT_FALSE(decide(all_off, {"pelm-desktop", "--console=1", "--Debug-Console"}));
}

TEST_F(DebugConsoleFilesTest, FirstSwitchLineOfTheFirstFileDecides) {
  // In one folder ".env" comes before "pelm.env".
  write(work_ / ".env", "OTHER=1\nPELM_CONSOLE=off\n");
  write(work_ / "pelm.env", "PELM_DEBUG_CONSOLE=1\n");
  EXPECT_FALSE(decide());

  // Comments and lines without "=" are passed over; the search goes on to later files.
  write(work_ / ".env", "# PELM_CONSOLE=1\nPELM_DEBUG_CONSOLE\n");
  // Loses its carriage return, the "export " prefix and the quotes before the value is compared as
  // "true".
  write(work_ / "pelm.env", "export PELM_DEBUG_CONSOLE=\"true\"\r\n");
  EXPECT_TRUE(decide());

  // A file that is not UTF-8 is skipped as a whole.
  write(work_ / ".env", "PELM_CONSOLE=off\n\xFF\n");
  write(work_ / "pelm.env", "PELM_CONSOLE=on\n");
  // On proves that the `off` line was not used, although it is well formed and stands before the
  // bad byte.
  EXPECT_TRUE(decide());
}

TEST_F(DebugConsoleFilesTest, FilesAreSearchedUpToThreeParentsOfEachStart) {
  // Three folders above the working folder: read.
  write(root_ / "a" / "b" / ".env", "PELM_CONSOLE=1\n");
  // The folders read are work, d, c and b; this file is in the last of them.
  EXPECT_TRUE(decide());
  fs::remove(root_ / "a" / "b" / ".env");
  // Four above: not read.
  write(root_ / "a" / ".env", "PELM_CONSOLE=1\n");
  EXPECT_FALSE(decide());
  // The executable's folder and its parents come after the working folder's.
  write(root_ / "x" / "pelm.env", "PELM_CONSOLE=true\n");
  EXPECT_TRUE(decide());
  write(work_ / "pelm.env", "PELM_CONSOLE=false\n");
  // The executable's branch still says true, so off shows that the working folder is asked first.
  EXPECT_FALSE(decide());
}

TEST_F(DebugConsoleFilesTest, LogFileSitsBesideTheExecutableWhenItCan) {
  const fs::path fallback = root_ / "per-user";
  fs::create_directories(fallback);
  const fs::path beside = exe_.parent_path() / "pelm-debug-console.log";
  EXPECT_EQ(debug_console_log_path(exe_, fallback), beside);
  EXPECT_TRUE(fs::exists(beside));  // the probe made it

  // A link planted beside the executable is not followed.
  fs::remove(beside);
  // The file left by the first probe had to go, as `create_symlink` throws when the name exists.
  fs::create_symlink(root_ / "elsewhere", beside);
  EXPECT_EQ(debug_console_log_path(exe_, fallback), fallback / "pelm-debug-console.log");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

  // The probe can create a file but not its folder, so a missing folder leads to the fallback.
  EXPECT_EQ(debug_console_log_path(root_ / "no" / "such" / "exe", fallback),
            fallback / "pelm-debug-console.log");
  EXPECT_EQ(debug_console_log_path(std::nullopt, fallback), fallback / "pelm-debug-console.log");
}

TEST(DebugConsoleProcessTest, TheProcessLogPathIsTheOneItsOwnInputsGive) {
  const auto expected = debug_console_log_path(
      fs::read_symlink("/proc/self/exe"), per_user_log_folder(env::Environment::from_process()));
  // The second round reads the path kept in the function's static and must give the same answer.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(debug_console_log_path(), expected) << call;
  }
}

TEST_F(DebugConsoleFilesTest, LinesGoPlainToTheFileAndColouredToTheOutput) {
  const fs::path log = root_ / "pelm-debug-console.log";
  const fs::path shown = root_ / "console-output";
  {
    DebugConsole console(true, log);
    // The console takes over the descriptor and closes it at the end of the scope, so the test
    // does not.
    console.set_output(::open(shown.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // Shown as 123.5, because the double nearest to 123.45 lies slightly above the halfway point.
    console.log("SDK-HTTP", 123.45, "GET https://api.example/v1 (req=0B) -> HTTP 200");
    console.log("SYS", std::nullopt, "started");
  }
  const std::string plain = files::read_file(log, 1 << 20).value_or("");
  // The line breaks inside the raw string are part of the pattern. `regex_match` has to cover the
  // whole text, so exactly these two lines may be in the file.
  const std::regex plain_lines(
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[SDK-HTTP\] \[   123\.5ms       \] GET https://api\.example/v1 \(req=0B\) -> HTTP 200
\[\d\d:\d\d:\d\d\.\d{3}\] \[SYSTEM  \] \[   -             \] started
)");
  EXPECT_TRUE(std::regex_match(plain, plain_lines)) << plain;
  struct stat info {};
  ::stat(log.c_str(), &info);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string coloured = files::read_file(shown, 1 << 20).value_or("");
  EXPECT_NE(coloured.find("\x1b[95m[SDK-HTTP]\x1b[0m [\x1b[93m   123.5ms\x1b[0m       ] GET"),
            std::string::npos)
      << coloured;
  // One line feed for each of the two calls.
  EXPECT_EQ(std::count(coloured.begin(), coloured.end(), '\n'), 2);
}

TEST_F(DebugConsoleFilesTest, WithoutAWorkingOutputLinesGoToStandardError) {
  const fs::path log = root_ / "pelm-debug-console.log";
  DebugConsole console(true, log);
  ::testing::internal::CaptureStderr();
  console.log("FE-ERR", 250.0, "no output registered");
  // An output that refuses writes also falls back.
  console.set_output(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  console.log("BE-ERR", 1.0, "output refused");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\x1b[91;1m[ERROR   ]\x1b[0m [\x1b[91;1m   250.0ms [SLOW]\x1b[0m] no output "
                     "registered\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("output refused\n"), std::string::npos);
}

TEST_F(DebugConsoleFilesTest, ASwitchedOffConsoleWritesNothing) {
  const fs::path log = root_ / "pelm-debug-console.log";
  DebugConsole console(false, log);
  ::testing::internal::CaptureStderr();
  console.log("SYS", 1.0, "quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The constructor opens nothing, and a console that is off returns before the first line would
  // create the file.
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace pelm::diag
