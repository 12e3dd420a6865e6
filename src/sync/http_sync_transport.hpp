#pragma once
// The sync endpoint over HTTP: one POST per outbox row, its JSON envelope as the body and the
// row's idempotency key as a header; the answer's status and body decide the outcome.
//
// Thread safety: a built transport is immutable; sends may run from any thread, concurrently.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "store/rows.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::sync {

inline constexpr std::string_view kSyncEndpointInvalid = "sync_endpoint_invalid";
inline constexpr std::string_view kSyncInsecureHttp = "sync_insecure_http_not_allowed";

// Limits of every request to the endpoint, so that a hung endpoint cannot hold a flush forever.
inline constexpr std::chrono::seconds kSyncConnectTimeout{20};
inline constexpr std::chrono::seconds kSyncTotalTimeout{60};
// The most of an answer's body that is read; a longer body counts as unreadable (empty).
inline constexpr std::uint64_t kSyncMaxAnswerBytes = 1 << 20;
// Redirects followed per request, each to an endpoint that passes the https-or-loopback rule;
// only 307 and 308 are followed, since they keep the POST and its body (a 301, 302 or 303 is
// classified as the status it is).
inline constexpr std::size_t kSyncMaxRedirects = 10;

// The request body of one row, compact JSON with the members createdAt, deviceId,
// operationId, operationType, payload, projectId (null when absent) and protocolVersion.
std::string sync_request_body(const store::SyncOutboxItem& item);

class HttpSyncTransport final : public SyncTransport {
 public:
  HttpSyncTransport(boost::urls::url endpoint, net::Client client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  // send_sync_item.
  boost::asio::awaitable<Result<SyncOutcome>> send(
      const store::SyncOutboxItem& item) const override;

  const boost::urls::url& endpoint() const { return endpoint_; }
  const net::Client& client() const { return client_; }
  // The headers sent with every row ("authorization", "x-api-key" when configured).
  const net::Headers& default_headers() const { return client_.options().default_headers; }

 private:
  boost::urls::url endpoint_;
  net::Client client_;
};

// Parses `endpoint` ("sync_endpoint_invalid", the parser's error as the cause; a URL without a
// host is refused the same way); https may name any host, http only 127.0.0.1, localhost or
// [::1] ("sync_insecure_http_not_allowed"). Every entry of `headers` becomes a default header;
// a name or value that HTTP does not allow fails with "http_header_invalid:<name>". Requests go
// through the proxy the environment names (net::environment_proxy), none without one.
Result<HttpSyncTransport> build_http_sync_transport(
    std::string_view endpoint, const std::map<std::string, std::string>& headers,
    const env::Environment& environment);

// POSTs the row's body to the endpoint with "idempotency-key" and "content-type:
// application/json", then classifies the answer (an unreadable body counts as empty). A
// request that gets no answer fails with "sync_request_failed", the HTTP error as the cause.
boost::asio::awaitable<Result<SyncOutcome>> send_sync_item(const HttpSyncTransport& transport,
                                                           const store::SyncOutboxItem& item);

}  // namespace pelm::sync
