#include "fakes/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <future>
#include <vector>

#include "net/runtime.hpp"

namespace pelm::fakes {

bool run_task(boost::asio::awaitable<void> task, std::chrono::milliseconds limit) {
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

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& thrown) {
    return thrown.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

const net::RuntimeOptions kThreadedRuntime{.worker_threads = 4, .blocking_threads = 4};

namespace {

// Starts `task` on a strand of its own.
std::future<void> start_on_strand(net::Runtime& runtime, boost::asio::awaitable<void> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task),
                               boost::asio::use_future);
}

// Waits for `futures`; false (and a test failure) when one is not ready by the limit. The
// runtime is then stopped, so that no task goes on using what the test is about to destroy.
// Otherwise each future's exception, if any, is rethrown in turn.
bool wait_all(net::Runtime& runtime, std::vector<std::future<void>>& futures,
              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& future : futures) {
    if (future.wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish";
      runtime.stop();
      return false;
    }
  }
  for (auto& future : futures)
    future.get();
  return true;
}

}  // namespace

bool run_threaded(net::Runtime& runtime, boost::asio::awaitable<void> task,
                  std::chrono::milliseconds limit) {
  std::vector<std::future<void>> futures;
  futures.push_back(start_on_strand(runtime, std::move(task)));
  return wait_all(runtime, futures, limit);
}

bool run_side_by_side(net::Runtime& runtime, std::size_t count,
                      const std::function<boost::asio::awaitable<void>(std::size_t)>& make,
                      std::chrono::milliseconds limit) {
  std::vector<std::future<void>> futures;
  futures.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    futures.push_back(start_on_strand(runtime, make(i)));
  return wait_all(runtime, futures, limit);
}

}  // namespace pelm::fakes
