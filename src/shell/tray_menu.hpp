#pragma once
// The tray icon's menu over the recent projects, its handlers, and the refresh of tray and
// jump list after the recent list changed.
//
// Thread safety: free functions without state of their own; the handlers run on the UI
// thread, the refresh anywhere.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/application.hpp"
#include "shell/host_words.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

inline constexpr std::string_view kTrayIconId = "pelm-main-tray";
inline constexpr std::string_view kTrayShowItem = "tray.show";
inline constexpr std::string_view kTrayNewProjectItem = "tray.new-project";
inline constexpr std::string_view kTrayRecentMenu = "tray.recent";
inline constexpr std::string_view kTrayRecentEmptyItem = "tray.recent.empty";
inline constexpr std::string_view kTrayExitItem = "tray.exit";

struct TrayMenuBuild {
  platform::Menu menu;
  std::map<std::string, DesktopAppAction> recent_actions;  // item id to its open action
};

// "<title> · <mode>", the mode in `words` ("工作台" or "画布" in Chinese).
std::string tray_recent_label(const RecentProjectEntry& entry, const HostWords& words);
// The menu's texts are in `words`; its ids are the same in every language.
TrayMenuBuild build_tray_menu(std::span<const RecentProjectEntry> entries, const HostWords& words);

// The icon's settings (its tooltip in the state's words), its handlers bound to `app` and
// `state` (both must outlive the icon).
platform::TrayIconSpec tray_icon_spec(platform::Application& app,
                                      std::shared_ptr<DesktopNativeServiceState> state,
                                      platform::Menu menu);

// New menu and map (in the state's words), set on the icon when there is one, then the jump
// list.
Result<void> refresh_tray_and_jump_list(platform::Application& app,
                                        DesktopNativeServiceState& state,
                                        std::span<const RecentProjectEntry> entries);

void handle_tray_menu_event(platform::Application& app, DesktopNativeServiceState& state,
                            std::string_view item_id);
void handle_tray_icon_event(platform::Application& app, const platform::TrayIconEvent& event);

}  // namespace pelm::shell
