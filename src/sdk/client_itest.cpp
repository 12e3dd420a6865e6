/*
 * Runs new_sdk_client against a temporary folder and checks what it builds or refuses. One test
 * feeds base URLs through the whole construction, one checks that the credential is judged before
 * the URL and the folder, and one follows the configuration into the HTTP client's options and
 * onto the disk. Every client is built for real, but no request is sent.
 */
#include "sdk/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;

class ClientConstruction : public testing::TempFolderTest {
 protected:
  SdkResult<SdkClient> build(std::string credential, std::string base_url) const {
    return new_sdk_client(
        default_sdk_client_config(std::move(credential), std::move(base_url), root_ / "cache"));
  }
};

TEST_F(ClientConstruction, BaseUrlNormalisedAndChecked) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "https://api.pelm.app"},
      {"  api.example.com/ ", "https://api.example.com"},
      {"https://api.example.com/api/", "https://api.example.com"},
      {"https://host/v2/api/oss/?x=1#f", "https://host/v2"},
      {"https://host/v1/oss/api", "https://host/v1/oss"},
      {"https://host/oss", "https://host"},
      {"HTTPS://API.Example.COM:443/Api", "https://api.example.com"},
      {"https://example.com/API", "https://example.com"},
      {"https://example.com/v3/Api/OSS/", "https://example.com/v3"},
      {"https://example.com/OSS", "https://example.com"},
      {"https://example.com/rapi", "https://example.com/rapi"},
      {"http://localhost:8080/api", "http://localhost:8080"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://example.com", "insecure_remote_http_not_allowed"},
      {"ftp://localhost", "insecure_remote_http_not_allowed"},
      {"ws://localhost/api", "insecure_remote_http_not_allowed"},
      {"http://127.0.0.1.evil.example/", "url_path_after_authority_invalid"},
      {"https://:443/", "empty host"},
      {"https://user:pw@Host:8443/x/", "https://user:pw@host:8443/x"},
  };
  for (const auto& [base_url, expected] : cases) {
    auto client = build("sk-test", base_url);
    EXPECT_EQ(client ? sdk_client_base_url(*client) : client.error().display(), expected)
        << base_url;
  }
  // The stored URL of a bare host keeps the path "/"; the table above does not show it because
  // sdk_client_base_url strips it.
  auto root = build("sk-test", "api.example.com/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->api_url.buffer(), "https://api.example.com/");

  // Only the kind is checked, since the text is the URL parser's own message.
  auto unparsable = build("sk-test", "https://exa mple.com");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().kind(), SdkError::Kind::InvalidConfiguration);
}

TEST_F(ClientConstruction, CredentialCheckedFirstAndKeptTrimmed) {
  // Both settings are bad here. The credential's error shows that it is checked first, and the
  // missing folder that nothing was created before the refusal.
  auto blank = build(" \t\u3000", "ftp://nowhere");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), SdkError::invalid_configuration("api_key_or_user_token_required"));
  EXPECT_FALSE(fs::exists(root_ / "cache"));

  auto client = build("  pelm_ut_abc\n", "");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config.credential, "pelm_ut_abc");
  EXPECT_EQ(client_credential_kind(*client), CredentialKind::UserToken);
}

TEST_F(ClientConstruction, HttpClientSettingsAndCacheFolder) {
  SdkClientConfig config =
      apply_sdk_proxy(default_sdk_client_config("sk-test", "", root_ / "cache"), "http://p:3128");
  config.request_time_limit = std::chrono::seconds(7);
  auto client = new_sdk_client(config);
  ASSERT_TRUE(client) << client.error().display();
  const net::ClientOptions& options = client->http_client.options();
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(7));
  EXPECT_EQ(options.proxy, "http://p:3128");
  EXPECT_EQ(options.user_agent, "pelm-sdk/0.2.4");
  EXPECT_TRUE(fs::is_directory(root_ / "cache" / "contracts"));

  // The same configuration was accepted above, so the proxy alone causes this refusal.
  config.proxy = "ftp://p";
  auto refused = new_sdk_client(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::Transport);
  EXPECT_TRUE(refused.error().text().starts_with("proxy_config_failed: "))
      << refused.error().text();

  // A regular file stands where the cache folder should be, so "contracts" cannot be created
  // beneath it. Credential, URL and HTTP client are fine, which lets construction get as far as
  // the folder.
  std::ofstream(root_ / "file") << "x";
  auto blocked = new_sdk_client(default_sdk_client_config("sk-test", "", root_ / "file"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), SdkError::Kind::Cache);
}

}  // namespace
}  // namespace pelm::sdk
