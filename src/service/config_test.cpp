#include "service/config.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "service/base_url.hpp"

namespace pelm::service {
namespace {

using Vars = env::Environment::Variables;

// A data directory that does not exist: no storage-config.json is ever found there.
const std::filesystem::path kDataDir = "/nonexistent/pelm-data";

// Runs the real build over the given variables alone, so nothing set in the process running the
// tests can change a result.
Result<DesktopServiceConfig> build(Vars vars) {
  return build_desktop_service_config(kDataDir, env::Environment(std::move(vars)));
}

TEST(ServiceConfigTest, DefaultsFromTheDataDirectory) {
  const auto config = build({});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->data_dir, kDataDir);
  EXPECT_EQ(config->database_path, kDataDir / "workspace.sqlite3");
  EXPECT_EQ(config->asset_root, kDataDir / "assets");
  EXPECT_EQ(config->package_registry_path, kDataDir / "packages/registry.json");
  EXPECT_EQ(config->sdk_dir, kDataDir / "pelm-sdk");
  // No base URL variable is set, so sdk_base_url has to answer with its default.
  EXPECT_EQ(config->service_base_url, kDefaultServiceEndpoint);
  EXPECT_EQ(config->inference_gateway_url, "http://127.0.0.1:4816/");
  // A version-4 UUID without its hyphens: version digit 4, variant digit 8 to b. Random bits
  // alone would match this one time in 64, so several builds are looked at.
  const std::regex uuid_v4_hex("desktop_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  EXPECT_TRUE(std::regex_match(config->device_id, uuid_v4_hex)) << config->device_id;
  // With one chance in 64 per id, an unmarked random id could pass the single check above; passing
  // all 17 by luck is out of the question.
  for (int i = 0; i < 16; ++i) {
    const auto again = build({});
    EXPECT_TRUE(again && std::regex_match(again->device_id, uuid_v4_hex)) << again->device_id;
  }
  EXPECT_EQ(config->control_api, control_api::default_control_api_config());
  EXPECT_EQ(config->sync_endpoint, std::nullopt);
  EXPECT_TRUE(config->sync_headers.empty());
}

// Guards against an id that is fixed or computed once per process: both builds have the same
// input, so only the generated part can differ.
TEST(ServiceConfigTest, TwoBuildsWithoutADeviceIdDiffer) {
  EXPECT_NE(build({})->device_id, build({})->device_id);
}

TEST(ServiceConfigTest, EnvironmentOverrides) {
  struct Case {
    std::string label;
    Vars vars;
    // Each row checks just the member its variables affect; the lambda takes the whole
    // configuration so that rows can look at members of different types.
    std::function<void(const DesktopServiceConfig&)> check;
  };
  using Headers = std::map<std::string, std::string>;
  // The rows separate three treatments of odd values: text that is not UTF-8 counts as unset, a
  // blank sync endpoint is dropped, and the other values are kept exactly, blanks and emptiness
  // included.
  const std::vector<Case> cases = {
      {"gateway unchanged",
       {{"PELM_INFERENCE_GATEWAY_URL", " https://gw.example/ "}},
       [](const auto& c) { EXPECT_EQ(c.inference_gateway_url, " https://gw.example/ "); }},
      {"gateway empty",
       {{"PELM_INFERENCE_GATEWAY_URL", ""}},
       [](const auto& c) { EXPECT_EQ(c.inference_gateway_url, ""); }},
      {"gateway not UTF-8 is unset",
       {{"PELM_INFERENCE_GATEWAY_URL", "http://\xff"}},
       [](const auto& c) { EXPECT_EQ(c.inference_gateway_url, "http://127.0.0.1:4816/"); }},
      {"sync spaces only",
       {{"PELM_SYNC_ENDPOINT", "   "}},
       [](const auto& c) { EXPECT_EQ(c.sync_endpoint, std::nullopt); }},
      {"sync untrimmed",
       {{"PELM_SYNC_ENDPOINT", "  https://sync.example/ops "}},
       [](const auto& c) { EXPECT_EQ(c.sync_endpoint, "  https://sync.example/ops "); }},
      {"sync not UTF-8",
       {{"PELM_SYNC_ENDPOINT", "https://\xc3"}},
       [](const auto& c) { EXPECT_EQ(c.sync_endpoint, std::nullopt); }},
      {"sync headers, empty kept",
       {{"PELM_SYNC_AUTHORIZATION", ""}, {"PELM_SYNC_API_KEY", " key "}},
       [](const auto& c) {
         // The extra parentheses are needed because the preprocessor does not treat braces as
         // grouping: without them the commas inside the map would split it into several macro
         // arguments.
         EXPECT_EQ(c.sync_headers, (Headers{{"authorization", ""}, {"x-api-key", " key "}}));
       }},
      {"only the api key",
       {{"PELM_SYNC_API_KEY", "k"}},
       [](const auto& c) {
         // Comparing the whole map also shows that no empty "authorization" entry appears when its
         // variable is unset.
         EXPECT_EQ(c.sync_headers, (Headers{{"x-api-key", "k"}}));
       }},
      {"device id empty",
       {{"PELM_DEVICE_ID", ""}},
       [](const auto& c) { EXPECT_EQ(c.device_id, ""); }},
      {"device id unchanged",
       {{"PELM_DEVICE_ID", " laptop "}},
       [](const auto& c) { EXPECT_EQ(c.device_id, " laptop "); }},
      {"base URL",
       {{"PELM_API_BASE_URL", " http://127.0.0.1:9/ "}},
       [](const auto& c) { EXPECT_EQ(c.service_base_url, " http://127.0.0.1:9/ "); }},
      {"control API read",
       {{"PELM_CONTROL_API_MAX_CONCURRENCY", "4"}},
       [](const auto& c) { EXPECT_EQ(c.control_api.max_concurrency, 4u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto config = build(c.vars);
    // Stops before the dereference below, since a failed build holds no configuration to check.
    ASSERT_TRUE(config) << config.error().message();
    c.check(*config);
  }
}

TEST(ServiceConfigTest, ControlApiErrorIsTheConfigurationsError) {
  const auto config = build({{"PELM_CONTROL_API_BIND", "0.0.0.0:4817"}});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "control_api_loopback_bind_required");
}

TEST(ServiceConfigTest, DataDirectoryFromTheVariableThenTheApplicationFolder) {
  const platform::FixedAppFolders folders(std::filesystem::path("/home/u/.local/share"));
  // Knows no application folder, so a load using it can succeed only through the variable.
  const platform::FixedAppFolders unknown(std::nullopt);

  // The value is not trimmed (a leading blank makes it relative to the working folder).
  const auto from_variable = load_desktop_service_config(
      env::Environment(Vars{{"PELM_DATA_DIR", " /data dir "}}), unknown);
  ASSERT_TRUE(from_variable);
  // The slash inside " /data dir " splits it into the folder " " and the folder "data dir ", both
  // with their blanks, below the working folder.
  EXPECT_EQ(from_variable->database_path,
            std::filesystem::current_path() / " " / "data dir " / "workspace.sqlite3");
  // The variable settles the matter before the application folder is looked up at all.
  EXPECT_EQ(unknown.calls(), 0);

  const auto from_folder = load_desktop_service_config(env::Environment({}), folders);
  ASSERT_TRUE(from_folder);
  EXPECT_EQ(from_folder->database_path, "/home/u/.local/share/Pelm/workspace.sqlite3");
  EXPECT_EQ(from_folder->data_dir, "/home/u/.local/share/Pelm");

  const auto neither = load_desktop_service_config(env::Environment({}), unknown);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "pelm_data_directory_unavailable");

  // A data directory that is not valid UTF-8 counts as unset.
  const auto invalid =
      load_desktop_service_config(env::Environment(Vars{{"PELM_DATA_DIR", "/d\xff"}}), unknown);
  // With no application folder to fall back on, the failure proves that the invalid value was
  // discarded and not used as a path.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "pelm_data_directory_unavailable");
}

TEST(ServiceConfigTest, TheDataDirectoryIsAbsoluteAndAnEmptyVariableCountsAsUnset) {
  const platform::FixedAppFolders folders(std::filesystem::path("/home/u/.local/share"));
  const std::filesystem::path here = std::filesystem::current_path();
  struct Case {
    std::string value;
    std::filesystem::path data_dir;
  };
  // The second row goes from "./rel/../data/" to the working folder's "data": "rel" cancels
  // against "..", and the final separator is dropped. This is done on the text, so "rel" need not
  // exist. The empty value reaches the application folder instead.
  const std::vector<Case> cases = {
      {"data", here / "data"},           {"./rel/../data/", here / "data"},
      {"/srv/pelm/", "/srv/pelm"},       {"/srv/./x/../pelm", "/srv/pelm"},
      {"", "/home/u/.local/share/Pelm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PELM_DATA_DIR=\"" + c.value + "\"");
    const env::Environment environment(Vars{{"PELM_DATA_DIR", c.value}});
    const auto config = load_desktop_service_config(environment, folders);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->data_dir, c.data_dir);
    // The derived paths are checked too, so a directory normalised only in data_dir but not in its
    // dependants would show up.
    EXPECT_EQ(config->database_path, c.data_dir / "workspace.sqlite3");
    EXPECT_EQ(config->asset_root, c.data_dir / "assets");
    const auto configured = configured_data_dir(environment);
    ASSERT_TRUE(configured);
    // Only the empty row has no configured directory; its path comes from the loader's fallback,
    // not from this function.
    EXPECT_EQ(configured->has_value(), !c.value.empty());
  }
}

TEST(SdkBaseUrlTest, FirstVariableDecidesElseTheDefault) {
  struct Case {
    Vars vars;
    std::string expected;
  };
  const std::string fallback(kDefaultServiceEndpoint);
  // PELM_API_BASE_URL is consulted first, and any valid text in it ends the search, even a blank
  // one, which then yields the default. Accepted values keep their outer blanks.
  const std::vector<Case> cases = {
      {{}, fallback},
      {{{"PELM_API_BASE_URL", " https://a.example "}}, " https://a.example "},
      {{{"PELM_BASE_URL", "https://b.example"}}, "https://b.example"},
      {{{"PELM_API_BASE_URL", "https://a.example"}, {"PELM_BASE_URL", "https://b.example"}},
       "https://a.example"},
      // A blank first variable does not fall through to the second.
      {{{"PELM_API_BASE_URL", " \t"}, {"PELM_BASE_URL", "https://b.example"}}, fallback},
      // Not valid UTF-8: unset, so the second is read.
      {{{"PELM_API_BASE_URL", "\xff"}, {"PELM_BASE_URL", "https://b.example"}},
       "https://b.example"},
      {{{"PELM_BASE_URL", ""}}, fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sdk_base_url(env::Environment(c.vars)), c.expected);
  // The rows above compare the default only with itself, so its scheme is pinned here.
  EXPECT_TRUE(fallback.starts_with("https://"));
}

}  // namespace
}  // namespace pelm::service
