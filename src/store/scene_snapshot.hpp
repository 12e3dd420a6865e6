#pragma once
// Which of two scene JSON values is newer, and the overlay of a project's stored scene
// snapshot on the "canvasScene" member of its document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The text of the project's stored snapshot, or none: valid until `select_snapshot` (the
// prepared kSelectSceneSnapshotSql, reset and re-bound here) is reset or stepped again.
Result<std::optional<std::string_view>> stored_scene_snapshot_text(
    sqlite::Statement& select_snapshot, std::string_view project_id);

// A project document as JSON text, and where the value of its "canvasScene" member lies in it.
struct DocumentText {
  std::string text;
  // [begin, end) of the member's value; none when the document has no such member.
  std::optional<std::pair<std::size_t, std::size_t>> scene;
};

// overlay_scene_snapshot on texts: `document` (the document column's text) with `snapshot` (the
// stored snapshot's text, when there is one) laid over its "canvasScene" member when the
// snapshot is newer, without reading the scenes into values. The texts are checked as the
// values' reads check them. None when the texts cannot be told this way: a text that does not
// read or a document that is not an object (the caller then reads the values, whose failures
// are the ones to answer).
std::optional<DocumentText> overlay_scene_snapshot_text(std::string document,
                                                        const std::string* snapshot);

inline constexpr std::string_view kSelectSceneSnapshotSql =
    "SELECT revision,scene_json FROM scene_snapshots WHERE project_id=?1";

}  // namespace pelm::store
