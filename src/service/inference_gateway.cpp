#include "service/inference_gateway.hpp"

#include "net/http_rules.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

namespace pelm::service {
namespace {

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<InferenceGatewayClient> build_inference_gateway_client(std::string_view url,
                                                              const env::Environment& environment) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return fail(std::move(parsed.error()).wrap("inference_gateway_url_invalid"));
  const std::string_view scheme = parsed->scheme();
  const std::string_view host = parsed->encoded_host();
  if (equals_ascii_ci(scheme, "https")) {
    if (host.empty()) {
      return fail(Error("inference_gateway_url_invalid", Error("the URL names no host")));
    }
  } else if (!equals_ascii_ci(scheme, "http") || !net::is_loopback_host(host)) {
    return fail("inference_insecure_http_not_allowed");
  }
  net::ClientOptions options;
  options.proxy = net::environment_proxy(environment);
  auto client = net::Client::create(std::move(options));
  if (!client) return fail(std::move(client.error()));
  return InferenceGatewayClient{std::move(*parsed), std::move(*client)};
}

}  // namespace pelm::service
