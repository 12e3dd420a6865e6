// The desktop program's figures, measured in one run:
// - cold start: from the program's start to the main window's first desktop_invoke answer,
//   several starts on fresh folders, their median and range (target: median < 1 s);
// - the added cost of the page's road: debug.status called from the page through
//   window.pelm.invoke and desktop_invoke, against the same command through
//   invoke_ipc_command directly on a runtime of this process (target: p50 added < 1 ms).
// The page side runs the real program under Xvfb through WebKitWebDriver (desktop_bench.py);
// both sides time batches of calls and take the median of the batch means.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "automation/startup.hpp"
#include "common/ratios.hpp"
#include "net/runtime.hpp"
#include "platform/secret_store_double.hpp"
#include "router/router.hpp"
#include "sdk/credential_store.hpp"
#include "service/config.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kBatches = 25;
constexpr int kBatchSize = 20;
constexpr int kColdRuns = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Batch means of debug.status through invoke_ipc_command, in milliseconds.
std::optional<std::vector<double>> direct_batches(const fs::path& data) {
  pelm::net::Runtime runtime;
  const pelm::env::Environment environment({});
  auto config = pelm::service::build_desktop_service_config(data, environment);
  if (!config) return std::nullopt;
  auto start = pelm::automation::start_desktop_service_runtime(
      std::move(*config),
      {.blocking = runtime.blocking_pool(),
       .credential_store = std::make_shared<pelm::sdk::SystemCredentialStore>(
           std::make_shared<pelm::platform::ScriptedSecretStore>()),
       .session_seams = {.resolve_proxy = [] { return std::optional<std::string>(); }},
       .environment = environment,
       .standard_error = [](std::string_view) {}});
  if (!start) {
    std::cerr << "runtime: " << start.error().diagnostic() << '\n';
    return std::nullopt;
  }
  std::vector<double> means;
  for (int b = 0; b < kBatches; ++b) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatchSize; ++i) {
      auto answer = runtime.block_on(
          pelm::router::invoke_ipc_command("debug.status", nullptr, *start->handle));
      if (!answer) return std::nullopt;
    }
    means.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count() /
        kBatchSize);
  }
  start->stop();
  return means;
}

std::optional<nlohmann::json> page_figures() {
  const std::string command = std::string("sh '") + PELM_E2E_DIR + "/run_headless.sh' python3 '" +
                              PELM_BENCH_DESKTOP_DIR + "/desktop_bench.py' --binary '" +
                              PELM_DESKTOP_BINARY + "' --batches " + std::to_string(kBatches) +
                              " --batch-size " + std::to_string(kBatchSize) + " --cold-runs " +
                              std::to_string(kColdRuns);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
    out += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  // The figures are the last line; tools started under the private session may print before.
  const auto last = out.find_last_of('{');
  if (last == std::string::npos) return std::nullopt;
  auto figures = nlohmann::json::parse(out.substr(out.rfind('\n', last) + 1), nullptr, false);
  if (figures.is_discarded()) return std::nullopt;
  return figures;
}

}  // namespace

int main() {
  const fs::path data =
      fs::temp_directory_path() / ("pelm-bench-desktop-" + std::to_string(getpid()));
  auto direct = direct_batches(data);
  fs::remove_all(data);
  if (!direct) {
    std::cerr << "the direct road failed\n";
    return 1;
  }
  auto page = page_figures();
  if (!page) {
    std::cerr << "the page side failed (needs Xvfb, dbus-run-session, WebKitWebDriver)\n";
    return 1;
  }
  const auto colds = (*page)["cold_start_ms"].get<std::vector<double>>();
  const double cold = median(colds);
  const double page_p50 = median((*page)["batch_call_ms"].get<std::vector<double>>());
  const double direct_p50 = median(*direct);
  const double added = page_p50 - direct_p50;
  std::printf(
      "cold start to the first desktop_invoke answer: median %.0f ms of %zu starts, %.0f-%.0f ms "
      "(target < 1000 ms) %s\n",
      cold, colds.size(), *std::min_element(colds.begin(), colds.end()),
      *std::max_element(colds.begin(), colds.end()), cold < 1000 ? "ok" : "MISSED");
  std::printf(
      "debug.status from the page: p50 %.3f ms per call; invoke_ipc_command directly: "
      "p50 %.3f ms\n",
      page_p50, direct_p50);
  std::printf("added cost of the page's road: p50 %.3f ms (target < 1 ms) %s\n", added,
              added < 1.0 ? "ok" : "MISSED");
  std::printf("peak resident memory of the bench process: %ld KiB\n", pelm::bench::peak_rss_kib());
  return 0;
}
