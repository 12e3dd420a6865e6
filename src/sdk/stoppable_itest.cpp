// A paid send's task stopped from another thread: before it starts (it never starts), and stops
// racing with the starts of many tasks on a pool of threads (each task ends at once, whichever
// came first; the thread sanitizer's build watches the race).
#include "sdk/stoppable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kStopped = -1;
constexpr int kRanOut = 1;

// Waits far longer than any test: it answers kRanOut only when no stop reached it.
asio::awaitable<int> long_wait(std::atomic<int>& started) {
  ++started;
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  co_await timer.async_wait(asio::use_awaitable);
  co_return kRanOut;
}

TEST(RunStoppable, AStopBeforeTheTaskStartsKeepsItFromStarting) {
  asio::io_context io;
  std::atomic<int> started = 0;
  std::optional<int> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Stopped as soon as the stop is handed over: a request cancelled already.
        answer = co_await run_stoppable(
            asio::make_strand(io), long_wait(started),
            [](const std::function<void()>& stop) { stop(); }, kStopped);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(answer, kStopped);
  EXPECT_EQ(started.load(), 0);
}

TEST(RunStoppable, StopsFromAnotherThreadRacingWithTheStartsEndEveryTask) {
  constexpr int kTasks = 200;
  asio::io_context io;
  std::mutex mutex;
  std::vector<std::function<void()>> stops;  // handed over, not yet called
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  std::atomic<int> ran_out = 0;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const int answer = co_await run_stoppable(
              asio::make_strand(io), long_wait(started),
              [&](std::function<void()> stop) {
                std::lock_guard lock(mutex);
                stops.push_back(std::move(stop));
              },
              kStopped);
          if (answer == kRanOut) ++ran_out;
          ++ended;
        },
        asio::detached);
  }
  // The person: calls each stop as soon as it is handed over, while the pool starts the tasks.
  std::jthread person([&](std::stop_token done) {
    while (!done.stop_requested()) {
      std::vector<std::function<void()>> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(stops);
      }
      for (const auto& stop : taken)
        stop();
      std::this_thread::yield();
    }
  });
  std::vector<std::jthread> pool;
  for (int i = 0; i < 3; ++i)
    pool.emplace_back([&io] { io.run(); });
  pool.clear();  // joined: every task has ended
  person.request_stop();
  EXPECT_EQ(ended.load(), kTasks);
  EXPECT_EQ(ran_out.load(), 0);
  EXPECT_LE(started.load(), kTasks);
}

}  // namespace
}  // namespace pelm::sdk
