#pragma once
// Runs the registered benchmarks, then prints each figure as a ratio against its baseline
// measured in the same run.

#include <map>
#include <string>
#include <vector>

namespace pelm::bench {

struct Ratio {
  std::string label;     // what the line says
  std::string measured;  // benchmark name (as Google Benchmark prints it)
  std::string baseline;  // benchmark name of the baseline
  double target = 0;     // the target ratio (time of measured / time of baseline), 0 for none
  bool at_most = true;   // the target is an upper bound (else a lower bound)
};

// Parses the usual benchmark flags, runs every benchmark, prints the usual table, then one line
// per ratio: "<label>: <ratio>x (target <= <target>x) ok|MISSED". Returns 0.
int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios);

// One line per ratio of the times (benchmark name -> time) as run_with_ratios prints them; a
// ratio whose measured or baseline time is missing is left out.
void print_ratios(const std::map<std::string, double>& times, const std::vector<Ratio>& ratios);

// Peak resident memory of this process in KiB (from /proc/self/status).
long peak_rss_kib();
// Resident memory of this process now, in KiB.
long rss_kib();

}  // namespace pelm::bench
