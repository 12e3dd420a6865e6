#include "process/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "process/test_support.hpp"

namespace pelm::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

env::Environment::Variables base_environment() {
  return {{"PATH", "/usr/bin:/bin"}};
}

Command command(fs::path program, std::vector<std::string> arguments = {}) {
  return Command{std::move(program), std::move(arguments), {}, base_environment()};
}

class ProcessRun : public ::testing::Test {
 protected:
  Result<Outcome> run_now(Command command, RunOptions options = {}) {
    if (options.time_limit.count() == 0) options.time_limit = 20s;
    return runtime_.block_on(run(std::move(command), std::move(options)));
  }

  net::Runtime runtime_{net::RuntimeOptions{.worker_threads = 3, .blocking_threads = 1}};
  TempFolder folder_;
};

TEST_F(ProcessRun, PassesEachArgumentUnchanged) {
  // No shell sees the arguments: blanks, quotes, shell characters and empty ones arrive as given.
  const std::vector<std::string> arguments = {"a b", "", "'\"", "$(echo no)", "*", "x\ny", "-n"};
  std::vector<std::string> printf_arguments = {"[%s]"};
  printf_arguments.insert(printf_arguments.end(), arguments.begin(), arguments.end());
  auto done = run_now(command("printf", printf_arguments));
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "[a b][]['\"][$(echo no)][*][x\ny][-n]");
  EXPECT_EQ(done->exit_code, 0);
}

TEST_F(ProcessRun, GivesTheChildOnlyItsEnvironmentWithoutOurSecrets) {
  Command env_command = command("/usr/bin/env");
  env_command.environment = {{"A", "1"},
                             {"PELM_CONTROL_API_TOKEN", "t"},
                             {"PELM_SYNC_AUTHORIZATION", "Bearer s"},
                             {"PELM_SYNC_API_KEY", "k"},
                             {"PELM_DATA_DIR", "/d"}};
  auto done = run_now(env_command);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "A=1\nPELM_DATA_DIR=/d\n");
}

TEST_F(ProcessRun, LooksABareNameUpInTheAbsoluteEntriesOfTheChildsPath) {
  folder_.script("tools/hello", "echo from-path");
  folder_.script("hello", "echo from-relative-entry");
  Command hello = command("hello");
  hello.working_folder = folder_.path();
  hello.environment["PATH"] = ".:relative:" + (folder_.path() / "tools").string();
  auto done = run_now(hello);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "from-path\n");

  hello.environment["PATH"] = ".";
  auto missing = run_now(hello);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "process_spawn_failed:hello");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
}

