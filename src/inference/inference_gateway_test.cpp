/*
 * Checks what can be decided without a server: which URLs are accepted, which options reach the
 * HTTP client, and how a job id becomes a path. The clients are built but send nothing, so the
 * host names in the tables are never contacted. Each environment is given by hand, which keeps
 * proxy settings of the machine out of the results.
 */
#include "inference/inference_gateway.hpp"

#include <gtest/gtest.h>

namespace pelm::inference {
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
      // Read by Boost.URL alone as host 127.0.0.1 with the path ".evil.example/".
      {"http://127.0.0.1.evil.example/", "inference_gateway_url_invalid"},
      {"http://127.0.0.1@evil.example/", "inference_insecure_http_not_allowed"},
  };
  for (const auto& c : cases) {
    const auto client = build_inference_gateway_client(c.url, env::Environment({}));
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.url << ": " << client.error().message();
      EXPECT_EQ(client->base_url.buffer(), c.url);
    } else {
      ASSERT_FALSE(client) << c.url;
      EXPECT_EQ(client.error().message(), c.error) << c.url;
    }
  }
}

TEST(InferenceGatewayClientTest, RequestsGoThroughTheEnvironmentsProxy) {
  const auto proxied = build_inference_gateway_client(
      "https://gateway.example.com/",
      env::Environment(env::Environment::Variables{{"https_proxy", "proxy.corp:3128"}}));
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_EQ(proxied->http.options().proxy, "http://proxy.corp:3128");
  const auto direct = build_inference_gateway_client(
      "https://gateway.example.com/", env::Environment(env::Environment::Variables{}));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(direct->http.options().proxy, std::nullopt);
}

TEST(InferenceGatewayClientTest, LimitsConnectingAndAnswers) {
  const auto client =
      build_inference_gateway_client("http://127.0.0.1:4816/", env::Environment({}));
  ASSERT_TRUE(client);
  // Reading the options back from the finished client shows that the limits were really handed
  // over, not just defined.
  EXPECT_EQ(client->http.options().connect_timeout, kGatewayConnectTimeout);
  EXPECT_EQ(client->http.options().max_body_bytes, kMaxGatewayAnswerBytes);
}

TEST(InferenceGatewayClientTest, AJobIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string path;
  };
  // Encoding works byte by byte, so the two bytes C3 A9 of one character become "%c3%a9". A "%" in
  // the id is encoded as well, so "50%" cannot be taken for the start of an escape. An empty id
  // leaves only the prefix.
  const std::vector<Case> cases = {
      {"job-1", "v1/jobs/job-1"}, {"A.b_c~9", "v1/jobs/A.b_c~9"},
      {"a/b", "v1/jobs/a%2fb"},   {"../../admin", "v1/jobs/..%2f..%2fadmin"},
      {"..", "v1/jobs/%2e%2e"},   {".", "v1/jobs/%2e"},
      {"...", "v1/jobs/..."},     {"a?b#c", "v1/jobs/a%3fb%23c"},
      {"50%", "v1/jobs/50%25"},   {"a b", "v1/jobs/a%20b"},
      {"\\z", "v1/jobs/%5cz"},    {"\xC3\xA9", "v1/jobs/%c3%a9"},
      {"", "v1/jobs/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_path(c.id), c.path) << c.id;
  }
}

}  // namespace
}  // namespace pelm::inference
