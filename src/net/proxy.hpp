#pragma once
// Which proxy outgoing requests use: a proxy variable of the environment when one is set,
// else a local proxy found listening on a loopback port (probed at most every 30 seconds).
//
// Thread safety: a ProxyResolver may be shared between threads; the remembered answer sits
// behind its mutex, which is never held while probing (two callers may probe at once, and the
// later answer is remembered).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/thread_annotations.hpp"

namespace pelm::net {

// Where and how the local proxy is probed.
struct ProxyProbe {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 7892;
  std::chrono::milliseconds connect_timeout{35};
  std::chrono::seconds memory{30};  // how long a probe's answer is reused
};

// The proxy the environment names for clients with default settings: the first of
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy that holds more than
// white space, trimmed. A value without a scheme ("proxy.corp:3128") is an http proxy, as
// common tools read it, and is answered with "http://" before it.
std::optional<std::string> environment_proxy(const env::Environment& environment);

class ProxyResolver {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProxyResolver(ProxyProbe probe = {}, Now now = &std::chrono::steady_clock::now);

  // The environment's proxy (environment_proxy, read at every call, never remembered).
  // Otherwise the answer of a probe made less than `memory` ago, or of a new one: a TCP connection
  // to the probe address within `connect_timeout` answers "http://<host>:<port>", a refused or slow
  // one answers none; both answers are remembered. Never fails.
  std::optional<std::string> resolve(const env::Environment& environment);

 private:
  struct Remembered {
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> proxy;
  };

  std::optional<std::string> probe() const EXCLUDES(mutex_);

  const ProxyProbe probe_;
  const Now now_;
  Mutex mutex_;  // never held while probing
  std::optional<Remembered> remembered_ GUARDED_BY(mutex_);
};

// The process-wide resolver (one probe of 127.0.0.1:7892 remembered for every caller) over
// `environment`.
std::optional<std::string> resolve_proxy(const env::Environment& environment);

// A proxy as log lines and standard error show it: "none", or the URL with its user name and
// password replaced by "<redacted>".
std::string proxy_for_log(const std::optional<std::string>& proxy);

}  // namespace pelm::net