TEST_F(ProcessRun, FailsToStartWithTheSystemsReason) {
  const fs::path plain = folder_.put("not-executable", "#!/bin/sh\n");
  const struct {
    Command command;
    std::string message;
    std::string cause;
  } cases[] = {
      {command(folder_.path() / "missing"),
       "process_spawn_failed:" + (folder_.path() / "missing").string(),
       "No such file or directory"},
      {command(plain), "process_spawn_failed:" + plain.string(), "Permission denied"},
      {command("/bin/echo", {std::string("a\0b", 3)}), "process_spawn_failed:/bin/echo",
       "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto done = run_now(c.command);
    ASSERT_FALSE(done) << c.message;
    EXPECT_EQ(done.error().message(), c.message);
    ASSERT_NE(done.error().cause(), nullptr);
    EXPECT_EQ(done.error().cause()->message(), c.cause);
  }
}

TEST_F(ProcessRun, RunsInTheWorkingFolderInItsOwnSessionWithDefaultSignals) {
  Command pwd = command("/bin/pwd");
  pwd.working_folder = folder_.path();
  auto in_folder = run_now(pwd);
  ASSERT_TRUE(in_folder) << in_folder.error().diagnostic();
  EXPECT_EQ(in_folder->output, folder_.path().string() + "\n");

  // Fields 1 and 6 of its own stat line: the process id and its session's id.
  auto session = run_now(command("cut", {"-d", " ", "-f", "1,6", "/proc/self/stat"}));
  ASSERT_TRUE(session) << session.error().diagnostic();
  const auto blank = session->output.find(' ');
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(session->output.substr(0, blank) + "\n", session->output.substr(blank + 1));

  // A signal we ignore is at its default again in the child. (The two lowest real-time
  // signals belong to the C library and are left as they are.)
  const auto previous = ::signal(SIGHUP, SIG_IGN);
  auto masks = run_now(command("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ::signal(SIGHUP, previous);
  ASSERT_TRUE(masks) << masks.error().diagnostic();
  EXPECT_THAT(masks->output, ::testing::MatchesRegex("SigBlk:\t0000000[0-3][08]0000000\n"
                                                     "SigIgn:\t0000000[0-3][08]0000000\n"));
}

// The program keeps a private umask for what it creates; its children get the one it was
// started with, whichever thread starts them.
TEST_F(ProcessRun, ChildrenKeepTheUmaskTheProgramWasStartedWith) {
  const mode_t test_umask = ::umask(022);
  set_own_umask(077);
  const fs::path own_file = folder_.path() / "own";
  std::ofstream(own_file) << "x";
  EXPECT_EQ(fs::status(own_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const fs::path child_file = folder_.path() / "child";
  auto done = run_now(command("/bin/sh", {"-c", "umask; : > '" + child_file.string() + "'"}));
  ::umask(test_umask);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "0022\n");
  EXPECT_EQ(fs::status(child_file).permissions() & fs::perms::others_read, fs::perms::others_read);
}

// Where the thread that gives a child its umask cannot be made (a limit on threads), the child
// still starts, with the program's own umask.
TEST_F(ProcessRun, ChildStartsWithTheProgramsUmaskWhenNoThreadCanBeMadeForIt) {
  static std::atomic<int> refused = 0;
  const ThreadCreator previous =
      install_thread_creator([](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
        ++refused;
        return EAGAIN;
      });
  const mode_t test_umask = ::umask(022);
  set_own_umask(077);
  const fs::path child_file = folder_.path() / "child";
  auto done = run_now(command("/bin/sh", {"-c", "umask; : > '" + child_file.string() + "'"}));
  ::umask(test_umask);
  install_thread_creator(previous);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(done->output, "0077\n");
  EXPECT_EQ(fs::status(child_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The child is given its umask in the child alone: a thread of the program that creates files
// while children start gets the program's own umask every time.
TEST_F(ProcessRun, StartingAChildNeverChangesTheProgramsUmask) {
  const mode_t test_umask = ::umask(022);
  set_own_umask(077);
  std::atomic<bool> stop = false;
  int created = 0;
  int wider = 0;  // files created with a wider mode than 0600
  std::thread creator([&] {
    const fs::path file = folder_.path() / "probe";
    while (!stop) {
      const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat info {};
      ::fstat(fd, &info);
      ::close(fd);
      ::unlink(file.c_str());
      ++created;
      if ((info.st_mode & 0777) != 0600) ++wider;
    }
  });
  const std::string folder = fs::current_path().string();
  for (int i = 0; i < 50; ++i) {
    auto done = run_now(command("/bin/sh", {"-c", "umask; pwd"}));
    if (!done || done->output != "0022\n" + folder + "\n") {
      ADD_FAILURE() << (done ? done->output : done.error().diagnostic());
      break;
    }
  }
  // A failed start is still reported with the system's reason.
  auto missing = run_now(command(folder_.path() / "missing"));
  stop = true;
  creator.join();
  ::umask(test_umask);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
  EXPECT_GT(created, 0);
  EXPECT_EQ(wider, 0) << "of " << created << " files";
}

TEST_F(ProcessRun, ClosesEveryDescriptorButTheThreeStreams) {
  // A descriptor of ours without close-on-exec, as a careless library might leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto done = run_now(command(
      "/bin/sh", {"-c", "for fd in 0 1 2 57; do [ -e /proc/self/fd/$fd ] && echo $fd; done"}));
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "0\n1\n2\n");
}

TEST_F(ProcessRun, WritesInputAndReadsBothStreamsTogether) {
  // 8 MiB through stdin while the same bytes come back on stdout and stderr: a caller that
  // handled the streams one after the other would deadlock on full pipes.
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<char>(i * 7 + i / 4096);
  auto done = run_now(command("/bin/sh", {"-c", "tee /dev/stderr"}), RunOptions{.input = input});
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output.size(), input.size());
  EXPECT_TRUE(done->output == input);
  EXPECT_TRUE(done->error_output == input);
}

TEST_F(ProcessRun, ReportsExitCodesAndSignals) {
  const struct {
    std::string script;
    int exit_code;
    int term_signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"exit 255", 255, 0}, {"kill -TERM $$", 0, 15}};
  for (const auto& c : cases) {
    auto done = run_now(command("/bin/sh", {"-c", c.script}));
    ASSERT_TRUE(done) << c.script << ": " << done.error().diagnostic();
    EXPECT_EQ(done->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(done->term_signal, c.term_signal) << c.script;
  }
}

TEST_F(ProcessRun, AChildThatNeverReadsItsInputStillFinishes) {
  auto done = run_now(command("/bin/sh", {"-c", "echo ignored input"}),
                      RunOptions{.input = std::string(8 << 20, 'x')});
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "ignored input\n");
}

TEST_F(ProcessRun, TheTimeLimitCoversWritingTheInput) {
  // The child never reads and never ends: the write blocks on a full pipe until the deadline.
  auto done = run_now(command("/bin/sleep", {"30"}),
                      RunOptions{.input = std::string(8 << 20, 'x'), .time_limit = 300ms});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "process_timed_out");
}

TEST_F(ProcessRun, ATimeOutKillsTheWholeGroup) {
  const fs::path pid_file = folder_.path() / "grandchild";
  auto done = run_now(command("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() +
                                                    "'; echo started; sleep 30"}),
                      RunOptions{.time_limit = 1s});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "process_timed_out");
  const auto grandchild = testing::read_pid(pid_file);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(testing::ends(*grandchild));
}

