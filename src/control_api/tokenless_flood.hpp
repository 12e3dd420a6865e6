#pragma once
// For the load test and the benchmark: a flood of connections from a local process without the
// token, each announcing a body at the size limit, sending its first part and staying open, all
// driven from one thread of their own; and the process's resident memory.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelm::control_api::testing {

class TokenlessFlood {
 public:
  // `connections` to 127.0.0.1:`port` (Host `host`), each announcing `announced` body bytes
  // and sending `sent` of them (one buffer, shared by all).
  TokenlessFlood(std::uint16_t port, const std::string& host, int connections,
                 std::uint64_t announced, std::size_t sent)
      : header_("POST /v1/control/command HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(announced) + "\r\n\r\n"),
        body_(sent, ' ') {
    using tcp = boost::asio::ip::tcp;
    for (int i = 0; i < connections; ++i) {
      auto& socket = sockets_.emplace_back(std::make_unique<tcp::socket>(io_));
      socket->async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), port},
          [this, s = socket.get()](const boost::system::error_code& error) {
            if (error) return;
            ++connected_;
            const std::array buffers{boost::asio::buffer(header_), boost::asio::buffer(body_)};
            boost::asio::async_write(*s, buffers, [](auto, auto) {});
          });
    }
    thread_ = std::thread([this] { io_.run_for(std::chrono::minutes(5)); });
  }
  ~TokenlessFlood() {
    io_.stop();
    thread_.join();
  }
  TokenlessFlood(const TokenlessFlood&) = delete;
  TokenlessFlood& operator=(const TokenlessFlood&) = delete;

  int connected() const { return connected_.load(); }
  // Waits (bounded) until every connection is made; whether they all were.
  bool wait_connected(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (connected() < static_cast<int>(sockets_.size())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  const std::string header_;
  const std::string body_;
  boost::asio::io_context io_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::atomic<int> connected_ = 0;
  std::thread thread_;
};

inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace pelm::control_api::testing
