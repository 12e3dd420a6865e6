/*
 * Builds the HTTP client for the sync endpoint, then turns an outbox row into one POST and its
 * answer into an outcome. The checks on the endpoint come first and end in a transport that holds
 * the parsed URL and the configured client; sends change neither. A request without an answer is
 * returned as an error, while an answer is classified by its status even if its body is lost.
 */
#include "sync/http_sync_transport.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "net/http_rules.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace pelm::sync {

// The member names stand in byte order, so the envelope is sorted like the payload inside it.
std::string sync_request_body(const store::SyncOutboxItem& item) {
  // Written member by member, in the declared order, without building a second tree.
  const std::string payload = json::write(item.payload);
  std::string body;
  // The 256 bytes are room for the member names and the short fields; longer fields just make the
  // string grow.
  body.reserve(payload.size() + 256);
  body += "{\"createdAt\":";
  json::append_string(body, item.created_at);
  body += ",\"deviceId\":";
  json::append_string(body, item.device_id);
  body += ",\"operationId\":";
  json::append_string(body, item.id);
  body += ",\"operationType\":";
  json::append_string(body, item.operation_type);
  body += ",\"payload\":";
  // Already JSON text, so it goes in raw; append_string would quote it a second time.
  body += payload;
  body += ",\"projectId\":";
  if (item.project_id) {
    json::append_string(body, *item.project_id);
  } else {
    body += "null";
  }
  body += ",\"protocolVersion\":";
  json::append_string(body, kSyncProtocolVersion);
  body += '}';
  return body;
}

Result<HttpSyncTransport> build_http_sync_transport(
    std::string_view endpoint, const std::map<std::string, std::string>& headers,
    const env::Environment& environment) {
  auto parsed = net::parse_absolute_url(endpoint);
  if (!parsed) return fail(std::move(parsed.error()).wrap(std::string(kSyncEndpointInvalid)));
  // Any scheme but these two is refused as insecure, whether or not the URL names a host.
  const std::string scheme = utf8::to_lower(parsed->scheme());
  if (scheme != "https" && scheme != "http") return fail(std::string(kSyncInsecureHttp));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(Error(std::string(kSyncEndpointInvalid), Error("url_host_missing")));
  }
  if (!net::is_allowed_endpoint(parsed->scheme(), parsed->encoded_host())) {
    return fail(std::string(kSyncInsecureHttp));
  }

  net::ClientOptions options;
  options.connect_timeout = kSyncConnectTimeout;
  options.total_timeout = kSyncTotalTimeout;
  options.max_redirects = kSyncMaxRedirects;
  options.max_body_bytes = kSyncMaxAnswerBytes;
  options.proxy = net::environment_proxy(environment);
  for (const auto& [name, value] : headers)
    options.default_headers.push_back({name, value});
  auto client = net::Client::create(std::move(options));
  if (!client) return fail_from(client);
  return HttpSyncTransport(std::move(*parsed), std::move(*client));
}

boost::asio::awaitable<Result<SyncOutcome>> HttpSyncTransport::send(
    const store::SyncOutboxItem& item) const {
  return send_sync_item(*this, item);
}

boost::asio::awaitable<Result<SyncOutcome>> send_sync_item(const HttpSyncTransport& transport,
                                                           const store::SyncOutboxItem& item) {
  net::Request request("POST", std::string(transport.endpoint().buffer()));
  // The key belongs to the row, so a resend carries the same one and the endpoint can tell it from
  // a new operation.
  request.headers.push_back({"idempotency-key", item.idempotency_key});
  request.headers.push_back({"content-type", "application/json"});
  request.body = sync_request_body(item);

  auto response = co_await transport.client().send(std::move(request));
  if (!response) {
    co_return fail(std::move(response.error()).wrap(std::string(kSyncRequestFailed)));
  }
  auto body = co_await response->read_all();
  // The status has arrived by now, so a body that breaks off must not turn the answer into a
  // failed send.
  const std::string text = body ? utf8::decode_lossy(*body) : std::string();
  co_return classify_sync_status(response->status(), text);
}

}  // namespace pelm::sync
