/*
 * Shows an application indicator with a menu built from plain menu data, and follows whether a
 * tray host is on the session bus. create() fills an Impl, writes the icon image and builds the
 * menu; set_menu() later builds a whole new menu rather than editing the old one. Each plain item
 * carries its id, which on_activate passes to the one stored handler. Menu changes and the release
 * of the indicator go to the UI thread through the application, which must therefore outlive the
 * icon.
 */
#include "platform/gtk/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "platform/gtk/icon_pixbuf.hpp"

namespace pelm::platform::gtk {
namespace {

constexpr const char* kItemIdKey = "pelm-item-id";
constexpr const char* kFallbackIcon = "application-x-executable";

}  // namespace

struct IndicatorTrayIcon::Impl {
  WebApplication* app = nullptr;
  std::string id;
  // Copied out of the icon's TrayIconSpec: the handler that menu items call (UI thread).
  std::function<void(const std::string&)> on_menu_event;
  AppIndicator* indicator = nullptr;  // UI thread only

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
    // The call makes a std::string copy, so the id stays readable even if the handler replaces the
    // menu and its items go.
    if (id != nullptr && self->on_menu_event) self->on_menu_event(id);
  }

  // Appends `items` to `menu`; answers the first enabled plain item (the default action).
  GtkWidget* fill(GtkWidget* menu, const std::vector<MenuItem>& items) {
    GtkWidget* first = nullptr;
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          GtkWidget* submenu = gtk_menu_new();
          // The answer is dropped, so an item inside a submenu is never the default action.
          fill(submenu, item.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
          break;
        }
        case MenuItem::Kind::Item:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          // The widget owns this copy and frees it with itself; the Menu passed in may be gone
          // long before a click.
          g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
          // `this` stays valid as signal data because Impl lives on the heap and only its
          // unique_ptr moves.
          g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
          if (first == nullptr && item.enabled) first = widget;
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return first;
  }

  // Order matters: GTK items start hidden, so they are shown first, and the secondary target must
  // be a visible item of the menu already set. A null target turns that activation off.
  void apply(const Menu& menu) {
    GtkWidget* widget = gtk_menu_new();
    GtkWidget* first = fill(widget, menu.items);
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator, GTK_MENU(widget));
    app_indicator_set_secondary_activate_target(indicator, first);
  }
};

Result<std::shared_ptr<IndicatorTrayIcon>> IndicatorTrayIcon::create(
    WebApplication& app, TrayIconSpec spec, const std::optional<RgbaIcon>& icon,
    const std::filesystem::path& icon_folder) {
  auto impl = std::make_unique<Impl>();
  impl->app = &app;
  impl->id = spec.id;
  impl->on_menu_event = std::move(spec.on_menu_event);

  std::string icon_name = kFallbackIcon;
  std::string theme_path;
  // A failed save is not fatal: the fallback name stays and no theme path is set. On success the
  // id "app" gives app.png in the folder, which is found by the bare name "app" once the folder is
  // the theme path.
  if (icon && save_icon_png(*icon, icon_folder / (spec.id + ".png"))) {
    icon_name = spec.id;
    theme_path = icon_folder.string();
  }
  impl->indicator = app_indicator_new(spec.id.c_str(), icon_name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) return fail(kTrayIconFailed, spec.id);
  if (!theme_path.empty()) app_indicator_set_icon_theme_path(impl->indicator, theme_path.c_str());
  app_indicator_set_title(impl->indicator, spec.tooltip.c_str());
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl->apply(spec.menu);
  return std::shared_ptr<IndicatorTrayIcon>(new IndicatorTrayIcon(std::move(impl)));
}

IndicatorTrayIcon::IndicatorTrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IndicatorTrayIcon::~IndicatorTrayIcon() {
  AppIndicator* indicator = std::exchange(impl_->indicator, nullptr);
  if (indicator == nullptr) return;
  // Captures the pointer by value, not the icon being destroyed. Passive status hides the
  // indicator before this reference to it is dropped.
  auto released = impl_->app->call_on_ui([indicator]() -> Result<void> {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    return {};
  });
  (void)released;  // after the event loop ended the process is going anyway
}

std::string IndicatorTrayIcon::id() const {
  return impl_->id;
}

Result<void> IndicatorTrayIcon::set_menu(const Menu& menu) {
  // The lambda borrows `menu`, so this relies on call_on_ui not returning before the lambda has
  // run.
  return impl_->app->call_on_ui([this, &menu]() -> Result<void> {
    impl_->apply(menu);
    return {};
  });
}

TrayHostWatch::TrayHostWatch() {
  // The watch holds its own reference to the flag, dropped when the watch ends.
  auto* held = new std::shared_ptr<std::atomic<bool>>(available_);
  // GLib also calls the second handler when the name has no owner at the start or the bus
  // connection is lost. The last argument frees `held` once the watch no longer needs it, so the
  // destructor must not delete it.
  watch_id_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(false);
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
}

TrayHostWatch::~TrayHostWatch() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
}

}  // namespace pelm::platform::gtk
