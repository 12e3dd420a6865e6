#pragma once
// Runs coroutines to their end for tests. A task still running after the time limit fails the
// test instead of hanging it.
// - run_task: on a fresh io_context run by the calling thread alone;
// - run_threaded: on a strand of a multi-threaded net::Runtime (several async workers and a
//   blocking pool), where completions arrive from other threads as they do in the program;
// - run_side_by_side: many tasks at once on such a runtime, each on a strand of its own.
// A task on a strand may be cancelled from its own strand (a timer, an `||` race, a
// parallel_group); cancellation signals are not to be emitted from other threads. The threaded
// runners rethrow a task's exception in the test's thread; declare the runtime after what its
// tasks use, so that it stops first.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "net/runtime.hpp"

namespace pelm::fakes {

template <class T>
std::optional<T> run_task(boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    out.emplace(std::move(value));
  });
  io.run_for(limit);
  EXPECT_TRUE(out.has_value()) << "did not finish";
  return out;
}

inline bool run_task(boost::asio::awaitable<void> task,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
    done = true;
  });
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish";
  return done;
}

// True when `error` is Asio's "operation aborted": what a coroutine launched with co_spawn ends
// with when it is cancelled before it has begun to run.
inline bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& thrown) {
    return thrown.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Runtime settings for the threaded runners: more async workers than one test needs, so that
// completions really land on other threads.
inline constexpr net::RuntimeOptions kThreadedRuntime{.worker_threads = 4, .blocking_threads = 4};

// The limit of the threaded runners: sanitizer builds run many times slower.
inline constexpr std::chrono::seconds kThreadedLimit{60};

namespace detail {

// Waits for `futures`; false (and a test failure) when one is not ready by the limit. The
// runtime is then stopped, so that no task goes on using what the test is about to destroy.
template <class T>
bool wait_all(net::Runtime& runtime, std::vector<std::future<T>>& futures,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& future : futures) {
    if (future.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish";
      runtime.stop();
      return false;
    }
  }
  return true;
}

}  // namespace detail

template <class T>
std::optional<T> run_threaded(net::Runtime& runtime, boost::asio::awaitable<T> task,
                              std::chrono::milliseconds limit = kThreadedLimit) {
  std::vector<std::future<T>> futures;
  futures.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                          std::move(task), boost::asio::use_future));
  if (!detail::wait_all(runtime, futures, limit)) return std::nullopt;
  return futures.front().get();
}

inline bool run_threaded(net::Runtime& runtime, boost::asio::awaitable<void> task,
                         std::chrono::milliseconds limit = kThreadedLimit) {
  std::vector<std::future<void>> futures;
  futures.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                          std::move(task), boost::asio::use_future));
  if (!detail::wait_all(runtime, futures, limit)) return false;
  futures.front().get();
  return true;
}

// Starts `make(0)` ... `make(count - 1)` at once, each on a strand of its own, and waits for
// all of them.
inline bool run_side_by_side(net::Runtime& runtime, std::size_t count,
                             const std::function<boost::asio::awaitable<void>(std::size_t)>& make,
                             std::chrono::milliseconds limit = kThreadedLimit) {
  std::vector<std::future<void>> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    futures.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), make(i),
                                            boost::asio::use_future));
  }
  if (!detail::wait_all(runtime, futures, limit)) return false;
  for (auto& future : futures)
    future.get();
  return true;
}

}  // namespace pelm::fakes
