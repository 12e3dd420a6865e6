#pragma once
// Runs one coroutine to its end on a fresh io_context, for tests. A task still running after
// the time limit fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace pelm::fakes {

template <class T>
std::optional<T> run_task(boost::asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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

}  // namespace pelm::fakes
