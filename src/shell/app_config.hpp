#pragma once
// The application's built-in configuration: identity, the declared window, the security
// settings, the access granted to windows and the updater settings. Every value is fixed at
// build time; nothing is read from disk.
//
// Thread safety: constants and pure functions only.

#include <string_view>

namespace pelm::shell {

inline constexpr std::string_view kProductName = "PelmAI";
inline constexpr std::string_view kAppVersion = "0.2.4";
inline constexpr std::string_view kAppIdentifier = "com.pelm.workbench";

}  // namespace pelm::shell
