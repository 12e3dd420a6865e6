/*
 * Writes a time-stamped line to standard error for each start-up mark, behind a switch that is
 * read from the environment and shared by all threads.
 */
#include "app/startup_trace.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pelm::app {

namespace {

bool startup_trace_on() {
  // Initialised once even when several threads race to the first mark; changing the variable later
  // has no effect.
  static const bool on = [] {
    const char* value = std::getenv(std::string(kStartupTraceVariable).c_str());
    return value != nullptr &&
           std::string_view(value).find_first_not_of(" \t") != std::string_view::npos;
  }();
  return on;
}

}  // namespace

void startup_mark(std::string_view step) {
  if (!startup_trace_on()) return;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Room for the 15 characters and closing zero of a Linux thread name.
  char thread[16] = {};
  (void)pthread_getname_np(pthread_self(), thread, sizeof thread);
  // One write per line, so that lines of several threads do not interleave.
  const std::string line = "pelm-startup " + std::to_string(since_epoch.count()) + " " + thread +
                           " " + std::string(step) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pelm::app
