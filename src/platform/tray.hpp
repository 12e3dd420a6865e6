#pragma once
// The tray icon and its menu. A menu is plain data; the platform turns it into native items
// each time it is set. Handlers are called on the UI thread.
//
// Thread safety: MenuItem and TrayIconSpec are values; TrayIcon implementations may be shared
// between threads.

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelm::platform {

struct MenuItem {
  enum class Kind { Item, Submenu, Separator };

  Kind kind = Kind::Item;
  std::string id;  // what a menu event names; empty for a separator
  std::string text;
  bool enabled = true;
  std::vector<MenuItem> children;  // the items of a submenu

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    return {Kind::Item, std::move(id), std::move(text), enabled, {}};
  }
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> children) {
    return {Kind::Submenu, std::move(id), std::move(text), true, std::move(children)};
  }
  static MenuItem separator() { return {Kind::Separator, {}, {}, true, {}}; }

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
  std::vector<MenuItem> items;
  friend bool operator==(const Menu&, const Menu&) = default;
};

// A pointer event on the tray icon. A click comes twice, pressed (Down) then released (Up);
// a double click once.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };

  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;  // for Click only

  friend bool operator==(const TrayIconEvent&, const TrayIconEvent&) = default;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  Menu menu;
  // False: a left click goes to on_icon_event only and does not open the menu.
  bool menu_on_left_click = false;
  // The id of the chosen menu item.
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent& event)> on_icon_event;
  // The image is the application's default window icon when it has one.
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  // Replaces the menu; on failure the old menu stays.
  virtual Result<void> set_menu(const Menu& menu) = 0;
};

}  // namespace pelm::platform
