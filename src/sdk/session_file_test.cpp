#include "sdk/session_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelm::sdk {
namespace {

TEST(CredentialHint, KnownPrefixThenEllipsisThenLastFourCharacters) {
  struct Case {
    std::string credential;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"abc", "key-\u2026abc"},
      {"sk-proj-abcdef1234",
       "sk-\u2026"
       "1234"},
      {"pelm_ut_0123456789",
       "pelm_ut_\u2026"
       "6789"},
      // a user token that also looks like an API key elsewhere keeps the first prefix it has
      {"pelm_ut_sk-",
       "pelm_ut_\u2026"
       "_sk-"},
      // the credential's own first characters never show, whatever they are
      {"ghp_secretvalue",
       "key-\u2026"
       "alue"},
      {"eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl",
       "key-\u2026"
       "dXJl"},
      // characters, not bytes: a multi-byte character among the last four stays whole
      {"sk-x\u00e9\u20ac\U0001F600z", "sk-\u2026\u00e9\u20ac\U0001F600z"},
      {"\u00e9\u00e9", "key-\u2026\u00e9\u00e9"},
      // made from the credential as given: blanks are neither trimmed nor skipped
      {" sk-abcd ",
       "key-\u2026"
       "bcd "},
      {"", "key-\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credential_hint(c.credential), c.hint) << c.credential;
  }
}

TEST(SessionState, UnconfiguredStateWrittenWithoutItsAbsentMembers) {
  EXPECT_EQ(records::write_pelm_session_state_json(default_session_state("https://example.test")),
            "{\n"
            "  \"schemaVersion\": \"pelm.desktop.sdk-session.v1\",\n"
            "  \"configured\": false,\n"
            "  \"baseUrl\": \"https://example.test\",\n"
            "  \"quota\": {\n"
            "    \"available\": false,\n"
            "    \"reason\": \"not_authenticated\"\n"
            "  },\n"
            "  \"models\": []\n"
            "}");
  EXPECT_EQ(json::write(unavailable_quota("quota_disabled")),
            R"({"available":false,"reason":"quota_disabled"})");
}

}  // namespace
}  // namespace pelm::sdk
