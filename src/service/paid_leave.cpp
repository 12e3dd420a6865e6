#include "service/paid_leave.hpp"

#include <utility>

#include "diag/diagnostics.hpp"
#include "net/runtime.hpp"
#include "service/runtime.hpp"

namespace pelm::service {
namespace {

// The request's last look before attempt `attempt` (`again_after` why it is sent again);
// `left` becomes true once an attempt may leave.
boost::asio::awaitable<Result<void>> leave_paid_request(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string request_id,
    std::uint32_t attempt, std::string again_after, std::shared_ptr<std::atomic<bool>> left) {
  auto go = co_await net::run_blocking(runtime->blocking, [&] {
    return runtime->paid_requests.leave(*runtime, request_id, attempt, again_after);
  });
  if (go && left) *left = true;
  co_return go;
}

boost::asio::awaitable<void> hear_wire(std::shared_ptr<const DesktopServiceRuntime> runtime,
                                       std::string request_id, sdk::AttemptOnWire wire,
                                       std::shared_ptr<std::atomic<bool>> left) {
  if (wire.written) co_return;
  auto still_left = co_await net::run_blocking(runtime->blocking, [&] {
    return runtime->paid_requests.take_back(*runtime, request_id, wire.index);
  });
  if (!still_left) {
    // The record keeps the attempt: it reads paid, which errs on the side of the money.
    diag::report_ignored_failure("paid request send", still_left.error(),
                                 "the record keeps the attempt as sent");
    co_return;
  }
  if (left) *left = *still_left;
}

}  // namespace

sdk::AttemptLook paid_attempt_look(std::shared_ptr<const DesktopServiceRuntime> runtime,
                                   std::string request_id,
                                   std::shared_ptr<std::atomic<bool>> left) {
  sdk::BeforeAttempt before = [runtime, request_id, left](const sdk::SendAttempt& attempt) {
    return leave_paid_request(runtime, request_id, attempt.index, attempt.again_after, left);
  };
  sdk::AfterAttempt after = [runtime, request_id, left](const sdk::AttemptOnWire& wire) {
    return hear_wire(runtime, request_id, wire, left);
  };
  return sdk::AttemptLook(std::move(before), std::move(after));
}

}  // namespace pelm::service
