/*
 * Lends one permit to coroutines, tracked by a flag that says it is out and a queue of those
 * waiting, both changed only under the mutex. lock() takes a free permit or joins the queue; a
 * guard's release ends in release_one(), which wakes the front waiter or clears the flag. Release
 * and cancellation each take a waiter out of the queue before completing it, so only the first of
 * them to find it there completes it.
 */
#include "net/async_mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "net/caller_work.hpp"

namespace pelm::net {

namespace asio = boost::asio;

// The header names the result type without Asio's default executor argument.
static_assert(std::is_same_v<Awaitable<int>, asio::awaitable<int>>);

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // A permit this guard already holds goes on first; overwriting owner_ would leave that mutex
    // held for good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::release() {
  // owner_ is emptied before the permit goes, so a second release, or the destructor after one,
  // finds null and does nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->release_one();
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock() {
  const bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Taken, like the slot, while `handler` is still whole: both paths below move it into a
        // closure.
        auto resume = caller_work(handler);
        std::unique_lock lock(mutex_);
        if (!held_) {
          held_ = true;
          lock.unlock();
          std::move(resume).resume(
              [handler = std::move(handler)]() mutable { std::move(handler)(true); });
          return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->complete = [handler = std::move(handler), resume = std::move(resume),
                            slot](bool granted) mutable {
          std::move(resume).resume([handler = std::move(handler), slot, granted]() mutable {
            // The coroutine's later operations use the same slot, so this wait's cancellation
            // handler is removed before the coroutine goes on.
            slot.clear();
            std::move(handler)(granted);
          });
        };
        waiters_.push_back(waiter);
        // Assigned under the lock: no release can hand the permit to this waiter before its
        // cancellation handler is in place.
        if (slot.is_connected()) {
          // Weak, so that the handler sitting in the slot does not keep the waiter alive.
          slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            auto cancelled = weak.lock();
            if (!cancelled) return;
            std::unique_lock lock(mutex_);
            auto it = std::find(waiters_.begin(), waiters_.end(), cancelled);
            if (it == waiters_.end()) return;  // it has the permit already
            waiters_.erase(it);
            lock.unlock();
            cancelled->complete(false);
          });
        }
      },
      asio::use_awaitable);
  if (!granted) co_return fail(std::string(kLockWaitCancelled));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::release_one() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The permit passes straight to the first waiter: held_ stays true.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next->complete(true);
}

}  // namespace pelm::net
