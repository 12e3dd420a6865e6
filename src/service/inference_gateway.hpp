#pragma once
// The inference gateway's client: its base URL, checked for the endpoint rule, and an HTTP
// client with default settings.

#include <boost/url/url.hpp>

#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace pelm::service {

// Immutable once built: shared between threads as a part of the runtime.
struct InferenceGatewayClient {
  boost::urls::url base_url;
  net::Client http;
};

// Parses the URL ("inference_gateway_url_invalid", the parser's error as cause). https goes to
// any host; http only to 127.0.0.1, localhost or [::1]; anything else fails with
// "inference_insecure_http_not_allowed". Requests go through the proxy the environment names
// (net::environment_proxy), none without one.
Result<InferenceGatewayClient> build_inference_gateway_client(
    std::string_view url, const env::Environment& environment = env::Environment::from_process());

}  // namespace pelm::service
