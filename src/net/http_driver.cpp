#include "net/http_driver.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <stdexcept>

#include "net/http_engine.hpp"

namespace pelm::net {

namespace asio = boost::asio;

namespace {

// The longest single wait for the sockets; deadlines and interrupts end it earlier.
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

HttpDriver::HttpDriver()
    : engine_(&asio::make_service<detail::Engine>(context_, detail::Engine::DrivenByCaller{})) {}

HttpDriver::~HttpDriver() = default;

void HttpDriver::stop() {
  stopped_.store(true, std::memory_order_release);
  asio::post(context_, [this] { cancel_now(); });
  engine_->interrupt();
}

void HttpDriver::cancel_now() {
  if (running_) stop_signal_.emit(asio::cancellation_type::terminal);
}

void HttpDriver::drive_until(const bool& done) {
  while (!done) {
    context_.restart();
    if (context_.poll() > 0) continue;
    if (engine_->busy()) {
      // Transfers run: wait for their sockets (a `stop` interrupts the wait).
      engine_->drive(kLongestWait);
    } else {
      // Nothing to drive: wait for the context's own work (a timer, a stop).
      context_.restart();
      if (context_.run_one() == 0 && !done && !engine_->busy()) {
        // Nothing left that could finish the task: it would wait for ever.
        throw std::logic_error("http driver: the task waits for nothing");
      }
    }
  }
}

}  // namespace pelm::net
