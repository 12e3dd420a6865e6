/*
 * Turns the recent projects into the tray menu, and clicks on the tray into window and application
 * actions. A build yields two halves that belong together: the menu, and a map from a recent
 * item's id to its open action. The icon carries the menu while the state holds the map, so a
 * refresh replaces both from the same entries. A click comes back as a bare item id: the fixed ids
 * are handled directly, the others are looked up in the state's map. The handlers return nothing,
 * so their failures go to standard error.
 */
#include "shell/tray_menu.hpp"

#include <utility>

#include "diag/diagnostics.hpp"
#include "shell/jump_list.hpp"

namespace pelm::shell {
namespace {

void report_tray_failure(std::string line) {
  // Escaping keeps a diagnostic that contains a line break on one line.
  diag::write_standard_error_line(diag::escape_control_characters(line));
}

}  // namespace

std::string tray_recent_label(const RecentProjectEntry& entry, const HostWords& words) {
  const bool canvas = entry.mode == RecentProjectMode::Canvas;
  return entry.title + " · " + std::string(canvas ? words["mode.canvas"] : words["mode.workbench"]);
}

TrayMenuBuild build_tray_menu(std::span<const RecentProjectEntry> entries, const HostWords& words) {
  TrayMenuBuild build;
  std::vector<platform::MenuItem> recent;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RecentProjectEntry& entry = entries[i];
    // The id is a position, not a project: "tray.recent.1" is the second entry of this build and
    // may be another project after the next refresh.
    std::string id = std::string(kTrayRecentMenu) + "." + std::to_string(i);
    recent.push_back(platform::MenuItem::item(id, tray_recent_label(entry, words)));
    // The menu item is made from `id` first, because the move here gives the string away.
    build.recent_actions.emplace(
        std::move(id),
        open_project_action(entry.project_id, entry.mode == RecentProjectMode::Canvas));
  }
  // The placeholder is disabled and gets no entry in the map, so its id resolves to no action.
  if (entries.empty()) {
    recent.push_back(platform::MenuItem::item(std::string(kTrayRecentEmptyItem),
                                              std::string(words["tray.recent.empty"]), false));
  }
  build.menu.items = {
      platform::MenuItem::item(std::string(kTrayShowItem), std::string(words["tray.show"])),
      platform::MenuItem::item(std::string(kTrayNewProjectItem),
                               std::string(words["tray.new-project"])),
      platform::MenuItem::submenu(std::string(kTrayRecentMenu), std::string(words["tray.recent"]),
                                  std::move(recent)),
      platform::MenuItem::separator(),
      platform::MenuItem::item(std::string(kTrayExitItem), std::string(words["tray.exit"])),
  };
  return build;
}

platform::TrayIconSpec tray_icon_spec(platform::Application& app,
                                      std::shared_ptr<DesktopNativeServiceState> state,
                                      platform::Menu menu) {
  platform::TrayIconSpec spec;
  spec.id = kTrayIconId;
  spec.tooltip = state->words()["tray.tooltip"];
  spec.menu = std::move(menu);
  spec.menu_on_left_click = false;
  spec.on_menu_event = [&app, state](const std::string& item_id) {
    handle_tray_menu_event(app, *state, item_id);
  };
  spec.on_icon_event = [&app](const platform::TrayIconEvent& event) {
    handle_tray_icon_event(app, event);
  };
  return spec;
}

Result<void> refresh_tray_and_jump_list(platform::Application& app,
                                        DesktopNativeServiceState& state,
                                        std::span<const RecentProjectEntry> entries) {
  TrayMenuBuild build = build_tray_menu(entries, state.words());
  // Stored before the menu is set, so that an item of the new menu finds its action from the
  // start. The map stays replaced even if `set_menu` fails.
  state.store_tray_recent_actions(std::move(build.recent_actions));
  if (const auto tray = app.tray_icon(kTrayIconId)) {
    if (auto set = tray->set_menu(build.menu); !set) return set;
  }
  return refresh_jump_list(app, entries, state.words());
}

void handle_tray_menu_event(platform::Application& app, DesktopNativeServiceState& state,
                            std::string_view item_id) {
  // Starts as a success, so an id that no branch knows is ignored without a report.
  Result<void> outcome;
  if (item_id == kTrayShowItem) {
    outcome = show_main_window(app);
  } else if (item_id == kTrayNewProjectItem) {
    outcome = deliver_app_action(app, state, new_project_action());
  } else if (item_id == kTrayExitItem) {
    // The windows' pages may keep the application running to save their work first.
    app.quit(0, [&state] { state.set_exiting(); });
  } else if (auto action = state.tray_recent_action(item_id)) {
    outcome = deliver_app_action(app, state, std::move(*action));
  }
  if (!outcome) {
    report_tray_failure("tray_menu_action_failed:" + std::string(item_id) + ":" +
                        outcome.error().diagnostic());
  }
}

void handle_tray_icon_event(platform::Application& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.button != Event::Button::Left) return;
  // Press and release arrive as separate click events; taking the release alone shows the window
  // once per click.
  const bool released_click = event.kind == Event::Kind::Click && event.state == Event::State::Up;
  if (!released_click && event.kind != Event::Kind::DoubleClick) return;
  if (auto shown = show_main_window(app); !shown) {
    report_tray_failure("tray_show_window_failed:" + shown.error().diagnostic());
  }
}

}  // namespace pelm::shell
