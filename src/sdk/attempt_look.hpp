#pragma once
// The look a paid send takes around each of its attempts: before it, the caller (the host's
// gate) decides whether the attempt may leave and keeps it on the request's record; after it,
// the caller hears what the wire said of it (whether any of its bytes were written), so that
// its record holds only the attempts that went on the wire. A light header, for the callers
// that hand a look on without including the client.
//
// Thread safety: a look is called from the sending task, once per attempt before it and once
// after it, in order.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace pelm::sdk {

// One attempt about to leave: its index (0 for the first) and, for a later one, why it is sent
// again: the answer's display text ("PelmAPI HTTP 503: ...") of the last attempt that went on
// the wire, or, while none has, of the one before.
struct SendAttempt {
  std::uint32_t index = 0;
  std::string again_after;
};

// What the wire said of one attempt that its look let go. Read from the transfer itself (the
// bytes it wrote), never from an error's text.
struct AttemptOnWire {
  std::uint32_t index = 0;
  // Some byte of the request was written to its connection: it left, and the service may have
  // taken it (and charged for it). False: nothing left (no connection, a connect or TLS
  // handshake that failed or ran out of time, a request that could not be built).
  bool written = false;
  // The answer's head came (whatever its status).
  bool answered = false;
};

// Before an attempt: a failure sends nothing more and is the send's answer (its message as it
// stands). Awaited: the look may write the attempt's record before the attempt leaves.
using BeforeAttempt = std::function<boost::asio::awaitable<Result<void>>(const SendAttempt&)>;
// After an attempt that its look let go, once its answer's head came or it failed (not when the
// send was cancelled meanwhile: a cancelled task awaits nothing more).
using AfterAttempt = std::function<boost::asio::awaitable<void>(const AttemptOnWire&)>;

struct AttemptLook;
template <class F>
concept LookBeforeOnly =
    !std::same_as<std::remove_cvref_t<F>, AttemptLook> && std::constructible_from<BeforeAttempt, F>;

struct AttemptLook {
  AttemptLook() = default;
  AttemptLook(BeforeAttempt before_attempt, AfterAttempt after_attempt)
      : before(std::move(before_attempt)), after(std::move(after_attempt)) {}
  // A look before each attempt only: its owner does not hear what the wire said.
  template <LookBeforeOnly F>
  AttemptLook(F before_attempt)  // NOLINT(google-explicit-constructor): a look is its callable
      : before(std::move(before_attempt)) {}

  explicit operator bool() const { return static_cast<bool>(before); }
  boost::asio::awaitable<Result<void>> operator()(const SendAttempt& attempt) const {
    return before(attempt);
  }

  BeforeAttempt before;
  AfterAttempt after;
};

}  // namespace pelm::sdk
