/*
 * Checks the environment snapshot at three levels: lookups among injected variables, a copy of the
 * process environment, and the environment that a started program inherits. The later tests change
 * the real process environment, so they use names of their own and unset or remove them again. The
 * last test runs `env` as a child and searches its output, since getenv in this process alone
 * would not show what a child receives.
 */
#include "base/env.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace pelm::env {
namespace {

TEST(EnvTest, ReadsInjectedVariables) {
  // NAME is split into two literals because a hex escape takes every hex digit after it: in
  // "\x89cole" the "c" would join the escape. FF can't occur in UTF-8 at all, and ED A0 80 would
  // encode a surrogate, which UTF-8 forbids.
  const Environment environment({
      {"HOME", "/home/ana"},
      {"EMPTY", ""},
      {"NAME",
       "\xC3\x89"
       "cole"},
      {"BAD_BYTES", "ab\xFF"},
      {"SURROGATE", "\xED\xA0\x80"},
  });
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HOME", "/home/ana"},
      {"EMPTY", ""},
      {"NAME",
       "\xC3\x89"
       "cole"},
      {"BAD_BYTES", std::nullopt},
      {"SURROGATE", std::nullopt},
      {"home", std::nullopt},  // names are case-sensitive
      {"MISSING", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(environment.get(name), value);
  }
}

TEST(EnvTest, ProcessSnapshotIsTakenOnce) {
  ASSERT_EQ(::setenv("PELM_ENV_TEST_VALUE", "a=b", 1), 0);
  // C0 AF is an overlong form, two bytes for a character that fits in one, so it is not valid
  // UTF-8.
  ASSERT_EQ(::setenv("PELM_ENV_TEST_BAD", "\xC0\xAF", 1), 0);
  const Environment snapshot = Environment::from_process();
  // Both changes come after the snapshot; one that read through to the process would see them.
  ASSERT_EQ(::setenv("PELM_ENV_TEST_VALUE", "changed", 1), 0);
  ::unsetenv("PELM_ENV_TEST_BAD");
  ::unsetenv("PELM_ENV_TEST_VALUE");

  EXPECT_EQ(snapshot.get("PELM_ENV_TEST_VALUE"), "a=b");
  EXPECT_EQ(snapshot.get("PELM_ENV_TEST_BAD"), std::nullopt);
  EXPECT_EQ(Environment::from_process().get("PELM_ENV_TEST_VALUE"), std::nullopt);
}

// What a child started with the process environment sees, one "NAME=value" per line.
std::string child_environment() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char program[] = "env";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "env", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // read answers 0 only when no write end is open any more, so the parent had to close its own
  // copy first or this loop would wait forever.
  for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  return out;
}

TEST(EnvTest, RemovedVariablesReachNoChildAndTheSnapshotKeepsThem) {
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"PELM_ENV_TEST_TOKEN", "token-secret-1"},
      {"PELM_ENV_TEST_KEY", "key=secret=2"},
      {"PELM_ENV_TEST_EMPTY", ""},
  };
  for (const auto& [name, value] : variables)
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  ASSERT_EQ(::setenv("PELM_ENV_TEST_KEPT", "kept", 1), 0);
  const Environment snapshot = Environment::from_process();

  const std::vector<std::string_view> names = {"PELM_ENV_TEST_TOKEN", "PELM_ENV_TEST_KEY",
                                               "PELM_ENV_TEST_EMPTY", "PELM_ENV_TEST_UNSET"};
  remove_from_process(names);

  const std::string seen = child_environment();
  // Proves that the child ran and printed its environment; with empty output the searches below
  // would succeed without testing anything.
  ASSERT_NE(seen.find("PELM_ENV_TEST_KEPT=kept\n"), std::string::npos) << seen;
  for (const auto& [name, value] : variables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
    EXPECT_EQ(seen.find(name + "="), std::string::npos);
    // An empty string is found at position 0 of any text, so this check would fail for the empty
    // value.
    if (!value.empty()) {
      EXPECT_EQ(seen.find(value), std::string::npos);
    }
    EXPECT_EQ(snapshot.get(name), value);
  }
  ::unsetenv("PELM_ENV_TEST_KEPT");
}

}  // namespace
}  // namespace pelm::env
