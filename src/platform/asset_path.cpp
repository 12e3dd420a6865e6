/*
 * Checks a path component by component and stops at the first "..", so "/a/../b" is refused while
 * "/a..b" passes.
 */
#include "platform/asset_path.hpp"

namespace pelm::platform {

bool is_asset_protocol_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace pelm::platform
