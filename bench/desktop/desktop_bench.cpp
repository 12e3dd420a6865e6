// The desktop program's figures, measured in one run:
// - cold start: from the program's start to the main window's first desktop_invoke answer,
//   several starts on fresh folders, their median and range, against a minimal program on the
//   same stack (minimal/: GTK 3 and WebKitGTK 4.1, one window, a page from a custom scheme
//   answering one script message) started in turn with it (target: <= 1.15x);
// - the added cost of the page's road: debug.status called from the page through
//   window.pelm.invoke and desktop_invoke, against the same command through the router on a
//   runtime of this process (target: p50 added < 1 ms).
// The page side runs the real program under Xvfb through WebKitWebDriver (desktop_bench.py);
// both sides time batches of calls and take the median of the batch means.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/page_side.hpp"
#include "common/ratios.hpp"
#include "common/service.hpp"

namespace {

constexpr int kBatches = 25;
constexpr int kBatchSize = 20;
constexpr int kColdRuns = 6;

// Batch means of debug.status through the router in this process, in milliseconds.
std::optional<std::vector<double>> direct_batches() {
  auto service = pelm::bench::ScratchService::start("desktop");
  if (!service) return std::nullopt;
  std::vector<double> means;
  for (int b = 0; b < kBatches; ++b) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatchSize; ++i) {
      if (!service->invoke("debug.status", nullptr)) return std::nullopt;
    }
    means.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count() /
        kBatchSize);
  }
  return means;
}

}  // namespace

int main() {
  auto direct = direct_batches();
  if (!direct) {
    std::cerr << "the direct road failed\n";
    return 1;
  }
  auto page = pelm::bench::run_page_side(
      PELM_BENCH_DESKTOP_DIR "/desktop_bench.py",
      {"--binary", PELM_DESKTOP_BINARY, "--baseline", PELM_MINIMAL_DESKTOP_BINARY, "--batches",
       std::to_string(kBatches), "--batch-size", std::to_string(kBatchSize), "--cold-runs",
       std::to_string(kColdRuns)});
  if (!page) return 1;
  const auto colds = (*page)["cold_start_ms"].get<std::vector<double>>();
  const auto minimal = (*page)["baseline_cold_start_ms"].get<std::vector<double>>();
  // Each start against the minimal program's start beside it.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(colds.size(), minimal.size()); ++i)
    ratios.push_back(colds[i] / minimal[i]);
  pelm::bench::print_spread("cold start to the first desktop_invoke answer",
                            pelm::bench::spread(colds), " ms", 1000);
  pelm::bench::print_spread("  the minimal program's start to its first answer",
                            pelm::bench::spread(minimal), " ms");
  pelm::bench::print_spread("  the program vs the minimal program (starts in turn)",
                            pelm::bench::spread(ratios), "x", 1.15);
  const double page_p50 =
      pelm::bench::spread((*page)["batch_call_ms"].get<std::vector<double>>()).median;
  const double direct_p50 = pelm::bench::spread(*direct).median;
  const double added = page_p50 - direct_p50;
  std::printf(
      "debug.status from the page: p50 %.3f ms per call; through the router in-process: "
      "p50 %.3f ms\n",
      page_p50, direct_p50);
  std::printf("added cost of the page's road: p50 %.3f ms (target < 1 ms) %s\n", added,
              added < 1.0 ? "ok" : "MISSED");
  std::printf("peak resident memory of the bench process: %ld KiB\n", pelm::bench::peak_rss_kib());
  return 0;
}
