/*
 * Presents a WebApplication through the shell's application interface. Windows are handed out as
 * light handles that hold a label and look the window up again on each operation, together with a
 * shared flag that tells whether a tray host is there. Tray icons are created on the UI thread and
 * kept by id behind the mutex, while events, exit and UI tasks are passed straight on. The
 * WebApplication is held by reference and must outlive this object and its handles.
 */
#include "platform/gtk/desktop_application.hpp"

#include <system_error>
#include <utility>

#include "json/json.hpp"

namespace pelm::platform::gtk {
namespace {

// A window of the WebApplication, named by its label: every operation goes through the label,
// so a handle of a closed window fails with "window_closed:<label>".
class LabelledWindow final : public Window {
 public:
  // The flag is shared, not copied as a value, so a handle made earlier still sees a tray host
  // come or go.
  LabelledWindow(WebApplication& web, std::string label,
                 std::shared_ptr<const std::atomic<bool>> tray_host)
      : web_(web), label_(std::move(label)), tray_host_(std::move(tray_host)) {}

  std::string label() const override { return label_; }
  Result<void> show() override { return web_.show_window(label_); }
  Result<void> hide() override {
    // Loaded on each call: the same handle may minimise now and hide later.
    if (!tray_host_->load()) return web_.minimize_window(label_);
    return web_.hide_window(label_);
  }
  Result<void> set_focus() override { return web_.focus_window(label_); }
  Result<void> set_skip_taskbar(bool skip) override {
    // Only setting the skip is held back; clearing it goes through with or without a tray host.
    // The answer is success though nothing changed, but a closed window still fails as in the
    // other operations.
    if (skip && !tray_host_->load()) {
      // Keep the button: without a tray it is the way back to the window.
      return web_.has_window(label_) ? Result<void>() : fail(kWindowClosed, label_);
    }
    return web_.set_skip_taskbar(label_, skip);
  }
  Result<bool> is_minimized() override { return web_.is_minimized(label_); }
  Result<void> minimize() override { return web_.minimize_window(label_); }
  Result<void> unminimize() override { return web_.restore_window(label_); }
  Result<bool> is_maximized() override { return web_.is_maximized(label_); }
  Result<void> maximize() override { return web_.maximize_window(label_); }
  Result<void> unmaximize() override { return web_.unmaximize_window(label_); }
  Result<bool> wait_until_maximized(bool maximized, std::chrono::milliseconds limit) override {
    return web_.wait_until_maximized(label_, maximized, limit);
  }
  Result<void> start_dragging() override { return web_.start_drag(label_); }
  Result<void> close() override { return web_.close_window(label_); }

 private:
  WebApplication& web_;
  const std::string label_;
  const std::shared_ptr<const std::atomic<bool>> tray_host_;
};

}  // namespace

DesktopApplication::DesktopApplication(WebApplication& web, DesktopApplicationSettings settings)
    : web_(web), settings_(std::move(settings)) {}

DesktopApplication::~DesktopApplication() {
  // Locked because tray_icon() may read the map from other threads. Clearing drops this object's
  // share only; an icon that a caller still holds lives on.
  std::lock_guard lock(mutex_);
  trays_.clear();
}

std::shared_ptr<Window> DesktopApplication::window(std::string_view label) {
  std::string name(label);
  // Null tells that there is no such window now. It may still close after this check, and then the
  // handle's operations fail instead.
  if (!web_.has_window(name)) return nullptr;
  return std::make_shared<LabelledWindow>(web_, std::move(name), tray_host_.flag());
}

Result<std::shared_ptr<Window>> DesktopApplication::create_window(
    const platform::WindowSpec& spec) {
  WindowOptions options;
  options.spec = spec;
  if (auto made = web_.create_window(options); !made) return fail_from(made);
  return std::make_shared<LabelledWindow>(web_, spec.label, tray_host_.flag());
}

void DesktopApplication::set_close_request_handler(platform::CloseRequestHandler handler) {
  // Copies of the lambda below share this one handler.
  auto shared = std::make_shared<platform::CloseRequestHandler>(std::move(handler));
  web_.set_close_request_handler([this, shared](const std::string& label) {
    // The answers are reversed between the two sides: true here holds the close back. An empty
    // handler therefore answers false and the window closes, just as a handler that answers true
    // does.
    if (!*shared) return false;
    LabelledWindow window(web_, label, tray_host_.flag());
    return !(*shared)(window);  // the handler answers whether the close goes on
  });
}

Result<void> DesktopApplication::emit(std::string_view name, const json::OrderedValue& payload) {
  return web_.emit(name, json::write(payload));
}

void DesktopApplication::exit(int code) {
  web_.exit(code);
}

void DesktopApplication::quit(int code, std::function<void()> agreed) {
  web_.exit_when_pages_agree(code, std::move(agreed));
}

bool DesktopApplication::ending() const {
  return web_.ending();
}

void DesktopApplication::set_quit_details(std::function<std::string()> details) {
  web_.set_quit_details(std::move(details));
}

Result<void> DesktopApplication::post_to_ui(std::function<void()> task) {
  return web_.post(std::move(task));
}

Result<std::shared_ptr<TrayIcon>> DesktopApplication::create_tray_icon(TrayIconSpec spec) {
  // The UI call returns only success or an error, so the icon comes back through this captured
  // variable. That relies on call_on_ui returning after the lambda has run.
  Result<std::shared_ptr<TrayIcon>> out = fail(kTrayIconFailed, spec.id);
  auto made = web_.call_on_ui([&]() -> Result<void> {
    std::lock_guard lock(mutex_);
    // The check and the insertion share one lock, so two calls with the same id cannot both
    // succeed.
    if (trays_.contains(spec.id)) return fail(kTrayIconTaken, spec.id);
    // Copied first, because spec is moved from before the id is used as the key.
    const std::string id = spec.id;
    auto icon = IndicatorTrayIcon::create(web_, std::move(spec), settings_.tray_image,
                                          settings_.tray_image_folder);
    // Nothing has been stored yet, so a failed creation leaves the id free for another try.
    if (!icon) return fail_from(icon);
    trays_.emplace(id, *icon);
    out = std::shared_ptr<TrayIcon>(*icon);
    return {};
  });
  if (!made) return fail_from(made);
  return out;
}

std::shared_ptr<TrayIcon> DesktopApplication::tray_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  // The caller gets its own share of the icon, which stays valid after the lock is released.
  return it == trays_.end() ? nullptr : it->second;
}

Result<std::filesystem::path> DesktopApplication::executable_path() {
  if (!settings_.relaunch_program.empty()) return settings_.relaunch_program;
  std::error_code error;
  // On Linux this link names the running program's file, whatever name or working directory it was
  // started with.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(system_error("executable_path_failed", "/proc/self/exe", error));
  return path;
}

}  // namespace pelm::platform::gtk
