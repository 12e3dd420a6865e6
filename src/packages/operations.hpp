#pragma once
// The package operations: inspect, install, uninstall, enable and disable packages, read and
// replace their configuration, read their themes and logs, and run their commands through the
// declarative dispatcher (two built-in commands; no package code is ever run).
//
// Each operation works on a registry handed out after the caller was allowed to manage
// packages; one that reads a package and stores a changed copy does both under one write lock,
// so concurrent changes of one package never lose each other's fields. Operations are safe to
// call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "packages/builtins.hpp"
#include "packages/registry.hpp"
#include "records/automation.hpp"
#include "records/packages.hpp"

namespace pelm::packages {

inline constexpr std::string_view kPackageDisabled = "package_disabled";
// The scheduler runs at least one and at most this many slots at once, whatever is stored.
inline constexpr std::uint64_t kMaxConcurrentSlotRuns = 32;
// ":<package id>:<command>"
inline constexpr std::string_view kCommandNotRegistered = "plugin_command_not_registered";
inline constexpr std::string_view kThemeNotFound = "package_theme_not_found";
inline constexpr std::string_view kManifestMissing = "package_manifest_missing";
inline constexpr std::string_view kManifestBase64Missing = "package_manifest_base64_missing";
inline constexpr std::string_view kManifestJsonInvalid = "package_manifest_json_invalid";
inline constexpr std::string_view kArchiveManifestInvalid = "package_archive_manifest_invalid";
inline constexpr std::string_view kIdMissing = "package_id_missing";
inline constexpr std::string_view kVersionMissing = "package_version_missing";
inline constexpr std::string_view kInstallBlocked = "package_install_blocked";

// Blocking issue codes.
inline constexpr std::string_view kNodeRuntimeRemoved = "node_runtime_removed";
inline constexpr std::string_view kSchemaVersionInvalid = "schema_version_invalid";

// The host's native runtime as the health command names it, and its declarative command route.
inline constexpr std::string_view kNativeRuntime = "native";
inline constexpr std::string_view kDeclarativeRoute = "native-declarative";

// The two commands the dispatcher knows.
inline constexpr std::string_view kEchoCommand = "pelm.echo";
inline constexpr std::string_view kHealthCommand = "pelm.health";

// ---------------------------------------------------------------------------------------------
// Requests

// `source`: {"manifest": ...}, {"files": [{"path", "base64"}...]} or {"base64": ...}, tried in
// that order; "kind" and "name" texts name where it came from.
struct InspectRequest {
  json::Value source;
  bool developer_mode = false;
};

struct InstallRequest {
  json::Value source;
  std::vector<std::string> approved_permissions{};
  bool developer_mode = false;
};

struct ConfigurationUpdateRequest {
  std::string package_id;
  json::Value values;
};

struct ThemeReadRequest {
  std::string package_id;
  std::string theme_id;
};

struct CommandExecuteRequest {
  std::string package_id;
  std::string command;
  json::Value input = json::Value::object();
};

// ---------------------------------------------------------------------------------------------
// Answers (JSON forms with members in name order, through json::encode)

struct BlockingIssue {
  std::string code;
  std::string message;
  std::string path;

  static constexpr std::string_view kJsonName = "BlockingIssue";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("code", &BlockingIssue::code),
        field("message", &BlockingIssue::message),
        field("path", &BlockingIssue::path),
    };
  }
};

struct InstallPlan {
  std::string action;  // "install" or "update"
  std::vector<std::string> runtime_routes;
  std::vector<json::Value> requested_permissions;
  std::vector<json::Value> dependency_checks;  // always empty
  std::uint64_t contribution_count = 0;
  std::int64_t risk_level = 0;
  bool requires_permission_approval = false;
  bool requires_trust_confirmation = false;
  std::vector<BlockingIssue> blocking_issues;
  std::vector<std::string> warnings;

  static constexpr std::string_view kJsonName = "InstallPlan";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("action", &InstallPlan::action),
        field("runtimeRoutes", &InstallPlan::runtime_routes),
        field("requestedPermissions", &InstallPlan::requested_permissions),
        field("dependencyChecks", &InstallPlan::dependency_checks),
        field("contributionCount", &InstallPlan::contribution_count),
        field("riskLevel", &InstallPlan::risk_level),
        field("requiresPermissionApproval", &InstallPlan::requires_permission_approval),
        field("requiresTrustConfirmation", &InstallPlan::requires_trust_confirmation),
        field("blockingIssues", &InstallPlan::blocking_issues),
        field("warnings", &InstallPlan::warnings),
    };
  }
};

struct PackageInspection {
  json::Value manifest;
  InstallPlan plan;
  std::uint64_t file_count = 1;
  std::uint64_t total_bytes = 0;  // length of the source's base64 text, not of what it decodes to
  std::string package_id;
  std::string package_version;

