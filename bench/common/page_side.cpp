/*
 * Starts a script in a child process, collects its standard output through a pipe, and parses the
 * last line as JSON; the remaining functions reduce a list of numbers to a median, range or
 * percentile and print the result. A run goes spawn, read to the end, wait, parse, and a failed
 * spawn, exit or parse gives an empty optional. The number functions take their values by copy, so
 * sorting leaves the caller's order alone.
 */
#include "common/page_side.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iostream>

extern char** environ;

namespace pelm::bench {

std::optional<nlohmann::json> run_page_side(const std::string& script,
                                            const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"sh", std::string(PELM_E2E_DIR) + "/run_headless.sh", "python3",
                                script};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "sh", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    std::cerr << "could not start the page side\n";
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  // Zero means end of file, which arrives once no process holds the write end; that is why the
  // parent closed its own copy above. An interrupted read is tried again.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(out[0]);
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "the page side failed (it needs Xvfb, dbus-run-session and WebKitWebDriver)\n";
    return std::nullopt;
  }
  // The figures are the last line; tools started under the private session may print before.
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  const auto line = text.rfind('\n');
  // Without a newline the whole text is parsed. The false turns exceptions off, so empty or
  // malformed text gives a discarded value.
  auto figures =
      nlohmann::json::parse(text.substr(line == std::string::npos ? 0 : line + 1), nullptr, false);
  if (figures.is_discarded()) {
    std::cerr << "the page side printed no figures\n";
    return std::nullopt;
  }
  return figures;
}

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  // An even count takes the upper middle: 1, 2, 3, 4 picks index 2, so 3.
  return {values[values.size() / 2], values.front(), values.back()};
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Five values at 0.9 give 0.9 * 4 = 3.6, rounded to index 4, the largest.
  const auto rank =
      static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
  return values[std::min(rank, values.size() - 1)];
}

void print_spread(const std::string& label, const Spread& value, const std::string& unit,
                  double target) {
  std::printf("%s: median %.2f%s (%.2f-%.2f)", label.c_str(), value.median, unit.c_str(), value.low,
              value.high);
  if (target > 0) {
    std::printf(" (target <= %.2f%s) %s", target, unit.c_str(),
                value.median <= target ? "ok" : "MISSED");
  }
  std::printf("\n");
}

}  // namespace pelm::bench
