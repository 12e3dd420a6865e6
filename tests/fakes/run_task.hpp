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
// The runners are compiled once (run_task.cpp); a task with a value runs as a task without one
// that keeps the value.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pelm::net {
class Runtime;
struct RuntimeOptions;
}  // namespace pelm::net

namespace pelm::fakes {

bool run_task(boost::asio::awaitable<void> task,
              std::chrono::milliseconds limit = std::chrono::seconds(30));

// True when `error` is Asio's "operation aborted": what a coroutine launched with co_spawn ends
// with when it is cancelled before it has begun to run.
bool is_operation_aborted(const std::exception_ptr& error);

// Runtime settings for the threaded runners: more async workers than one test needs, so that
// completions really land on other threads (4 async workers, 4 blocking threads).
extern const net::RuntimeOptions kThreadedRuntime;

// The limit of the threaded runners: sanitizer builds run many times slower.
inline constexpr std::chrono::seconds kThreadedLimit{60};

bool run_threaded(net::Runtime& runtime, boost::asio::awaitable<void> task,
                  std::chrono::milliseconds limit = kThreadedLimit);

// Starts `make(0)` ... `make(count - 1)` at once, each on a strand of its own, and waits for
// all of them.
bool run_side_by_side(net::Runtime& runtime, std::size_t count,
                      const std::function<boost::asio::awaitable<void>(std::size_t)>& make,
                      std::chrono::milliseconds limit = kThreadedLimit);

namespace detail {

// Runs `task` on the executor of the caller and keeps its value in `out`, which outlives a
// task left unfinished by the runner.
template <class T>
boost::asio::awaitable<void> keep_value(boost::asio::awaitable<T> task,
                                        std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

}  // namespace detail

template <class T>
std::optional<T> run_task(boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto out = std::make_shared<std::optional<T>>();
  if (!run_task(detail::keep_value(std::move(task), out), limit)) return std::nullopt;
  return std::move(*out);
}

template <class T>
std::optional<T> run_threaded(net::Runtime& runtime, boost::asio::awaitable<T> task,
                              std::chrono::milliseconds limit = kThreadedLimit) {
  auto out = std::make_shared<std::optional<T>>();
  if (!run_threaded(runtime, detail::keep_value(std::move(task), out), limit)) {
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace pelm::fakes
