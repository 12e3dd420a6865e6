#pragma once
// An asynchronous lock with one permit: a coroutine awaits `lock()` instead of blocking its
// thread, and the permit passes to the waiters in the order they came. A waiter can be
// cancelled through its coroutine's cancellation slot (an `||` race, a time limit); it then
// leaves the queue without the permit.
//
//   auto held = co_await mutex.lock();
//   if (!held) co_return fail_from(held);  // cancelled while waiting
//   ...                                       // the permit is released with `held`
//
// Thread safety: may be shared between threads; lock, try_lock and the guards' release may run
// concurrently. A waiter's cancellation must come from its own executor (a strand on a
// multi-threaded runtime), as with every Asio operation. The mutex must outlive its guards
// and its waiters.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "net/awaitable_fwd.hpp"

namespace pelm::net {

// The failure of a lock() cancelled while it waited.
inline constexpr std::string_view kLockWaitCancelled = "lock_wait_cancelled";

class AsyncMutex {
 public:
  // Holds the permit until destroyed or released. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns_lock() const { return owner_ != nullptr; }
    // Gives the permit to the next waiter, or frees it. Idempotent.
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The permit, at once when it is free, else once every earlier waiter has had it.
  // "lock_wait_cancelled" when the awaiting coroutine is cancelled while it waits.
  Awaitable<Result<Guard>> lock();
  // The permit when it is free now, else none.
  std::optional<Guard> try_lock();

  // Waiters in the queue now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  struct Waiter {
    // Called once, with true for the permit and false for a cancellation; it posts the
    // awaiting coroutine's resumption to that coroutine's executor.
    std::move_only_function<void(bool)> complete;
  };

  void release_one();

  mutable Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mutex_);
};

}  // namespace pelm::net
