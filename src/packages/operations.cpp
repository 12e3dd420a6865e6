/*
 * Carries out the package operations on the registry that the caller hands in. Readers of stored
 * state work inside a registry.read callback and return copies. Writers name the parts they touch
 * to change_package, edit the entries in its callback, and return their answer only when the whole
 * change succeeded. A source is turned into a manifest and a plan before any write begins, so an
 * unreadable one fails without changing the registry. Checks that depend on stored state are made
 * inside the callbacks, against the same state that the change applies to.
 */
#include "packages/operations.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "base/utf8.hpp"

namespace pelm::packages {
namespace {

using json::Value;
using records::InstalledPackage;
using records::RegistryState;

constexpr std::string_view kNodeRuntimeMessage =
    "Node/JavaScript 扩展运行时已移除，请改用声明式贡献或宿主的原生（native）能力。";
// The text spells out the value of kPackageSchemaVersion, so it has to change along with that
// constant.
constexpr std::string_view kSchemaVersionMessage = "仅支持 pelm.package.v1。";

// The manifest held by base64 `text` of JSON bytes.
Result<Value> decode_manifest(const std::string& text, std::string_view invalid_code) {
  // `invalid_code` is put only on a JSON failure; a base64 failure is passed on as the decoder
  // reported it.
  auto bytes = base64::decode(text);
  if (!bytes) return fail_from(bytes);
  auto manifest = json::parse(*bytes);
  if (!manifest) return fail(manifest.error().wrap(std::string(invalid_code)));
  return std::move(*manifest);
}

// The manifest of a source, from its first form that is present.
Result<Value> read_source_manifest(const Value& source) {
  // A null "manifest" counts as absent and lets the other forms be tried. Any other value is taken
  // as it is, and its members are checked by inspect_package_source.
  if (const Value* manifest = json::find_member(source, "manifest");
      manifest && !manifest->is_null()) {
    return *manifest;
  }
  if (const Value* files = json::find_member(source, "files"); files && files->is_array()) {
    for (const Value& entry : *files) {
      const std::string* path = json::find_text(entry, "path");
      // Only the end of the path is compared, so "dist/package.json" matches as well. The first
      // match decides: it is decoded or the call fails, and later entries are not tried. A list
      // without a match falls through to the source's own "base64".
      if (path == nullptr || !(path->ends_with("manifest.json") || path->ends_with("package.json")))
        continue;
      const std::string* base64_text = json::find_text(entry, "base64");
      if (base64_text == nullptr) return fail(std::string(kManifestBase64Missing));
      return decode_manifest(*base64_text, kManifestJsonInvalid);
    }
  }
  if (const std::string* base64_text = json::find_text(source, "base64")) {
    // The decoded bytes are parsed directly as the manifest's JSON; nothing is unpacked.
    return decode_manifest(*base64_text, kArchiveManifestInvalid);
  }
  return fail(std::string(kManifestMissing));
}

// The sum of the lengths of the lists among the members of "contributes".
std::uint64_t contribution_count(const Value& manifest) {
  const Value* contributes = json::find_member(manifest, "contributes");
  if (contributes == nullptr || !contributes->is_object()) return 0;
  std::uint64_t count = 0;
  for (const auto& [name, value] : contributes->items()) {
    if (value.is_array()) count += value.size();
  }
  return count;
}

// "riskLevel" as a signed 64-bit integer; 0 when absent, fractional, too large or not a number.
std::int64_t risk_level(const Value& manifest) {
  const Value* risk = json::find_member(manifest, "riskLevel");
  if (risk == nullptr) return 0;
  // The JSON library answers is_number_integer for unsigned numbers too, and parses non-negative
  // integers as unsigned. So -5 is returned here, while 5 goes through the range check below.
  if (risk->is_number_integer() && !risk->is_number_unsigned()) return risk->get<std::int64_t>();
  if (risk->is_number_unsigned()) {
    const auto value = risk->get<std::uint64_t>();
    // One above the signed maximum, 9223372036854775808, would not fit and reads as 0.
    return value <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(value) : 0;
  }
  return 0;
}

// Collects every issue instead of stopping at the first, so an inspection can show them all;
// plugins_install refuses when the list is not empty.
std::vector<BlockingIssue> blocking_issues(const Value& manifest) {
  std::vector<BlockingIssue> issues;
  const std::string* runtime = json::find_text(manifest, "runtime");
  // A missing runtime, or one that is not a text, counts as declarative and does not block. A
  // missing schema version, checked below, does.
  const std::string_view runtime_text = runtime ? std::string_view(*runtime) : "declarative";
  // The words are looked for anywhere in the text, so "nodejs" is blocked as well as "node".
  if (runtime_text.find("node") != std::string_view::npos ||
      runtime_text.find("javascript") != std::string_view::npos) {
    issues.push_back(
        {std::string(kNodeRuntimeRemoved), std::string(kNodeRuntimeMessage), "runtime"});
  }
  const std::string* schema = json::find_text(manifest, "schemaVersion");
  if (schema == nullptr || *schema != kPackageSchemaVersion) {
    issues.push_back(
        {std::string(kSchemaVersionInvalid), std::string(kSchemaVersionMessage), "schemaVersion"});
  }
  return issues;
}

// The manifest's /contributes/<name>, or null when it has none.
const Value* contribution(const Value& manifest, std::string_view name) {
  const Value* contributes = json::find_member(manifest, "contributes");
  return contributes ? json::find_member(*contributes, name) : nullptr;
}

// A copy of the manifest's configuration settings; an empty list when it has none.
Value configuration_contributions(const Value& manifest) {
  const Value* contributions = contribution(manifest, "configuration");
  return contributions ? *contributions : Value::array();
}

// Copies both halves, so the result can leave the registry callback in which `package` and `state`
// are valid.
PackageConfiguration configuration_of(const InstalledPackage& package, const RegistryState& state) {
  const auto values = state.configurations.find(package.id);
  return PackageConfiguration{
      .contributions = configuration_contributions(package.manifest),
      .values = values == state.configurations.end() ? Value::object() : values->second,
  };
}

// Returns a pointer into the state's map, or null when the id is unknown. Use it only inside the
// callback that was given `state`.
const InstalledPackage* installed(const RegistryState& state, std::string_view id) {
  const auto found = state.packages.find(std::string(id));
  return found == state.packages.end() ? nullptr : &found->second;
}

std::string log_line(const PackageRegistry& registry, std::string_view event) {
  std::string line = registry.now();
  line.push_back(' ');
  line.append(event);
  return line;
}

// Starts the log when the package has none yet, so callers need not tell a first entry from a
// later one.
void log_event(std::optional<std::vector<std::string>>& log, std::string line) {
  if (!log) log.emplace();
  append_log_line(*log, std::move(line));
}

}  // namespace

std::vector<InstalledPackage> plugins_list(const PackageRegistry& registry) {
  return registry.list_installed_packages();
}

// Works from the source alone, without a registry, which is why the action is always "install"
// here; plugins_inspect corrects it to "update" for an id that is installed.
Result<PackageInspection> inspect_package_source(const Value& source, bool developer_mode) {
  auto manifest = read_source_manifest(source);
  if (!manifest) return fail_from(manifest);
  // This pointer and `version` lead into the manifest, so the manifest must stay in place until
  // their texts have been copied.
  const std::string* id = json::find_text(*manifest, "id");
  if (id == nullptr || utf8::is_blank(*id)) return fail(std::string(kIdMissing));
  const std::string* version = json::find_text(*manifest, "version");
  if (version == nullptr) return fail(std::string(kVersionMissing));

  InstallPlan plan{
      .action = "install",
      .runtime_routes = {std::string(kDeclarativeRoute)},
      .requested_permissions = {},
      .dependency_checks = {},
      .contribution_count = contribution_count(*manifest),
      .risk_level = risk_level(*manifest),
      .requires_permission_approval = false,
      .requires_trust_confirmation = developer_mode,
      .blocking_issues = blocking_issues(*manifest),
      .warnings = {},
  };
  if (const Value* permissions = json::find_member(*manifest, "permissions");
      permissions && permissions->is_array()) {
    // Kept as JSON values because the entries of the list are not checked to be texts. A
    // "permissions" member that is not a list requests nothing.
    plan.requested_permissions = permissions->get<std::vector<Value>>();
  }
  // Has to follow the filling of the list above; a single requested permission is enough to ask
  // for approval.
  plan.requires_permission_approval = !plan.requested_permissions.empty();
  if (developer_mode) plan.warnings.emplace_back("developer_mode_package");

  const Value* files = json::find_member(source, "files");
  const std::string* base64_text = json::find_text(source, "base64");
  // An empty "files" list counts 0 files, while a source without such a list counts as 1.
  PackageInspection inspection{
      .manifest = Value(),
      .plan = std::move(plan),
      .file_count = files && files->is_array() ? files->size() : 1,
      .total_bytes = base64_text ? base64_text->size() : 0,
      .package_id = *id,
      .package_version = *version,
  };
  // Moved only now. Members are initialised in order and `manifest` comes first, so moving it in
  // the initializer would empty the value that `id` and `version` still point into.
  inspection.manifest = std::move(*manifest);
  return inspection;
}

Result<PackageInspection> plugins_inspect(const PackageRegistry& registry,
                                          const InspectRequest& request) {
  auto inspection = inspect_package_source(request.source, request.developer_mode);
  if (!inspection) return inspection;
  // The answer describes this moment only. plugins_install looks for an earlier record again
  // inside its own change.
  if (registry.find_installed_package(inspection->package_id)) inspection->plan.action = "update";
  return inspection;
}

Result<InstalledPackage> plugins_install(PackageRegistry& registry, const InstallRequest& request) {
  auto inspection = inspect_package_source(request.source, request.developer_mode);
  if (!inspection) return fail_from(inspection);
  if (!inspection->plan.blocking_issues.empty()) return fail(std::string(kInstallBlocked));

  const std::string* kind = json::find_text(request.source, "kind");
  const std::string* name = json::find_text(request.source, "name");
  // The record keeps only where the package came from, not the source's content, which may be
  // large.
  Value source{{"type", kind ? *kind : "manifest"}, {"name", name ? *name : "package"}};
  const Value* configuration = json::find_member(inspection->manifest, "configurationValues");
  // Configuration and log are named only when the manifest brings values; otherwise an update
  // leaves the stored configuration as it is.
  const unsigned parts = kPackagePart | (configuration ? kConfigurationPart | kLogPart : 0u);

  InstalledPackage stored;
  auto changed = registry.change_package(
      inspection->package_id, parts, [&](const RegistryState&, PackageEntries& entries) {
        const std::string now = registry.now();
        std::vector<std::string> versions;
        std::string installed_at = now;
        // Two fields of an earlier record are carried over. They can be moved out because the
        // whole record is replaced below.
        if (entries.package) {
          versions = std::move(entries.package->versions);
          installed_at = std::move(entries.package->installed_at);
        }
        // Keeps each version once. Installing 1.1.0 over ["1.0.0"] gives ["1.0.0", "1.1.0"]; going
        // back to 1.0.0 then leaves the list alone and changes only the current version.
        if (std::find(versions.begin(), versions.end(), inspection->package_version) ==
            versions.end()) {
          versions.push_back(inspection->package_version);
        }
        // Replaces the record as a whole: a disabled package becomes enabled again and an old
        // failure reason is cleared. As `built_in` becomes false, installing over a built-in id
        // also ends its refreshing by install_builtin_packages.
        entries.package = InstalledPackage{
            .id = inspection->package_id,
            .current_version = inspection->package_version,
            .versions = std::move(versions),
            .manifest = inspection->manifest,
            .state = "installed",
            .enabled = true,
            .built_in = false,
            .installed_at = std::move(installed_at),
            .updated_at = now,
            .source = source,
            .granted_permissions = request.approved_permissions,
            .failure_reason = std::nullopt,
        };
        // `configuration` points into the inspection's manifest, which is why the record above
        // takes a copy of that manifest and does not move it.
        if (configuration) {
          entries.configuration = *configuration;
          log_event(entries.log, log_line(registry, "configuration.imported"));
        }
        stored = *entries.package;
        return Result<void>{};
      });
  if (!changed) return fail_from(changed);
  return stored;
}

Result<void> plugins_uninstall(PackageRegistry& registry, std::string_view package_id) {
  return registry.remove_installed_package(package_id);
}

Result<InstalledPackage> plugins_set_enabled(PackageRegistry& registry, std::string_view package_id,
                                             bool enabled) {
  InstalledPackage stored;
  auto changed = registry.change_package(
      package_id, kPackagePart | kLogPart, [&](const RegistryState&, PackageEntries& entries) {
        // The failure is wrapped in Result<void> because the lambda's return type is deduced, so
        // all its returns must have the same type.
        if (!entries.package) return Result<void>(fail(std::string(kPackageNotInstalled)));
        // The flag and the state text change together. The state "installed" is lost at the first
        // switch and comes back only with a new installation.
        entries.package->enabled = enabled;
        entries.package->state = enabled ? "enabled" : "disabled";
        entries.package->updated_at = registry.now();
        log_event(entries.log, log_line(registry, enabled ? "enabled" : "disabled"));
        stored = *entries.package;
        return Result<void>{};
      });
  if (!changed) return fail_from(changed);
  return stored;
}

Result<PackageConfiguration> plugins_configuration_get(const PackageRegistry& registry,
                                                       std::string_view package_id) {
  return registry.read([&](const RegistryState& state) -> Result<PackageConfiguration> {
    const InstalledPackage* package = installed(state, package_id);
    if (package == nullptr) return fail(std::string(kPackageNotInstalled));
    return configuration_of(*package, state);
  });
}

// Never fails: values that do not decode give the defaults. The limit is applied to either
// outcome, so a stored maxConcurrent of 0 becomes 1 and 100 becomes 32.
records::AutomationConfiguration automation_in_force(const Value& values) {
  auto decoded = records::decode_automation_configuration(values);
  records::AutomationConfiguration in_force =
      decoded ? std::move(*decoded) : records::AutomationConfiguration{};
  in_force.max_concurrent =
      std::clamp<std::uint64_t>(in_force.max_concurrent, 1, kMaxConcurrentSlotRuns);
  return in_force;
}

Result<PackageConfiguration> plugins_configuration_update(
    PackageRegistry& registry, const ConfigurationUpdateRequest& request) {
  PackageConfiguration answer;
  auto changed = registry.change_package(
      request.package_id, kConfigurationPart | kLogPart,
      [&](const RegistryState& current, PackageEntries& entries) {
        // The package part is not requested, so the record is looked up in the current state and
        // only read.
        const InstalledPackage* package = installed(current, request.package_id);
        if (package == nullptr) return Result<void>(fail(std::string(kPackageNotInstalled)));
        // Replaces, does not merge: a member missing from the request is gone from the stored
        // values.
        entries.configuration = request.values;
        log_event(entries.log, log_line(registry, "configuration.updated"));
        answer.contributions = configuration_contributions(package->manifest);
        answer.values = request.values;
        return Result<void>{};
      });
  if (!changed) return fail_from(changed);
  return answer;
}

AutoGenerationStatus plugins_auto_generation_status(const PackageRegistry& registry) {
  return registry.read([](const RegistryState& state) {
    AutoGenerationStatus status;
    if (const InstalledPackage* package = installed(state, kAutoGenerationPackageId)) {
      status.installed = true;
      status.enabled = package->enabled;
      status.configuration = configuration_of(*package, state).values;
    }
    // Placed after the branch so that it is filled in either case; for a package that is not
    // installed it is worked out from the empty object.
    status.in_force = json::encode(automation_in_force(status.configuration));
    return status;
  });
}

Result<PackageTheme> plugins_theme_read(const PackageRegistry& registry,
                                        const ThemeReadRequest& request) {
  return registry.read([&](const RegistryState& state) -> Result<PackageTheme> {
    const InstalledPackage* package = installed(state, request.package_id);
    if (package == nullptr) return fail(std::string(kPackageNotInstalled));
    const Value* themes = contribution(package->manifest, "themes");
    // A manifest without a theme list gives the same error as an unknown theme id.
    if (themes == nullptr || !themes->is_array()) return fail(std::string(kThemeNotFound));
    for (const Value& theme : *themes) {
      const std::string* id = json::find_text(theme, "id");
      // Entries without a text "id" are passed over, and of two themes with the same id the first
      // is returned.
      if (id == nullptr || *id != request.theme_id) continue;
      return PackageTheme{.package_id = package->id,
                          .package_version = package->current_version,
                          .theme = theme,
                          .css = ""};
    }
    return fail(std::string(kThemeNotFound));
  });
}

Result<std::vector<std::string>> plugins_logs(const PackageRegistry& registry,
                                              std::string_view package_id) {
  return registry.read([&](const RegistryState& state) -> Result<std::vector<std::string>> {
    if (installed(state, package_id) == nullptr) return fail(std::string(kPackageNotInstalled));
    const auto log = state.logs.find(std::string(package_id));
    // An installed package that has logged nothing yet answers with an empty list, not with an
    // error.
    return log == state.logs.end() ? std::vector<std::string>{} : log->second;
  });
}

Result<Value> plugins_command_execute(PackageRegistry& registry,
                                      const CommandExecuteRequest& request) {
  Value answer;
  // Only the log is written, since the commands change no package data. Each refusal returns
  // before log_event, so a command that was refused leaves no line.
  auto changed = registry.change_package(
      request.package_id, kLogPart, [&](const RegistryState& current, PackageEntries& entries) {
        const InstalledPackage* package = installed(current, request.package_id);
        if (package == nullptr) return Result<void>(fail(std::string(kPackageNotInstalled)));
        if (!package->enabled) return Result<void>(fail(std::string(kPackageDisabled)));
        if (request.command == kEchoCommand) {
          answer = Value{{"packageId", request.package_id}, {"value", request.input}};
        } else if (request.command == kHealthCommand) {
          answer = Value{
              {"packageId", request.package_id}, {"runtime", kNativeRuntime}, {"healthy", true}};
        } else {
          // For the command "x" on package "a.b" the detail reads "a.b:x".
          std::string detail = request.package_id;
          detail.push_back(':');
          detail.append(request.command);
          return Result<void>(fail(kCommandNotRegistered, detail));
        }
        log_event(entries.log, log_line(registry, request.command));
        return Result<void>{};
      });
  // The answer is already built by now, but it is held back when the log line could not be stored.
  if (!changed) return fail_from(changed);
  return answer;
}

}  // namespace pelm::packages
