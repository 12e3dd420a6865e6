#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_http_server.hpp"

namespace pelm::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port that accepts connections while open.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port where nothing listens (a connection is refused at once).
std::uint16_t closed_port() {
  Listener listener;
  const auto port = listener.port();
  listener.close();
  return port;
}

struct FakeNow {
  Clock::time_point at = Clock::time_point(1h);
  ProxyResolver::Now function() {
    return [this] { return at; };
  }
};

TEST(ProxyTest, EnvironmentVariablesComeFirstInTheirOrder) {
  FakeNow now;
  ProxyResolver resolver({.port = closed_port()}, now.function());
  struct Case {
    env::Environment::Variables variables;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1"},
      {{{"HTTPS_PROXY", "  \t "}, {"http_proxy", "  http://b:2  "}}, "http://b:2"},
      {{{"https_proxy", "http://c:3"}, {"HTTP_PROXY", "http://d:4"}}, "http://c:3"},
      {{{"all_proxy", "socks5h://e:5"}, {"ALL_PROXY", ""}}, "socks5h://e:5"},
      {{{"NO_PROXY", "*"}, {"FTP_PROXY", "http://f:6"}}, std::nullopt},
      {{{"HTTPS_PROXY", "http://user:secret@g:7"}}, "http://user:secret@g:7"},
      // Without a scheme: an http proxy, as curl and the other common tools read it.
      {{{"HTTPS_PROXY", " proxy.corp:3128 "}}, "http://proxy.corp:3128"},
      {{{"http_proxy", "user:pw@10.0.0.1:8080"}}, "http://user:pw@10.0.0.1:8080"},
      {{{"ALL_PROXY", "localhost:3128"}}, "http://localhost:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolver.resolve(env::Environment(c.variables)), c.proxy);
  }
}

TEST(ProxyTest, ProbesTheLocalProxyAndRemembersTheAnswerForThirtySeconds) {
  FakeNow now;
  std::optional<Listener> listener(std::in_place);
  const std::uint16_t port = listener->port();
  ProxyResolver resolver({.port = port}, now.function());
  const env::Environment none(env::Environment::Variables{});
  const std::string found = "http://127.0.0.1:" + std::to_string(port);

  EXPECT_EQ(resolver.resolve(none), found);
  listener.reset();  // gone, but the answer is remembered
  now.at += 29s;
  EXPECT_EQ(resolver.resolve(none), found);
  now.at += 1s;  // 30 s: probed again, and the failed probe is remembered too
  EXPECT_EQ(resolver.resolve(none), std::nullopt);
  listener.emplace();
  now.at += 29s;
  EXPECT_EQ(resolver.resolve(none), std::nullopt);
  // A variable is read at every call, remembered probe or not.
  EXPECT_EQ(
      resolver.resolve(env::Environment(env::Environment::Variables{{"http_proxy", "http://v:1"}})),
      "http://v:1");
}

TEST(ProxyTest, AProbeThatCannotConnectGivesUp) {
  // The listener never completes a connection: only the probe's own time limit ends the wait.
  fakes::StalledListener stalled;
  ProxyResolver resolver({.port = stalled.port()});
  EXPECT_EQ(resolver.resolve(env::Environment(env::Environment::Variables{})), std::nullopt);
}

TEST(ProxyTest, ProxiesAreLoggedWithoutTheirCredentials) {
  EXPECT_EQ(proxy_for_log(std::nullopt), "none");
  EXPECT_EQ(proxy_for_log("http://127.0.0.1:7892"), "http://127.0.0.1:7892");
  EXPECT_EQ(proxy_for_log("http://ana:pa55word@proxy.corp:3128"),
            "http://<redacted>@proxy.corp:3128");
  // Whatever the password holds.
  for (const std::string password : {"a/b", "a?b", "a#b", "a@b", "/?#@"}) {
    EXPECT_EQ(proxy_for_log("http://ana:" + password + "@proxy.corp:3128"),
              "http://<redacted>@proxy.corp:3128")
        << password;
  }
}

}  // namespace
}  // namespace pelm::net
