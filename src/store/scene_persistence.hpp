#pragma once
// Scene persistence: the latest scene snapshot per project and the scene operations that led to
// it, trimmed to the newest kKeptSceneOperations whenever a batch writes the snapshot.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/scene_persistence.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kScenePersistenceIdentityRequired =
    "scene_persistence_identity_required";
inline constexpr std::string_view kScenePersistenceRevisionInvalid =
    "scene_persistence_revision_invalid";
inline constexpr std::string_view kScenePersistenceSnapshotIdentityMismatch =
    "scene_persistence_snapshot_identity_mismatch";
inline constexpr std::string_view kScenePersistenceOperationInvalid =
    "scene_persistence_operation_invalid";

inline constexpr std::size_t kKeptSceneOperations = 100;

// Stores the scene unless the stored snapshot's revision column is higher. Nothing is read
// back; a project id that names no project fails with "FOREIGN KEY constraint failed".
Result<void> upsert_scene_snapshot(const WorkspaceStore& store, std::string_view project_id,
                                   std::int64_t revision, const json::Value& scene);

// In one transaction: stores the operations not yet stored for the project, writes the snapshot
// when it is newer than the stored one (or the stored one does not decode) and then trims the
// operations, and stamps the project's updated_at. `snapshot_written`, when given, is set to
// whether the batch's scene is now the stored snapshot.
Result<records::ScenePersistenceCommitResult> commit_scene_persistence_batch(
    const WorkspaceStore& store, std::string_view project_id, std::string_view scene_id,
    std::int64_t snapshot_revision, const json::Value& scene,
    const std::vector<records::ScenePersistenceOperation>& operations,
    bool* snapshot_written = nullptr);

}  // namespace pelm::store
