#pragma once
// Shared by the control API's tests: a real server on 127.0.0.1:0 with a scripted dispatcher,
// and a small blocking HTTP client that can also send raw bytes. Compiled once
// (test_support.cpp): the HTTP client's Beast code stays out of the tests.
//
// Thread safety: the scripted dispatcher and the server's log lines are reached from the
// server's threads and sit behind their mutexes; the rest is for the test's thread.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "control_api/server.hpp"
#include "net/runtime.hpp"

namespace boost::asio::ip {
class tcp;
}  // namespace boost::asio::ip
namespace boost::beast::http {}

namespace pelm::control_api::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline const std::string kToken = "tok-0123456789abcdef0123456789abcdef";  // 36 characters

inline ControlApiConfig enabled_config() {
  ControlApiConfig config;
  config.enabled = true;
  config.bind.port = 0;
  config.bearer_token = kToken;
  return config;
}

// A settable monotonic clock, shared by copies.
class ManualClock {
 public:
  MonotonicClock reader() const {
    return [ticks = ticks_] { return MonotonicInstant(MonotonicInstant::duration(ticks->load())); };
  }
  void advance(std::chrono::seconds by) {
    ticks_->fetch_add(std::chrono::duration_cast<MonotonicInstant::duration>(by).count());
  }

 private:
  std::shared_ptr<std::atomic<MonotonicInstant::rep>> ticks_ =
      std::make_shared<std::atomic<MonotonicInstant::rep>>(1'000'000'000'000);
};

// Holds scripted commands until the test opens it; polled, so any thread may open it.
class Gate {
 public:
  void open() { open_->store(true); }
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

using Script = std::function<asio::awaitable<Result<json::Value>>(
    records::DesktopIpcRequest request, std::optional<StreamTarget> stream)>;

// Answers every command with {"command": ..., "payload": ...}.
Script echo_script();

// The dispatcher of the test server: per-command scripts (echo for the rest), counting calls
// and the runs that were cancelled. Thread-safe.
class ScriptedDispatcher {
 public:
  void on(const std::string& command, Script script) {
    const std::lock_guard lock(mutex_);
    scripts_[command] = std::move(script);
  }
  int calls() const { return calls_->load(); }
  int cancelled() const { return cancelled_->load(); }
  int finished() const { return finished_->load(); }

  Dispatcher dispatcher();

 private:
  Mutex mutex_;
  std::map<std::string, Script> scripts_ GUARDED_BY(mutex_);
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// A server of its own runtime; stops with it.
class TestServer {
 public:
  explicit TestServer(ControlApiConfig config = enabled_config(), ServerOptions options = {});

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> log_lines() const {
    const std::lock_guard lock(mutex_);
    return log_lines_;
  }
  std::vector<std::string> error_lines() const {
    const std::lock_guard lock(mutex_);
    return error_lines_;
  }

  ScriptedDispatcher dispatcher;
  ManualClock clock;

 private:
  ControlApiConfig config_;
  mutable Mutex mutex_;
  std::vector<std::string> log_lines_ GUARDED_BY(mutex_);
  std::vector<std::string> error_lines_ GUARDED_BY(mutex_);
  std::uint16_t port_ = 0;
  net::Runtime runtime_{net::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  std::future<Result<void>> done_;
};

struct Call {
  std::string method = "POST";
  std::string target = "/v1/control/command";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool with_token = true;
  bool json_type = true;
  std::string address = "127.0.0.1";  // where the server listens
};

// One request on a connection of its own. Status 0 when no answer came.
Reply send(std::uint16_t port, const Call& call);

inline Reply command(std::uint16_t port, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Call call;
  call.body = body;
  call.headers = std::move(headers);
  return send(port, call);
}

// Writes raw bytes and reads whatever comes back until the server closes (or `limit` passes).
std::string exchange_raw(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// The status code of a raw answer ("HTTP/1.1 413 ..."), 0 when none.
inline int raw_status(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace pelm::control_api::testing
