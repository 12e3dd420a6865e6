/*
 * Drives the registry through a real file: each test loads it, often from a text it prepared,
 * makes changes, and compares memory, file and diagnostics, frequently after a second load. The
 * fixture's base supplies the file, the clock and the collected diagnostic lines. A recurring
 * check decodes the file and writes it again with the whole-document writer, because the registry
 * joins its file from separately rendered entries and both ways must give the same bytes. Other
 * tests cover damaged files, failing writes, racing threads and the size and depth limits.
 */
#include "packages/registry.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "packages/builtins.hpp"
#include "packages/operations.hpp"
#include "packages/test_support.hpp"
#include "records/packages.hpp"

namespace pelm::packages {
namespace {

namespace fs = std::filesystem;
using json::Value;
using records::InstalledPackage;
using testing::RegistryTest;

#include "packages/fresh_registry_golden.inc"

// Adds to the shared registry fixture a check of the file's form, a way to load prepared texts one
// after another, and a plain package record to store.
class PackageRegistryTest : public RegistryTest {
 protected:
  // The file must be exactly what the whole-document writer makes of what it holds.
  void expect_file_is_whole_document() {
    // Compares the file with a rewriting of its own contents, so it finds wrong order, spacing or
    // repeated keys. It does not compare the file with memory.
    const std::string text = file_text();
    const auto decoded = json::decode_text<records::RegistryState>(text);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(records::write_registry_state_json(*decoded), text);
  }

