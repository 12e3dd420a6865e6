// The package operations on a registry with its file: installation and its version history,
// enabling, configuration, themes, logs, the auto-generation status and the dispatcher.

#include "packages/operations.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packages/test_support.hpp"

namespace pelm::packages {
namespace {

using json::Value;
using testing::RegistryTest;

// The stamp expected for whatever is stored before a test moves the clock. Stamps after a move are
// derived from it: 60 seconds later is 07:09:09, and 250 milliseconds later is 07:08:09.250, the
// fraction being written only when there is one.
constexpr const char* kStartText = "2024-05-06T07:08:09+00:00";

// googletest builds a new fixture for each test, so a package, a log line or a clock change from
// one test is not in the object the next one uses.
class PackageOperationsTest : public RegistryTest {
 protected:
  // Every test dereferences registry_ without a check, so it has to be loaded here, before the
  // test body runs.
  void SetUp() override { registry_ = load(); }

  // Installs "demo" from an inline manifest. The Result is handed back unchecked, so a caller can
  // take the value, assert success or read the stored record as it needs.
  Result<records::InstalledPackage> install(const std::string& version, Value extra = {}) {
    const Value dark{{"id", "dark"}, {"colors", {{"bg", "#000"}}}};
    // The theme with the number 3 as its id stands first, so a search for "dark" has to get past
    // an id that is not text, and a search for the text "3" has a near match it must refuse.
    const Value themes = Value::array({Value{{"id", 3}}, dark});
    const Value groups = Value::array({Value{{"id", "group"}}});
    Value manifest{{"schemaVersion", "pelm.package.v1"},
                   {"id", "demo"},
                   {"version", version},
                   {"contributes", {{"configuration", groups}, {"themes", themes}}}};
    // Without an argument extra is null, not an object, and the manifest stays as built. Members
    // that are given replace those of the same name whole; nothing is merged below the top level.
    if (extra.is_object()) {
      for (auto& [name, value] : extra.items())
        manifest[name] = value;
    }
    // The manifest asks for no permission, yet this approved one is what the version history test
    // expects among the granted permissions.
    InstallRequest request{.source = Value{{"manifest", manifest}},
                           .approved_permissions = {"workbench.read"},
                           .developer_mode = false};
    return plugins_install(*registry_, request);
  }

