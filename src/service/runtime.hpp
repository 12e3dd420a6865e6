#pragma once
// The service runtime: one per process, shared by reference counting between the desktop
// shell, the control API and the auto-generation scheduler. It has no lock of its own; each
// mutable part carries its own.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "assets/importer.hpp"
#include "base/error.hpp"
#include "records/service.hpp"
#include "service/capabilities.hpp"
#include "store/workspace_store.hpp"

namespace pelm::sync {
struct OutboxSyncAdapter;
}

namespace pelm::service {

struct InferenceGatewayClient;

// The cached model catalog and contracts; absent until the first bootstrap.
struct ModelMetadataCache {
  mutable std::shared_mutex mutex;  // guards bundle
  std::optional<records::PelmModelMetadataBundle> bundle;
};

struct DesktopServiceRuntime {
  std::shared_ptr<const InferenceGatewayClient> inference_gateway;
  std::string device_id;
  store::WorkspaceStore store;
  assets::AssetImporter asset_importer;
  ClientGrants client_grants;  // empty at creation
  ModelMetadataCache model_metadata;
  // The outbox sync when a sync endpoint is configured (see build_outbox_sync); null otherwise.
  std::shared_ptr<const sync::OutboxSyncAdapter> outbox_sync;
};

// The desktop's client id and the shared runtime; the shell keeps one, the control API takes
// counted copies.
struct DesktopServiceHandle {
  std::string client_id;
  std::shared_ptr<DesktopServiceRuntime> runtime;
};

// Assembles the runtime with no client grants and no cached metadata. Cannot fail.
std::shared_ptr<DesktopServiceRuntime> new_desktop_service_runtime(
    store::WorkspaceStore store, assets::AssetImporter asset_importer,
    std::shared_ptr<const InferenceGatewayClient> inference_gateway, std::string device_id);

// A new client id holding every capability.
std::string register_desktop_client(DesktopServiceRuntime& runtime);

// Nothing, or "capability_denied:<name>".
Result<void> require_capability(const DesktopServiceRuntime& runtime, std::string_view client_id,
                                Capability capability);

}  // namespace pelm::service