  // A second on, the registry file holding `text` is loaded afresh (the lines of that load
  // alone in errors_).
  std::shared_ptr<PackageRegistry> load_a_second_later(const std::string& text) {
    errors_.clear();
    // The name of a kept-aside file carries the clock's milliseconds. Moving on gives each load a
    // name of its own, without the "-1" that a taken name would add.
    clock_->advance(std::chrono::seconds(1));
    write_file(text);
    return load();
  }
  // What the load just now kept aside.
  std::string kept_aside_text() const {
    // Rebuilds the name from the present time, so it finds the file only while the clock has not
    // moved since the load. A missing file reads as empty text and fails the comparison.
    const fs::path aside =
        registry_path().string() + ".corrupt-" + std::to_string(time::unix_millis(clock_->now()));
    std::ifstream in(aside, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Makes an enabled package that is not built in, with fixed times. The manifest is left to the
  // caller and may be any JSON value, which the depth and format tests use.
  static InstalledPackage package(std::string id, Value manifest) {
    return InstalledPackage{.id = std::move(id),
                            .current_version = "1.0.0",
                            .versions = {"1.0.0"},
                            .manifest = std::move(manifest),
                            .state = "installed",
                            .enabled = true,
                            .built_in = false,
                            .installed_at = "2024-01-01T00:00:00+00:00",
                            .updated_at = "2024-01-01T00:00:00+00:00",
                            .source = Value{{"type", "manifest"}, {"name", "package"}},
                            .granted_permissions = {},
                            .failure_reason = std::nullopt};
  }
};

// A missing file is an ordinary first start: the exact built-in document is written and no
// diagnostic appears.
TEST_F(PackageRegistryTest, FreshStartWritesTheBuiltInsByteForByte) {
  const auto registry = load();
  ASSERT_TRUE(registry);
  EXPECT_EQ(file_text(), kFreshRegistryGolden);
  EXPECT_TRUE(errors_.empty());
  // With only registry.json in the folder, neither a kept-aside copy nor a temporary file was left
  // behind.
  EXPECT_EQ(std::vector<std::string>{"registry.json"}, [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(registry_path().parent_path()))
      names.push_back(entry.path().filename().string());
    return names;
  }());
}

TEST_F(PackageRegistryTest, BuiltInIconsAreDataUrlsOfTheStatedLengths) {
  const std::string now = "2024-05-06T07:08:09+00:00";
  for (const auto& [built, length] : {std::pair{builtin_auto_generation_package(now), 231u},
                                      std::pair{builtin_manga_extractor_package(now), 278u}}) {
    // The prefix and the exact length together notice a change in the icon's encoding without
    // repeating its text here.
    const auto& icon = built.manifest["icon"].get_ref<const std::string&>();
    EXPECT_TRUE(icon.starts_with("data:image/svg+xml,%3Csvg")) << icon;
    EXPECT_EQ(icon.size(), length) << built.id;
  }
}

TEST_F(PackageRegistryTest, RestartKeepsTheUsersStateWhileBuiltInsRefresh) {
  // The fields set below fall into two groups. Manifest, versions and current version must be
  // replaced by the load, while the enabled flag, state, install time and failure reason must
  // survive it.
  auto stored = builtin_auto_generation_package("2023-01-01T00:00:00+00:00");
  stored.manifest = Value{{"old", true}};
  stored.versions = {"0.9.0"};
  stored.current_version = "0.9.0";
  stored.enabled = true;
  stored.state = "enabled";
  stored.failure_reason = "kept";
  // The helper leaves built_in false, so this record only shares the built-in's id and must not be
  // refreshed.
  auto shadow = package(std::string(kMangaExtractorPackageId), Value{{"mine", 1}});
  records::RegistryState state{
      .packages = {{stored.id, stored}, {shadow.id, shadow}},
      .configurations = {{std::string(kAutoGenerationPackageId), Value{{"maxRetries", 5}}},
                         {std::string(kMangaExtractorPackageId),
                          Value{{"tavernMangaGalgameDialogueOpacity", 0.8}}}},
      .logs = {{"someone", {"line"}}},
  };
  write_file(records::write_registry_state_json(state));

  const auto registry = load();
  ASSERT_TRUE(registry);
  const auto refreshed = registry->find_installed_package(kAutoGenerationPackageId).value();
  // Built with the registry's own time so that both records come from the same input.
  const auto fresh = builtin_auto_generation_package(registry->now());
  EXPECT_EQ(refreshed.manifest, fresh.manifest);
  EXPECT_EQ(refreshed.versions, std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(refreshed.current_version, "1.0.0");
  EXPECT_TRUE(refreshed.enabled);
  EXPECT_EQ(refreshed.state, "enabled");
  EXPECT_EQ(refreshed.installed_at, "2023-01-01T00:00:00+00:00");
  EXPECT_EQ(refreshed.failure_reason, "kept");
  // An ordinary package under a built-in's id is left alone; its configuration is still
  // completed, while the auto-generation configuration is not.
  EXPECT_EQ(registry->find_installed_package(kMangaExtractorPackageId)->manifest,
            (Value{{"mine", 1}}));
  // Equality with the single stored key shows that no defaults were added.
  EXPECT_EQ(registry->package_configuration_values(kAutoGenerationPackageId),
            (Value{{"maxRetries", 5}}));
  // The expected value is the full set of defaults with the stored 0.8 on top: missing keys are
  // filled in and the user's value wins.
  auto expected = default_manga_extractor_values();
  expected["tavernMangaGalgameDialogueOpacity"] = 0.8;
  EXPECT_EQ(registry->package_configuration_values(kMangaExtractorPackageId), expected);
  EXPECT_EQ(registry->package_log_entries("someone"), std::vector<std::string>{"line"});
  expect_file_is_whole_document();
}

TEST_F(PackageRegistryTest, OnlyAnObjectExtractorConfigurationIsCompleted) {
  // An array, a string and null are all valid JSON but have no members to complete, so they must
  // come back unchanged.
  for (const Value& stored : {Value::array({1}), Value("text"), Value(nullptr)}) {
    SCOPED_TRACE(stored.dump());
    records::RegistryState state;
    state.configurations[std::string(kMangaExtractorPackageId)] = stored;
    write_file(records::write_registry_state_json(state));
    // Each pass overwrites the file first, so what the previous load wrote plays no part.
    EXPECT_EQ(load()->package_configuration_values(kMangaExtractorPackageId), stored);
  }
}

TEST_F(PackageRegistryTest, RemovedBuiltInComesBackDisabledWithItsDefaults) {
  auto registry = load();
  // Switched on first, so that "disabled" after the reload proves a new record and not a
  // remembered one.
  ASSERT_TRUE(plugins_set_enabled(*registry, kAutoGenerationPackageId, true));
  ASSERT_TRUE(registry->remove_installed_package(kAutoGenerationPackageId));
  EXPECT_FALSE(registry->find_installed_package(kAutoGenerationPackageId));
  EXPECT_TRUE(registry->package_log_entries(kAutoGenerationPackageId).empty());

  // Replaces the registry by one read from the file, which no longer holds the package.
  registry = load();
  const auto back = registry->find_installed_package(kAutoGenerationPackageId).value();
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(back.state, "disabled");
  // Removal took the configuration as well, so the defaults are installed again; a configuration
  // still in the file would have been left as it was.
  EXPECT_EQ(registry->package_configuration_values(kAutoGenerationPackageId),
            default_automation_object());
}

TEST_F(PackageRegistryTest, TheFiveHundredAndFirstLogLineDropsTheOldest) {
  records::RegistryState seeded;
  // Seeding 499 lines leaves room for exactly one more, which puts the two appends below on either
  // side of the limit.
  for (int i = 1; i <= 499; ++i)
    seeded.logs["not-installed"].push_back("line " + std::to_string(i));
  write_file(records::write_registry_state_json(seeded));
  auto registry = load();
  ASSERT_TRUE(registry->append_package_log("not-installed", "line 500"));
  // The log now holds 500 lines, which is not beyond the limit, so nothing is dropped.
  EXPECT_EQ(registry->package_log_entries("not-installed").front(), "line 1");
  ASSERT_TRUE(registry->append_package_log("not-installed", "line 501"));
  const auto log = registry->package_log_entries("not-installed");
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 501");
  // The reload shows that the shortened log is also what was written.
  EXPECT_EQ(load()->package_log_entries("not-installed"), log);
  expect_file_is_whole_document();

  // The id has a log but no package, which is what this variant refuses; the line must not reach
  // the log either.
  EXPECT_EQ(registry->append_installed_package_log("not-installed", "dropped").error().message(),
            "package_not_installed");
  EXPECT_EQ(registry->package_log_entries("not-installed").back(), "line 501");
}

TEST_F(PackageRegistryTest, UnusableFileIsKeptAsideAndReplacedByAFreshRegistry) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text fails at another point: the first breaks off in the middle of the JSON, the second
  // is valid JSON but lacks the logs map, and the third starts with bytes that cannot occur in
  // UTF-8.
  const std::vector<Case> cases = {
      {"not json", "{\"packages\": {"},
      {"not a registry", R"({"packages": {}, "configurations": {}})"},
      {"not text", std::string("\xFF\xFE{}", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registry = load_a_second_later(c.text);
    ASSERT_TRUE(registry);
    EXPECT_THAT(errors_,
                ::testing::ElementsAre("plugin_registry_load_failed:path=" +
                                       registry_path().string() + " action=use_empty_registry"));
    // Compared with the original text, so the rename must have kept every byte.
    EXPECT_EQ(kept_aside_text(), c.text);
    // Only the two built-in packages are there, and the second load finds them again in the file
    // just written.
    EXPECT_EQ(registry->list_installed_packages().size(), 2u);
    EXPECT_EQ(load()->list_installed_packages().size(), 2u);
  }
}

TEST_F(PackageRegistryTest, AmbiguousEntriesAreDroppedAndEachPackageIsWrittenUnderItsId) {
  // A foreign record that claims the auto-generation id and would switch it on.
  auto foreign = package(std::string(kAutoGenerationPackageId), Value{{"foreign", true}});
  foreign.state = "enabled";
  const auto kept = package("kept.package", Value{{"kept", true}});
  // The record sits under "zzz" but names the auto-generation id, so key and id differ.
  records::RegistryState state{
      .packages = {{kept.id, kept}, {"zzz", foreign}},
      .configurations = {{"kept.package", Value{{"v", 1}}}},
      .logs = {},
  };
  const std::string mismatched = records::write_registry_state_json(state);
  // What an earlier start wrote of that: the foreign record under the id it names, twice over
  // with the built-in.
  state.packages.emplace(std::string(kAutoGenerationPackageId),
                         builtin_auto_generation_package("2023-01-01T00:00:00+00:00"));
  // A map cannot hold a key twice, so the entry is written as "zzz" and its key is then changed in
  // the text; 5 is the length of "zzz" with its quotes. The foreign copy comes last and now
  // matches its key, so the id check would let it pass and only the duplicate check stops it.
  std::string repeated = records::write_registry_state_json(state);
  repeated.replace(repeated.find("\"zzz\""), 5, "\"pelm.auto-generation\"");
  std::string repeated_configuration = records::write_registry_state_json(records::RegistryState{
      .packages = {{kept.id, kept}},
      .configurations = {{"kept.package", Value{{"v", 1}}}, {"zzz", Value{{"v", 2}}}},
      .logs = {}});
  // The same replacement gives one configuration key two different values, 1 and 2.
  repeated_configuration.replace(repeated_configuration.find("\"zzz\""), 5, "\"kept.package\"");
  const std::string path = registry_path().string();

  struct Case {
    const char* name;
    std::string text;
    std::string line;
    // Empty in the third case, where both copies of the configuration are dropped because neither
    // can be preferred.
    Value kept_configuration;
  };
  const std::vector<Case> cases = {
      {"key and id differ", mismatched,
       "plugin_registry_entry_dropped:path=" + path +
           " map=packages key=\"zzz\" reason=id_mismatch id=\"pelm.auto-generation\"",
       Value{{"v", 1}}},
      {"package key given twice", repeated,
       "plugin_registry_entry_dropped:path=" + path +
           " map=packages key=\"pelm.auto-generation\" reason=duplicate_key",
       Value{{"v", 1}}},
      {"configuration key given twice", repeated_configuration,
       "plugin_registry_entry_dropped:path=" + path +
           " map=configurations key=\"kept.package\" reason=duplicate_key",
       Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto registry = load_a_second_later(c.text);
    ASSERT_TRUE(registry);
    // Exactly one line is expected, so neither a second report nor the load-failed message may
    // appear.
    EXPECT_THAT(errors_, ::testing::ElementsAre(c.line));
    // The built-in stands as a fresh start makes it; the sound entries stay.
    const auto builtin = registry->find_installed_package(kAutoGenerationPackageId).value();
    EXPECT_TRUE(builtin.built_in);
    // The foreign record was enabled; a disabled package shows that nothing of it was taken over.
    EXPECT_FALSE(builtin.enabled);
    EXPECT_EQ(builtin.manifest, builtin_auto_generation_package(registry->now()).manifest);
    EXPECT_FALSE(registry->find_installed_package("zzz"));
    EXPECT_EQ(registry->find_installed_package("kept.package")->manifest, kept.manifest);
    EXPECT_EQ(registry->package_configuration_values("kept.package"), c.kept_configuration);
    // The file holds what is in memory, each key once; what was dropped is kept aside.
    expect_file_is_whole_document();
    EXPECT_EQ(file_text().find("\"zzz\""), std::string::npos);
    EXPECT_EQ(kept_aside_text(), c.text);
    errors_.clear();
    // Loading the cleaned file again must find nothing more to drop and so report nothing.
    EXPECT_FALSE(load()->find_installed_package(kAutoGenerationPackageId)->enabled);
    EXPECT_TRUE(errors_.empty());
  }
}

// Tries an enable, a configuration change and a removal while writes fail, then checks that memory
// still shows the state before them.
TEST_F(PackageRegistryTest, FailedWriteChangesNothingAndLeavesTheLockUsable) {
  auto registry = load();
  const std::string before = file_text();
  block_writes();

  EXPECT_TRUE(plugins_set_enabled(*registry, kAutoGenerationPackageId, true)
                  .error()
                  .is("write_file_failed"));
  EXPECT_TRUE(registry->set_package_configuration_values("x", Value{{"a", 1}})
                  .error()
                  .is("write_file_failed"));
  EXPECT_FALSE(registry->remove_installed_package(kMangaExtractorPackageId).has_value());
  // These reads also need the lock, so they would hang if a failed change had kept it.
  EXPECT_FALSE(registry->find_installed_package(kAutoGenerationPackageId)->enabled);
  EXPECT_TRUE(registry->package_log_entries(kAutoGenerationPackageId).empty());
  EXPECT_EQ(registry->package_configuration_values("x"), Value::object());
  EXPECT_TRUE(registry->find_installed_package(kMangaExtractorPackageId));
  EXPECT_FALSE(plugins_auto_generation_status(*registry).enabled);

  unblock_writes();
  // The next successful write takes its texts from memory, so any trace of the failed changes
  // would reach the file here.
  ASSERT_TRUE(registry->append_package_log("x", "after"));
  const auto reloaded = load();
  EXPECT_FALSE(reloaded->find_installed_package(kAutoGenerationPackageId)->enabled);
  EXPECT_EQ(reloaded->package_log_entries("x"), std::vector<std::string>{"after"});
  EXPECT_EQ(reloaded->package_configuration_values("x"), Value::object());
  // Confirms that the write after unblocking really reached the file.
  EXPECT_NE(file_text(), before);
}

TEST_F(PackageRegistryTest, UninstallRacingEnableNeverResurrectsThePackage) {
  auto registry = load();
  const Value source{
      {"manifest", {{"schemaVersion", "pelm.package.v1"}, {"id", "racer"}, {"version", "1"}}}};
  // Which thread gets the lock first is left to chance, so the race is repeated, switching between
  // enabling and disabling.
  for (int round = 0; round < 40; ++round) {
    InstallRequest install{.source = source, .approved_permissions = {}, .developer_mode = false};
    ASSERT_TRUE(plugins_install(*registry, install));
    // The result is ignored because the package may already be gone when this thread gets its
    // turn.
    std::thread enabler([&] { (void)plugins_set_enabled(*registry, "racer", round % 2 == 0); });
    std::thread remover([&] { ASSERT_TRUE(plugins_uninstall(*registry, "racer")); });
    // Both threads must have ended before the checks, and before the locals they use by reference
    // go out of scope.
    enabler.join();
    remover.join();
    // Whichever thread came first, the package and its log must be gone: enabling after the
    // removal may not write an old copy back.
    ASSERT_FALSE(registry->find_installed_package("racer")) << "round " << round;
    ASSERT_TRUE(registry->package_log_entries("racer").empty()) << "round " << round;
  }
  EXPECT_FALSE(load()->find_installed_package("racer"));
  expect_file_is_whole_document();
}

TEST_F(PackageRegistryTest, ChangesKeepTheFileTheWholeDocument) {
  auto registry = load();
  // The ids arrive as b, a, zz, so one entry is placed ahead of an earlier one and another behind
  // it. The manifest brings nested values, unsorted keys and a non-ASCII character.
  ASSERT_TRUE(registry->upsert_installed_package(package("b", Value{{"z", {1, 2}}, {"a", "é"}})));
  ASSERT_TRUE(registry->upsert_installed_package(package("a", Value::object())));
  ASSERT_TRUE(registry->upsert_installed_package(package("zz", Value::array())));
  ASSERT_TRUE(registry->set_package_configuration_values("a", Value::array()));
  ASSERT_TRUE(registry->append_package_log("zz", "one \"quoted\" line"));
  ASSERT_TRUE(registry->remove_installed_package("b"));
  // Removing an unknown id succeeds and writes the file again without changing its contents.
  ASSERT_TRUE(registry->remove_installed_package("never-there"));
  expect_file_is_whole_document();
  // Completes the check above by writing out the state in memory: the stored entry texts must not
  // have drifted from the values they stand for.
  EXPECT_EQ(records::write_registry_state_json(
                registry->read([](const records::RegistryState& s) { return s; })),
            file_text());
}

// Decision: a document the registry could not read back is refused before it is stored.
TEST_F(PackageRegistryTest, DocumentsTooDeepOrTooLargeAreRefused) {
  // Wraps a number in the given count of arrays: nested(2) is [[0]].
  const auto nested = [](std::size_t levels) {
    Value value = 0;
    for (std::size_t i = 0; i < levels; ++i)
      value = Value::array({std::move(value)});
    return value;
  };
  auto registry = load();
  // Both documents sit exactly on their limit. The manifest's is one lower because the package
  // record adds a level around it.
  ASSERT_TRUE(registry->upsert_installed_package(package("deep", nested(json::kMaxDepth - 3))));
  ASSERT_TRUE(registry->set_package_configuration_values("deep", nested(json::kMaxDepth - 2)));
  // The reload ties the limits to the reader: were they too generous, the file would not decode
  // and the package would be missing.
  EXPECT_TRUE(load()->find_installed_package("deep"));

  // One level more than the accepted manifest, and likewise below for the configuration.
  EXPECT_EQ(registry->upsert_installed_package(package("deeper", nested(json::kMaxDepth - 2)))
                .error()
                .message(),
            "package_manifest_too_deep");
  EXPECT_EQ(registry->set_package_configuration_values("deeper", nested(json::kMaxDepth - 1))
                .error()
                .message(),
            "package_configuration_too_deep");
  // The characters alone make up the full allowance, and the two quotes push the JSON text over
  // it.
  const Value large(std::string(kMaxDocumentBytes, 'x'));
  EXPECT_EQ(registry->set_package_configuration_values("large", large).error().message(),
            "package_configuration_too_large");
  const Value source{
      {"manifest",
       {{"schemaVersion", "pelm.package.v1"}, {"id", "large"}, {"version", "1"}, {"blob", large}}}};
  // The same limit must hold for a manifest that arrives by way of an installation.
  EXPECT_EQ(plugins_install(*registry, InstallRequest{.source = source}).error().message(),
            "package_manifest_too_large");
  // The refusals came before anything was stored, so none of these ids may have left an entry.
  EXPECT_FALSE(registry->find_installed_package("deeper"));
  EXPECT_FALSE(registry->find_installed_package("large"));
  EXPECT_EQ(registry->package_configuration_values("large"), Value::object());
}

}  // namespace
}  // namespace pelm::packages