  std::shared_ptr<PackageRegistry> registry_;
};

TEST_F(PackageOperationsTest, InstallKeepsTheVersionHistoryAndFirstInstallation) {
  const auto first = install("1.0.0").value();
  EXPECT_EQ(first.state, "installed");
  EXPECT_TRUE(first.enabled);
  EXPECT_FALSE(first.built_in);
  EXPECT_EQ(first.installed_at, kStartText);
  // A source that gives neither kind nor name is recorded with the type "manifest" and the name
  // "package".
  EXPECT_EQ(first.source, (Value{{"name", "package"}, {"type", "manifest"}}));
  EXPECT_EQ(first.granted_permissions, std::vector<std::string>{"workbench.read"});

  // Separates the two installation times: installed_at must stay at 07:08:09 while updated_at
  // moves to 07:09:09.
  clock_->advance(std::chrono::seconds(60));
  // Switched off so that the later check of second.enabled proves something: installing turns a
  // disabled package on again.
  ASSERT_TRUE(plugins_set_enabled(*registry_, "demo", false));
  // Installing the version already there adds no second entry to the history.
  EXPECT_EQ(install("1.0.0")->versions, std::vector<std::string>{"1.0.0"});
  // The action is "update" because the registry already holds "demo". This manifest has no
  // schemaVersion, and inspection still answers with a plan.
  const auto plan = plugins_inspect(
      *registry_, {.source = {{"manifest", {{"id", "demo"}, {"version", "1.1.0"}}}}});
  EXPECT_EQ(plan->plan.action, "update");
  const auto second = install("1.1.0").value();
  EXPECT_EQ(second.versions, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_EQ(second.current_version, "1.1.0");
  EXPECT_EQ(second.installed_at, kStartText);
  EXPECT_EQ(second.updated_at, "2024-05-06T07:09:09+00:00");
  EXPECT_TRUE(second.enabled);
  EXPECT_EQ(second.state, "installed");
  // Reads the record back from the registry, so the history is known to be stored and not just
  // present in the answer.
  EXPECT_EQ(registry_->find_installed_package("demo")->versions, second.versions);
}

TEST_F(PackageOperationsTest, InstallSourceNamesAndBlockedManifests) {
  const Value manifest{{"schemaVersion", "pelm.package.v1"}, {"id", "named"}, {"version", "1"}};
  // The source's "kind" is recorded under "type", and its "name" is kept as given, apart from the
  // manifest's id.
  const auto named = plugins_install(
      *registry_, {.source = {{"manifest", manifest}, {"kind", "folder"}, {"name", "Named"}}});
  EXPECT_EQ(named->source, (Value{{"name", "Named"}, {"type", "folder"}}));

  Value blocked = manifest;
  // The same manifest is treated in two ways: installation fails with an error, while inspection
  // succeeds and lists the one issue in its plan.
  blocked["runtime"] = "node";
  EXPECT_EQ(plugins_install(*registry_, {.source = {{"manifest", blocked}}}).error().message(),
            "package_install_blocked");
  EXPECT_EQ(
      plugins_inspect(*registry_, {.source = {{"manifest", blocked}}})->plan.blocking_issues.size(),
      1u);
  EXPECT_EQ(plugins_install(*registry_, {.source = Value::object()}).error().message(),
            "package_manifest_missing");
}

TEST_F(PackageOperationsTest, InstalledConfigurationValuesAreImportedAndLogged) {
  // The registry takes values for an id that is not installed yet. Installing a manifest without
  // configurationValues must then leave them alone and log nothing.
  ASSERT_TRUE(registry_->set_package_configuration_values("demo", Value{{"old", true}}));
  ASSERT_TRUE(install("1.0.0"));
  EXPECT_EQ(registry_->package_configuration_values("demo"), (Value{{"old", true}}));
  EXPECT_TRUE(plugins_logs(*registry_, "demo")->empty());

  // Imported values replace the stored ones whole: the result is speed alone, not old and speed
  // together. This import writes the one log line, since the first installation wrote none.
  ASSERT_TRUE(install("1.0.1", Value{{"configurationValues", {{"speed", 2}}}}));
  EXPECT_EQ(plugins_configuration_get(*registry_, "demo")->values, (Value{{"speed", 2}}));
  EXPECT_EQ(plugins_logs(*registry_, "demo").value(),
            std::vector<std::string>{std::string(kStartText) + " configuration.imported"});
}

TEST_F(PackageOperationsTest, EnableAndDisableStoreAndLog) {
  // A part of a second makes the fraction show up both in updated_at and in the log lines.
  clock_->advance(std::chrono::milliseconds(250));
  // The package is already in the loaded registry. Switching it sets the state to "enabled" or
  // "disabled", unlike installation, which leaves "installed".
  const auto enabled = plugins_set_enabled(*registry_, kAutoGenerationPackageId, true).value();
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.state, "enabled");
  EXPECT_EQ(enabled.updated_at, "2024-05-06T07:08:09.250+00:00");
  const auto disabled = plugins_set_enabled(*registry_, kAutoGenerationPackageId, false).value();
  EXPECT_EQ(disabled.state, "disabled");
  // Log lines are kept oldest first, each made of the stamp, a space and the event.
  EXPECT_EQ(plugins_logs(*registry_, kAutoGenerationPackageId).value(),
            (std::vector<std::string>{"2024-05-06T07:08:09.250+00:00 enabled",
                                      "2024-05-06T07:08:09.250+00:00 disabled"}));
  EXPECT_EQ(plugins_set_enabled(*registry_, "missing", true).error().message(),
            "package_not_installed");
}

TEST_F(PackageOperationsTest, ConfigurationIsReplacedWholeAndAnsweredWithContributions) {
  const auto before = plugins_configuration_get(*registry_, kMangaExtractorPackageId).value();
  EXPECT_EQ(before.values, default_manga_extractor_values());
  EXPECT_EQ(before.contributions[0]["id"], "galgame-stage");

  // The values here are a JSON array, not an object, and must be stored and answered unchanged in
  // place of the defaults.
  const auto updated = plugins_configuration_update(
      *registry_, {.package_id = std::string(kMangaExtractorPackageId), .values = {1, "two"}});
  EXPECT_EQ(json::encode(updated.value()),
            (Value{{"contributions", before.contributions}, {"values", {1, "two"}}}));
  EXPECT_EQ(registry_->package_configuration_values(kMangaExtractorPackageId), (Value{1, "two"}));
  EXPECT_EQ(plugins_logs(*registry_, kMangaExtractorPackageId)->back(),
            std::string(kStartText) + " configuration.updated");

  // This manifest brings no configurationValues, so the values read as an empty object, not as
  // null.
  ASSERT_TRUE(install("1.0.0"));
  const auto bare = plugins_configuration_get(*registry_, "demo").value();
  EXPECT_EQ(bare.values, Value::object());
  // Takes a copy of the installed record, drops its contributes member and stores it again, to get
  // an installed package that declares nothing. Its contributions must then be an empty array.
  ASSERT_TRUE(registry_->upsert_installed_package([&] {
    auto package = *registry_->find_installed_package("demo");
    package.manifest.erase("contributes");
    return package;
  }()));
  EXPECT_EQ(plugins_configuration_get(*registry_, "demo")->contributions, Value::array());

  EXPECT_EQ(plugins_configuration_update(*registry_, {.package_id = "missing", .values = {}})
                .error()
                .message(),
            "package_not_installed");
  // The refused update must not leave values behind under the unknown id, which would otherwise
  // answer with the null that was passed.
  EXPECT_EQ(registry_->package_configuration_values("missing"), Value::object());
}

TEST_F(PackageOperationsTest, AutoGenerationStatus) {
  auto status = plugins_auto_generation_status(*registry_);
  // The encoded form holds just these three members. The installed flag is not among them and has
  // to be checked on the struct.
  EXPECT_EQ(json::encode(status), (Value{{"configuration", default_automation_object()},
                                         {"enabled", false},
                                         {"id", "pelm.auto-generation"}}));
  EXPECT_TRUE(status.installed);

  // One member is enough to replace the whole default object, so the status below shows maxRetries
  // and nothing else.
  ASSERT_TRUE(plugins_configuration_update(
      *registry_,
      {.package_id = std::string(kAutoGenerationPackageId), .values = {{"maxRetries", 0}}}));
  ASSERT_TRUE(plugins_set_enabled(*registry_, kAutoGenerationPackageId, true));
  status = plugins_auto_generation_status(*registry_);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.configuration, (Value{{"maxRetries", 0}}));

