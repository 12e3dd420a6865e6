#pragma once
// The package operations of the service: each checks that the calling client may manage
// packages (PluginsManage, through authorize_plugins_manage) and then works on the runtime's
// package registry; plugins.auto-generation.status checks nothing. What each does is
// packages/operations.hpp's. Safe to call from any thread; they block on the registry's file.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "packages/operations.hpp"
#include "packages/registry.hpp"
#include "records/packages.hpp"
#include "service/handle.hpp"

namespace pelm::service {

// The runtime's package registry for a client holding PluginsManage; else
// "capability_denied:PluginsManage".
Result<std::shared_ptr<packages::PackageRegistry>> authorize_plugins_manage(
    const DesktopServiceRuntime& runtime, std::string_view client_id);

// plugins.list
Result<std::vector<records::InstalledPackage>> plugins_list(const DesktopServiceRuntime& runtime,
                                                            std::string_view client_id);
// plugins.inspect
Result<packages::PackageInspection> plugins_inspect(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    const packages::InspectRequest& request);
// plugins.install
Result<records::InstalledPackage> plugins_install(const DesktopServiceRuntime& runtime,
                                                  std::string_view client_id,
                                                  const packages::InstallRequest& request);
// plugins.uninstall
Result<void> plugins_uninstall(const DesktopServiceRuntime& runtime, std::string_view client_id,
                               std::string_view package_id);
// plugins.enable (true) and plugins.disable (false)
Result<records::InstalledPackage> plugins_set_enabled(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      std::string_view package_id, bool enabled);
// plugins.configuration.get
Result<packages::PackageConfiguration> plugins_configuration_get(
    const DesktopServiceRuntime& runtime, std::string_view client_id, std::string_view package_id);
// plugins.configuration.update
Result<packages::PackageConfiguration> plugins_configuration_update(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const packages::ConfigurationUpdateRequest& request);
// plugins.auto-generation.configure: the update of the auto-generation package's values.
Result<packages::PackageConfiguration> plugins_auto_generation_configure(
    const DesktopServiceRuntime& runtime, std::string_view client_id, const json::Value& values);
// plugins.auto-generation.status: no capability is checked.
packages::AutoGenerationStatus plugins_auto_generation_status(const DesktopServiceRuntime& runtime);
// plugins.theme.read
Result<packages::PackageTheme> plugins_theme_read(const DesktopServiceRuntime& runtime,
                                                  std::string_view client_id,
                                                  const packages::ThemeReadRequest& request);
// plugins.logs
Result<std::vector<std::string>> plugins_logs(const DesktopServiceRuntime& runtime,
                                              std::string_view client_id,
                                              std::string_view package_id);
// plugins.command.execute
Result<json::Value> plugins_command_execute(const DesktopServiceRuntime& runtime,
                                            std::string_view client_id,
                                            const packages::CommandExecuteRequest& request);

// Appends one line (its writer's time, a blank and the event) to the auto-generation package's
// log; "package_not_installed" when that package is not installed. The scheduler's log.
Result<void> append_auto_generation_log(const DesktopServiceRuntime& runtime, std::string line);

}  // namespace pelm::service
