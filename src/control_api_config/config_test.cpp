/*
 * Checks how the control API's settings are read, using variable sets written in the tests. One
 * test pins the result for an empty set, one runs a table of variable sets against an expected
 * error message or a check of the settings, and one ties the scope texts to the enumeration. The
 * first two go through the same helper, which builds a fresh environment for each load, so a row
 * does not depend on the rows before it.
 */
#include "control_api_config/config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pelm::control_api {
namespace {

using Vars = env::Environment::Variables;

// Takes the variables by value so that a test can pass a braced list or the set of a const Case;
// that copy is then moved into a temporary environment made for this one load.
Result<ControlApiConfig> load(Vars vars) {
  return load_control_api_config(env::Environment(std::move(vars)));
}

// Exactly 32 characters, the shortest token accepted while the API is enabled. A row that turns
// the API on and expects success needs a token at least this long.
const std::string kToken32(32, 't');

TEST(ControlApiConfigTest, NothingSetGivesTheDefaults) {
  const auto config = load({});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(config->bind.to_string(), "127.0.0.1:4817");
  EXPECT_EQ(config->bearer_token, "");
  EXPECT_EQ(config->cors_origin, std::nullopt);
  EXPECT_EQ(config->scopes.size(), 5u);
  EXPECT_EQ(config->max_body_bytes, 1048576u);
  EXPECT_EQ(config->max_concurrency, 32u);
  EXPECT_EQ(config->invokes_per_minute, 0u);
  EXPECT_EQ(config->timeout, std::chrono::seconds(600));
  // Compares every member at once, so a limit whose fallback in the loader's table differs from
  // the member default in ControlApiConfig is caught here.
  EXPECT_EQ(*config, default_control_api_config());
}

// One row of the table below. An empty error selects the success path, so a row that expects
// failure must give the whole message. Its check is not called then, and the do-nothing default
// lets such rows leave it out.
struct Case {
  std::string label;
  Vars vars;
  std::string error;  // empty: the read succeeds and `check` holds
  std::function<void(const ControlApiConfig&)> check = [](const ControlApiConfig&) {};
};

// Runs all rows through one loop: load the variables, then either call the row's check or compare
// the error message. A failed ASSERT returns from the test, so later rows are not run, while a
// failed EXPECT lets the loop go on.
TEST(ControlApiConfigTest, EachVariableAsTheTableSays) {
  // Makes a check for a row. The inner lambda captures by value because it is stored in the Case
  // and called after this call has returned, when a reference would dangle. The two makers below
  // do the same.
  const auto enabled = [](bool on) {
    return [on](const ControlApiConfig& c) { EXPECT_EQ(c.enabled, on); };
  };
  // Compares the printed form, so a row shows normalisation too: the port text "0004817" comes
  // back as 4817.
  const auto bound = [](std::string text) {
    return [text](const ControlApiConfig& c) { EXPECT_EQ(c.bind.to_string(), text); };
  };
  // Compares whole sets, so an extra scope fails as well as a missing one.
  const auto scopes = [](std::set<ControlApiScope> want) {
    return [want](const ControlApiConfig& c) { EXPECT_EQ(c.scopes, want); };
  };
  // A 32-character token made of two-byte characters (64 bytes).
  std::string wide_token;
  for (int i = 0; i < 32; ++i)
    wide_token += "\xc3\xa9";

  // Some limits are probed on both sides of a bound: a timeout of 1800 passes and 1801 fails.
  // 18446744073709551616 is one above the largest 64-bit value, so the digit parser refuses it as
  // invalid before the range check is reached, whereas 4095 parses and then misses the minimum of
  // 4096. In scope errors the text after the colon is the trimmed, lower-cased item, so " Admin "
  // gives admin and a trailing comma gives nothing.
  const std::vector<Case> cases = {
      {"enabled On with blanks",
       {{"PELM_CONTROL_API_ENABLED", "  On \t"}, {"PELM_CONTROL_API_TOKEN", kToken32}},
       "",
       enabled(true)},
      {"enabled yes",
       {{"PELM_CONTROL_API_ENABLED", "YES"}, {"PELM_CONTROL_API_TOKEN", kToken32}},
       "",
       enabled(true)},
      {"enabled 'enabled' is off", {{"PELM_CONTROL_API_ENABLED", "enabled"}}, "", enabled(false)},
      {"enabled 2 is off", {{"PELM_CONTROL_API_ENABLED", "2"}}, "", enabled(false)},
      {"enabled not UTF-8 counts as unset",
       {{"PELM_CONTROL_API_ENABLED", "on\xff"}},
       "",
       enabled(false)},

      {"bind any address refused",
       {{"PELM_CONTROL_API_BIND", "0.0.0.0:4817"}},
       "control_api_loopback_bind_required"},
      {"bind private address refused",
       {{"PELM_CONTROL_API_BIND", "192.168.1.2:80"}},
       "control_api_loopback_bind_required"},
      {"bind mapped IPv6 is not loopback",
       {{"PELM_CONTROL_API_BIND", "[::ffff:127.0.0.1]:80"}},
       "control_api_loopback_bind_required"},
      {"bind 127.0.0.2",
       {{"PELM_CONTROL_API_BIND", "127.0.0.2:9000"}},
       "",
       bound("127.0.0.2:9000")},
      {"bind [::1]", {{"PELM_CONTROL_API_BIND", "[::1]:4817"}}, "", bound("[::1]:4817")},
      {"bind port 0", {{"PELM_CONTROL_API_BIND", "127.0.0.1:0"}}, "", bound("127.0.0.1:0")},
      {"bind host name", {{"PELM_CONTROL_API_BIND", "localhost:4817"}}, "control_api_bind_invalid"},
      {"bind leading blank",
       {{"PELM_CONTROL_API_BIND", " 127.0.0.1:4817"}},
       "control_api_bind_invalid"},
      {"bind without port", {{"PELM_CONTROL_API_BIND", "127.0.0.1"}}, "control_api_bind_invalid"},
      {"bind port too large",
       {{"PELM_CONTROL_API_BIND", "127.0.0.1:65536"}},
       "control_api_bind_invalid"},
      {"bind port with leading zeros",
       {{"PELM_CONTROL_API_BIND", "127.0.0.1:0004817"}},
       "",
       bound("127.0.0.1:4817")},
      {"bind long port still too large",
       {{"PELM_CONTROL_API_BIND", "[::1]:00000065536"}},
       "control_api_bind_invalid"},
      {"bind IPv6 without brackets",
       {{"PELM_CONTROL_API_BIND", "::1:4817"}},
       "control_api_bind_invalid"},
      {"bind leading zero octet",
       {{"PELM_CONTROL_API_BIND", "127.0.0.01:80"}},
       "control_api_bind_invalid"},
      {"bind blank keeps default", {{"PELM_CONTROL_API_BIND", "   "}}, "", bound("127.0.0.1:4817")},
      {"bind checked while off",
       {{"PELM_CONTROL_API_ENABLED", "0"}, {"PELM_CONTROL_API_BIND", "nope"}},
       "control_api_bind_invalid"},

      {"token 31 enabled",
       {{"PELM_CONTROL_API_ENABLED", "1"}, {"PELM_CONTROL_API_TOKEN", std::string(31, 't')}},
       "control_api_token_minimum_32_characters"},
      {"token unset enabled",
       {{"PELM_CONTROL_API_ENABLED", "1"}},
       "control_api_token_minimum_32_characters"},
      {"token 31 disabled",
       {{"PELM_CONTROL_API_TOKEN", std::string(31, 't')}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.bearer_token, std::string(31, 't')); }},
      {"token of two-byte characters",
       {{"PELM_CONTROL_API_ENABLED", "true"}, {"PELM_CONTROL_API_TOKEN", wide_token}},
       "",
       [wide_token](const ControlApiConfig& c) { EXPECT_EQ(c.bearer_token, wide_token); }},
      {"token kept untrimmed",
       {{"PELM_CONTROL_API_TOKEN", " secret "}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.bearer_token, " secret "); }},

