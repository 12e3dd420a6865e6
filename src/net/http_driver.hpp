#pragma once
// HTTP exchanges driven by the thread that waits for them. Blocking work that sends one request
// after another on a thread of its own runs each exchange on a private context whose transfers
// that same thread drives: a request and its answer cross no thread, and the work may do its own
// blocking steps between two exchanges. Such a thread waits for the network: never a thread of
// the shared blocking pool, whose threads other commands need. Connections are kept alive from one
// exchange to the next for as long as the driver lives. Everything pelm::net::Client promises
// (limits, redirect rules, cancellation) holds as on any other context.
//
// Thread safety: one thread at a time runs exchanges through a driver; `stop` may be called
// from any thread while the driver is alive.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

namespace pelm::net {

namespace detail {
class Engine;
}  // namespace detail

class HttpDriver {
 public:
  HttpDriver();
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  // Runs `task` on the calling thread until it ends and answers its value; an exception it
  // throws is rethrown here. None when a `stop` came before the task began (it never ran); a
  // `stop` during the task cancels it through its cancellation slot.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(
        context_, guarded(std::move(task)),
        boost::asio::bind_cancellation_slot(
            stop_signal_.slot(), [&](std::exception_ptr thrown, std::optional<T> result) {
              error = thrown;
              value = std::move(result);
              done = true;
            }));
    drive_until(done);
    running_ = false;
    stop_signal_.slot().clear();
    if (error) std::rethrow_exception(error);
    return value;
  }

  // Cancels the running task, and every later one before it begins; any thread.
  void stop();

 private:
  // The task, unless stopped before it begins. A stop reaches the task's cancellation slot
  // only once it runs (and so only while it waits): a coroutine cancelled before its first
  // step would end with an error of Asio's instead of its own value.
  template <class T>
  boost::asio::awaitable<std::optional<T>> guarded(boost::asio::awaitable<T> task) {
    if (stopped_.load(std::memory_order_acquire)) co_return std::nullopt;
    running_ = true;
    co_return co_await std::move(task);
  }
  // Runs the context and the engine until `done`.
  void drive_until(const bool& done);
  void cancel_now();

  boost::asio::io_context context_{1};
  detail::Engine* engine_;                        // a service of context_
  boost::asio::cancellation_signal stop_signal_;  // emitted on the driving thread only
  std::atomic<bool> stopped_ = false;
  bool running_ = false;  // a task has begun and not yet ended (driving thread only)
};

}  // namespace pelm::net
