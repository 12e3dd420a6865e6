/*
 * Pins the built-in configuration and the functions that read it: the content security policy, the
 * windows allowed to hear events, label matching, the updater settings and the icon's size. The
 * policy is split into directives and source sets before it is checked, so reordering it does not
 * break a test, while a repeated directive does. Tables of accepted and refused labels mark the
 * edges of the granted patterns. Changing a constant on purpose, such as the version, means
 * changing the expected value here too.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "platform/updater.hpp"

namespace pelm::shell {
namespace {

TEST(AppConfig, BuiltInValuesValidate) {
  EXPECT_TRUE(validate_app_config());
}

// The policy's directives by name, each with its sources; a name given twice is kept twice.
std::multimap<std::string, std::set<std::string>> policy_directives(std::string_view policy) {
  std::multimap<std::string, std::set<std::string>> directives;
  std::istringstream parts{std::string(policy)};
  std::string part;
  while (std::getline(parts, part, ';')) {
    // Reading words with >> skips the space that follows each semicolon, so names come out without
    // it.
    std::istringstream words(part);
    std::string name;
    // A piece with no words, as between two semicolons, names no directive and is skipped.
    if (!(words >> name)) continue;
    std::set<std::string> sources;
    for (std::string source; words >> source;)
      sources.insert(source);
    directives.emplace(std::move(name), std::move(sources));
  }
  return directives;
}

TEST(AppConfig, ContentSecurityPolicyKeepsScriptsToThePackageAndLetsThePagesReachTheirPeers) {
  const auto directives = policy_directives(kContentSecurityPolicy);
  for (const auto& [name, sources] : directives) {
    // The multimap is what makes this check possible: a plain map would silently keep one of two
    // equal names.
    EXPECT_EQ(directives.count(name), 1u) << name << " given twice: the browser reads the first";
  }
  const auto sources = [&](const std::string& name) {
    const auto found = directives.find(name);
    // A directive that is absent reads as an empty set, so the checks below fail with a message
    // instead of dereferencing the end iterator.
    return found == directives.end() ? std::set<std::string>{} : found->second;
  };
  // Nothing that is not ours runs: no inline script, no eval, no script from the network.
  EXPECT_EQ(sources("default-src"), (std::set<std::string>{"'self'"}));
  // Script and worker sources are compared as whole sets, so even one added source fails. The
  // connection and media checks further down only require that certain sources are present.
  EXPECT_EQ(sources("script-src"), (std::set<std::string>{"'self'", "blob:"}));
  EXPECT_EQ(sources("worker-src"), (std::set<std::string>{"'self'", "blob:"}));
  // The pages call the service over the invoke channel and the loopback ports, and show the
  // stored assets through the asset protocol.
  // Players read a stored file through the asset protocol into a blob they can seek in.
  for (const std::string peer : {"ipc:", "http://ipc.localhost", "http://127.0.0.1:*",
                                 "ws://127.0.0.1:*", "https:", "asset:"}) {
    EXPECT_TRUE(sources("connect-src").contains(peer)) << peer;
  }
  for (const std::string name : {"img-src", "media-src"}) {
    for (const std::string source : {"asset:", "http://asset.localhost", "data:", "blob:"}) {
      EXPECT_TRUE(sources(name).contains(source)) << name << " " << source;
    }
  }
  EXPECT_TRUE(sources("style-src").contains("'unsafe-inline'"));
}

TEST(AppConfig, OnlyMainAndCanvasWindowsHearEvents) {
  struct Case {
    std::string_view label;
    std::string_view operation;
    bool allowed;
  };
  // "main" has no wildcard and so matches nothing longer. "project-canvas-" passes because "*" may
  // match an empty run, but without the last hyphen the literal part is incomplete. The final two
  // cases use a granted label, so it is the operation that refuses them.
  const Case cases[] = {
      {"main", "event.listen", true},
      {"project-canvas-7f3a", "event.listen", true},
      {"project-canvas-", "event.listen", true},
      {"prompt-follower", "event.listen", false},
      {"main-2", "event.listen", false},
      {"main2", "event.listen", false},
      {"Main", "event.listen", false},
      {"project-canvas", "event.listen", false},
      {"xproject-canvas-p1", "event.listen", false},
      {"", "event.listen", false},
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
  // The first "c" leaves "bc" unmatched, so this passes only if the matcher goes back and lets "*"
  // cover "bcb".
  EXPECT_TRUE(label_matches("a*c", "abcbc"));
  EXPECT_FALSE(label_matches("a*c", "abcb"));
  // Here the label runs out first, leaving a literal "c" in the pattern that nothing can match.
  EXPECT_FALSE(label_matches("abc", "ab"));
}

TEST(AppConfig, UpdaterSettingsArePlaceholdersThatCannotServe) {
  EXPECT_EQ(kUpdaterSettings.pubkey.size(), 50u);
  // The placeholder must not decode, so it cannot be mistaken for key material.
  EXPECT_FALSE(base64::decode(kUpdaterSettings.pubkey));
  EXPECT_TRUE(kUpdaterSettings.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(
      kUpdaterSettings.endpoints[0].ends_with("/pelm/{{target}}/{{arch}}/{{current_version}}"));

  const platform::UpdaterConfig config = updater_config();
  // The placeholder key only clears this flag; the version and endpoint are filled in all the
  // same, as the next checks show.
  EXPECT_FALSE(config.configured);
  EXPECT_EQ(config.current_version, "0.2.4");
  ASSERT_EQ(config.endpoints.size(), 1u);
  EXPECT_EQ(config.endpoints[0], kUpdaterSettings.endpoints[0]);
  platform::UpdateRelease offered;
  // The comparison is strict: 0.2.5 is newer than 0.2.4, but 0.2.4 is not newer than itself, so
  // the running version is never offered as an update.
  offered.version = "0.2.5";
  EXPECT_TRUE(config.is_newer(config.current_version, offered));
  offered.version = "0.2.4";
  EXPECT_FALSE(config.is_newer(config.current_version, offered));
}

TEST(AppConfig, DefaultIconIsSixteenSquarePixelsOfRgba) {
  // 16 * 16 pixels of four bytes each make 1024.
  EXPECT_EQ(default_window_icon().size(), 1024u);
}

}  // namespace
}  // namespace pelm::shell
