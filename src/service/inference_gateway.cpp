#include "service/inference_gateway.hpp"

#include <boost/url/parse.hpp>

#include "net/http_rules.hpp"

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

Result<InferenceGatewayClient> build_inference_gateway_client(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return fail(Error("inference_gateway_url_invalid", Error(parsed.error().message())));
  }
  const std::string_view scheme = parsed->scheme();
  const std::string_view host = parsed->encoded_host();
  if (equals_ascii_ci(scheme, "https")) {
    if (host.empty()) {
      return fail(Error("inference_gateway_url_invalid", Error("the URL names no host")));
    }
  } else if (!equals_ascii_ci(scheme, "http") || !net::is_loopback_host(host)) {
    return fail("inference_insecure_http_not_allowed");
  }
  auto client = net::Client::create(net::ClientOptions{});
  if (!client) return fail(std::move(client.error()));
  return InferenceGatewayClient{boost::urls::url(*parsed), std::move(*client)};
}

}  // namespace pelm::service
