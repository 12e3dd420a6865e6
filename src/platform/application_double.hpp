#pragma once
// Recording test doubles of the application, its windows, the tray icon, the jump list and the
// single-instance guard. They keep the state a real platform would show (visible, minimised,
// maximised, on the taskbar...), record every call in order, fail the operations a test names,
// and keep posted UI work until the test runs it.
//
// Thread safety: every double may be shared between threads (each takes its own lock; no lock
// is held while a posted task or a handler runs).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "platform/single_instance.hpp"

namespace pelm::platform {

// Operations that a test makes fail, by name ("show", "emit", "set_menu"...), until restored.
class FailureScript {
 public:
  void fail(const std::string& operation, Error error);
  void restore(const std::string& operation);
  // The scripted error of `operation`, or none.
  std::optional<Error> failure(const std::string& operation) const;

 private:
  mutable Mutex mutex_;
  std::map<std::string, Error> failures_ GUARDED_BY(mutex_);
};

class RecordingWindow final : public Window {
 public:
  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool skip_taskbar = false;
    bool focused = false;
    bool closed = false;
    friend bool operator==(const State&, const State&) = default;
  };

  explicit RecordingWindow(std::string label);
  RecordingWindow(std::string label, State state);

  // Failures by operation name: the names of the Window members ("set_skip_taskbar"...).
  FailureScript& failures() { return failures_; }
  State state() const;
  // Whether maximize and unmaximize change the state only when wait_until_maximized runs, as
  // a window manager that applies them a moment later; off: at once.
  void set_maximize_applied_later(bool later);
  // The calls in order: the member name, "set_skip_taskbar" with ":true" or ":false".
  std::vector<std::string> calls() const;
  void clear_calls();

  std::string label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> set_skip_taskbar(bool skip) override;
  Result<bool> is_minimized() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<bool> is_maximized() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  // Applies a maximise or unmaximise still pending and answers the state; does not wait.
  Result<bool> wait_until_maximized(bool maximized, std::chrono::milliseconds limit) override;
  Result<void> start_dragging() override;
  // Marks the window closed (a close-request handler is the application's business).
  Result<void> close() override;

 private:
  Result<void> change(const std::string& call, const std::function<void(State&)>& apply);
  Result<bool> query(const std::string& call, bool State::*member);

  const std::string label_;
  FailureScript failures_;
  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_);
  bool applied_later_ GUARDED_BY(mutex_) = false;
  std::optional<bool> pending_maximized_ GUARDED_BY(mutex_);  // asked for, not yet applied
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
};

class RecordingTrayIcon final : public TrayIcon {
 public:
  explicit RecordingTrayIcon(TrayIconSpec spec);

  // "set_menu" fails on request; the menu then stays.
  FailureScript& failures() { return failures_; }
  const TrayIconSpec& spec() const { return spec_; }
  Menu menu() const;
  // How many times set_menu changed the menu.
  std::size_t menu_changes() const;

  std::string id() const override { return spec_.id; }
  Result<void> set_menu(const Menu& menu) override;

 private:
  const TrayIconSpec spec_;
  FailureScript failures_;
  mutable Mutex mutex_;
  Menu menu_ GUARDED_BY(mutex_);
  std::size_t menu_changes_ GUARDED_BY(mutex_) = 0;
};

class RecordingJumpList final : public JumpListBackend {
 public:
  // "apply" fails on request.
  FailureScript& failures() { return failures_; }
  // Every list applied successfully, in order.
  std::vector<JumpList> applied() const;

  Result<void> apply(const JumpList& list) override;

 private:
  FailureScript failures_;
  mutable Mutex mutex_;
  std::vector<JumpList> applied_ GUARDED_BY(mutex_);
};

class RecordingApplication final : public Application {
 public:
  struct Event {
    std::string name;
    json::OrderedValue payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  RecordingApplication();

  // Failures by operation name: "create_window", "emit", "post_to_ui", "create_tray_icon",
  // "executable_path".
  FailureScript& failures() { return failures_; }

  // Puts a window in place, as the configuration or an earlier call would have made it.
  std::shared_ptr<RecordingWindow> add_window(const std::string& label);
  std::shared_ptr<RecordingWindow> add_window(const std::string& label,
                                              RecordingWindow::State state);
  std::shared_ptr<RecordingWindow> recording_window(const std::string& label);
  void remove_window(const std::string& label);
  std::vector<WindowSpec> created_windows() const;
  // Asks the close-request handler about `label`, as a close by the user would: true when
  // the window closed.
  bool request_close(const std::string& label);

  std::vector<Event> events() const;
  std::vector<int> exit_codes() const;
  // Whether the windows' pages keep the application running when a user quits (quit()).
  void set_pages_keep_open(bool keep);
  std::shared_ptr<RecordingTrayIcon> recording_tray_icon(const std::string& id);
  RecordingJumpList& recording_jump_list() { return jump_list_; }
  void set_executable_path(std::filesystem::path path);

  // Posted UI tasks waiting to run.
  std::size_t posted_count() const;
  // Runs the waiting tasks (and any they post) in order; answers how many ran.
  std::size_t run_posted();

  std::shared_ptr<Window> window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  void set_close_request_handler(CloseRequestHandler handler) override;
  Result<void> emit(std::string_view name, const json::OrderedValue& payload) override;
  void exit(int code) override;
  void quit(int code, std::function<void()> agreed) override;
  // Once exit() was called (a quit the pages agreed to included).
  bool ending() const override;
  void set_quit_details(std::function<std::string()> details) override;
  // What the quit details say now (null when none were set).
  std::string quit_details() const;
  Result<void> post_to_ui(std::function<void()> task) override;
  Result<std::shared_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec) override;
  std::shared_ptr<TrayIcon> tray_icon(std::string_view id) override;
  JumpListBackend& jump_list() override { return jump_list_; }
  Result<std::filesystem::path> executable_path() override;

 private:
  FailureScript failures_;
  RecordingJumpList jump_list_;
  mutable Mutex mutex_;
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> windows_ GUARDED_BY(mutex_);
  std::vector<WindowSpec> created_ GUARDED_BY(mutex_);
  CloseRequestHandler close_handler_ GUARDED_BY(mutex_);
  std::vector<Event> events_ GUARDED_BY(mutex_);
  std::vector<int> exit_codes_ GUARDED_BY(mutex_);
  bool pages_keep_open_ GUARDED_BY(mutex_) = false;
  std::function<std::string()> quit_details_ GUARDED_BY(mutex_);
  std::deque<std::function<void()>> posted_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<RecordingTrayIcon>, std::less<>> trays_ GUARDED_BY(mutex_);
  std::filesystem::path executable_ = "/opt/pelm/pelm-desktop";
};

class ScriptedSingleInstance final : public SingleInstanceGuard {
 public:
  // What claim answers (Primary unless set), or a failure.
  void answer(Result<Role> role);
  // The starts that claim was given, in order.
  std::vector<SecondStart> claims() const;
  // Plays a later start of the program: calls the handler of the primary claim and answers
  // whether it took the start. False when there is none.
  bool second_start(SecondStart start);

  Result<Role> claim(const SecondStart& self, SecondStartHandler on_second_start) override;

 private:
  mutable Mutex mutex_;
  Result<Role> answer_ GUARDED_BY(mutex_) = Role::Primary;
  std::vector<SecondStart> claims_ GUARDED_BY(mutex_);
  SecondStartHandler handler_ GUARDED_BY(mutex_);
};

}  // namespace pelm::platform