TEST_F(ProcessRun, WhatTheChildLeftRunningEndsWithIt) {
  // The background sleep holds the output pipes open; it is killed when the child ends, so
  // the run completes instead of waiting for its time limit.
  const fs::path pid_file = folder_.path() / "straggler";
  auto done = run_now(
      command("/bin/sh", {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo done"}),
      RunOptions{.time_limit = 60s});
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "done\n");
  const auto straggler = testing::read_pid(pid_file);
  ASSERT_TRUE(straggler);
  EXPECT_TRUE(testing::ends(*straggler));
}

TEST_F(ProcessRun, AnOutputHeldOpenOutsideTheGroupIsClosedAfterTheGrace) {
  // setsid puts the sleeper in a session of its own, out of reach of the group kill; it keeps
  // both output pipes open after the child has exited.
  const fs::path pid_file = folder_.path() / "outsider";
  // The child waits for the sleeper to be in its own session before it exits.
  const std::string file = pid_file.string();
  auto done = run_now(command("/bin/sh", {"-c", "setsid /bin/sh -c 'echo $$ > \"" + file +
                                                    "\"; exec sleep 300' & "
                                                    "while ! grep -q . '" +
                                                    file +
                                                    "' 2>/dev/null; do sleep 0.01; done; "
                                                    "echo answer; echo warning >&2"}),
                      RunOptions{.time_limit = 20s, .output_grace = 200ms});
  const auto outsider = testing::read_pid(pid_file);
  ASSERT_TRUE(outsider);
  ::kill(*outsider, SIGKILL);
  ASSERT_TRUE(done) << done.error().diagnostic();
  EXPECT_EQ(done->output, "answer\n");
  EXPECT_EQ(done->error_output, "warning\n");
  EXPECT_EQ(done->exit_code, 0);
}

TEST_F(ProcessRun, CapsEachOutputStream) {
  const struct {
    std::string script;
    std::string error;  // empty: passes
  } cases[] = {
      {"head -c 65536 /dev/zero", ""},
      {"head -c 65537 /dev/zero", "process_output_too_large:stdout"},
      {"head -c 65537 /dev/zero >&2", "process_output_too_large:stderr"},
  };
  for (const auto& c : cases) {
    auto done = run_now(command("/bin/sh", {"-c", c.script}), RunOptions{.output_cap = 65536});
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.script << ": " << done.error().diagnostic();
      EXPECT_EQ(done->output.size(), 65536u);
    } else {
      ASSERT_FALSE(done) << c.script;
      EXPECT_EQ(done.error().message(), c.error);
      ASSERT_NE(done.error().cause(), nullptr);
      EXPECT_EQ(done.error().cause()->message(), "more than 65536 bytes");
    }
  }
}

