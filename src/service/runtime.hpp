#pragma once
// The service runtime: one per process, shared by reference counting between the desktop
// shell, the control API and the auto-generation scheduler. It has no lock of its own: the
// parts set at assembly are never replaced, and each part that changes carries its own lock.
//
// Thread safety: the runtime is shared between threads; the model metadata cache is behind its
// own read-write lock.
//
// Operations take the runtime, the calling client's id and a typed request, check their
// capability first and answer `Result` of a typed record; turning payloads into requests and
// records into JSON answers is the router's. Plain operations block (SQLite, files): an
// asynchronous caller runs them through net::run_blocking on `blocking`. Asynchronous
// operations take the runtime by shared pointer and run their blocking steps there themselves.
//
// Lock order: an asset importer file lock (assets::AssetCasImporter::lock_stored_file), then
// the store's mutex; never a file lock while holding the store's mutex. The package registry's
// lock is never held while taking the store's mutex.

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "assets/importer.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "net/async_mutex.hpp"
#include "net/blocking.hpp"
#include "records/session.hpp"
#include "service/capabilities.hpp"
#include "service/handle.hpp"
#include "service/paid_requests.hpp"
#include "store/workspace_store.hpp"

namespace pelm::sync {
struct OutboxSyncAdapter;
}

namespace pelm::platform {
class FolderOpener;
}

namespace pelm::packages {
class PackageRegistry;
}

namespace pelm::sdk {
class SdkSession;
}

namespace pelm::inference {
struct InferenceGatewayClient;
}

namespace pelm::service {

// The cached model catalog and contracts; absent until the first bootstrap or refresh, emptied
// by logout. Thread-safe through its lock.
struct ModelMetadataCache {
  mutable SharedMutex mutex;
  std::optional<records::PelmModelMetadataBundle> bundle GUARDED_BY(mutex);
};

// What the runtime is assembled from, in the order start-up makes them. Used once, by the
// assembling thread.
struct DesktopServiceParts {
  // The folder of the workspace database, the package registry, the SDK folder and
  // "storage-config.json"; the storage root may lie elsewhere.
  std::filesystem::path data_dir;
  std::string device_id;
  // The remote session, opened on the SDK folder (sdk::open_sdk_session_with_store); never null.
  std::shared_ptr<sdk::SdkSession> session;
  // Where blocking steps run; the process's net::Runtime owns it and outlives the runtime.
  net::BlockingPool& blocking;
  // Opened with the runtime's clock (store::StoreSeams): the runtime reads the time from the
  // store's clock, so rows and everything else are stamped by one clock.
  store::WorkspaceStore store;
  assets::AssetImporter asset_importer;
  // Loaded from the configuration's registry path with the runtime's clock
  // (packages::load_package_registry); never null.
  std::shared_ptr<packages::PackageRegistry> package_registry;
  std::shared_ptr<const inference::InferenceGatewayClient> inference_gateway =
      nullptr;                                                           // null in tests
  std::shared_ptr<const sync::OutboxSyncAdapter> outbox_sync = nullptr;  // null: no sync endpoint
  std::shared_ptr<platform::FolderOpener> folder_opener = nullptr;       // null: xdg-open
  // The process environment as read once at start (what agent detection and the folder opener
  // look at); empty in tests unless they give one.
  env::Environment environment{env::Environment::Variables{}};
};

// Shared between threads: every member is either set at assembly and never replaced (the
// const ones) or carries its own lock.
struct DesktopServiceRuntime {
  // The login session with the remote service; never null; its own locks.
  const std::shared_ptr<sdk::SdkSession> session;
  const std::filesystem::path data_dir;
  const std::string device_id;
  const std::shared_ptr<const time::Clock> clock;  // the store's; never null
  net::BlockingPool& blocking;
  const std::shared_ptr<const inference::InferenceGatewayClient> inference_gateway;
  // The outbox sync while a sync endpoint is configured (see build_outbox_sync); null
  // otherwise. Project writes queue their events through it, sync.flush sends them.
  const std::shared_ptr<const sync::OutboxSyncAdapter> outbox_sync;
  const store::WorkspaceStore store;  // its own mutex
  // Its root moves with the storage configuration, under the importer's own lock.
  const assets::AssetImporter asset_importer;
  // The installed packages, their configurations and logs; its own lock. Handed out by
  // authorize_plugins_manage (service/package_ops.hpp).
  const std::shared_ptr<packages::PackageRegistry> package_registry;
  const std::shared_ptr<platform::FolderOpener> folder_opener;  // never null; thread-safe
  const env::Environment environment;                           // read at start; never changed
  ClientGrants client_grants;                                   // its own lock; empty at creation
  mutable ModelMetadataCache model_metadata;                    // its own lock; empty at creation
  // Held for their whole run by the session refresh, the logout and the model bootstrap, so
  // that they never overlap; login, quota and the model list do not take it. Never held while
  // waiting for another lock of the runtime.
  mutable net::AsyncMutex session_lock;
  // The one gate of paid requests and the requests it let out; its own locks.
  mutable PaidRequests paid_requests;
};

// Assembles the runtime with no client grants, no cached metadata and a free session lock.
// Cannot fail. A null
// folder opener becomes one that runs "xdg-open".
std::shared_ptr<DesktopServiceRuntime> new_desktop_service_runtime(DesktopServiceParts parts);

// A new client id holding every capability.
std::string register_desktop_client(DesktopServiceRuntime& runtime);

// Nothing, or "capability_denied:<name>".
Result<void> require_capability(const DesktopServiceRuntime& runtime, std::string_view client_id,
                                Capability capability);

// The head of an operation that needs `capability`: none when the client holds it, else the
// failure to answer ("capability_denied:<name>"), in a plain function or a coroutine alike:
//   if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead))
//     return *denied;
std::optional<std::unexpected<Error>> capability_denial(const DesktopServiceRuntime& runtime,
                                                        std::string_view client_id,
                                                        Capability capability);

}  // namespace pelm::service
