/*
 * Runs the control API in-process for tests and talks to it as a client over real TCP. TestServer
 * starts the server coroutine and fills in whichever dispatcher and clock the caller left out; the
 * default dispatcher looks up a script by command name and falls back to an echo. A script can
 * wait on a Gate to keep a command in flight. On the client side, send makes one well-formed HTTP
 * request, while exchange_raw writes arbitrary bytes and returns whatever comes back.
 */
#include "control_api/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.hpp"

namespace pelm::control_api::testing {

// Polls the flag every 2 ms, so opening the gate only takes an atomic store and no access to this
// executor. A gate already open returns without suspending. If the wait is cancelled,
// use_awaitable throws out of the loop.
asio::awaitable<void> Gate::wait() const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!open_->load()) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Script echo_script() {
  return [](records::DesktopIpcRequest request,
            std::optional<StreamTarget>) -> asio::awaitable<Result<json::Value>> {
    co_return json::Value{{"command", request.command}, {"payload", request.payload}};
  };
}

Dispatcher ScriptedDispatcher::dispatcher() {
  return [this](records::DesktopIpcRequest request,
                std::optional<StreamTarget> stream) -> asio::awaitable<Result<json::Value>> {
    // The copy lives in this coroutine's frame: a lambda coroutine reads its captures from the
    // closure, which must outlive it even if the table entry is replaced meanwhile.
    Script script = echo_script();
    {
      // Released before the co_await below, so a script that blocks doesn't hold up other
      // commands.
      const std::lock_guard lock(mutex_);
      if (const auto it = scripts_.find(request.command); it != scripts_.end()) {
        script = it->second;
      }
    }
    calls_->fetch_add(1);
    // Counts in its destructor, so a script that throws or whose frame is destroyed while
    // suspended lands in cancelled. A script that returns an error Result still counts as
    // finished. With 3 calls, 1 finished and 1 cancelled, 1 is still running.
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

TestServer::TestServer(ControlApiConfig config, ServerOptions options)
    : config_(std::move(config)) {
  if (!options.dispatcher) options.dispatcher = dispatcher.dispatcher();
  if (!options.clock) options.clock = clock.reader();
  // Unlike the dispatcher and clock, this hook, error_line and on_listening replace whatever the
  // caller set.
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
  // Must fire once at most: a second set_value on the same promise throws.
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
    // Ends the wait early when the server coroutine finishes without listening; port_ is then not
    // assigned here. The result stays in done_.
    if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
  }
}

Reply send(std::uint16_t port, const Call& call) {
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
  // Set after the defaults, so a caller's header replaces the one of the same name, such as
  // Authorization. prepare_payload still decides Content-Length afterwards.
  for (const auto& [name, value] : call.headers)
    request.set(name, value);
  request.body() = call.body;
  request.prepare_payload();
  http::write(socket, request, error);
  if (error) return {};
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  // A HEAD response may announce a Content-Length but carries no body; without this the read would
  // wait for it.
  parser.skip(call.method == "HEAD");
  http::read(socket, buffer, parser, error);
  if (error) return {};
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    // Keys are lower-cased, so look them up that way; of repeated fields the last one wins.
    reply.headers[ascii::to_lower(field.name_string())] = std::string(field.value());
  }
  reply.body = parser.get().body();
  return reply;
}

std::string exchange_raw(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return {};
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The write's error is dropped on purpose of reading on: a server may answer and close
        // before taking all the bytes.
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
  // Returns once the peer closes or the limit passes, so a connection kept open costs the full
  // limit and still yields what arrived.
  io.run_for(limit);
  return received;
}

}  // namespace pelm::control_api::testing
