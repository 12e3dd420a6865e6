#pragma once
// The async runtime: one Boost.Asio io_context run by worker threads, a pool of threads for
// blocking work (SQLite, files, child-process waits), and `run_blocking`, the one way a
// coroutine awaits such work. Cancellation travels through Asio cancellation slots.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/blocking.hpp"
#include "net/caller_work.hpp"

namespace pelm::net {

namespace asio = boost::asio;

struct RuntimeOptions {
  std::size_t worker_threads = 2;    // threads running the io_context (at least 1)
  std::size_t blocking_threads = 4;  // threads of the blocking pool (at least 1)
};

// Owns the io_context, its worker threads and the blocking pool. Destruction stops both and
// joins every thread; coroutines still suspended then are destroyed without resuming.
// Thread-safe; stop() must not be called from a thread of the runtime.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs `task` on the runtime and blocks the calling thread until it ends. Never call it from
  // a thread of the runtime itself (it would wait for itself).
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Stops the io_context and the pool and joins their threads. Idempotent.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;  // declared after io_: work in the pool may post back to io_
  std::vector<std::thread> workers_;
  std::once_flag stopped_;
};

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

}  // namespace detail

// Runs `work` on `pool` and resumes the calling coroutine on its own executor with the
// result. Blocking calls cannot be interrupted: once started, `work` runs to its end even when
// the caller is cancelled meanwhile (the caller sees the cancellation at its next await). An
// exception thrown by `work` is rethrown in the caller, as a direct call would.
template <class PoolExecutor, class F>
auto run_blocking(PoolExecutor pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [pool](auto handler, F work) mutable {
        auto resume = caller_work(handler);
        asio::post(pool, [work = std::move(work), handler = std::move(handler),
                          resume = std::move(resume)]() mutable {
          Outcome done;
          {
            // The work and whatever it captured end here, before the caller resumes.
            F job = std::move(work);
            try {
              if constexpr (std::is_void_v<R>) {
                job();
              } else {
                done.value.emplace(job());
              }
            } catch (...) {
              done.error = std::current_exception();
            }
          }
          std::move(resume).resume(
              [handler = std::move(handler), done = std::move(done)]() mutable {
                std::move(handler)(std::move(done));
              });
        });
      },
      asio::use_awaitable, std::move(work));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

// The same on a pool named by reference.
template <class F>
auto run_blocking(BlockingPool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  return run_blocking(pool.get_executor(), std::move(work));
}

}  // namespace pelm::net
