#pragma once
// How work finished on another thread (the blocking pool, the transfer engine, a child's reaper)
// gets back to the coroutine that waits for it. The waiting side holds its context's work count
// while it waits; that count travels inside the completion and is dropped by the caller's own
// thread after the handler has run. The finishing thread never holds it after posting, so it is
// never the last holder of a context that its owner is about to destroy.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <type_traits>
#include <utility>

namespace pelm::net {

namespace asio = boost::asio;

// The caller's executor while it waits: a tracked copy (keeps the caller's context running) and
// the plain one the completion is posted through. Move-only in use: `resume` consumes it.
template <class Executor>
class CallerWork {
 public:
  explicit CallerWork(const Executor& executor)
      : plain_(asio::prefer(executor, asio::execution::outstanding_work.untracked)),
        held_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

  // Runs `fn` on the caller's executor; the work count is released there, after `fn`.
  template <class Fn>
  void resume(Fn fn) && {
    asio::post(plain_, [fn = std::move(fn), held = std::move(held_)]() mutable {
      std::move(fn)();
      [[maybe_unused]] auto release = std::move(held);
    });
  }

 private:
  using Plain = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                   asio::execution::outstanding_work.untracked))>;
  using Held = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                  asio::execution::outstanding_work.tracked))>;
  Plain plain_;
  Held held_;
};

// The caller's work for a completion handler, from its associated executor.
template <class Handler>
auto caller_work(const Handler& handler) {
  return CallerWork<asio::associated_executor_t<Handler>>(asio::get_associated_executor(handler));
}

}  // namespace pelm::net
