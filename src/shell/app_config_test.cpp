#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "base/base64.hpp"
#include "platform/updater.hpp"

namespace pelm::shell {
namespace {

TEST(AppConfig, BuiltInValuesValidate) {
  EXPECT_TRUE(validate_app_config());
}

TEST(AppConfig, ContentSecurityPolicyIsTheWholePolicy) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 518u);
  EXPECT_TRUE(kContentSecurityPolicy.starts_with("default-src 'self'; connect-src 'self' ipc: "));
  EXPECT_TRUE(kContentSecurityPolicy.ends_with("; worker-src 'self' blob:;"));
}

TEST(AppConfig, OnlyMainAndCanvasWindowsReachTheFrameworkOperations) {
  struct Case {
    std::string_view label;
    std::string_view operation;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "window.maximize", true},
      {"main", "updater.check", true},
      {"project-canvas-7f3a", "window.setFocus", true},
      {"project-canvas-", "event.listen", true},
      {"prompt-follower", "window.maximize", false},
      {"prompt-follower", "event.listen", false},
      {"main-2", "window.close", false},
      {"Main", "window.close", false},
      {"project-canvas", "window.close", false},
      {"main", "window.setTitle", false},  // not granted to anyone
      {"main", "shell.open", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_may_call(c.label, c.operation), c.allowed) << c.label << " " << c.operation;
  }
}

TEST(AppConfig, LabelPatternsMatchWholeLabels) {
  EXPECT_TRUE(label_matches("a*b*c", "aXXbYYc"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("a*c", "abcbc"));
  EXPECT_FALSE(label_matches("a*c", "abcb"));
  EXPECT_FALSE(label_matches("abc", "ab"));
}

TEST(AppConfig, UpdaterSettingsArePlaceholdersThatCannotServe) {
  EXPECT_FALSE(kUpdaterSettings.dangerous_accept_invalid_certs);
  EXPECT_FALSE(kUpdaterSettings.dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(kUpdaterSettings.dangerous_insecure_transport_protocol);
  EXPECT_EQ(kUpdaterSettings.pubkey.size(), 50u);
  EXPECT_FALSE(base64::decode(kUpdaterSettings.pubkey));
  EXPECT_TRUE(kUpdaterSettings.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(
      kUpdaterSettings.endpoints[0].ends_with("/pelm/{{target}}/{{arch}}/{{current_version}}"));

  const platform::UpdaterConfig config = updater_config();
  EXPECT_FALSE(config.configured);
  EXPECT_EQ(config.current_version, "0.2.4");
  ASSERT_EQ(config.endpoints.size(), 1u);
  EXPECT_EQ(config.endpoints[0], kUpdaterSettings.endpoints[0]);
  platform::UpdateRelease offered;
  offered.version = "0.2.5";
  EXPECT_TRUE(config.is_newer(config.current_version, offered));
  offered.version = "0.2.4";
  EXPECT_FALSE(config.is_newer(config.current_version, offered));
}

TEST(AppConfig, DefaultIconIsSixteenSquarePixelsOfRgba) {
  EXPECT_EQ(default_window_icon().size(), 1024u);
}

}  // namespace
}  // namespace pelm::shell
