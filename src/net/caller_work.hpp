#pragma once
// How work finished on another thread (the blocking pool, the transfer engine, a child's reaper)
// gets back to the coroutine that waits for it. The waiting side holds its context's work count
// while it waits; that count travels inside the completion and is dropped by the caller's own
// thread, after the handler has run and only once the finishing thread has let go of every copy
// of the caller's executor it made while handing the completion over (a strand's copy touches
// the strand's service when it goes). So the finishing thread never touches a context that its
// owner has already destroyed.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <memory>
#include <thread>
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

  // Runs `fn` on the caller's executor. When this returns, the calling thread holds nothing of
  // the caller's; the work count is released on the caller's side after `fn`.
  template <class Fn>
  void resume(Fn fn) && {
    auto handed = std::make_shared<std::atomic<bool>>(false);
    {
      Plain plain = std::move(plain_);
      asio::post(plain, Completion<Fn>{std::move(fn), std::move(held_), plain, handed, false});
    }
    handed->store(true, std::memory_order_release);
  }

 private:
  using Plain = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                   asio::execution::outstanding_work.untracked))>;
  using Held = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                  asio::execution::outstanding_work.tracked))>;

  template <class Fn>
  struct Completion {
    Fn fn;
    Held held;
    Plain plain;
    std::shared_ptr<std::atomic<bool>> handed;  // set once the finishing thread let go
    bool ran;

    void operator()() {
      if (!ran) {
        ran = true;
        std::move(fn)();
      }
      if (!handed->load(std::memory_order_acquire)) {
        // The finishing thread is still returning from the hand-over: the work count (and
        // with it the context) stays until it has. This thread gives way first: the finishing
        // thread may be waiting for the very processor that this one would spin on.
        std::this_thread::yield();
        Plain again = plain;
        asio::post(again, std::move(*this));
      }
    }
  };

  Plain plain_;
  Held held_;
};

// The caller's work for a completion handler, from its associated executor.
template <class Handler>
auto caller_work(const Handler& handler) {
  return CallerWork<asio::associated_executor_t<Handler>>(asio::get_associated_executor(handler));
}

}  // namespace pelm::net
