/*
 * Passes serialized frames from counted senders to one receiving coroutine, through a deque under
 * a mutex, with a timer as the wake-up signal. The receiver sets a waiting flag before it sleeps.
 * A push, or the last sender leaving, clears that flag and posts a cancel of the timer, so a burst
 * of frames costs one wake-up per wait.
 */
#include "control_api/frame_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <iterator>
#include <utility>

namespace pelm::control_api {

namespace asio = boost::asio;

FrameSender::FrameSender(std::shared_ptr<FrameChannel> channel) : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}

FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.channel_) {}

FrameSender& FrameSender::operator=(const FrameSender& other) {
  // Without this check, self-assignment would drop the channel and then copy a null pointer.
  if (this != &other) {
    drop();
    channel_ = other.channel_;
    if (channel_) channel_->add_sender();
  }
  return *this;
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this != &other) {
    drop();
    // The count moves along with the pointer: other is left null, so its destructor takes nothing
    // off.
    channel_ = std::move(other.channel_);
  }
  return *this;
}

FrameSender::~FrameSender() {
  drop();
}

void FrameSender::drop() {
  // Clearing channel_ first makes a second drop do nothing, while the temporary pointer keeps the
  // channel alive through remove_sender.
  if (channel_) std::exchange(channel_, nullptr)->remove_sender();
}

void FrameSender::send(const json::Value& frame) const {
  if (channel_) channel_->push(json::write(frame));
}

FrameChannel::FrameChannel(asio::any_io_executor executor) : wake_(std::move(executor)) {}

std::shared_ptr<FrameChannel> FrameChannel::create(asio::any_io_executor executor) {
  return std::make_shared<FrameChannel>(std::move(executor));
}

FrameSender FrameChannel::sender() {
  return FrameSender(shared_from_this());
}

void FrameChannel::add_sender() {
  const std::lock_guard lock(mutex_);
  ++senders_;
}

void FrameChannel::remove_sender() {
  {
    const std::lock_guard lock(mutex_);
    --senders_;
    if (senders_ != 0 || !waiting_) return;
    waiting_ = false;
  }
  wake();
}

void FrameChannel::push(std::string text) {
  {
    const std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    frames_.push_back(std::move(text));
    if (!waiting_) return;
    waiting_ = false;
  }
  wake();
}

void FrameChannel::wake() {
  // Posted because a sender may be on another thread, while the timer belongs to the receiver's
  // executor. The captured self keeps the channel alive until the handler has run.
  asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

asio::awaitable<std::vector<std::string>> FrameChannel::receive(std::chrono::milliseconds quiet) {
  bool waited = false;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (!frames_.empty() || senders_ == 0 || waited) {
        waiting_ = false;
        std::vector<std::string> texts(std::make_move_iterator(frames_.begin()),
                                       std::make_move_iterator(frames_.end()));
        frames_.clear();
        co_return texts;
      }
      // Set under the same lock that found no frame, so a push can't slip in unnoticed between the
      // check and the wait.
      waiting_ = true;
    }
    wake_.expires_after(quiet);
    // as_tuple hands the cancellation over as an error value; without it, each wake-up would
    // throw.
    const auto [error] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Expired: one more look, then report the quiet spell. Cancelled: something arrived.
    waited = !error;
  }
}

bool FrameChannel::finished() const {
  const std::lock_guard lock(mutex_);
  return senders_ == 0 && frames_.empty();
}

void FrameChannel::close_receiver() {
  const std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  frames_.clear();
}

std::size_t FrameChannel::pending() const {
  const std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace pelm::control_api
