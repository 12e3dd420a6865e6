/*
 * Starts threads that share one io_context, and shuts them down before the blocking pool, once
 * only.
 */
#include "net/runtime.hpp"

#include <algorithm>

namespace pelm::net {

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), pool_(std::max<std::size_t>(1, options.blocking_threads)) {
  const std::size_t count = std::max<std::size_t>(1, options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The work guard keeps run() from returning while the queue is empty.
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
    // Jobs still queued are dropped; join() then waits for those already running.
    pool_.stop();
    pool_.join();
  });
}

}  // namespace pelm::net
