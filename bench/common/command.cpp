/*
 * Spawns a program straight from an argument list, without a shell, waits for it to end, and
 * reduces the result to success or failure.
 */
#include "common/command.hpp"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pelm::bench {

bool run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pelm::bench
