// The package registry under a large document: 200 installed packages with manifests of about
// 1 MiB each and 500 log lines each (a registry file of about 270 MB). Appending one log line
// writes the whole file; it is measured against writing the same bytes with the atomic writer
// alone. The auto-generation status (what the scheduler reads twice a second) is measured
// against the same baseline. Peak memory is the process's after the registry was loaded and
// the benchmarks ran (the setup's own peak is reset first).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "common/ratios.hpp"
#include "json/json.hpp"
#include "packages/operations.hpp"
#include "packages/registry.hpp"
#include "records/packages.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelm;
using json::Value;

constexpr int kPackages = 200;
constexpr std::size_t kManifestBytes = std::size_t{1} << 20;
constexpr int kLogLines = 500;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// A manifest of about kManifestBytes of compact text: an icon, commands and settings.
Value big_manifest() {
  Value manifest{{"schemaVersion", "pelm.package.v1"},
                 {"version", "1.0.0"},
                 {"name", "基准包"},
                 {"runtime", "declarative"},
                 {"permissions", {"workbench.read", "workbench.variables.read"}},
                 {"icon", "data:image/svg+xml," + std::string(256 * 1024, 'a')}};
  Value commands = Value::array();
  Value properties = Value::object();
  for (int i = 0; json::write(manifest).size() + 150 * std::size_t(i) < kManifestBytes; ++i) {
    const std::string n = std::to_string(i);
    if (i % 2 == 0) {
      commands.push_back({{"id", "bench.command." + n}, {"title", "命令 " + n}});
    } else {
      properties["setting" + n] = {
          {"type", "number"}, {"default", i}, {"description", "设置 " + n}};
    }
  }
  manifest["contributes"] = {{"commands", std::move(commands)},
                             {"configuration", {{{"id", "bench"}, {"properties", properties}}}}};
  return manifest;
}

struct Setup {
  fs::path root = fs::temp_directory_path() / ("pelm-packages-bench-" + ids::hex32());
  fs::path registry_path = root / "packages" / "registry.json";
  fs::path baseline_path = root / "baseline" / "registry.json";
  std::shared_ptr<packages::PackageRegistry> registry;
  std::string file_bytes;  // what the registry file held after the load

  Setup() {
    {
      records::RegistryState state;
      const Value manifest = big_manifest();
      std::vector<std::string> log;
      for (int i = 0; i < kLogLines; ++i) {
        log.push_back("2024-05-06T07:08:09.123+00:00 pelm.echo " + std::to_string(i));
      }
      for (int i = 0; i < kPackages; ++i) {
        records::InstalledPackage package{.id = "bench.package-" + std::to_string(1000 + i),
                                          .current_version = "1.0.0",
                                          .versions = {"1.0.0"},
                                          .manifest = manifest,
                                          .state = "installed",
                                          .enabled = true,
                                          .built_in = false,
                                          .installed_at = "2024-05-06T07:08:09+00:00",
                                          .updated_at = "2024-05-06T07:08:09+00:00",
                                          .source = {{"type", "manifest"}, {"name", "package"}},
                                          .granted_permissions = {"workbench.read"},
                                          .failure_reason = std::nullopt};
        package.manifest["id"] = package.id;
        state.logs[package.id] = log;
        state.packages.emplace(package.id, std::move(package));
      }
      fs::create_directories(registry_path.parent_path());
      fs::create_directories(baseline_path.parent_path());
      check(files::write_file_atomic(registry_path, records::write_registry_state_json(state))
                .has_value(),
            "write registry");
    }
    // From here on the peak is the registry's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto load_start = std::chrono::steady_clock::now();
    auto loaded = packages::load_package_registry(registry_path, time::system_clock());
    check(loaded.has_value(), "load registry");
    registry = std::move(*loaded);
    const auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - load_start)
                             .count();
    std::printf("registry file: %.1f MB; load: %lld ms; resident after load: %ld MiB\n",
                static_cast<double>(fs::file_size(registry_path)) / 1e6,
                static_cast<long long>(load_ms), bench::rss_kib() / 1024);
    auto bytes = files::read_file(registry_path, std::size_t{1} << 31);
    check(bytes.has_value(), "read registry");
    file_bytes = std::move(*bytes);
    ::sync();  // the setup's own writes must not be flushed during the first measurement
  }
  ~Setup() {
    registry.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void AtomicWriteBaseline(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    check(files::write_file_atomic(s.baseline_path, s.file_bytes).has_value(), "baseline");
  }
}

void AppendPackageLog(benchmark::State& state) {
  auto& s = setup();
  int n = 0;
  for (auto _ : state) {
    check(
        s.registry
            ->append_package_log("bench.package-1100",
                                 "2024-05-06T07:08:09.123+00:00 pelm.health " + std::to_string(n++))
            .has_value(),
        "append");
  }
}

void AutoGenerationStatus(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    Value answer = json::encode(packages::plugins_auto_generation_status(*s.registry));
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(AtomicWriteBaseline)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(AppendPackageLog)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();
BENCHMARK(AutoGenerationStatus)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using pelm::bench::Ratio;
  const std::string baseline = "AtomicWriteBaseline/min_time:4.000/real_time";
  return pelm::bench::run_with_ratios(
      argc, argv,
      {Ratio{"append_package_log vs atomic write of the same bytes",
             "AppendPackageLog/min_time:4.000/real_time", baseline, 1.5, true},
       Ratio{"plugins.auto-generation.status vs atomic write of the same bytes",
             "AutoGenerationStatus/real_time", baseline, 1.5, true}});
}