      {"cors trimmed",
       {{"PELM_CONTROL_API_CORS_ORIGIN", "  http://localhost:5173 "}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.cors_origin, "http://localhost:5173"); }},
      {"cors blank absent",
       {{"PELM_CONTROL_API_CORS_ORIGIN", " "}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.cors_origin, std::nullopt); }},

      {"scopes upper case with blank",
       {{"PELM_CONTROL_API_SCOPES", "PELM-READ, scene-read"}},
       "",
       scopes({ControlApiScope::PelmRead, ControlApiScope::SceneRead})},
      {"scopes repeated count once",
       {{"PELM_CONTROL_API_SCOPES", "scene-write,scene-write"}},
       "",
       scopes({ControlApiScope::SceneWrite})},
      {"scopes blank keeps all",
       {{"PELM_CONTROL_API_SCOPES", "  "}},
       "",
       scopes({kAllControlApiScopes.begin(), kAllControlApiScopes.end()})},
      {"scopes trailing comma",
       {{"PELM_CONTROL_API_SCOPES", "pelm-read,"}},
       "control_api_scope_invalid:"},
      {"scopes double comma",
       {{"PELM_CONTROL_API_SCOPES", "pelm-read,,scene-read"}},
       "control_api_scope_invalid:"},
      {"scopes unknown",
       {{"PELM_CONTROL_API_SCOPES", "pelm-read, Admin "}},
       "control_api_scope_invalid:admin"},

      {"concurrency 0",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "0"}},
       "control_api_limit_out_of_range:PELM_CONTROL_API_MAX_CONCURRENCY:1-32"},
      {"concurrency leading blank",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", " 16"}},
       "control_api_limit_invalid:PELM_CONTROL_API_MAX_CONCURRENCY"},
      {"concurrency blanks",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "   "}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.max_concurrency, 32u); }},
      {"concurrency plus sign",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "+16"}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.max_concurrency, 16u); }},
      {"concurrency minus sign",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "-1"}},
       "control_api_limit_invalid:PELM_CONTROL_API_MAX_CONCURRENCY"},
      {"concurrency lone plus",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "+"}},
       "control_api_limit_invalid:PELM_CONTROL_API_MAX_CONCURRENCY"},
      {"body bytes overflowing u64",
       {{"PELM_CONTROL_API_MAX_BODY_BYTES", "18446744073709551616"}},
       "control_api_limit_invalid:PELM_CONTROL_API_MAX_BODY_BYTES"},
      {"body bytes below minimum",
       {{"PELM_CONTROL_API_MAX_BODY_BYTES", "4095"}},
       "control_api_limit_out_of_range:PELM_CONTROL_API_MAX_BODY_BYTES:4096-8388608"},
      {"timeout 1800",
       {{"PELM_CONTROL_API_TIMEOUT_SECONDS", "1800"}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.timeout, std::chrono::seconds(1800)); }},
      {"timeout 1801",
       {{"PELM_CONTROL_API_TIMEOUT_SECONDS", "1801"}},
       "control_api_limit_out_of_range:PELM_CONTROL_API_TIMEOUT_SECONDS:1-1800"},
      {"invokes 0",
       {{"PELM_CONTROL_API_INVOKES_PER_MINUTE", "0"}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.invokes_per_minute, 0u); }},
      {"invokes 100000",
       {{"PELM_CONTROL_API_INVOKES_PER_MINUTE", "100000"}},
       "",
       [](const ControlApiConfig& c) { EXPECT_EQ(c.invokes_per_minute, 100000u); }},
      {"invokes 100001",
       {{"PELM_CONTROL_API_INVOKES_PER_MINUTE", "100001"}},
       "control_api_limit_out_of_range:PELM_CONTROL_API_INVOKES_PER_MINUTE:0-100000"},

      // The first bad value ends the read: the bind comes before the scopes and the limits.
      {"first failure wins",
       {{"PELM_CONTROL_API_BIND", "10.0.0.1:1"},
        {"PELM_CONTROL_API_SCOPES", "x"},
        {"PELM_CONTROL_API_TIMEOUT_SECONDS", "0"}},
       "control_api_loopback_bind_required"},
      {"token before scopes",
       {{"PELM_CONTROL_API_ENABLED", "1"}, {"PELM_CONTROL_API_SCOPES", "x"}},
       "control_api_token_minimum_32_characters"},
      {"limits in order",
       {{"PELM_CONTROL_API_MAX_BODY_BYTES", "x"}, {"PELM_CONTROL_API_MAX_CONCURRENCY", "x"}},
       "control_api_limit_invalid:PELM_CONTROL_API_MAX_BODY_BYTES"},
  };
  for (const auto& c : cases) {
    // Adds the label to failures raised in this pass; the rows share the same assertions, which
    // alone would not tell them apart.
    SCOPED_TRACE(c.label);
    const auto config = load(c.vars);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      c.check(*config);
    } else {
      ASSERT_FALSE(config);
      // Matches the exact text, including the variable, bounds or item after the colon, so
      // changing a bound in the loader means changing rows here.
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

// Guards the table that both functions index by enumerator value: moving an enumerator or a table
// row on its own makes a scope return another's text, and a comparison here fails.
TEST(ControlApiConfigTest, ScopeTextsFollowTheEnumeration) {
  // Paired by position with kAllControlApiScopes, so it needs a row for each scope there, in that
  // order; the loop runs to that array's size and indexes this vector without a bounds check.
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"pelm-read", "PelmRead"},
      {"pelm-invoke", "PelmInvoke"},
      {"scene-read", "SceneRead"},
      {"scene-write", "SceneWrite"},
      {"plugin-execute", "PluginExecute"}};
  for (std::size_t i = 0; i < kAllControlApiScopes.size(); ++i) {
    EXPECT_EQ(control_api_scope_spelling(kAllControlApiScopes[i]), expected[i].first);
    EXPECT_EQ(control_api_scope_name(kAllControlApiScopes[i]), expected[i].second);
  }
}

}  // namespace
}  // namespace pelm::control_api
