/*
 * Stands in for the desktop application in tests: windows, tray icons, the jump list and the
 * single-instance claim live in memory and record what was asked of them, for the test to read
 * back. Failures are scripted by operation name. Posted tasks wait in a queue until the test runs
 * them, and the test also plays the user who closes a window or starts the program again. State
 * sits behind mutexes; tasks, close handlers and second-start handlers are called with the
 * application's or instance's lock released, so they can call back in.
 */
#include "platform/application_double.hpp"

#include <utility>

namespace pelm::platform {

void FailureScript::fail(const std::string& operation, Error error) {
  const std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void FailureScript::restore(const std::string& operation) {
  const std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

// Answers a copy, so a caller may move from it while the script keeps the error: a scripted
// operation goes on failing until restore() is called for it.
std::optional<Error> FailureScript::failure(const std::string& operation) const {
  const std::lock_guard lock(mutex_);
  const auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

RecordingWindow::RecordingWindow(std::string label) : label_(std::move(label)) {}

RecordingWindow::RecordingWindow(std::string label, State state)
    : label_(std::move(label)), state_(state) {}

RecordingWindow::State RecordingWindow::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::vector<std::string> RecordingWindow::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingWindow::clear_calls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

// The failure key is the call up to its first colon, so "set_skip_taskbar:true" is recorded in
// full but fails under "set_skip_taskbar"; a call without a colon is its own key. The call is
// recorded first, so refused calls show up in calls() too, and a closed window outranks a scripted
// failure. `apply` runs with mutex_ held and must not call the window's own locking methods.
Result<void> RecordingWindow::change(const std::string& call,
                                     const std::function<void(State&)>& apply) {
  const std::string operation = call.substr(0, call.find(':'));
  const std::lock_guard lock(mutex_);
  calls_.push_back(call);
  if (state_.closed) return fail(kWindowClosed, label_);
  if (auto error = failures_.failure(operation)) return fail(std::move(*error));
  apply(state_);
  return {};
}

// Uses the whole call text as the failure key, since queries carry no argument. Recording and the
// order of the checks match change().
Result<bool> RecordingWindow::query(const std::string& call, bool State::*member) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(call);
  if (state_.closed) return fail(kWindowClosed, label_);
  if (auto error = failures_.failure(call)) return fail(std::move(*error));
  return state_.*member;
}

Result<void> RecordingWindow::show() {
  return change("show", [](State& s) { s.visible = true; });
}
Result<void> RecordingWindow::hide() {
  return change("hide", [](State& s) {
    s.visible = false;
    s.focused = false;
  });
}
Result<void> RecordingWindow::set_focus() {
  return change("set_focus", [](State& s) { s.focused = true; });
}
Result<void> RecordingWindow::set_skip_taskbar(bool skip) {
  return change(skip ? "set_skip_taskbar:true" : "set_skip_taskbar:false",
                [skip](State& s) { s.skip_taskbar = skip; });
}
Result<bool> RecordingWindow::is_minimized() {
  return query("is_minimized", &State::minimized);
}
Result<void> RecordingWindow::minimize() {
  return change("minimize", [](State& s) { s.minimized = true; });
}
Result<void> RecordingWindow::unminimize() {
  return change("unminimize", [](State& s) { s.minimized = false; });
}
Result<bool> RecordingWindow::is_maximized() {
  return query("is_maximized", &State::maximized);
}
// With delayed application on, the request is only noted and is_maximized() keeps answering the
// old state until wait_until_maximized() applies it. A later maximize or unmaximize overwrites the
// noted one, so only the last counts.
Result<void> RecordingWindow::maximize() {
  return change("maximize", [this](State& s) REQUIRES(mutex_) {
    if (applied_later_) {
      pending_maximized_ = true;
    } else {
      s.maximized = true;
    }
  });
}
Result<void> RecordingWindow::unmaximize() {
  return change("unmaximize", [this](State& s) REQUIRES(mutex_) {
    if (applied_later_) {
      pending_maximized_ = false;
    } else {
      s.maximized = false;
    }
  });
}
// Does not wait and ignores both arguments: it applies the noted request, if there is one, and
// answers the resulting state, which may differ from the one asked for.
Result<bool> RecordingWindow::wait_until_maximized(bool, std::chrono::milliseconds) {
  auto applied = change("wait_until_maximized", [this](State& s) REQUIRES(mutex_) {
    // Tests whether a request is noted, not its value, so a noted unmaximize (false) is applied as
    // well. The exchange empties it, so each request is applied once.
    if (pending_maximized_) s.maximized = *std::exchange(pending_maximized_, std::nullopt);
  });
  if (!applied) return fail_from(applied);
  // change() has released the lock by now, so it is taken again to read the state.
  const std::lock_guard lock(mutex_);
  return state_.maximized;
}
// Turning this off does not drop a request already noted; the next wait_until_maximized() still
// applies it.
void RecordingWindow::set_maximize_applied_later(bool later) {
  const std::lock_guard lock(mutex_);
  applied_later_ = later;
}
Result<void> RecordingWindow::start_dragging() {
  return change("start_dragging", [](State&) {});
}
// Closes at once without asking a close-request handler; RecordingApplication::request_close()
// does the asking. Afterwards the window's operations fail with the closed error, though they are
// still recorded.
Result<void> RecordingWindow::close() {
  return change("close", [](State& s) {
    s.closed = true;
    s.visible = false;
  });
}

RecordingTrayIcon::RecordingTrayIcon(TrayIconSpec spec)
    : spec_(std::move(spec)), menu_(spec_.menu) {}

Menu RecordingTrayIcon::menu() const {
  const std::lock_guard lock(mutex_);
  return menu_;
}

std::size_t RecordingTrayIcon::menu_changes() const {
  const std::lock_guard lock(mutex_);
  return menu_changes_;
}

// A scripted failure leaves both the menu and the change count as they were, so menu_changes()
// counts successful changes only.
Result<void> RecordingTrayIcon::set_menu(const Menu& menu) {
  if (auto error = failures_.failure("set_menu")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  menu_ = menu;
  ++menu_changes_;
  return {};
}

std::vector<JumpList> RecordingJumpList::applied() const {
  const std::lock_guard lock(mutex_);
  return applied_;
}

Result<void> RecordingJumpList::apply(const JumpList& list) {
  if (auto error = failures_.failure("apply")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  applied_.push_back(list);
  return {};
}

RecordingApplication::RecordingApplication() = default;

std::shared_ptr<RecordingWindow> RecordingApplication::add_window(const std::string& label) {
  return add_window(label, RecordingWindow::State{});
}

// Replaces a window that has the same label; holders of the old one keep it, but lookups find the
// new one. Unlike create_window(), this is not listed in created_windows() and cannot be made to
// fail by the script.
std::shared_ptr<RecordingWindow> RecordingApplication::add_window(const std::string& label,
                                                                  RecordingWindow::State state) {
  auto window = std::make_shared<RecordingWindow>(label, state);
  const std::lock_guard lock(mutex_);
  windows_.insert_or_assign(label, window);
  return window;
}

std::shared_ptr<RecordingWindow> RecordingApplication::recording_window(const std::string& label) {
  const std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

void RecordingApplication::remove_window(const std::string& label) {
  const std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::vector<WindowSpec> RecordingApplication::created_windows() const {
  const std::lock_guard lock(mutex_);
  return created_;
}

// Plays a user's close: true means the window was closed and forgotten. A missing window, a
// handler that answers false, or a close() that fails gives false, and in the last two cases the
// window is not removed here. Without a handler the close goes ahead.
bool RecordingApplication::request_close(const std::string& label) {
  const auto window = recording_window(label);
  if (!window) return false;
  CloseRequestHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // The handler is copied out and called unlocked, because it may use the application, whose
    // methods take the same mutex.
    handler = close_handler_;
  }
  if (handler && !handler(*window)) return false;
  if (!window->close()) return false;
  remove_window(label);
  return true;
}

std::vector<RecordingApplication::Event> RecordingApplication::events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> RecordingApplication::exit_codes() const {
  const std::lock_guard lock(mutex_);
  return exit_codes_;
}

std::shared_ptr<RecordingTrayIcon> RecordingApplication::recording_tray_icon(
    const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void RecordingApplication::set_executable_path(std::filesystem::path path) {
  const std::lock_guard lock(mutex_);
  executable_ = std::move(path);
}

std::size_t RecordingApplication::posted_count() const {
  const std::lock_guard lock(mutex_);
  return posted_.size();
}

// Runs tasks in posting order until the queue is empty, including those posted meanwhile: with two
// queued and the first posting a third, it answers 3. A task that keeps posting itself would keep
// this from returning.
std::size_t RecordingApplication::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(mutex_);
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

std::shared_ptr<Window> RecordingApplication::window(std::string_view label) {
  const std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> RecordingApplication::create_window(const WindowSpec& spec) {
  if (auto error = failures_.failure("create_window")) return fail(std::move(*error));
  auto window =
      std::make_shared<RecordingWindow>(spec.label, RecordingWindow::State{.visible = true});
  const std::lock_guard lock(mutex_);
  // A taken label fails before the spec is recorded, so created_windows() lists only the windows
  // that were made.
  if (windows_.contains(spec.label)) return fail("window_label_taken:" + spec.label);
  created_.push_back(spec);
  windows_.emplace(spec.label, window);
  return window;
}

void RecordingApplication::set_close_request_handler(CloseRequestHandler handler) {
  const std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

Result<void> RecordingApplication::emit(std::string_view name, const json::OrderedValue& payload) {
  if (auto error = failures_.failure("emit")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
  return {};
}

void RecordingApplication::exit(int code) {
  const std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
}

// exit() merely records its code, so one recorded code is what marks the application as ending.
bool RecordingApplication::ending() const {
  const std::lock_guard lock(mutex_);
  return !exit_codes_.empty();
}

void RecordingApplication::set_pages_keep_open(bool keep) {
  const std::lock_guard lock(mutex_);
  pages_keep_open_ = keep;
}

// When the pages keep the application open, neither `agreed` nor exit() runs and ending() is
// unaffected. Otherwise the base class calls `agreed` and then exit(), which locks mutex_ itself,
// so the lock must be released first.
void RecordingApplication::quit(int code, std::function<void()> agreed) {
  {
    const std::lock_guard lock(mutex_);
    if (pages_keep_open_) return;
  }
  Application::quit(code, std::move(agreed));
}

void RecordingApplication::set_quit_details(std::function<std::string()> details) {
  const std::lock_guard lock(mutex_);
  quit_details_ = std::move(details);
}

// Makes the text anew at each call, or answers JSON null when no function is set. The function
// runs with mutex_ held, so it must not call back into this application.
std::string RecordingApplication::quit_details() const {
  const std::lock_guard lock(mutex_);
  return quit_details_ ? quit_details_() : "null";
}

Result<void> RecordingApplication::post_to_ui(std::function<void()> task) {
  if (auto error = failures_.failure("post_to_ui")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  posted_.push_back(std::move(task));
  return {};
}

Result<std::shared_ptr<TrayIcon>> RecordingApplication::create_tray_icon(TrayIconSpec spec) {
  if (auto error = failures_.failure("create_tray_icon")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  if (trays_.contains(spec.id)) return fail("tray_icon_id_taken:" + spec.id);
  // Copied before the spec is moved into the icon, as the map still needs the id as its key.
  const std::string id = spec.id;
  auto tray = std::make_shared<RecordingTrayIcon>(std::move(spec));
  trays_.emplace(id, tray);
  return tray;
}

std::shared_ptr<TrayIcon> RecordingApplication::tray_icon(std::string_view id) {
  const std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

Result<std::filesystem::path> RecordingApplication::executable_path() {
  if (auto error = failures_.failure("executable_path")) return fail(std::move(*error));
  const std::lock_guard lock(mutex_);
  return executable_;
}

void ScriptedSingleInstance::answer(Result<Role> role) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(role);
}

std::vector<SecondStart> ScriptedSingleInstance::claims() const {
  const std::lock_guard lock(mutex_);
  return claims_;
}

// Plays another start of the program; false when no handler has been kept, otherwise the handler's
// own answer. The handler is called unlocked so that it may use this object.
bool ScriptedSingleInstance::second_start(SecondStart start) {
  SecondStartHandler handler;
  {
    const std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return false;
  return handler(std::move(start));
}

Result<SingleInstanceGuard::Role> ScriptedSingleInstance::claim(
    const SecondStart& self, SecondStartHandler on_second_start) {
  const std::lock_guard lock(mutex_);
  claims_.push_back(self);
  // Only a primary instance is told of later starts, so the handler is kept for that answer alone;
  // any other answer, or an error, leaves an earlier handler in place. The claim itself is
  // recorded in each case.
  if (answer_ && *answer_ == Role::Primary) handler_ = std::move(on_second_start);
  return answer_;
}

}  // namespace pelm::platform
