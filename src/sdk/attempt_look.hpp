#pragma once
// The look a paid send takes before each of its attempts: the caller (the host's gate) decides
// whether the attempt may leave and keeps it on the request's record. A light header, for the
// callers that hand a look on without including the client.
//
// Thread safety: a look is called from the sending task, once per attempt, in order.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace pelm::sdk {

// One attempt about to leave: its index (0 for the first) and, for a later one, why the one
// before is sent again (the answer's display text, as "PelmAPI HTTP 503").
struct SendAttempt {
  std::uint32_t index = 0;
  std::string again_after;
};

// A failure sends nothing more and is the send's answer (its message as it stands). Awaited: the
// look may write the attempt's record before the attempt leaves.
using AttemptLook = std::function<boost::asio::awaitable<Result<void>>(const SendAttempt& attempt)>;

}  // namespace pelm::sdk
