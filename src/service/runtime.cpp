#include "service/runtime.hpp"

#include <utility>

namespace pelm::service {

std::shared_ptr<DesktopServiceRuntime> new_desktop_service_runtime(
    store::WorkspaceStore store, assets::AssetImporter asset_importer,
    std::shared_ptr<const InferenceGatewayClient> inference_gateway, std::string device_id) {
  auto runtime = std::shared_ptr<DesktopServiceRuntime>(new DesktopServiceRuntime{
      .inference_gateway = std::move(inference_gateway),
      .device_id = std::move(device_id),
      .store = std::move(store),
      .asset_importer = std::move(asset_importer),
      .client_grants = {},
      .model_metadata = {},
      .outbox_sync = nullptr,
  });
  return runtime;
}

std::string register_desktop_client(DesktopServiceRuntime& runtime) {
  return register_client(runtime.client_grants);
}

Result<void> require_capability(const DesktopServiceRuntime& runtime, std::string_view client_id,
                                Capability capability) {
  return require_capability(runtime.client_grants, client_id, capability);
}

}  // namespace pelm::service
