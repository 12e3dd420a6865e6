// The end-to-end probe: one window with an embedded page whose script calls the host through
// the bridge. Commands are answered on a worker thread, as the application answers its own:
//   echo  -> {"echo": payload, "window": label}     fail -> rejected with "echo_failed"
//   emit  -> sends "probe://event" with the payload to every window
//   open  -> opens a window labelled by the payload (a text; default "second"); only "main"
//            and "project-canvas-*" windows hear events                  quit -> ends the program
//            with code 0
//   close -> asks the main window to close: it hides to the tray (minimises without a tray host)
//   state -> {"visible", "trayHost"} of the main window
// Documents of http://127.0.0.1:<port>/ may be shown too (of another origin than the page
// scheme's). A second start hands its arguments to the first (event "probe://second-start") and
// ends with code 0. Started with --pelm-automation it lets WebKitWebDriver drive its windows.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/env.hpp"
#include "platform/gtk/desktop_application.hpp"
#include "platform/gtk/unix_single_instance.hpp"
#include "platform/gtk/web_application.hpp"

namespace gtk = pelm::platform::gtk;

namespace {

// Work queue of one thread; stopped and joined by its owner.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::thread thread_;
};

// The probe keeps no jump list.
class NoJumpList final : public pelm::platform::JumpListBackend {
 public:
  pelm::Result<void> apply(const pelm::platform::JumpList&) override { return {}; }
};

