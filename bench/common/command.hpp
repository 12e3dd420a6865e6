#pragma once
// Runs a program of the system (found on PATH) for benchmarks that compare against one.

#include <string>
#include <vector>

namespace pelm::bench {

// Runs `argv` (argv[0] looked up on PATH) with this process's environment and waits for it.
// True when it started and exited with status 0.
bool run_command(const std::vector<std::string>& argv);

}  // namespace pelm::bench
