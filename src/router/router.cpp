#include "router/router.hpp"

namespace pelm::router {

boost::asio::awaitable<Result<json::Value>> invoke_ipc_command(
    std::string command, json::Value payload, service::DesktopServiceHandle handle) {
  co_return co_await dispatch_ipc_command(std::move(command), std::move(payload),
                                          std::move(handle), sdk::discard_invoke_progress);
}

boost::asio::awaitable<Result<json::Value>> dispatch_ipc_command(
    std::string command, json::Value /*payload*/, service::DesktopServiceHandle /*handle*/,
    sdk::InvokeProgressSink /*progress*/) {
  co_return fail(kCommandNotAllowed, command);
}

}  // namespace pelm::router
