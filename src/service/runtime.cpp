/*
 * Turns the parts made at start-up into one shared runtime and puts its client grants behind short
 * functions. A client is registered once and its id then goes with each operation:
 * capability_denial asks require_capability, which asks the grants.
 */
#include "service/runtime.hpp"

#include <string>
#include <utility>

#include "platform/folder_opener.hpp"

namespace pelm::service {

std::shared_ptr<DesktopServiceRuntime> new_desktop_service_runtime(DesktopServiceParts parts) {
  // Read while the store is still in parts; it is moved into the runtime below.
  auto clock = parts.store.clock();
  std::shared_ptr<platform::FolderOpener> folder_opener = std::move(parts.folder_opener);
  // The default opener is built from the environment's variables, so it has to be made before
  // parts.environment is moved away.
  if (!folder_opener) {
    folder_opener = std::make_shared<platform::XdgFolderOpener>(std::string(platform::kXdgOpen),
                                                                parts.environment.variables());
  }
  // A plain new, because make_shared cannot take designated initializers; the members that carry
  // locks are built in place.
  return std::shared_ptr<DesktopServiceRuntime>(new DesktopServiceRuntime{
      .session = std::move(parts.session),
      .data_dir = std::move(parts.data_dir),
      .device_id = std::move(parts.device_id),
      .clock = std::move(clock),
      .blocking = parts.blocking,
      .inference_gateway = std::move(parts.inference_gateway),
      .outbox_sync = std::move(parts.outbox_sync),
      .store = std::move(parts.store),
      .asset_importer = std::move(parts.asset_importer),
      .package_registry = std::move(parts.package_registry),
      .folder_opener = std::move(folder_opener),
      .environment = std::move(parts.environment),
      .client_grants = {},
      .model_metadata = {},
      .session_lock = {},
      .paid_requests = {},
  });
}

std::string register_desktop_client(DesktopServiceRuntime& runtime) {
  return register_client(runtime.client_grants);
}

Result<void> require_capability(const DesktopServiceRuntime& runtime, std::string_view client_id,
                                Capability capability) {
  // The first argument picks the overload on ClientGrants, so this is not a recursion.
  return require_capability(runtime.client_grants, client_id, capability);
}

std::optional<std::unexpected<Error>> capability_denial(const DesktopServiceRuntime& runtime,
                                                        std::string_view client_id,
                                                        Capability capability) {
  auto allowed = require_capability(runtime, client_id, capability);
  if (allowed) return std::nullopt;
  return fail_from(allowed);
}

}  // namespace pelm::service