  ASSERT_TRUE(plugins_uninstall(*registry_, kAutoGenerationPackageId));
  // A status is a snapshot and must be read again after a change. Once the package is gone its
  // configuration is an empty object, not the defaults.
  status = plugins_auto_generation_status(*registry_);
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(json::encode(status), (Value{{"configuration", Value::object()},
                                         {"enabled", false},
                                         {"id", "pelm.auto-generation"}}));
  // Removing a package that is no longer there counts as success.
  EXPECT_TRUE(plugins_uninstall(*registry_, kAutoGenerationPackageId).has_value());
}

// The auto-generation package's values are stored as they come, as any package's: neither
// checked against its declared settings nor merged with what was stored.
TEST_F(PackageOperationsTest, AutoGenerationValuesAreStoredAsTheyCome) {
  const std::string id(kAutoGenerationPackageId);
  // Stores two well-formed members first. If updates were merged, maxRetries or pauseOnFailure
  // would show up in the results of the loop below.
  ASSERT_TRUE(plugins_configuration_update(
      *registry_, {.package_id = id, .values = {{"maxRetries", 0}, {"pauseOnFailure", false}}}));
  // Covers wrong types, a negative number, a fraction, an unknown member, null, and roots that are
  // no object. Each text replaces the one before, so the final empty object must also clear the
  // stored "text".
  for (const char* text : {
           R"({"maxConcurrent":-5,"maxRetries":"many","capabilities":"image","bogus":true})",
           R"({"maxConcurrent":1.5})",
           R"({"capabilities":["image",3],"requireCommitted":null})",
           R"([1])",
           R"("text")",
           R"({})",
       }) {
    SCOPED_TRACE(text);
    const Value values = json::parse(text).value();
    const auto updated =
        plugins_configuration_update(*registry_, {.package_id = id, .values = values});
    ASSERT_TRUE(updated) << updated.error().message();
    // The same value has to come back by four ways: the answer, the registry, the configuration
    // call and the status.
    EXPECT_EQ(updated->values, values);
    EXPECT_EQ(registry_->package_configuration_values(id), values);
    EXPECT_EQ(plugins_configuration_get(*registry_, id)->values, values);
    EXPECT_EQ(plugins_auto_generation_status(*registry_).configuration, values);
    EXPECT_EQ(plugins_logs(*registry_, id)->back(),
              std::string(kStartText) + " configuration.updated");
  }
}

// What is in force is what the scheduler runs with, whatever the file holds.
TEST_F(PackageOperationsTest, InForceShowsWhatTheSchedulerRunsWith) {
  Value defaults = default_automation_object();
  struct Case {
    const char* stored;
    Value in_force;
  };
  // Each expected object is the defaults with one member changed, so a case also shows that the
  // other members keep their default.
  Value seven_retries = defaults;
  seven_retries["maxRetries"] = 7;
  Value one_at_a_time = defaults;
  one_at_a_time["maxConcurrent"] = 1;
  Value at_most = defaults;
  at_most["maxConcurrent"] = 32;
  // Numbers from zero up are brought into range: 0 becomes 1 and 100 becomes 32. A negative one is
  // not: -5 puts the whole object back to the defaults, and the valid maxRetries of 7 beside it is
  // lost too. A root that is no object gives the defaults as well.
  for (const Case& c :
       {Case{R"({"maxConcurrent":-5,"maxRetries":7})", defaults},
        Case{R"({"maxRetries":7})", seven_retries}, Case{R"({"maxConcurrent":0})", one_at_a_time},
        Case{R"({"maxConcurrent":100})", at_most}, Case{R"("text")", defaults}}) {
    SCOPED_TRACE(c.stored);
    // Written straight to the registry, since the case is about values already stored, however
    // they came there.
    ASSERT_TRUE(registry_->set_package_configuration_values(std::string(kAutoGenerationPackageId),
                                                            json::parse(c.stored).value()));
    EXPECT_EQ(plugins_auto_generation_status(*registry_).in_force, c.in_force);
  }
}

TEST_F(PackageOperationsTest, ThemesAreFoundByExactId) {
  ASSERT_TRUE(install("2.0.0"));
  const auto theme = plugins_theme_read(*registry_, {.package_id = "demo", .theme_id = "dark"});
  // The theme is answered whole, with the version of the installed package, and css is an empty
  // string for a theme that declares none.
  EXPECT_EQ(json::encode(theme.value()),
            (Value{{"css", ""},
                   {"packageId", "demo"},
                   {"packageVersion", "2.0.0"},
                   {"theme", {{"colors", {{"bg", "#000"}}}, {"id", "dark"}}}}));
  // The match is exact: "Dark" differs in case, "3" is text where the manifest has a number, and
  // no theme has an empty id.
  for (const char* id : {"Dark", "3", ""}) {
    EXPECT_EQ(
        plugins_theme_read(*registry_, {.package_id = "demo", .theme_id = id}).error().message(),
        "package_theme_not_found");
  }
  // An installed package without the theme and a package that is not installed give different
  // errors, so callers can tell them apart.
  EXPECT_EQ(plugins_theme_read(*registry_,
                               {.package_id = kMangaExtractorPackageId.data(), .theme_id = "dark"})
                .error()
                .message(),
            "package_theme_not_found");
  EXPECT_EQ(
      plugins_theme_read(*registry_, {.package_id = "x", .theme_id = "dark"}).error().message(),
      "package_not_installed");
}

TEST_F(PackageOperationsTest, DispatcherRunsOnlyItsTwoCommandsOnEnabledPackages) {
  // A nested value, to show that echo gives its input back unchanged.
  const Value input{{"a", {1, 2}}};
  const auto echo =
      plugins_command_execute(*registry_, {.package_id = std::string(kMangaExtractorPackageId),
                                           .command = "pelm.echo",
                                           .input = input});
  EXPECT_EQ(echo.value(), (Value{{"packageId", kMangaExtractorPackageId}, {"value", input}}));
  const auto health = plugins_command_execute(
      *registry_, {.package_id = std::string(kMangaExtractorPackageId), .command = "pelm.health"});
  EXPECT_EQ(
      health.value(),
      (Value{{"healthy", true}, {"packageId", kMangaExtractorPackageId}, {"runtime", "native"}}));
  // Each command that succeeds adds its own name to the package's log.
  EXPECT_EQ(plugins_logs(*registry_, kMangaExtractorPackageId).value(),
            (std::vector<std::string>{std::string(kStartText) + " pelm.echo",
                                      std::string(kStartText) + " pelm.health"}));

  struct Case {
    std::string package_id;
    std::string command;
    std::string error;
  };
  // The disabled package is refused even for pelm.echo, a command that exists. For an unknown
  // command the error carries the package id and the command as typed, and upper case makes it
  // unknown.
  const std::vector<Case> cases = {
      {std::string(kAutoGenerationPackageId), "pelm.echo", "package_disabled"},
      {"missing", "pelm.echo", "package_not_installed"},
      {std::string(kMangaExtractorPackageId), "pelm.auto-generation.toggle",
       "plugin_command_not_registered:silly-tavern-manga-extractor:pelm.auto-generation.toggle"},
      {std::string(kMangaExtractorPackageId), "PELM.ECHO",
       "plugin_command_not_registered:silly-tavern-manga-extractor:PELM.ECHO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(
        plugins_command_execute(*registry_, {.package_id = c.package_id, .command = c.command})
            .error()
            .message(),
        c.error);
  }
  // Refused commands leave no trace: the two lines are those of echo and health above.
  EXPECT_EQ(plugins_logs(*registry_, kMangaExtractorPackageId)->size(), 2u);
  EXPECT_TRUE(plugins_logs(*registry_, kAutoGenerationPackageId)->empty());

  // A command whose log line cannot be written fails as a whole, although echo itself needs no
  // file.
  block_writes();
  EXPECT_TRUE(
      plugins_command_execute(
          *registry_, {.package_id = std::string(kMangaExtractorPackageId), .command = "pelm.echo"})
          .error()
          .is("write_file_failed"));
  unblock_writes();
  // Still two lines after the failed write, so the line that could not be stored is not kept in
  // memory either.
  EXPECT_EQ(plugins_logs(*registry_, kMangaExtractorPackageId)->size(), 2u);
}

TEST_F(PackageOperationsTest, ListAndLogsOfMissingPackages) {
  ASSERT_TRUE(install("1.0.0"));
  std::vector<std::string> ids;
  for (const auto& package : plugins_list(*registry_))
    ids.push_back(package.id);
  // "demo" was installed last but is listed first; the ids come in alphabetical order.
  EXPECT_EQ(ids, (std::vector<std::string>{"demo", "pelm.auto-generation",
                                           "silly-tavern-manga-extractor"}));
  // The registry accepts a log line for any id, so the error below comes from the check for an
  // installed package and not from an empty log.
  ASSERT_TRUE(registry_->append_package_log("ghost", "line"));
  EXPECT_EQ(plugins_logs(*registry_, "ghost").error().message(), "package_not_installed");
}

}  // namespace
}  // namespace pelm::packages
