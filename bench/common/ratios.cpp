/*
 * Runs the benchmarks through a reporter that records each run's time by name while the usual
 * table prints, then divides the recorded times pair by pair and judges them against their
 * targets. The memory figures are read from the kernel's status text for this process.
 */
#include "common/ratios.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace pelm::bench {
namespace {

// Keeps the mean real time per iteration of each run while the console reporter prints.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows such as a mean are skipped. Repetitions share one name, so the last one
      // reported is kept.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The time is in the benchmark's own unit, so a ratio is meaningful only between
        // benchmarks registered with the same unit.
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

void print_ratios(const std::map<std::string, double>& times, const std::vector<Ratio>& ratios) {
  for (const auto& r : ratios) {
    auto m = times.find(r.measured);
    auto b = times.find(r.baseline);
    // A benchmark left out by a filter has no entry here.
    if (m == times.end() || b == times.end() || b->second <= 0) continue;
    double ratio = m->second / b->second;
    if (r.target > 0) {
      bool ok = r.at_most ? ratio <= r.target : ratio >= r.target;
      std::printf("%s: %.3fx (target %s %.2fx) %s\n", r.label.c_str(), ratio,
                  r.at_most ? "<=" : ">=", r.target, ok ? "ok" : "MISSED");
    } else {
      std::printf("%s: %.3fx\n", r.label.c_str(), ratio);
    }
  }
}

int run_with_ratios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n");
  print_ratios(collector.times, ratios);
  std::printf("peak resident memory: %ld KiB\n", peak_rss_kib());
  benchmark::Shutdown();
  return 0;
}

namespace {

// A "<field>: <n> kB" line of /proc/self/status.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Searching from position 0 matches only a prefix; stol skips the blanks and stops before
    // "kB".
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long peak_rss_kib() {
  return status_kib("VmHWM:");
}

long rss_kib() {
  return status_kib("VmRSS:");
}

}  // namespace pelm::bench
