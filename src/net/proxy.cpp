#include "net/proxy.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "net/http_rules.hpp"

namespace pelm::net {
namespace {

constexpr std::array<const char*, 6> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                        "http_proxy",  "ALL_PROXY",   "all_proxy"};

// True when a TCP connection to host:port is accepted within `timeout`.
bool connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
             ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return false;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> environment_proxy(const env::Environment& environment) {
  for (const char* name : kProxyVariables) {
    const auto value = environment.get(name);
    if (!value || utf8::is_blank(*value)) continue;
    const std::string_view proxy = utf8::trim(*value);
    if (proxy.find("://") == std::string_view::npos) return "http://" + std::string(proxy);
    return std::string(proxy);
  }
  return std::nullopt;
}

ProxyResolver::ProxyResolver(ProxyProbe probe, Now now)
    : probe_(std::move(probe)), now_(std::move(now)) {}

std::optional<std::string> ProxyResolver::resolve(const env::Environment& environment) {
  if (auto proxy = environment_proxy(environment)) return proxy;
  {
    std::lock_guard lock(mutex_);
    if (remembered_ && now_() - remembered_->at < probe_.memory) return remembered_->proxy;
  }
  std::optional<std::string> found = probe();
  std::lock_guard lock(mutex_);
  remembered_ = Remembered{now_(), found};
  return found;
}

std::optional<std::string> ProxyResolver::probe() const {
  if (!connects(probe_.host, probe_.port, probe_.connect_timeout)) return std::nullopt;
  const bool v6 = probe_.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + probe_.host + "]" : probe_.host) + ":" +
         std::to_string(probe_.port);
}

std::optional<std::string> resolve_proxy(const env::Environment& environment) {
  // Never destroyed: threads may still ask while the process exits.
  static ProxyResolver* const resolver = new ProxyResolver();
  return resolver->resolve(environment);
}

std::string proxy_for_log(const std::optional<std::string>& proxy) {
  return proxy ? redact_url_credentials(*proxy) : std::string("none");
}

}  // namespace pelm::net
