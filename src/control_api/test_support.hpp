#pragma once
// Shared by the control API's tests: a real server on 127.0.0.1:0 with a scripted dispatcher,
// and a small blocking HTTP client that can also send raw bytes.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "control_api/server.hpp"
#include "net/runtime.hpp"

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
  asio::awaitable<void> wait() const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!open_->load()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

using Script = std::function<asio::awaitable<Result<json::Value>>(
    records::DesktopIpcRequest request, std::optional<StreamTarget> stream)>;

// Answers every command with {"command": ..., "payload": ...}.
inline Script echo_script() {
  return [](records::DesktopIpcRequest request,
            std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    co_return json::Value{{"command", request.command}, {"payload", request.payload}};
  };
}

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

  Dispatcher dispatcher() {
    return [this](records::DesktopIpcRequest request,
                  std::optional<StreamTarget> stream) -> asio::awaitable<Result<json::Value>> {
      Script script = echo_script();
      {
        const std::lock_guard lock(mutex_);
        if (const auto it = scripts_.find(request.command); it != scripts_.end()) {
          script = it->second;
        }
      }
      calls_->fetch_add(1);
      struct Counter {
        std::shared_ptr<std::atomic<int>> finished, cancelled;
        bool done = false;
        ~Counter() { (done ? finished : cancelled)->fetch_add(1); }
      } counter{finished_, cancelled_};
      auto outcome = co_await script(std::move(request), std::move(stream));
      counter.done = true;
      co_return outcome;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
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
  explicit TestServer(ControlApiConfig config = enabled_config(), ServerOptions options = {})
      : config_(std::move(config)) {
    if (!options.dispatcher) options.dispatcher = dispatcher.dispatcher();
    if (!options.clock) options.clock = clock.reader();
    options.debug_log = [this](std::string_view tag, std::optional<double>,
                               std::string_view message) {
      const std::lock_guard lock(mutex_);
      log_lines_.push_back(std::string(tag) + " " + std::string(message));
    };
    options.error_line = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      error_lines_.emplace_back(line);
    };
    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    options.on_listening = [&listening](const IpSocketAddress& bound) {
      listening.set_value(bound.port);
    };
    done_ = asio::co_spawn(runtime_.context(), serve_control_api(config_, std::move(options)),
                           asio::use_future);
    // Listening, or ended (a start failure) first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (port.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        port_ = port.get();
        break;
      }
      if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
  }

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
  mutable std::mutex mutex_;
  std::vector<std::string> log_lines_, error_lines_;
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
inline Reply send(std::uint16_t port, const Call& call) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address(call.address), port}, error);
  if (error) return {};
  http::request<http::string_body> request{http::string_to_verb(call.method), call.target, 11};
  request.set(http::field::host, call.address + ":" + std::to_string(port));
  if (call.with_token) request.set(http::field::authorization, "Bearer " + kToken);
  if (call.json_type && call.method == "POST") {
    request.set(http::field::content_type, "application/json");
  }
  for (const auto& [name, value] : call.headers)
    request.set(name, value);
  request.body() = call.body;
  request.prepare_payload();
  http::write(socket, request, error);
  if (error) return {};
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  parser.skip(call.method == "HEAD");
  http::read(socket, buffer, parser, error);
  if (error) return {};
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    reply.headers[ascii::to_lower(field.name_string())] = std::string(field.value());
  }
  reply.body = parser.get().body();
  return reply;
}

inline Reply command(std::uint16_t port, const std::string& body,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Call call;
  call.body = body;
  call.headers = std::move(headers);
  return send(port, call);
}

// Writes raw bytes and reads whatever comes back until the server closes (or `limit` passes).
inline std::string exchange_raw(std::uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return {};
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(socket, asio::buffer(bytes),
                                   asio::as_tuple(asio::use_awaitable));
        char chunk[4096];
        for (;;) {
          auto [e, n] = co_await socket.async_read_some(asio::buffer(chunk),
                                                        asio::as_tuple(asio::use_awaitable));
          received.append(chunk, n);
          if (e) break;
        }
      },
      asio::detached);
  io.run_for(limit);
  return received;
}

// The status code of a raw answer ("HTTP/1.1 413 ..."), 0 when none.
inline int raw_status(const std::string& answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

}  // namespace pelm::control_api::testing
