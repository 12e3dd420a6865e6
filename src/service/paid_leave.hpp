#pragma once
// The host's last look as the client's attempt look (sdk::AttemptLook): before each attempt,
// PaidRequests::leave on the runtime's blocking pool (the first look of a traced request writes
// on its trace that it left, before its bytes leave); after it, what the wire said: an attempt
// that wrote nothing is taken back (PaidRequests::take_back).
//
// Thread safety: as PaidRequests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "sdk/attempt_look.hpp"

namespace pelm::service {

struct DesktopServiceRuntime;

// The look of the paid request `request_id` around each of its attempts. `left` says whether
// one of its attempts went on the wire: true from the moment the last look lets one go (a cancel
// meanwhile reads it as paid), false again when the wire says that none did.
sdk::AttemptLook paid_attempt_look(std::shared_ptr<const DesktopServiceRuntime> runtime,
                                   std::string request_id, std::shared_ptr<std::atomic<bool>> left);

}  // namespace pelm::service
