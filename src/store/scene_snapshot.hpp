#pragma once
// Which of two scene JSON values is newer, and the overlay of a project's stored scene
// snapshot on the "canvasScene" member of its document.

#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/projects.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kProjectDocumentInvalid = "project_document_invalid";

// Whether `incoming` replaces `current` (null: there is no current scene). The "revision"
// members decide when they differ and one of them is 0 or more (a member that is not a 64-bit
// integer counts as -1); otherwise the "updatedAt" texts do, and equal texts favour `incoming`.
bool is_newer_scene_snapshot(const json::Value* current, const json::Value& incoming);

// Lays the project's stored snapshot over its document's "canvasScene" member when the
// snapshot is newer. Nothing is written. Fails with "project_document_invalid" when a newer
// snapshot exists but the document is not an object. `select_snapshot` is the prepared
// kSelectSceneSnapshotSql; it is reset and re-bound here.
Result<void> overlay_scene_snapshot(sqlite::Statement& select_snapshot,
                                    records::ProjectRecord& project);

inline constexpr std::string_view kSelectSceneSnapshotSql =
    "SELECT revision,scene_json FROM scene_snapshots WHERE project_id=?1";

}  // namespace pelm::store
