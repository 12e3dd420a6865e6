/*
 * Checks the lock's queue order, its cancellation and its exclusion. The first two tests step an
 * io_context by hand on one thread, so no coroutine moves between polls and the noted order and
 * queue length can be compared exactly. The last runs many coroutines on a runtime and looks for
 * two holders at once or a lost count.
 */
#include "net/async_mutex.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "fakes/run_task.hpp"
#include "net/runtime.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;

// Takes the lock, notes `name` in `order` and keeps the permit in `kept` (so the test decides
// when it goes).
asio::awaitable<void> take(AsyncMutex& mutex, std::string name, std::vector<std::string>& order,
                           std::vector<AsyncMutex::Guard>& kept) {
  auto held = co_await mutex.lock();
  if (!held) {
    // A cancelled wait is noted with its error, as in "b:lock_wait_cancelled", and puts no guard
    // in `kept`.
    order.push_back(name + ":" + held.error().message());
    co_return;
  }
  order.push_back(name);
  kept.push_back(std::move(*held));
}

void spawn_taker(asio::io_context& io, AsyncMutex& mutex, std::string name,
                 std::vector<std::string>& order, std::vector<AsyncMutex::Guard>& kept,
                 asio::cancellation_slot slot = {}) {
  asio::co_spawn(io, take(mutex, std::move(name), order, kept),
                 asio::bind_cancellation_slot(slot, [](std::exception_ptr error) {
                   // Rethrown out of io.poll(), so that an exception in a taker fails the test
                   // instead of being lost.
                   if (error) std::rethrow_exception(error);
                 }));
}

TEST(AsyncMutexTest, PermitPassesToWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  std::vector<AsyncMutex::Guard> kept;
  for (const char* name : {"a", "b", "c"})
    spawn_taker(io, mutex, name, order, kept);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(mutex.waiting(), 2u);
  EXPECT_FALSE(mutex.try_lock().has_value());

  // The released guard stays in `kept`, empty, so the clear() below passes on b's permit alone.
  // The release only posts b's resumption: b enters `order` during the next poll.
  kept.front().release();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  kept.clear();  // b's guard goes: c gets the permit
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  kept.clear();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueueWithoutThePermit) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  std::vector<AsyncMutex::Guard> kept;
  asio::cancellation_signal cancel_b;
  spawn_taker(io, mutex, "a", order, kept);
  spawn_taker(io, mutex, "b", order, kept, cancel_b.slot());
  spawn_taker(io, mutex, "c", order, kept);
  io.poll();
  ASSERT_EQ(mutex.waiting(), 2u);

  // Terminal cancellation is what a spawned coroutine lets through by default. It is emitted
  // between polls on the polling thread, so it cannot overlap the coroutine's own work.
  cancel_b.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b:lock_wait_cancelled"}));
  EXPECT_EQ(mutex.waiting(), 1u);

  kept.clear();  // a lets go: the permit goes to c, not to the cancelled b
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b:lock_wait_cancelled", "c"}));
  kept.clear();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, OneHolderAtATimeAcrossThreads) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  int unguarded_count = 0;  // changed only under the permit
  Runtime runtime(fakes::kThreadedRuntime);
  ASSERT_TRUE(fakes::run_side_by_side(runtime, 64, [&](std::size_t) -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      auto held = co_await mutex.lock();
      EXPECT_TRUE(held.has_value());
      const int now = ++inside;
      int seen = most_inside.load();
      // Raises the maximum to `now`: a failed exchange reloads `seen`, and the loop ends once the
      // stored value is at least as high.
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      const int before = unguarded_count;
      // Give other workers the chance to run while the permit is held.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      // Writes back from the count read before the yield: with a second holder in between, both
      // could read 5 and write 6, and the total would fall short of 64 * 20 = 1280.
      unguarded_count = before + 1;
      --inside;
    }
  }));
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(unguarded_count, 64 * 20);
}

}  // namespace
}  // namespace pelm::net
