/*
 * Checks the small operations around a client without constructing one through new_sdk_client:
 * telling credential kinds apart, building request headers, composing error texts and filling in
 * default settings. The cases are mostly tables of input and expected text, and no cache folder is
 * created.
 */
#include "sdk/client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

using testing::J;

// Fills the struct directly, so none of new_sdk_client's steps run: the credential keeps its
// blanks, the base URL is not checked, and the folder "unused" is only a name.
SdkClient client_with(std::string credential) {
  SdkClient client{default_sdk_client_config(std::move(credential), "", "unused"),
                   boost::urls::url("https://api.example.com/"),
                   *net::Client::create(net::ClientOptions{})};
  return client;
}

TEST(CredentialKind, ByPrefixAndShape) {
  // Near misses sit beside the matches: "a.b.c." has a fourth, empty part, ".b.c" an empty first
  // one, "SK-live" fails because prefixes are case-sensitive, and "pelm_u" is only the beginning
  // of a prefix.
  const std::pair<std::string, CredentialKind> cases[] = {
      {"pelm_ut_abc", CredentialKind::UserToken},   {"  pelm_ut_abc \n", CredentialKind::UserToken},
      {"eyJh.eyJz.sig", CredentialKind::UserToken}, {"sk-a.b.c", CredentialKind::UserToken},
      {"a.b.c.", CredentialKind::Unknown},          {"a..b", CredentialKind::Unknown},
      {"a.b.c.d", CredentialKind::Unknown},         {".b.c", CredentialKind::Unknown},
      {"sk-live-123", CredentialKind::ApiKey},      {"\u00a0sk-live-123", CredentialKind::ApiKey},
      {"sk-a.b", CredentialKind::ApiKey},           {"SK-live", CredentialKind::Unknown},
      {"pelm_u", CredentialKind::Unknown},          {"", CredentialKind::Unknown},
  };
  for (const auto& [credential, kind] : cases) {
    EXPECT_EQ(credential_kind_of(credential), kind) << credential;
  }
  EXPECT_TRUE(require_user_token(client_with("pelm_ut_x")));
  EXPECT_EQ(require_user_token(client_with("sk-x")).error(),
            SdkError::invalid_configuration("user_token_required"));
}

TEST(OperationRequestHeaders, RecommendedOrPlainObject) {
  // Expected headers are joined in name order, the order of the map. In the third case the number
  // and the boolean become empty values, "bad name" and the value with a line break are left out,
  // and both placeholders in "x-auth" are filled.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"recommended":{"x-api-key":"{api_key}","Host":"evil","Content-Length":"1"},"y":"z"})",
       "content-type=application/json;x-api-key=sk-secret"},
      {R"({"X-Mode":"fast","Content-Type":"text/plain","recommended":"no object"})",
       "content-type=application/json;recommended=no object;x-mode=fast"},
      {R"({"x-count":5,"x-flag":true,"bad name":"v","x-crlf":"a\r\nb","x-auth":"Key {api_key}{api_key}"})",
       "content-type=application/json;x-auth=Key sk-secretsk-secret;x-count=;x-flag="},
      {R"("x-api-key")", "content-type=application/json"},
      {"null", "content-type=application/json"},
  };
  const SdkClient client = client_with(" sk-secret ");
  SdkClient trimmed = client;
  // operation_request_headers inserts the credential exactly as stored, and client_with does not
  // trim, so the trimmed form has to be set by hand.
  trimmed.config.credential = "sk-secret";
  for (const auto& [headers, expected] : cases) {
    std::string got;
    for (const auto& [name, value] : operation_request_headers(trimmed, J(headers)))
      got += (got.empty() ? "" : ";") + name + "=" + value;
    EXPECT_EQ(got, expected) << headers;
  }
  const net::Headers sent = to_net_headers({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(sent, (net::Headers{{"a", "1"}, {"b", "2"}}));
}

TEST(TransportErrorText, DetailOnlyWhenItSaysMoreAndSecretsRedacted) {
  EXPECT_EQ(transport_error_text(Error("http_timed_out:total"), "sk-1"), "http_timed_out:total");
  // The diagnostic repeats the message before its cause, so the secret occurs three times in the
  // joined text, and each occurrence has to be replaced.
  EXPECT_EQ(
      transport_error_text(Error("http_transfer_failed:sk-1", Error("reset by sk-1")), "sk-1"),
      "http_transfer_failed:<redacted>; detail=http_transfer_failed:<redacted>: reset by "
      "<redacted>");
  EXPECT_EQ(transport_error_text(Error("x"), ""), "x");
}

TEST(SdkClientConfig, DefaultsAndProxy) {
  const SdkClientConfig config = default_sdk_client_config("k", "u", "/c");
  EXPECT_EQ(config.catalog_ttl, std::chrono::seconds(60));
  EXPECT_EQ(config.contract_ttl, std::chrono::seconds(300));
  EXPECT_EQ(config.request_time_limit, std::chrono::seconds(300));
  EXPECT_EQ(config.poll_deadline, std::chrono::seconds(1800));
  EXPECT_EQ(config.poll_interval, std::chrono::seconds(2));
  EXPECT_EQ(config.max_attempts, 2u);
  EXPECT_FALSE(config.proxy);
  // Each call works on its own copy, so `config` still has no proxy when the next line uses it.
  EXPECT_FALSE(apply_sdk_proxy(config, " \t").proxy);
  EXPECT_EQ(apply_sdk_proxy(config, "http://p:3128").proxy, "http://p:3128");
}

}  // namespace
}  // namespace pelm::sdk
