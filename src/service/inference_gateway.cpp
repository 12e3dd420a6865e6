/*
 * Turns a URL text and the environment into a gateway client, judging the URL before any HTTP
 * client is created.
 */
#include "service/inference_gateway.hpp"

#include "base/ascii.hpp"
#include "net/http_rules.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace pelm::service {
namespace {

using ascii::equals_ignoring_case;

}  // namespace

Result<InferenceGatewayClient> build_inference_gateway_client(std::string_view url,
                                                              const env::Environment& environment) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return fail(std::move(parsed.error()).wrap("inference_gateway_url_invalid"));
  // Both views point into the parsed URL's buffer, so they must not be used once it is moved into
  // the result.
  const std::string_view scheme = parsed->scheme();
  const std::string_view host = parsed->encoded_host();
  if (equals_ignoring_case(scheme, "https")) {
    if (host.empty()) {
      return fail(Error("inference_gateway_url_invalid", Error("the URL names no host")));
    }
  } else if (!equals_ignoring_case(scheme, "http") || !net::is_loopback_host(host)) {
    return fail("inference_insecure_http_not_allowed");
  }
  net::ClientOptions options;
  options.proxy = net::environment_proxy(environment);
  auto client = net::Client::create(std::move(options));
  if (!client) return fail(std::move(client.error()));
  return InferenceGatewayClient{std::move(*parsed), std::move(*client)};
}

}  // namespace pelm::service