TEST_F(ProcessRun, CancellingTheCallerKillsAndReapsTheChild) {
  using namespace asio::experimental::awaitable_operators;
  const fs::path pid_file = folder_.path() / "child";
  Command sleeper =
      command("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"});
  auto strand = asio::make_strand(runtime_.executor());
  auto raced = asio::co_spawn(
                   strand,
                   [&]() -> asio::awaitable<std::size_t> {
                     // Cancels the run once the child has written its id, however long it
                     // takes to start.
                     auto started = [&]() -> asio::awaitable<void> {
                       asio::steady_timer poll(co_await asio::this_coro::executor);
                       while (!files::read_file(pid_file, 64).value_or("").ends_with('\n')) {
                         poll.expires_after(5ms);
                         co_await poll.async_wait(asio::use_awaitable);
                       }
                     };
                     RunOptions options{.time_limit = 60s};
                     auto winner = co_await (run(sleeper, std::move(options)) || started());
                     co_return winner.index();
                   },
                   asio::use_future)
                   .get();
  EXPECT_EQ(raced, 1u);  // the child started; the run was cancelled
  const auto child = testing::read_pid(pid_file);
  ASSERT_TRUE(child);
  // Reaped by the run itself: no longer a child of ours, not even a zombie.
  int status = 0;
  EXPECT_EQ(::waitpid(*child, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessRun, ManyRunsAtOnceOnAMultiThreadedRuntime) {
  constexpr int kRuns = 24;
  std::vector<std::future<Result<Outcome>>> runs;
  for (int i = 0; i < kRuns; ++i) {
    RunOptions options{.input = std::string(100'000 + i, static_cast<char>('a' + i)),
                       .time_limit = 30s};
    runs.push_back(asio::co_spawn(runtime_.executor(), run(command("cat"), std::move(options)),
                                  asio::use_future));
  }
  for (int i = 0; i < kRuns; ++i) {
    auto done = runs[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(done) << done.error().diagnostic();
    EXPECT_EQ(done->output, std::string(100'000 + i, static_cast<char>('a' + i)));
  }
}

TEST(DetachedLauncher, StartsOnDevNullInItsOwnSessionAndReaps) {
  TempFolder folder;
  DetachedLauncher launcher;
  const fs::path report = folder.path() / "report";
  // readlink reports its own standard input; the file is written whole before it is renamed.
  const std::string script = "readlink /proc/self/fd/0 > '" + report.string() + ".tmp'; mv '" +
                             report.string() + ".tmp' '" + report.string() + "'";
  ASSERT_TRUE(launcher.launch(command("/bin/sh", {"-c", script})));
  std::string seen;
  for (int i = 0; i < 1000 && (seen = folder.read("report")).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, "/dev/null\n");
  for (int i = 0; i < 1000 && launcher.running() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(launcher.running(), 0u);

  auto missing = launcher.launch(command("pelm-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "process_spawn_failed:pelm-no-such-program");
  EXPECT_EQ(launcher.running(), 0u);
}

TEST(DetachedLauncher, AWatchedChildIsReapedWhenItEnds) {
  TempFolder folder;
  net::Runtime runtime{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  DetachedLauncher launcher(runtime.executor());
  const fs::path pid_file = folder.path() / "child";
  ASSERT_TRUE(launcher.launch(
      command("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + ".tmp'; mv '" +
                                    pid_file.string() + ".tmp' '" + pid_file.string() + "'"})));
  const auto child = testing::read_pid(pid_file);
  ASSERT_TRUE(child);
  // Neither a launch nor a count comes: the watch alone reaps it, so it does not stay a
  // zombie (a zombie keeps its /proc entry).
  const fs::path entry = "/proc/" + std::to_string(*child);
  for (int i = 0; i < 1000 && fs::exists(entry); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(launcher.running(), 0u);
}

TEST(DetachedLauncher, AChildStillRunningWhenTheLauncherGoesIsReapedLater) {
  TempFolder folder;
  net::Runtime runtime{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  const fs::path go = folder.path() / "go";
  const fs::path pid_file = folder.path() / "child";
  {
    DetachedLauncher launcher(runtime.executor());
    ASSERT_TRUE(launcher.launch(
        command("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; while [ ! -e '" +
                                      go.string() + "' ]; do sleep 0.01; done"})));
    EXPECT_EQ(launcher.running(), 1u);
  }
  const auto child = testing::read_pid(pid_file);
  ASSERT_TRUE(child);
  folder.put("go", "");
  const fs::path entry = "/proc/" + std::to_string(*child);
  for (int i = 0; i < 1000 && fs::exists(entry); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace pelm::process
