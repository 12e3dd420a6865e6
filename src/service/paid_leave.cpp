#include "service/paid_leave.hpp"

#include <utility>

#include "net/runtime.hpp"
#include "service/runtime.hpp"

namespace pelm::service {

boost::asio::awaitable<Result<void>> leave_paid_request(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string request_id,
    std::uint32_t attempt, std::string again_after, std::shared_ptr<std::atomic<bool>> left) {
  auto go = co_await net::run_blocking(runtime->blocking, [&] {
    return runtime->paid_requests.leave(*runtime, request_id, attempt, again_after);
  });
  if (go && left) *left = true;
  co_return go;
}

}  // namespace pelm::service