std::optional<gtk::EmbeddedFile> read_probe_file(std::string_view path) {
  const std::filesystem::path root = PELM_PROBE_WEB_DIR;
  const std::string name(path.substr(path.starts_with('/') ? 1 : 0));
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  std::ifstream in(root / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string type = "application/octet-stream";
  if (name.ends_with(".html")) type = "text/html";
  if (name.ends_with(".js")) type = "text/javascript";
  if (name.ends_with(".css")) type = "text/css";
  return gtk::EmbeddedFile{type, bytes.str()};
}

void answer(gtk::WebApplication& app, gtk::DesktopApplication& desktop, const gtk::Invocation& call,
            gtk::InvokeReply reply) {
  if (call.name != "desktop_invoke") return reply.reject("unknown_invoke:" + call.name);
  auto args = nlohmann::json::parse(call.args_json, nullptr, false);
  if (args.is_discarded() || !args.contains("request")) return reply.reject("request_missing");
  const auto& request = args["request"];
  const std::string command = request.value("command", "");
  const nlohmann::json payload = request.value("payload", nlohmann::json());
  if (command == "echo") {
    return reply.resolve(nlohmann::json{{"echo", payload}, {"window", call.window_label}}.dump());
  }
  if (command == "fail") return reply.reject("echo_failed");
  if (command == "emit") {
    auto sent = app.emit("probe://event", payload.dump());
    return sent ? reply.resolve("null") : reply.reject(sent.error().message());
  }
  if (command == "open") {
    gtk::WindowOptions window;
    auto& spec = window.spec;
    spec.label = payload.is_string() ? payload.get<std::string>() : "second";
    spec.url = "index.html?window=" + spec.label;
    spec.title = "Probe " + spec.label;
    spec.width = 500;
    spec.height = 400;
    auto opened = app.create_window(window);
    return opened ? reply.resolve(R"({"opened":true})") : reply.reject(opened.error().message());
  }
  if (command == "close") {
    auto main = desktop.window("main");
    auto closed = main ? main->close() : pelm::fail("window_closed:main");
    return closed ? reply.resolve("null") : reply.reject(closed.error().message());
  }
  if (command == "state") {
    auto visible = app.is_visible("main");
    if (!visible) return reply.reject(visible.error().message());
    return reply.resolve(
        nlohmann::json{{"visible", *visible}, {"trayHost", desktop.tray_host_available()}}.dump());
  }
  if (command == "quit") {
    reply.resolve("null");
    return app.exit(0);
  }
  reply.reject("unknown_command:" + command);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  pelm::platform::SecondStart self;
  self.working_folder = std::filesystem::current_path();
  for (int i = 0; i < argc; ++i) {
    automation = automation || (i > 0 && argv[i] == gtk::kAutomationSwitch);
    self.args.emplace_back(argv[i]);
  }

  gtk::WebApplicationOptions options;
  options.identifier = "com.pelm.e2e-probe";
  options.display_name = "Pelm probe";
  options.version = "0.1.0";
  options.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' asset:; "
      "connect-src 'self' asset:";
  options.embedded = read_probe_file;
  options.automation = automation;
  // Documents of a loopback web server, of another origin than the page scheme's: a window may
  // show them here so that the tests see what such a document gets.
  options.also_navigable = [](std::string_view uri) {
    return uri.starts_with("http://127.0.0.1:");
  };
  options.hears_events = [](std::string_view label) {
    return label == "main" || label.starts_with("project-canvas-");
  };
  options.icon = gtk::RgbaIcon{2, 2, std::string(16, '\x7f')};
  auto created = gtk::WebApplication::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().diagnostic().c_str());
    return 1;
  }
  auto& app = **created;
  const auto instance_folder =
      gtk::default_instance_folder(pelm::env::Environment::from_process(), "com.pelm.e2e-probe");
  gtk::DesktopApplication desktop(app, {.jump_list = std::make_unique<NoJumpList>(),
                                        .tray_image = gtk::RgbaIcon{2, 2, std::string(16, '\x7f')},
                                        .tray_image_folder = instance_folder / "icons",
                                        .relaunch_program = {}});

  gtk::UnixSingleInstanceSettings instance;
  instance.folder = instance_folder;
  gtk::UnixSingleInstance guard(instance);
  auto role = guard.claim(self, [&desktop](pelm::platform::SecondStart start) {
    auto args = nlohmann::ordered_json(start.args);
    auto posted =
        desktop.post_to_ui([&desktop, args] { (void)desktop.emit("probe://second-start", args); });
    return posted.has_value();
  });
  if (!role) {
    std::fprintf(stderr, "%s\n", role.error().diagnostic().c_str());
    return 1;
  }
  if (*role == pelm::platform::SingleInstanceGuard::Role::Handed) return 0;

  Worker worker;
  app.set_invoke_handler([&](gtk::Invocation call, gtk::InvokeReply reply) {
    worker.push([&app, &desktop, call = std::move(call),
                 reply = std::make_shared<gtk::InvokeReply>(std::move(reply))]() mutable {
      answer(app, desktop, call, std::move(*reply));
    });
  });
  // The main window hides to the tray as the application's does.
  desktop.set_close_request_handler([](pelm::platform::Window& window) {
    if (window.label() != "main") return true;
    if (window.hide()) (void)window.set_skip_taskbar(true);
    return false;
  });
  auto tray =
      desktop.create_tray_icon({.id = "pelm-probe-tray",
                                .tooltip = "Probe",
                                .menu = {{pelm::platform::MenuItem::item("tray.show", "Show"),
                                          pelm::platform::MenuItem::separator(),
                                          pelm::platform::MenuItem::item("tray.exit", "Exit")}},
                                .menu_on_left_click = false,
                                .on_menu_event =
                                    [&](const std::string& id) {
                                      if (id == "tray.exit") app.exit(0);
                                      if (id == "tray.show") (void)app.show_window("main");
                                    },
                                .on_icon_event = {}});
  if (!tray) {
    std::fprintf(stderr, "%s\n", tray.error().diagnostic().c_str());
    return 1;
  }
  gtk::WindowOptions main_window;
  main_window.spec = {.label = "main",
                      .url = "index.html",
                      .title = "Probe",
                      .width = 800,
                      .height = 600,
                      .min_width = 400,
                      .min_height = 300};
  if (auto shown = app.create_window(main_window); !shown) {
    std::fprintf(stderr, "%s\n", shown.error().diagnostic().c_str());
    return 1;
  }
  return app.run();
}
