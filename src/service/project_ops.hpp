#pragma once
// The project and scene-persistence operations. Each checks its capability for the calling
// client before it reads or writes anything. Project writes also mirror the project's scene
// and workbench state into its folder under the storage root, and creation, saving and
// deletion queue an event in the sync outbox while the runtime has an outbox sync adapter,
// in the write's own transaction. All of them block.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/projects.hpp"
#include "records/scene_persistence.hpp"
#include "service/handle.hpp"
#include "store/projects.hpp"

namespace pelm::service {

// The schema version of every project created here.
inline constexpr std::int64_t kProjectSchemaVersion = 1;

// projects.list and projects.listSummaries take nothing.
struct ProjectsListRequest {};

// projects.get.
struct ProjectRequest {
  std::string project_id;
};

// projects.create.
struct ProjectsCreateRequest {
  std::optional<std::string> project_id = {};  // none: the store makes one
  std::string name;
  json::Value document;
};

// projects.saveDocument.
struct ProjectsSaveDocumentRequest {
  std::string project_id;
  std::int64_t expected_revision = 0;
  json::Value document;
};

// projects.delete.
struct ProjectsDeleteRequest {
  std::string project_id;
  std::int64_t expected_revision = 0;
};

// projects.replaceScene.
struct ProjectsReplaceSceneRequest {
  std::string project_id;
  std::int64_t expected_revision = 0;
  json::Value nodes;
  json::Value edges;
};

// scene.persistence.commitBatch.
struct ScenePersistenceCommitBatchRequest {
  std::string project_id;
  std::string scene_id;
  std::int64_t snapshot_revision = 0;
  json::Value scene;
  std::vector<records::ScenePersistenceOperation> operations;
};

// projects.get (ProjectsRead): the project, or none.
Result<std::optional<records::ProjectRecord>> projects_get(const DesktopServiceRuntime& runtime,
                                                           std::string_view client_id,
                                                           const ProjectRequest& request);

// projects_get with the document as text (store::get_project_text): for a caller that hands a
// large document on without reading it whole.
Result<std::optional<store::ProjectText>> projects_get_text(const DesktopServiceRuntime& runtime,
                                                            std::string_view client_id,
                                                            const ProjectRequest& request);

// projects.list (ProjectsRead).
Result<std::vector<records::ProjectRecord>> projects_list(const DesktopServiceRuntime& runtime,
                                                          std::string_view client_id,
                                                          const ProjectsListRequest& request = {});

// projects.listSummaries (ProjectsRead).
Result<std::vector<records::ProjectSummaryRecord>> projects_list_summaries(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const ProjectsListRequest& request = {});

// projects.create (ProjectsWrite): creates the project (schema version 1), mirrors its folder
// files and queues "project.created".
Result<records::ProjectRecord> projects_create(const DesktopServiceRuntime& runtime,
                                               std::string_view client_id,
                                               const ProjectsCreateRequest& request);

// projects.saveDocument (ProjectsWrite): saves at the expected revision, mirrors the folder
// files and queues "project.saved".
Result<records::ProjectRecord> projects_save_document(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      const ProjectsSaveDocumentRequest& request);

// projects.delete (ProjectsWrite): deletes at the expected revision and queues
// "project.deleted". The project's folder stays on disk. Answers nothing.
Result<void> projects_delete(const DesktopServiceRuntime& runtime, std::string_view client_id,
                             const ProjectsDeleteRequest& request);

// projects.replaceScene (ProjectsRead, then ProjectsWrite): replaces the nodes and edges of the
// document's "canvasScene" (created when missing), moves the scene's revision past both its
// own and the expected revision, saves through projects_save_document and stores the scene as
// the project's snapshot (a failure of that last write is ignored). "project_not_found",
// "project_document_invalid" (not an object), "project_scene_invalid" (a scene that is not an
// object).
Result<records::ProjectRecord> projects_replace_scene(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      const ProjectsReplaceSceneRequest& request);

// scene.persistence.commitBatch (ProjectsWrite): commits the batch, then mirrors the folder
// files of the project as it now reads (a failed read is ignored). No outbox event.
Result<records::ScenePersistenceCommitResult> scene_persistence_commit_batch(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const ScenePersistenceCommitBatchRequest& request);

// The canvas's save, in two steps (a project-canvas window hands its project back between
// them): the project written with a document that holds its scene as "canvasScene", then the
// scene's edits committed with that scene as the snapshot. They store what
// projects_save_document and then scene_persistence_commit_batch of the same scene store (rows,
// outbox event, folder files), with the document neither copied nor read back: the write
// answers the record without its document and leaves the folder files to the step after it,
// commit_saved_scene or write_saved_project_files, one of which follows every write that
// succeeded.
Result<records::ProjectRecord> projects_save_scene_document(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const ProjectsSaveDocumentRequest& request);

// The commit after projects_save_scene_document.
struct SavedSceneCommitRequest {
  std::string project_id;
  std::string scene_id;
  std::int64_t snapshot_revision = 0;
  const json::Value* document = nullptr;  // as saved; its "canvasScene" is the snapshot
  std::int64_t saved_revision = 0;        // the project's revision the save answered
  std::vector<records::ScenePersistenceOperation> operations;
};

// (ProjectsWrite) Commits as scene_persistence_commit_batch, then writes the project's folder
// files, whether the commit succeeded or not: from the saved document when the project is still
// at the saved revision and its stored snapshot is the batch's scene, else from the project as
// it now reads. "scene_persistence_snapshot_identity_mismatch" when the document has no scene.
Result<records::ScenePersistenceCommitResult> commit_saved_scene(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const SavedSceneCommitRequest& request);

// The folder files of the project as it now reads: what a save whose commit does not follow
// leaves (see projects_save_scene_document).
void write_saved_project_files(const DesktopServiceRuntime& runtime, std::string_view project_id);

// True when `id` can name a folder of its own: not empty, not "." or "..", without "/", "\",
// NUL or a drive prefix ("C:").
bool is_safe_folder_name(std::string_view id);

// Mirrors the record into <storage root>/projects/<id>: "canvas_scene.json" (the document's
// "canvasScene", when it has one) and "workbench.json" (projectId, revision, updatedAt,
// workbenchCardState, workbenchVariables), both pretty JSON written atomically. Best effort:
// failures are ignored, and an id that is not a safe folder name is not mirrored at all.
void write_project_folder_files(const DesktopServiceRuntime& runtime,
                                const records::ProjectRecord& record);
// The same with `document` in the place of the record's.
void write_project_folder_files(const DesktopServiceRuntime& runtime,
                                const records::ProjectRecord& record, const json::Value& document);

}  // namespace pelm::service