  static constexpr std::string_view kJsonName = "PackageInspection";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("manifest", &PackageInspection::manifest),
        field("plan", &PackageInspection::plan),
        field("fileCount", &PackageInspection::file_count),
        field("totalBytes", &PackageInspection::total_bytes),
        field("packageId", &PackageInspection::package_id),
        field("packageVersion", &PackageInspection::package_version),
    };
  }
};

struct PackageConfiguration {
  json::Value contributions;  // the manifest's /contributes/configuration, [] when absent
  json::Value values;         // the stored values, {} when none

  static constexpr std::string_view kJsonName = "PackageConfiguration";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("contributions", &PackageConfiguration::contributions),
        field("values", &PackageConfiguration::values),
    };
  }
};

// {"id", "enabled", "configuration"}; `installed` (for the scheduler) and `in_force` (for the
// pages, through the desktop bridge) are not written. `in_force` is what the scheduler runs
// with: the stored values where they read as settings (maxConcurrent within
// 1..kMaxConcurrentSlotRuns), else the defaults.
struct AutoGenerationStatus {
  std::string id{kAutoGenerationPackageId};
  bool enabled = false;
  json::Value configuration = json::Value::object();
  json::Value in_force = json::Value::object();
  bool installed = false;

  static constexpr std::string_view kJsonName = "AutoGenerationStatus";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("id", &AutoGenerationStatus::id),
        field("enabled", &AutoGenerationStatus::enabled),
        field("configuration", &AutoGenerationStatus::configuration),
    };
  }
};

struct PackageTheme {
  std::string package_id;
  std::string package_version;
  json::Value theme;
  std::string css;  // always empty

  static constexpr std::string_view kJsonName = "PackageTheme";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("packageId", &PackageTheme::package_id),
        field("packageVersion", &PackageTheme::package_version),
        field("theme", &PackageTheme::theme),
        field("css", &PackageTheme::css),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Operations

// plugins.list: every installed package, by id.
std::vector<records::InstalledPackage> plugins_list(const PackageRegistry& registry);

// plugins.inspect: reads the manifest from the source and plans its installation; changes
// nothing. Fails on a source without a readable manifest, a manifest without a non-blank "id"
// text or without a "version" text. Blocking issues do not fail it.
Result<PackageInspection> plugins_inspect(const PackageRegistry& registry,
                                          const InspectRequest& request);

// The inspection of `source` as for a package that is not installed (action "install").
Result<PackageInspection> inspect_package_source(const json::Value& source, bool developer_mode);

// plugins.install: inspects, refuses a manifest with blocking issues ("package_install_blocked")
// and stores the package enabled, in state "installed", keeping the first installation time and
// the version history of an earlier installation. A manifest's "configurationValues" replace
// the stored values (logged as "configuration.imported"). All of it is stored in one write, or
// nothing is.
Result<records::InstalledPackage> plugins_install(PackageRegistry& registry,
                                                  const InstallRequest& request);

// plugins.uninstall: removes the package, its configuration and its log; an id that is not
// installed is no error.
Result<void> plugins_uninstall(PackageRegistry& registry, std::string_view package_id);

// plugins.enable / plugins.disable: the stored record, logged as "enabled" or "disabled".
Result<records::InstalledPackage> plugins_set_enabled(PackageRegistry& registry,
                                                      std::string_view package_id, bool enabled);

// plugins.configuration.get.
Result<PackageConfiguration> plugins_configuration_get(const PackageRegistry& registry,
                                                       std::string_view package_id);

// The settings the scheduler runs with for stored auto-generation `values`: their reading as an
// AutomationConfiguration (missing members take their defaults), or the defaults when they do
// not read; maxConcurrent brought within 1..kMaxConcurrentSlotRuns.
records::AutomationConfiguration automation_in_force(const json::Value& values);

// plugins.configuration.update (and plugins.auto-generation.configure on the auto-generation
// package): replaces the stored values with `values` as they come, any JSON value, whatever
// the package's settings declare (the scheduler reads values it cannot take as its defaults),
// logged as "configuration.updated".
Result<PackageConfiguration> plugins_configuration_update(
    PackageRegistry& registry, const ConfigurationUpdateRequest& request);

// plugins.auto-generation.status: not installed reads as disabled with {} as configuration.
AutoGenerationStatus plugins_auto_generation_status(const PackageRegistry& registry);

// plugins.theme.read: the first theme of the manifest whose "id" is the theme id.
Result<PackageTheme> plugins_theme_read(const PackageRegistry& registry,
                                        const ThemeReadRequest& request);

// plugins.logs: the package's log, oldest line first.
Result<std::vector<std::string>> plugins_logs(const PackageRegistry& registry,
                                              std::string_view package_id);

// plugins.command.execute: on an installed, enabled package, "pelm.echo" answers
// {"packageId", "value": input} and "pelm.health" {"healthy": true, "packageId", "runtime"};
// any other command fails with "plugin_command_not_registered:<package id>:<command>". A
// command that ran is logged under its name; when that write fails, so does the call.
Result<json::Value> plugins_command_execute(PackageRegistry& registry,
                                            const CommandExecuteRequest& request);

}  // namespace pelm::packages
