// storage.getSummary over a storage root of 100,000 files, against `du -sb` of the same tree in
// the same run (both with a warm page cache). The summary walks every folder of the root and
// reads each file's size; du does the same work in one process of its own.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/allocator.hpp"
#include "base/ids.hpp"
#include "common/ratios.hpp"
#include "common/runtime.hpp"
#include "service/runtime.hpp"
#include "storage/storage_ops.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelm;

constexpr int kFiles = 100'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

void write_small(const fs::path& path, int size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create file");
  const std::string bytes(static_cast<std::size_t>(size), 'x');
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write");
  ::close(fd);
}

// A data directory whose storage root holds kFiles files laid out as the program lays them
// out: most in the sharded asset tree, the rest in the buckets, project folders and cache.
struct Tree {
  fs::path root = fs::temp_directory_path() / ("pelm-storage-bench-" + ids::uuid_v4());
  boost::asio::thread_pool pool{1};  // the runtime's blocking pool
  std::shared_ptr<service::DesktopServiceRuntime> runtime;
  std::string client;

  Tree() {
    static constexpr const char* kCategories[] = {"image", "video", "tts", "music", "cards"};
    static constexpr const char* kBuckets[] = {"image", "video", "tts", "music"};
    int made = 0;
    for (int i = 0; made < kFiles * 8 / 10; ++i, ++made) {
      char shard[3];
      std::snprintf(shard, sizeof shard, "%02x", i % 256);
      const fs::path folder = root / "assets" / kCategories[i % 5] / shard;
      if (i < 256 * 5) fs::create_directories(folder);
      write_small(folder / (std::to_string(i) + ".bin"), i % 97);
    }
    for (int i = 0; made < kFiles * 95 / 100; ++i, ++made) {
      const fs::path folder = root / "bucket" / kBuckets[i % 4];
      if (i < 4) fs::create_directories(folder);
      write_small(folder / (std::to_string(i) + ".bin"), i % 89);
    }
    for (int i = 0; made < kFiles; ++i, ++made) {
      const fs::path folder =
          i % 2 == 0 ? root / "projects" / std::to_string(i / 2 % 500) : root / "cache" / "thumbs";
      fs::create_directories(folder);
      write_small(folder / (std::to_string(i) + ".json"), i % 61);
    }

    auto opened = bench::open_bench_runtime(root, pool);
    runtime = std::move(opened.runtime);
    client = std::move(opened.client);
  }
  ~Tree() {
    runtime.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void StorageGetSummary(benchmark::State& state) {
  auto& t = tree();
  for (auto _ : state) {
    auto summary = storage::storage_get_summary(*t.runtime, t.client);
    check(summary.has_value(), "summary");
    check(summary->total_files == kFiles, "file count");
    benchmark::DoNotOptimize(summary);
  }
}

void DuSb(benchmark::State& state) {
  auto& t = tree();
  std::string program = "du";
  std::string flag = "-sb";
  std::string path = t.root.string();
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t child = 0;
    check(posix_spawnp(&child, "du", &actions, nullptr, argv, environ) == 0, "spawn du");
    int status = 0;
    check(::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
          "du");
  }
  posix_spawn_file_actions_destroy(&actions);
}

// du's work happens in its own process: both are timed by the wall clock.
BENCHMARK(DuSb)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(StorageGetSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings, as the desktop process applies them at start.
  (void)pelm::allocator::configure_process_allocator();
  using pelm::bench::Ratio;
  return pelm::bench::run_with_ratios(argc, argv,
                                      {Ratio{"storage.getSummary vs du -sb, 100k files",
                                             "StorageGetSummary/min_time:2.000/real_time",
                                             "DuSb/min_time:2.000/real_time", 1.5, true}});
}
