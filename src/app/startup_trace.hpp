#pragma once
// A trace of the program's start-up, for finding where its time goes. Off unless the variable
// PELM_STARTUP_TRACE is set and not blank; then every mark writes one line on standard error:
// "pelm-startup <microseconds since 1970> <thread> <step>", the real-time clock, so that the
// lines can be set against an instant taken outside the process (the benchmark's start stamp).
//
// Thread safety: startup_mark may be called from any thread.

#include <string_view>

namespace pelm::app {

inline constexpr std::string_view kStartupTraceVariable = "PELM_STARTUP_TRACE";

// Writes the line for `step` when the trace is on (decided once, on the first mark).
void startup_mark(std::string_view step);

}  // namespace pelm::app
