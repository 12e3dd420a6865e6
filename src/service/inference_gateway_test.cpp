/*
 * Puts a table of URLs through build_inference_gateway_client and checks which are accepted and
 * with which error the others fail.
 */
#include "service/inference_gateway.hpp"

#include <gtest/gtest.h>

namespace pelm::service {
namespace {

TEST(InferenceGatewayClientTest, HttpsAnywhereHttpOnlyOnLoopback) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4816/", ""},
      {"http://localhost:9000/v1", ""},
      {"http://LOCALHOST/", ""},
      {"http://[::1]:8080/", ""},
      {"HTTP://127.0.0.1/", ""},
      {"https://gateway.example.com/", ""},
      {"https://10.0.0.5:8443", ""},
      {"http://192.168.1.20:4816/", "inference_insecure_http_not_allowed"},
      {"http://10.0.0.1/", "inference_insecure_http_not_allowed"},
      {"http://127.0.0.2/", "inference_insecure_http_not_allowed"},
      {"http://localhost.example.com/", "inference_insecure_http_not_allowed"},
      {"ftp://127.0.0.1/", "inference_insecure_http_not_allowed"},
      {"ws://localhost/", "inference_insecure_http_not_allowed"},
      {"", "inference_gateway_url_invalid"},
      {"not a url", "inference_gateway_url_invalid"},
      {" http://127.0.0.1/", "inference_gateway_url_invalid"},
      {"https:///path", "inference_gateway_url_invalid"},
  };
  for (const auto& c : cases) {
    // No environment is passed, so the proxy settings come from the test's own process.
    const auto client = build_inference_gateway_client(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.url << ": " << client.error().message();
      EXPECT_EQ(client->base_url.buffer(), c.url);
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().message(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace pelm::service
