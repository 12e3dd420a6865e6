/*
 * Puts a capability check in front of the package registry's operations and passes their results
 * on unchanged. Calls made for a client go through with_registry, which asks
 * authorize_plugins_manage for the registry and runs the given lambda on it, or returns the denial
 * without running it. The auto-generation status and log functions take no client id and go to the
 * runtime's registry directly.
 */
#include "service/package_ops.hpp"

#include <utility>

#include "json/json.hpp"
#include "service/runtime.hpp"

namespace pelm::service {
namespace {

// Runs `operation` on the registry once the client may manage packages.
template <class F>
auto with_registry(const DesktopServiceRuntime& runtime, std::string_view client_id, F&& operation)
    -> decltype(operation(std::declval<packages::PackageRegistry&>())) {
  // The result holds a shared pointer, and this local keeps the registry alive until the operation
  // has returned.
  auto registry = authorize_plugins_manage(runtime, client_id);
  // The denial is converted to the operation's own return type, which is why each lambda passed in
  // has to return a Result.
  if (!registry) return fail_from(registry);
  // The first dereference opens the Result, the second the shared pointer inside it.
  return std::forward<F>(operation)(**registry);
}

}  // namespace

// Hands out the registry itself rather than running something on it, so a caller can keep it
// beyond this call. The capability is checked once, here, and not again on later use of the
// pointer.
Result<std::shared_ptr<packages::PackageRegistry>> authorize_plugins_manage(
    const DesktopServiceRuntime& runtime, std::string_view client_id) {
  if (auto denied = capability_denial(runtime, client_id, Capability::PluginsManage))
    return *denied;
  return runtime.package_registry;
}

Result<std::vector<records::InstalledPackage>> plugins_list(const DesktopServiceRuntime& runtime,
                                                            std::string_view client_id) {
  return with_registry(runtime, client_id, [](packages::PackageRegistry& registry) {
    // The list is wrapped explicitly so that the lambda's type is a Result, which can also carry a
    // denial.
    return Result<std::vector<records::InstalledPackage>>(packages::plugins_list(registry));
  });
}

Result<packages::PackageInspection> plugins_inspect(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    const packages::InspectRequest& request) {
  // Capturing by reference is sound here and in the functions below, because with_registry runs
  // the lambda before it returns and never stores it.
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_inspect(registry, request);
  });
}

Result<records::InstalledPackage> plugins_install(const DesktopServiceRuntime& runtime,
                                                  std::string_view client_id,
                                                  const packages::InstallRequest& request) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_install(registry, request);
  });
}

Result<void> plugins_uninstall(const DesktopServiceRuntime& runtime, std::string_view client_id,
                               std::string_view package_id) {
  // The same helper serves an operation without a value: its return type becomes Result<void>, and
  // success carries nothing.
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_uninstall(registry, package_id);
  });
}

Result<records::InstalledPackage> plugins_set_enabled(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      std::string_view package_id, bool enabled) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_set_enabled(registry, package_id, enabled);
  });
}

Result<packages::PackageConfiguration> plugins_configuration_get(
    const DesktopServiceRuntime& runtime, std::string_view client_id, std::string_view package_id) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_configuration_get(registry, package_id);
  });
}

Result<packages::PackageConfiguration> plugins_configuration_update(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const packages::ConfigurationUpdateRequest& request) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_configuration_update(registry, request);
  });
}

// A configuration update with the package id fixed, so the caller chooses the values but not the
// package they go to. The capability check happens inside plugins_configuration_update, and a
// denial comes back from there.
Result<packages::PackageConfiguration> plugins_auto_generation_configure(
    const DesktopServiceRuntime& runtime, std::string_view client_id, const json::Value& values) {
  const packages::ConfigurationUpdateRequest request{
      .package_id = std::string(packages::kAutoGenerationPackageId), .values = values};
  return plugins_configuration_update(runtime, client_id, request);
}

// With no client to check there is no denial to report, so the answer is a plain status and not a
// Result. Code that exposes it to a client has to make its own access decision.
packages::AutoGenerationStatus plugins_auto_generation_status(
    const DesktopServiceRuntime& runtime) {
  return packages::plugins_auto_generation_status(*runtime.package_registry);
}

Result<packages::PackageTheme> plugins_theme_read(const DesktopServiceRuntime& runtime,
                                                  std::string_view client_id,
                                                  const packages::ThemeReadRequest& request) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_theme_read(registry, request);
  });
}

Result<std::vector<std::string>> plugins_logs(const DesktopServiceRuntime& runtime,
                                              std::string_view client_id,
                                              std::string_view package_id) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_logs(registry, package_id);
  });
}

// Executing a command needs the same PluginsManage capability as listing packages or reading logs;
// no separate one is asked for here.
Result<json::Value> plugins_command_execute(const DesktopServiceRuntime& runtime,
                                            std::string_view client_id,
                                            const packages::CommandExecuteRequest& request) {
  return with_registry(runtime, client_id, [&](packages::PackageRegistry& registry) {
    return packages::plugins_command_execute(registry, request);
  });
}

// Writes under the fixed auto-generation package id without a capability check, since no client is
// named. The returned Result is the registry's own, so a caller can tell whether the line was
// accepted.
Result<void> append_auto_generation_log(const DesktopServiceRuntime& runtime, std::string line) {
  return runtime.package_registry->append_installed_package_log(packages::kAutoGenerationPackageId,
                                                                std::move(line));
}

}  // namespace pelm::service
