// The end-to-end probe: one window with an embedded page whose script calls the host through
// the bridge. Commands are answered on a worker thread, as the application answers its own:
//   echo  -> {"echo": payload, "window": label}     fail -> rejected with "echo_failed"
//   emit  -> sends "probe://event" with the payload to every window
//   open  -> opens a second window                   quit -> ends the program with code 0
// Started with --pelm-automation it lets WebKitWebDriver drive its windows.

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

#include "platform/gtk/web_application.hpp"

namespace gtk = pelm::platform::gtk;

namespace {

constexpr std::string_view kAutomationSwitch = "--pelm-automation";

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

void answer(gtk::WebApplication& app, const gtk::Invocation& call, gtk::InvokeReply reply) {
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
    auto opened = app.create_window({.label = "second", .url = "index.html?window=second",
                                     .title = "Probe 2", .width = 500, .height = 400});
    return opened ? reply.resolve(R"({"opened":true})") : reply.reject(opened.error().message());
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
  for (int i = 1; i < argc; ++i) automation = automation || argv[i] == kAutomationSwitch;

  gtk::WebApplicationOptions options;
  options.identifier = "com.pelm.e2e-probe";
  options.display_name = "Pelm probe";
  options.version = "0.1.0";
  options.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' asset:; "
      "connect-src 'self' asset:";
  options.embedded = read_probe_file;
  options.automation = automation;
  auto created = gtk::WebApplication::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().diagnostic().c_str());
    return 1;
  }
  auto& app = **created;
  Worker worker;
  app.set_invoke_handler([&](gtk::Invocation call, gtk::InvokeReply reply) {
    worker.push([&app, call = std::move(call), reply = std::make_shared<gtk::InvokeReply>(
                                                    std::move(reply))]() mutable {
      answer(app, call, std::move(*reply));
    });
  });
  app.set_close_request_handler([&](const std::string& label) {
    if (label == "main") app.exit(0);
    return false;
  });
  auto shown = app.create_window({.label = "main", .url = "index.html", .title = "Probe",
                                  .width = 800, .height = 600, .min_width = 400,
                                  .min_height = 300});
  if (!shown) {
    std::fprintf(stderr, "%s\n", shown.error().diagnostic().c_str());
    return 1;
  }
  return app.run();
}
