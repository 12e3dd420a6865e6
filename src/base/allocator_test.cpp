#include "base/allocator.hpp"

#include <malloc.h>
#include <stdio.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::allocator {
namespace {

constexpr int kAllocatingThreads = 8;

// The arenas ("heaps") the allocator reports.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* stream = ::open_memstream(&text, &size);
  if (stream == nullptr) return -1;
  ::malloc_info(0, stream);
  std::fclose(stream);
  const std::string report(text, size);
  std::free(text);
  int count = 0;
  for (std::size_t at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}

// Run in a child process: kAllocatingThreads threads that all hold allocations at the same time,
// then the arena count as the exit status.
int arenas_used_by_threads(bool configure) {
  if (configure && !configure_process_allocator()) return 100;
  std::barrier all_holding(kAllocatingThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kAllocatingThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<std::string> held;
      for (int n = 0; n < 64; ++n)
        held.emplace_back(std::size_t{4096}, 'x');
      all_holding.arrive_and_wait();
    });
  }
  for (auto& thread : threads)
    thread.join();
  return arena_count();
}

// Threads that allocate at once share the few arenas the setting allows; without it each takes
// its own (the control shows the fixture would see the difference).
TEST(AllocatorTest, ThreadsShareTheLimitedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator takes no arena setting";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(arenas_used_by_threads(true) <= kMaxArenas ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(arenas_used_by_threads(false) > kMaxArenas ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelm::allocator
