/*
 * Both operations check the client's capability first, then hand the key to the store. One key,
 * kGlobalBucketKey, takes an extra step before the store is reached: the legacy import on a read,
 * the text sync on a save.
 */
#include "storage/workspace_state_ops.hpp"

#include "service/runtime.hpp"
#include "storage/legacy_import.hpp"
#include "storage/storage_ops.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage {

Result<std::optional<records::WorkspaceStateRecord>> workspace_get_state(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const WorkspaceGetStateRequest& request) {
  // A refused client returns here, before the import below can run.
  if (auto allowed =
          service::require_capability(runtime, client_id, service::Capability::ProjectsRead);
      !allowed) {
    return fail_from(allowed);
  }
  if (request.key == kGlobalBucketKey) migrate_legacy_frontend_storage(runtime);
  return store::get_workspace_state(runtime.store, request.key);
}

Result<records::WorkspaceStateRecord> workspace_save_state(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const WorkspaceSaveStateRequest& request) {
  if (auto allowed =
          service::require_capability(runtime, client_id, service::Capability::ProjectsWrite);
      !allowed) {
    return fail_from(allowed);
  }
  if (request.key == kGlobalBucketKey) {
    // The save stores what the sync answers, so the sync has to come first; it has therefore
    // already run when the save fails.
    const auto synced = sync_text_bucket_records(runtime, request.value);
    return store::save_workspace_state(runtime.store, request.key, request.expected_revision,
                                       synced.value);
  }
  return store::save_workspace_state(runtime.store, request.key, request.expected_revision,
                                     request.value);
}

}  // namespace pelm::storage
