#pragma once
// The channel of one event stream: frames go in from the command's task (and its progress
// sink) and come out, in order, in the connection that writes the stream. Unbounded: a slow
// reader never slows the command.
//
// Thread safety: a FrameChannel takes frames from senders on any thread (one mutex, held only
// inside each call); its receiving side runs on the channel's executor. Each FrameSender is for
// one thread at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "json/json.hpp"

namespace pelm::control_api {

class FrameChannel;

// A sending end. Copies are further sending ends; the stream ends when the last one is gone
// and the frames sent are read. Each copy is used by one thread at a time; different copies
// may be used from different threads.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameChannel> channel);
  FrameSender(const FrameSender& other);
  FrameSender(FrameSender&& other) noexcept = default;
  FrameSender& operator=(const FrameSender& other);
  FrameSender& operator=(FrameSender&& other) noexcept;
  ~FrameSender();

  // Queues the frame's compact JSON text, never waiting. Dropped silently when the receiving
  // end is gone.
  void send(const json::Value& frame) const;

 private:
  void drop();
  std::shared_ptr<FrameChannel> channel_;
};

// The channel itself; the receiving side belongs to the one coroutine that writes the stream,
// on `executor` (a strand). Thread-safe for senders.
class FrameChannel : public std::enable_shared_from_this<FrameChannel> {
 public:
  explicit FrameChannel(boost::asio::any_io_executor executor);

  static std::shared_ptr<FrameChannel> create(boost::asio::any_io_executor executor);

  // A new sending end (the first one opens the channel).
  FrameSender sender();

  // The texts of every frame waiting, in order, once there is at least one; empty when the
  // channel is finished or when `quiet` passed without a frame (see `finished()`). Runs on the
  // channel's executor.
  boost::asio::awaitable<std::vector<std::string>> receive(std::chrono::milliseconds quiet);
  // True once every sending end is gone and every frame was read.
  bool finished() const;

  // The reader is gone: later frames are dropped.
  void close_receiver();

  std::size_t pending() const;

 private:
  friend class FrameSender;
  void push(std::string text);
  void add_sender();
  void remove_sender();
  void wake();

  boost::asio::steady_timer wake_;  // used on the receiver's executor only
  mutable Mutex mutex_;
  std::deque<std::string> frames_ GUARDED_BY(mutex_);
  std::size_t senders_ GUARDED_BY(mutex_) = 0;
  bool receiver_gone_ GUARDED_BY(mutex_) = false;
  bool waiting_ GUARDED_BY(mutex_) = false;  // the receiver waits on wake_
};

}  // namespace pelm::control_api
