/*
 * Runs the package operations against the fixture's runtime, once refused and once allowed, and
 * follows the auto-generation package from configuration to uninstall. The first test puts the
 * operations in one table of callables that take only a client id, so a single loop can check each
 * for the same refusal and then for success. The second shows that status and the scheduler's log
 * take no client id, and what both answer once the package is gone.
 */
#include "service/package_ops.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::service {
namespace {

using json::Value;
using testing::kStranger;

// The outcome of an operation without its answer.
template <class T>
Result<void> outcome(const Result<T>& result) {
  // Carries the error over unchanged, so operations with different answer types fit one signature
  // and the loop can still compare the message.
  if (!result) return fail(result.error());
  return {};
}

class PackageOpsTest : public testing::RuntimeFixture {};

TEST_F(PackageOpsTest, ManagingPackagesNeedsPluginsManage) {
  const auto registry = authorize_plugins_manage(*runtime_, client_);
  ASSERT_TRUE(registry.has_value());
  // Compares addresses: the caller gets the runtime's own registry, not a copy.
  EXPECT_EQ(registry->get(), runtime_->package_registry.get());

  // The lambdas below capture this by reference, so it must outlive the table.
  const packages::InstallRequest install{
      .source = Value{
          {"manifest", {{"schemaVersion", "pelm.package.v1"}, {"id", "x"}, {"version", "1"}}}}};
  using Op = std::function<Result<void>(std::string_view)>;
  // Order matters: the entries share one runtime, and install brings in "x" before uninstall names
  // it.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"authorize", [&](auto c) { return outcome(authorize_plugins_manage(*runtime_, c)); }},
      {"list", [&](auto c) { return outcome(plugins_list(*runtime_, c)); }},
      {"inspect",
       [&](auto c) { return outcome(plugins_inspect(*runtime_, c, {.source = install.source})); }},
      {"install", [&](auto c) { return outcome(plugins_install(*runtime_, c, install)); }},
      {"uninstall", [&](auto c) { return plugins_uninstall(*runtime_, c, "x"); }},
      {"enable",
       [&](auto c) {
         return outcome(
             plugins_set_enabled(*runtime_, c, packages::kAutoGenerationPackageId, true));
       }},
      {"configuration.get",
       [&](auto c) {
         return outcome(
             plugins_configuration_get(*runtime_, c, packages::kMangaExtractorPackageId));
       }},
      {"auto-generation.configure",
       [&](auto c) {
         return outcome(plugins_auto_generation_configure(*runtime_, c, Value::object()));
       }},
      {"logs",
       [&](auto c) {
         return outcome(plugins_logs(*runtime_, c, packages::kMangaExtractorPackageId));
       }},
      {"command.execute",
       [&](auto c) {
         const packages::CommandExecuteRequest health{
             .package_id = std::string(packages::kMangaExtractorPackageId),
             .command = "pelm.health"};
         // The count of 1 checked after the loop leaves no room for log entries from the two
         // denied calls.
         return outcome(plugins_command_execute(*runtime_, c, health));
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    // The refusals come before the allowed call, and an empty id is refused just like an unknown
    // one.
    for (const std::string& stranger : {kStranger, std::string()}) {
      const auto denied = op(stranger);
      ASSERT_FALSE(denied.has_value());
      EXPECT_EQ(denied.error().message(), "capability_denied:PluginsManage");
    }
    const auto allowed = op(client_);
    // The streamed message is evaluated only when the expectation fails, so error() is not read on
    // a success.
    EXPECT_TRUE(allowed.has_value()) << allowed.error().message();
  }
  // Nothing a stranger asked for was stored.
  EXPECT_EQ(
      runtime_->package_registry->package_log_entries(packages::kMangaExtractorPackageId).size(),
      1u);
}

TEST_F(PackageOpsTest, StatusNeedsNoClientAndTheSchedulerLogsIntoItsPackage) {
  // Configuring stores the values but does not enable the package, as the status below shows.
  ASSERT_TRUE(plugins_auto_generation_configure(*runtime_, client_, Value{{"maxRetries", 1}}));
  const auto status = plugins_auto_generation_status(*runtime_);
  EXPECT_TRUE(status.installed);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.configuration, (Value{{"maxRetries", 1}}));

  // The line is passed with its time already in it and comes back unchanged as the last entry.
  ASSERT_TRUE(append_auto_generation_log(*runtime_, "2024-01-01T00:00:00+00:00 scheduler.enabled"));
  EXPECT_EQ(plugins_logs(*runtime_, client_, packages::kAutoGenerationPackageId)->back(),
            "2024-01-01T00:00:00+00:00 scheduler.enabled");

  ASSERT_TRUE(plugins_uninstall(*runtime_, client_, packages::kAutoGenerationPackageId));
  EXPECT_EQ(append_auto_generation_log(*runtime_, "dropped").error().message(),
            "package_not_installed");
  // With the package gone, status still answers, with installed false, as it has no error to
  // return.
  EXPECT_FALSE(plugins_auto_generation_status(*runtime_).installed);
}

}  // namespace
}  // namespace pelm::service
