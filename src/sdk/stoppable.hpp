#pragma once
// Runs a paid send's task so that the host can stop it at once from any thread (a person's
// cancel): the task runs on a strand of its own, and a stop is posted to that strand as a
// terminal cancellation. A stop that comes before the task has started is kept, and the task
// then never starts. The awaiting coroutine's own cancellation reaches the task too.
//
// Thread safety: the stop handed to `register_stop` may be called from any thread, any number
// of times, before, during or after the task.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pelm::sdk {

namespace detail {

// Where a stop goes: before the task has started, kept (the task then does not start); while it
// runs, the strand, and the task's signal (owned by the task's frame), which only the strand
// touches once the task has started. Closed by the frame when the task has ended, while its
// executor still runs, so that a stop from another thread never holds, uses or destroys an
// executor or the signal afterwards.
template <class Strand>
struct StopLine {
  std::mutex mutex;
  std::optional<Strand> strand;
  std::weak_ptr<boost::asio::cancellation_signal> signal;
  bool started = false;
  bool stopped_early = false;

  void emit(boost::asio::cancellation_type type) {
    std::lock_guard lock(mutex);
    if (!strand) return;
    if (!started) {
      stopped_early = true;
      return;
    }
    boost::asio::post(*strand, [weak = signal, type] {
      if (const auto live = weak.lock()) live->emit(type);
    });
  }
  // On the strand, as the task is about to start: false when a stop came first.
  bool start() {
    std::lock_guard lock(mutex);
    started = true;
    return !stopped_early;
  }
  void close() {
    std::lock_guard lock(mutex);
    strand.reset();
  }
};

// `task` on the strand, unless a stop came before it could start.
template <class T, class Strand>
boost::asio::awaitable<T> start_unless_stopped(std::shared_ptr<StopLine<Strand>> line,
                                               boost::asio::awaitable<T> task, T if_stopped) {
  if (!line->start()) co_return if_stopped;
  co_return co_await std::move(task);
}

}  // namespace detail

// Awaits `task` on `strand`; `register_stop` is given the stop before the task starts. A task
// that ends by an exception (a wait cancelled under it), or is stopped before it starts, answers
// `if_thrown`.
template <class T, class Strand>
boost::asio::awaitable<T> run_stoppable(
    Strand strand, boost::asio::awaitable<T> task,
    const std::function<void(std::function<void()>)>& register_stop, T if_thrown) {
  namespace asio = boost::asio;
  const auto signal = std::make_shared<asio::cancellation_signal>();
  const auto line = std::make_shared<detail::StopLine<Strand>>();
  line->strand.emplace(strand);
  line->signal = signal;
  register_stop([line] { line->emit(asio::cancellation_type::terminal); });
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot own = state.slot();
  if (own.is_connected()) own.assign([line](asio::cancellation_type type) { line->emit(type); });
  auto [thrown, value] = co_await asio::co_spawn(
      strand, detail::start_unless_stopped(line, std::move(task), if_thrown),
      asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  if (own.is_connected()) own.clear();
  line->close();
  if (thrown) co_return if_thrown;
  co_return std::move(value);
}

}  // namespace pelm::sdk
