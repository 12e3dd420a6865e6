// assets.importPath of a 256 MiB file against the floor of any content-addressed import done
// with standard tools in the same run: `openssl dgst -sha256 FILE`, then `cp FILE DEST` and
// `sync DEST` (hash, copy, flush). Both read the source from the page cache and both flush
// what they wrote; between iterations the stored file, its row and the copies are removed
// (outside the timing), so every iteration writes the whole file again.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ids.hpp"
#include "common/ratios.hpp"
#include "common/runtime.hpp"
#include "service/asset_operations.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 256u << 20;

struct Fixture {
  fs::path folder = fs::temp_directory_path() / ("pelm-bench-assets-" + pelm::ids::hex32());
  fs::path source = folder / "source.bin";
  boost::asio::thread_pool pool{1};  // the runtime's blocking pool
  std::shared_ptr<pelm::service::DesktopServiceRuntime> runtime;
  std::string client;
  long rss_before_import_kib = 0;

  Fixture() {
    fs::create_directories(folder);
    // Incompressible bytes, written a mebibyte at a time so that making them costs no memory.
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();

    auto opened = pelm::bench::open_bench_runtime(folder / "data", pool);
    runtime = std::move(opened.runtime);
    client = std::move(opened.client);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs a program with its arguments (no shell) and waits for it; aborts when it fails.
void run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void ImportPath(benchmark::State& state) {
  auto& f = fixture();
  f.rss_before_import_kib = pelm::bench::peak_rss_kib();
  for (auto _ : state) {
    auto row = pelm::service::assets_import_path(*f.runtime, f.client, {f.source});
    if (!row) {
      state.SkipWithError(row.error().message().c_str());
      break;
    }
    state.PauseTiming();
    (void)pelm::service::assets_delete(*f.runtime, f.client, {row->id});
    fs::remove_all(f.folder / "data" / "bucket");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(pelm::bench::peak_rss_kib() - f.rss_before_import_kib) / 1024.0;
}
BENCHMARK(ImportPath)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void OpensslThenCopyAndSync(benchmark::State& state) {
  auto& f = fixture();
  const std::string source = f.source.string();
  const std::string target = (f.folder / "copy.bin").string();
  for (auto _ : state) {
    run({"openssl", "dgst", "-sha256", source});
    run({"cp", source, target});
    run({"sync", target});
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(OpensslThenCopyAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  std::printf("file: %zu MiB\n", kFileBytes >> 20);
  fixture();
  return pelm::bench::run_with_ratios(
      argc, argv,
      {{"importPath time vs openssl dgst + cp + sync", "ImportPath/min_time:3.000/real_time",
        "OpensslThenCopyAndSync/min_time:3.000/real_time", 1.0, true}});
}
