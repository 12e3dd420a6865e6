#include "net/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pelm::net {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, BlockingWorkRunsInThePoolAndResumesOnTheCaller) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  struct Seen {
    bool work_in_io = true;
    bool resumed_in_io = false;
    std::thread::id work_thread;
    std::thread::id caller_thread;
  };
  const Seen seen = runtime.block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.caller_thread = std::this_thread::get_id();
    auto io = runtime.executor();
    co_await run_blocking(runtime.blocking_executor(), [&] {
      s.work_in_io = io.running_in_this_thread();
      s.work_thread = std::this_thread::get_id();
    });
    s.resumed_in_io = io.running_in_this_thread();
    co_return s;
  }());
  EXPECT_FALSE(seen.work_in_io);
  EXPECT_TRUE(seen.resumed_in_io);
  EXPECT_NE(seen.work_thread, seen.caller_thread);
}

TEST(RuntimeTest, BlockingWorkHandsBackValuesAndExceptions) {
  Runtime runtime;
  const auto pool = runtime.blocking_executor();
  // A move-only result.
  auto owned = runtime.block_on([&]() -> asio::awaitable<std::unique_ptr<int>> {
    co_return co_await run_blocking(pool, [] { return std::make_unique<int>(42); });
  }());
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 42);
  // An exception of the work is rethrown in the awaiting coroutine, like a direct call's.
  const std::string caught = runtime.block_on([&]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "disk gone");
}

TEST(RuntimeTest, BlockingWorkRunsSideBySide) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 4});
  // Each call waits until all four are inside: that happens only when they run at once.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  auto one = [&]() -> asio::awaitable<bool> {
    co_return co_await run_blocking(runtime.blocking_executor(), [&] {
      std::unique_lock lock(mutex);
      ++inside;
      changed.notify_all();
      return changed.wait_for(lock, 30s, [&] { return inside == 4; });
    });
  };
  const auto all_met = runtime.block_on([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const auto [a, b, c, d] = co_await (one() && one() && one() && one());
    co_return a&& b&& c&& d;
  }());
  // One io thread, yet four blocking calls at once: the caller's thread is never blocked.
  EXPECT_TRUE(all_met);
}

TEST(RuntimeTest, StoppingEndsSuspendedCoroutinesAndJoins) {
  auto runtime = std::make_unique<Runtime>();
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  std::promise<void> waiting;
  asio::co_spawn(
      runtime->executor(),
      [held = std::move(alive), &waiting]() -> asio::awaitable<void> {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        waiting.set_value();
        co_await forever.async_wait(asio::use_awaitable);
      },
      asio::detached);
  waiting.get_future().wait();
  runtime->stop();
  runtime->stop();  // idempotent
  runtime.reset();
  // The suspended coroutine was destroyed with the context, releasing what it held.
  EXPECT_TRUE(watch.expired());
}

// Each caller here is a context of its own that ends and is destroyed the moment its coroutine
// is done, while the pool thread that finished the work may still be running: the pool must hold
// nothing of the caller's by then. What the work captured is gone before the caller resumes.
TEST(RuntimeTest, ShortLivedCallersOutliveNothingOfThePool) {
  asio::thread_pool pool(4);
  constexpr int kCallers = 2000;
  int resumed = 0;
  long captures_left = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto caller = std::make_unique<asio::io_context>();
    auto captured = std::make_shared<int>(i);
    // The coroutine's state lives in its parameters: a lambda's captures would die with it.
    auto call = [](asio::thread_pool& pool, std::shared_ptr<int> captured, int expected,
                   int& resumed, long& captures_left) -> asio::awaitable<void> {
      std::weak_ptr<int> watch = captured;
      auto work = [held = std::move(captured)] { return *held; };
      const int value = co_await run_blocking(pool.get_executor(), std::move(work));
      if (value == expected) ++resumed;
      captures_left += watch.use_count();
    };
    asio::co_spawn(*caller, call(pool, std::move(captured), i, resumed, captures_left),
                   asio::detached);
    caller->run();
    caller.reset();
  }
  pool.join();
  EXPECT_EQ(resumed, kCallers);
  EXPECT_EQ(captures_left, 0);
}

}  // namespace
}  // namespace pelm::net
