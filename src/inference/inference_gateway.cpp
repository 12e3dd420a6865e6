/*
 * Talks to an HTTP service that runs inference jobs. build_inference_gateway_client checks the URL
 * and sets the limits once; the resulting client is then passed to each call. The four gateway_
 * functions only choose a method, path and body, and inference_gateway_request does the exchange
 * and turns the answer into JSON or an error. Job ids enter a path through job_path, which keeps
 * them to one segment.
 */
#include "inference/inference_gateway.hpp"

#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "net/http_rules.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace pelm::inference {
namespace {

using ascii::equals_ignoring_case;

// The unreserved set of RFC 3986. Plain ranges do not depend on the locale and take negative char
// values, which std::isalnum does not.
bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Up to `limit` bytes of the rest of the body; what lies beyond is never read.
boost::asio::awaitable<Result<std::string>> read_body_prefix(net::Response& response,
                                                             std::size_t limit) {
  std::string body;
  // The limit is tested between chunks and a chunk is appended whole, so the result can run past
  // `limit`; the caller cuts the text to size.
  while (body.size() < limit) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return fail_from(chunk);
    // Two levels are tested: a failed read above, and here an empty optional, which marks the end
    // of the body.
    if (!*chunk) break;
    body.append(**chunk);
  }
  co_return body;
}

}  // namespace

Result<InferenceGatewayClient> build_inference_gateway_client(std::string_view url,
                                                              const env::Environment& environment) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return fail(std::move(parsed.error()).wrap(std::string(kGatewayUrlInvalid)));
  // Both views point into `parsed`, so they must be used up before it is moved into the result.
  const std::string_view scheme = parsed->scheme();
  const std::string_view host = parsed->encoded_host();
  if (equals_ignoring_case(scheme, "https")) {
    if (host.empty()) {
      return fail(Error(std::string(kGatewayUrlInvalid), Error("the URL names no host")));
    }
  } else if (!equals_ignoring_case(scheme, "http") || !net::is_loopback_host(host)) {
    return fail(std::string(kInsecureHttpNotAllowed));
  }
  net::ClientOptions options;
  options.connect_timeout = kGatewayConnectTimeout;
  options.max_body_bytes = kMaxGatewayAnswerBytes;
  options.proxy = net::environment_proxy(environment);
  auto client = net::Client::create(std::move(options));
  if (!client) return fail_from(client);
  return InferenceGatewayClient{std::move(*parsed), std::move(*client)};
}

boost::asio::awaitable<Result<json::Value>> inference_gateway_request(
    const InferenceGatewayClient& gateway, std::string method, std::string relative_path,
    std::optional<json::Value> body) {
  // The path has no leading slash, so it extends the base: "/gw/" with "v1/jobs/7" gives
  // "/gw/v1/jobs/7". By the standard rules, whatever follows the base's last slash is replaced.
  auto url = net::resolve_url_reference(gateway.base_url, relative_path);
  if (!url) co_return fail_from(url);

  net::Request request(std::move(method), std::string(url->buffer()));
  if (body) {
    request.headers.push_back({"content-type", "application/json"});
    request.body = json::write(*body);
  }
  auto response = co_await gateway.http.send(std::move(request));
  if (!response) {
    co_return fail(std::move(response.error()).wrap(std::string(kGatewayUnavailable)));
  }

  const int status = response->status();
  if (status < 200 || status > 299) {
    // A little more than the limit is read, so that a character cut at the end of what was
    // read falls beyond the cut below.
    auto text = co_await read_body_prefix(*response, kMaxGatewayErrorTextBytes + 4);
    if (!text) co_return fail_from(text);
    // Decoding comes before the cut because it can lengthen the text: one invalid byte becomes the
    // three bytes of U+FFFD.
    const std::string decoded = utf8::decode_lossy(*text);
    co_return fail(
        Error::with_detail(std::string(kGatewayHttpPrefix) + std::to_string(status),
                           utf8::cut_bytes_on_boundary(decoded, kMaxGatewayErrorTextBytes)));
  }

  auto answer = co_await response->read_all();
  if (!answer) co_return fail_from(answer);
  // An empty text is not JSON, so without this case a 204 answer to a cancel would fail in the
  // parser.
  if (answer->empty()) co_return json::Value::object();
  co_return json::parse(*answer);
}

std::string job_path(std::string_view job_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "v1/jobs/";
  // A segment of dots alone would be a step up or a step in place once the path is resolved.
  const bool only_dots =
      !job_id.empty() && job_id.find_first_not_of('.') == std::string::npos && job_id.size() <= 2;
  for (const char c : job_id) {
    // For an id of "..", both dots are encoded, giving "%2e%2e"; "..." is an ordinary segment and
    // keeps its dots.
    if (is_unreserved(c) && !(only_dots && c == '.')) {
      path += c;
    } else {
      // Where char is signed, 0xC3 would be negative and give an index outside kHex. As unsigned
      // it splits into 12 and 3, written "%c3".
      const auto byte = static_cast<unsigned char>(c);
      path += '%';
      path += kHex[byte >> 4];
      path += kHex[byte & 0xF];
    }
  }
  return path;
}

boost::asio::awaitable<Result<json::Value>> gateway_capabilities(
    const InferenceGatewayClient& gateway) {
  co_return co_await inference_gateway_request(gateway, "GET", "v1/capabilities", std::nullopt);
}

boost::asio::awaitable<Result<json::Value>> gateway_submit_job(
    const InferenceGatewayClient& gateway, json::Value job) {
  std::optional<json::Value> body(std::move(job));
  co_return co_await inference_gateway_request(gateway, "POST", "v1/jobs", std::move(body));
}

// The id is taken by value so that the coroutine's frame owns it; the body runs only once awaited,
// when a view might no longer be valid.
boost::asio::awaitable<Result<json::Value>> gateway_get_job(const InferenceGatewayClient& gateway,
                                                            std::string job_id) {
  co_return co_await inference_gateway_request(gateway, "GET", job_path(job_id), std::nullopt);
}

boost::asio::awaitable<Result<json::Value>> gateway_cancel_job(
    const InferenceGatewayClient& gateway, std::string job_id) {
  // The suffix is added after the encoding, so its slash remains a separator.
  co_return co_await inference_gateway_request(gateway, "POST", job_path(job_id) + "/cancel",
                                               std::nullopt);
}

}  // namespace pelm::inference
