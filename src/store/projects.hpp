#pragma once
// Projects: documents with an optimistic revision. Reads lay the project's newest scene
// snapshot over the document's "canvasScene" member (scene_snapshot.hpp).
//
// Thread safety: the functions may run on any thread (the store's mutex serialises them); a
// ProjectOutboxEvent is used by the call it is given to.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/projects.hpp"
#include "store/scene_snapshot.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kProjectNotFound = "project_not_found";
inline constexpr std::string_view kProjectRevisionConflict = "project_revision_conflict";
inline constexpr std::string_view kProjectCreateReadbackMissing = "project_create_readback_missing";
inline constexpr std::string_view kProjectSaveReadbackMissing = "project_save_readback_missing";

// The name of a project without a title: the one a save gives a document without a string
// "title" member, and the one every other part of the program shows for it.
inline constexpr std::string_view kUntitledProjectName = "未命名项目";

Result<std::optional<records::ProjectRecord>> get_project(const WorkspaceStore& store,
                                                          std::string_view id);

// A project as get_project reads it, its document left as JSON text.
struct ProjectText {
  records::ProjectRecord record;  // its document null
  DocumentText document;          // the snapshot laid over it (overlay_scene_snapshot_text)
};

// get_project with the document answered as text: the stored text, the snapshot's text laid
// over its scene when newer, so that a large document need not be parsed to be handed on. Its
// value is the one get_project reads; failures are get_project's.
Result<std::optional<ProjectText>> get_project_text(const WorkspaceStore& store,
                                                    std::string_view id);

// Newest updated_at first, each overlaid.
Result<std::vector<records::ProjectRecord>> list_projects(const WorkspaceStore& store);

// Newest updated_at first; documents are neither read nor decoded.
Result<std::vector<records::ProjectSummaryRecord>> list_project_summaries(
    const WorkspaceStore& store);

// An outbox row appended in the same transaction as a project write, so that the change and its
// event are stored together or not at all.
struct ProjectOutboxEvent {
  std::string device_id;
  std::string operation_type;
  // Whether the row names the project (a deleted project's row cannot: the payload still does).
  bool row_names_project = true;
  // The row's payload, built from the stored project (null after a delete).
  std::function<json::Value(const records::ProjectRecord*)> payload;
};

// Revision 0; the id is "project_<uuid>" unless given. A taken id fails with SQLite's
// unique-constraint message; "project_create_readback_missing" when the row is gone.
Result<records::ProjectRecord> create_project(const WorkspaceStore& store,
                                              std::optional<std::string> id, std::string_view name,
                                              std::int64_t schema_version,
                                              const json::Value& document,
                                              const ProjectOutboxEvent* event = nullptr);

// What a write reads back of the project it wrote.
enum class ReadBack {
  whole,             // the record with its document, the scene snapshot laid over it
  without_document,  // the record's other members; its document is null
};

// Replaces the document when the stored revision is `expected_revision` and returns the
// project at the next revision, named after the document's "title". Fails with
// "project_revision_conflict" (a missing project too) or "project_save_readback_missing".
// With an event, its outbox row is appended in the same transaction (built from the whole
// record, whatever `read_back` asks for).
Result<records::ProjectRecord> save_project(const WorkspaceStore& store, std::string_view id,
                                            std::int64_t expected_revision,
                                            const json::Value& document,
                                            const ProjectOutboxEvent* event = nullptr,
                                            ReadBack read_back = ReadBack::whole);

// The project without its document (null), or none: a read that decodes no document.
Result<std::optional<records::ProjectRecord>> get_project_without_document(
    const WorkspaceStore& store, std::string_view id);

// Deletes the project when its stored revision is `expected_revision`, else fails with
// "project_revision_conflict". Its scene snapshot and operations go with it; its assets and
// outbox rows stay without a project, except asset rows that would then duplicate a row that
// already catalogues the same file without a project: those are deleted.
Result<void> delete_project(const WorkspaceStore& store, std::string_view id,
                            std::int64_t expected_revision,
                            const ProjectOutboxEvent* event = nullptr);

}  // namespace pelm::store
