#include "shell/desktop_router.hpp"

namespace pelm::shell {

boost::asio::awaitable<DesktopCommandOutcome> route_desktop_command(
    const DesktopCommandHost&, std::string, DesktopCommandRequest) {
  co_return std::nullopt;
}

}  // namespace pelm::shell
