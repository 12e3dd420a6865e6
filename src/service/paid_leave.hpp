#pragma once
// The host's last look as the client's attempt look (sdk::AttemptLook): PaidRequests::leave on
// the runtime's blocking pool, since the first look of a traced request writes on its trace that
// it left, before its bytes leave.
//
// Thread safety: as PaidRequests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace pelm::service {

struct DesktopServiceRuntime;

// Awaits the request's last look before attempt `attempt` (`again_after` why it is sent again);
// `left` becomes true once an attempt may leave.
boost::asio::awaitable<Result<void>> leave_paid_request(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string request_id,
    std::uint32_t attempt, std::string again_after, std::shared_ptr<std::atomic<bool>> left);

}  // namespace pelm::service
