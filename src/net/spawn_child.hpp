#pragma once
// spawn_child: co_spawn for the children of a parallel group (or any operation whose caller may
// be cancelled before the child has first run).
//
// Asio 1.81 mishandles a coroutine started with co_spawn whose cancellation arrives before it
// has first run: its entry point throws operation_aborted at the first co_await, then throws
// again at the co_await that moves the completion off the starting thread, outside its own
// handler, so the second exception escapes the io_context. spawn_child keeps a cancellation
// away from the coroutine until it runs; one that came earlier ends the child with the same
// operation_aborted exception as a later one, from inside the child, where Asio handles it.
//
// The result is a deferred operation with the completion signature of co_spawn:
// void(std::exception_ptr, T), or void(std::exception_ptr) for awaitable<void>.
//
// Thread safety: the cancellation must be emitted on the child's executor (a strand the child
// runs on, or the single thread of its io_context), as everywhere in this program.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace pelm::net {

namespace detail {

// What a child and the slot of its operation share.
struct ChildCancellation {
  boost::asio::cancellation_signal signal;  // reaches the child once it runs
  bool started = false;
  bool cancelled_early = false;  // a cancellation came before the child ran
};

template <class T>
boost::asio::awaitable<T> run_child(std::shared_ptr<ChildCancellation> shared,
                                    boost::asio::awaitable<T> task) {
  shared->started = true;
  if (shared->cancelled_early) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "spawn_child");
  }
  co_return co_await std::move(task);
}

template <class T>
struct ChildSignatureOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct ChildSignatureOf<void> {
  using type = void(std::exception_ptr);
};
template <class T>
using ChildSignature = typename ChildSignatureOf<T>::type;

}  // namespace detail

template <class Executor, class T>
auto spawn_child(const Executor& executor, boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto initiation = [executor](auto handler, asio::awaitable<T> child) {
    auto shared = std::make_shared<detail::ChildCancellation>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([shared](asio::cancellation_type type) {
        if (shared->started) {
          shared->signal.emit(type);
        } else {
          shared->cancelled_early = true;
        }
      });
    }
    // The handler is wrapped (keeping its executor) so that its own slot gives way to ours:
    // Asio cannot bind a slot over one already bound.
    auto completes_on = asio::get_associated_executor(handler, executor);
    auto forward = [handler = std::move(handler)](auto&&... results) mutable {
      std::move(handler)(std::forward<decltype(results)>(results)...);
    };
    auto bound = asio::bind_cancellation_slot(
        shared->signal.slot(), asio::bind_executor(std::move(completes_on), std::move(forward)));
    asio::co_spawn(executor, detail::run_child(shared, std::move(child)), std::move(bound));
  };
  return asio::async_initiate<const asio::deferred_t&, detail::ChildSignature<T>>(
      std::move(initiation), asio::deferred, std::move(task));
}

}  // namespace pelm::net
