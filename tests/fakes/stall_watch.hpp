#pragma once
// For tests that an asynchronous operation never blocks the thread it runs on: the operation
// runs on a fresh io_context served by the calling thread alone, beside a ticker coroutine
// that wakes every millisecond and keeps the longest wait between two of its wake-ups. Work
// done in place on the async thread (a file write, a lock wait, a database call) shows as a
// long wait; work handed to a blocking pool does not.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace pelm::fakes {

template <class T>
struct Watched {
  std::optional<T> value;                   // none: the task did not finish in time
  std::chrono::nanoseconds longest_wait{};  // between two wake-ups of the ticker
};

template <class T>
Watched<T> run_watched(boost::asio::awaitable<T> task,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  Watched<T> out;
  bool done = false;
  // The ticker first, so that it is already counting when the task starts.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        auto last = Clock::now();
        while (!done) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = Clock::now();
          out.longest_wait = std::max<std::chrono::nanoseconds>(out.longest_wait, now - last);
          last = now;
        }
      },
      asio::detached);
  auto after_a_tick = [&io](asio::awaitable<T> inner) -> asio::awaitable<T> {
    asio::steady_timer timer(io, std::chrono::milliseconds(3));
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await std::move(inner);
  };
  asio::co_spawn(io, after_a_tick(std::move(task)), [&](std::exception_ptr error, T value) {
    done = true;
    if (error) std::rethrow_exception(error);
    out.value.emplace(std::move(value));
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish";
  return out;
}

inline Watched<bool> run_watched(boost::asio::awaitable<void> task,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto finished = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return run_watched(finished(std::move(task)), limit);
}

// The longest wait a ticker may see while an operation runs: far above a wake-up's cost, even
// under ThreadSanitizer on a loaded machine running tests in parallel (waits of 340 ms were
// seen there), and far below the stalls the tests arrange (kArrangedStall and more).
inline constexpr std::chrono::milliseconds kMaxTickerWait{600};
// How long a test makes a blocking step take, to show that it ran off the async thread.
inline constexpr std::chrono::milliseconds kArrangedStall{1500};

}  // namespace pelm::fakes
