/*
 * Runs project and scene writes against the database and then copies the outcome into JSON files
 * in the project's folder. An operation called for a client tests its capability before it touches
 * the store, and a project write hands the store an optional event builder, so that the row and
 * its outbox entry share one transaction. The folder files come last, from what the store answered
 * or now holds, and a failure there does not turn a stored write into an error. The canvas saves
 * in two steps, and the second one owes the files.
 */
#include "service/project_ops.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <system_error>

#include "base/files.hpp"
#include "diag/diagnostics.hpp"
#include "json/file.hpp"
#include "service/asset_store.hpp"
#include "service/runtime.hpp"
#include "store/outbox.hpp"
#include "store/projects.hpp"
#include "store/scene_persistence.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;
using records::ProjectRecord;

// Id, revision and time come from the record, the workbench state from the document passed beside
// it, because commit_saved_scene hands in a record that was read without its document. The ordered
// value keeps the keys in the order they are set here.
json::OrderedValue workbench_file(const ProjectRecord& record, const json::Value& document) {
  const auto* card_state = json::find_member(document, "workbenchCardState");
  const auto* variables = json::find_member(document, "workbenchVariables");
  json::OrderedValue file = json::OrderedValue::object();
  file["projectId"] = record.id;
  file["revision"] = record.revision;
  file["updatedAt"] = record.updated_at;
  // Both keys are written even when the document lacks them, with different defaults: for
  // {"title":"T"} the card state is null and the variables are an empty object.
  file["workbenchCardState"] = card_state ? json::to_ordered(*card_state) : json::OrderedValue();
  file["workbenchVariables"] =
      variables ? json::to_ordered(*variables) : json::OrderedValue::object();
  return file;
}

// The scene's own revision when it is an integer, else the project's; then past both it and
// the expected revision.
std::int64_t next_scene_revision(const json::Value& scene, std::int64_t project_revision,
                                 std::int64_t expected_revision) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // This stays the base when the scene has no revision or holds one that is not an integer, such
  // as a string or 1.5.
  std::int64_t base = project_revision;
  if (const auto* revision = json::find_member(scene, "revision")) {
    // The unsigned test has to come first, since an unsigned number also passes is_number_integer.
    // A value above the signed maximum is held at that maximum; converting it directly could make
    // it negative.
    if (revision->is_number_unsigned()) {
      base = revision->get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)
                 ? kMax
                 : revision->get<std::int64_t>();
    } else if (revision->is_number_integer()) {
      base = revision->get<std::int64_t>();
    }
  }
  // A scene at 7 with an expected revision of 3 gives 8; a scene without a revision in a project
  // at 0, with 0 expected, gives 1. At the maximum the result stays put, because adding one would
  // overflow a signed integer.
  const std::int64_t top = std::max(base, expected_revision);
  return top == kMax ? kMax : top + 1;
}

}  // namespace

bool is_safe_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length is given because the set contains a NUL: a view made from the pointer alone would
  // end there and leave NUL out of the search.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // "C:x" holds no separator, yet on Windows joining a path with another drive replaces the left
  // side instead of going below it. The size test keeps id[1] within a one-character id.
  const bool drive = id.size() >= 2 && id[1] == ':' &&
                     ((id[0] >= 'a' && id[0] <= 'z') || (id[0] >= 'A' && id[0] <= 'Z'));
  return !drive;
}

// Needs a record that was read whole, since the scene and the workbench state are taken from its
// own document.
void write_project_folder_files(const DesktopServiceRuntime& runtime, const ProjectRecord& record) {
  write_project_folder_files(runtime, record, record.document);
}

void write_project_folder_files(const DesktopServiceRuntime& runtime, const ProjectRecord& record,
                                const json::Value& document) {
  auto root = ensure_storage_layout(runtime);
  if (!root) return;
  // The id comes from outside: only a plain folder name may become a path below the root.
  if (!is_safe_folder_name(record.id)) return;
  const fs::path folder = *root / "projects" / record.id;
  std::error_code ec;
  files::create_folders(folder, ec);
  // The folder is made before the document's type is tested, so a project whose document is an
  // array still gets an empty folder.
  if (ec || !document.is_object()) return;
  // The files are copies for the user to look at: the database keeps the project.
  constexpr std::string_view kWhy = "the project is saved in the database";
  // The two files are written independently: when the scene file fails, that is reported and the
  // workbench file is still tried.
  if (const auto* scene = json::find_member(document, "canvasScene")) {
    if (auto written = json::write_pretty_file(folder / "canvas_scene.json", *scene); !written)
      diag::report_ignored_failure("project scene file", written.error(), kWhy);
  }
  if (auto written =
          json::write_pretty_file(folder / "workbench.json", workbench_file(record, document));
      !written) {
    diag::report_ignored_failure("project workbench file", written.error(), kWhy);
  }
}

namespace {

// The outbox event of a project write when sync is configured: the payload in its sync
// envelope, stored in the write's own transaction.
std::optional<store::ProjectOutboxEvent> project_event(
    const DesktopServiceRuntime& runtime, std::string_view operation_type, bool row_names_project,
    std::function<json::Value(const ProjectRecord*)> payload) {
  // Without an adapter the callers pass the store a null event, and the payload function is never
  // run.
  if (runtime.outbox_sync == nullptr) return std::nullopt;
  // The flag tells whether the outbox row refers to the project's row; a deletion has to pass
  // false. The payload function is moved into the closure because the parameter itself ends with
  // this call, before the store runs the builder.
  return store::ProjectOutboxEvent{runtime.device_id, std::string(operation_type),
                                   row_names_project,
                                   [payload = std::move(payload)](const ProjectRecord* stored) {
                                     // Built only when the store calls back with the stored
                                     // record, so the event carries what the write produced: a
                                     // save expected at revision 0 is announced with revision 1.
                                     json::Value envelope = json::Value::object();
                                     envelope["payload"] = payload(stored);
                                     envelope["protocolVersion"] = sync::kSyncProtocolVersion;
                                     return envelope;
                                   }};
}

// projects.saveDocument's write with its outbox event, the project read back as `read_back`
// asks; no folder files.
Result<ProjectRecord> write_document(const DesktopServiceRuntime& runtime,
                                     std::string_view client_id,
                                     const ProjectsSaveDocumentRequest& request,
                                     store::ReadBack read_back) {
  // Checked here so that both callers, the plain save and the canvas's save, are covered by the
  // same test.
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  // Kept in a local because the store receives a pointer to it, which must stay valid until the
  // write returns. The builder dereferences the record, unlike the one for deletions, which
  // ignores its argument.
  const auto event = project_event(runtime, "project.saved", true, [](const ProjectRecord* stored) {
    return records::encode_project_record(*stored);
  });
  return store::save_project(runtime.store, request.project_id, request.expected_revision,
                             request.document, event ? &*event : nullptr, read_back);
}

}  // namespace

// There are two levels of answer: an error means denied or failed, while a project that does not
// exist is a success holding an empty optional. Callers have to test both.
Result<std::optional<ProjectRecord>> projects_get(const DesktopServiceRuntime& runtime,
                                                  std::string_view client_id,
                                                  const ProjectRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::get_project(runtime.store, request.project_id);
}

Result<std::optional<store::ProjectText>> projects_get_text(const DesktopServiceRuntime& runtime,
                                                            std::string_view client_id,
                                                            const ProjectRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::get_project_text(runtime.store, request.project_id);
}

Result<std::vector<ProjectRecord>> projects_list(const DesktopServiceRuntime& runtime,
                                                 std::string_view client_id,
                                                 const ProjectsListRequest&) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::list_projects(runtime.store);
}

Result<std::vector<records::ProjectSummaryRecord>> projects_list_summaries(
    const DesktopServiceRuntime& runtime, std::string_view client_id, const ProjectsListRequest&) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsRead)) return *denied;
  return store::list_project_summaries(runtime.store);
}

Result<ProjectRecord> projects_create(const DesktopServiceRuntime& runtime,
                                      std::string_view client_id,
                                      const ProjectsCreateRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  const auto event = project_event(
      runtime, "project.created", true,
      [](const ProjectRecord* stored) { return records::encode_project_record(*stored); });
  auto created =
      store::create_project(runtime.store, request.project_id, request.name, kProjectSchemaVersion,
                            request.document, event ? &*event : nullptr);
  if (!created) return created;
  // Uses the answered record, not the request: the request may have left the id to the store, and
  // the revision and time exist only in the answer.
  write_project_folder_files(runtime, *created);
  return created;
}

Result<ProjectRecord> projects_save_document(const DesktopServiceRuntime& runtime,
                                             std::string_view client_id,
                                             const ProjectsSaveDocumentRequest& request) {
  // The whole record is read back because the folder files are made from its document. A refused
  // save returns before the mirror, so the files keep showing the last stored revision.
  auto saved = write_document(runtime, client_id, request, store::ReadBack::whole);
  if (!saved) return saved;
  write_project_folder_files(runtime, *saved);
  return saved;
}

Result<void> projects_delete(const DesktopServiceRuntime& runtime, std::string_view client_id,
                             const ProjectsDeleteRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  // Made from the request, since no record is left to encode afterwards. The expected revision is
  // also the deleted one, because the store refuses a delete at another revision. The builder
  // captures this by reference, so it must outlive the store call.
  json::Value payload = json::Value::object();
  payload["projectId"] = request.project_id;
  payload["revision"] = request.expected_revision;
  // The row cannot name the project any more: it is gone, and the outbox's reference to it
  // would be refused. The payload keeps its id.
  const auto event = project_event(runtime, "project.deleted", false,
                                   [&payload](const ProjectRecord*) { return payload; });
  return store::delete_project(runtime.store, request.project_id, request.expected_revision,
                               event ? &*event : nullptr);
}

Result<ProjectRecord> projects_replace_scene(const DesktopServiceRuntime& runtime,
                                             std::string_view client_id,
                                             const ProjectsReplaceSceneRequest& request) {
  // Going through projects_get and later projects_save_document makes this need both capabilities,
  // with the read one tested first.
  auto project = projects_get(runtime, client_id, {request.project_id});
  if (!project) return fail_from(project);
  if (!*project) return fail("project_not_found");
  // The document is moved out, not copied; from here on only the project's other fields, such as
  // its revision, may be read.
  ProjectsSaveDocumentRequest save{request.project_id, request.expected_revision,
                                   std::move((*project)->document)};
  json::Value& document = save.document;
  if (!document.is_object()) return fail("project_document_invalid");
  // Only a missing key gets a new scene. A "canvasScene" that is present but null counts as
  // contained and is refused below.
  if (!document.contains("canvasScene")) document["canvasScene"] = json::Value::object();
  json::Value& scene = document["canvasScene"];
  if (!scene.is_object()) return fail("project_scene_invalid");

  // Must run before the assignments below, as it reads the scene's old revision. Those replace
  // four keys and leave the scene's other keys as they were.
  const std::int64_t revision =
      next_scene_revision(scene, (*project)->revision, request.expected_revision);
  scene["nodes"] = request.nodes;
  scene["edges"] = request.edges;
  scene["revision"] = revision;
  scene["updatedAt"] = runtime.store.now_rfc3339();
  const json::Value snapshot = scene;

  // The document was read outside the save's transaction. When the expected revision is the one
  // just read, a write landing in between makes this save answer a conflict instead of being
  // overwritten.
  auto saved = projects_save_document(runtime, client_id, save);
  if (!saved) return saved;
  // Comes after the save, so a refused save leaves no snapshot behind, and uses the same revision
  // that the saved scene now carries.
  if (auto kept =
          store::upsert_scene_snapshot(runtime.store, request.project_id, revision, snapshot);
      !kept) {
    diag::report_ignored_failure("scene snapshot", kept.error(),
                                 "the document is saved; the snapshot is a derived copy");
  }
  return saved;
}

Result<records::ScenePersistenceCommitResult> scene_persistence_commit_batch(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const ScenePersistenceCommitBatchRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
    return *denied;
  auto committed = store::commit_scene_persistence_batch(
      runtime.store, request.project_id, request.scene_id, request.snapshot_revision, request.scene,
      request.operations);
  if (!committed) return committed;
  // The project is read again because the commit answers only its own result, while the files need
  // the scene it laid over the document. The commit's answer is returned whether or not this read
  // works.
  if (auto project = store::get_project(runtime.store, request.project_id); project && *project) {
    write_project_folder_files(runtime, **project);
  }
  return committed;
}

Result<ProjectRecord> projects_save_scene_document(const DesktopServiceRuntime& runtime,
                                                   std::string_view client_id,
                                                   const ProjectsSaveDocumentRequest& request) {
  return write_document(runtime, client_id, request, store::ReadBack::without_document);
}

void write_saved_project_files(const DesktopServiceRuntime& runtime, std::string_view project_id) {
  // A project that is missing or cannot be read leaves the files as they are.
  if (auto project = store::get_project(runtime.store, project_id); project && *project) {
    write_project_folder_files(runtime, **project);
  }
}

Result<records::ScenePersistenceCommitResult> commit_saved_scene(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const SavedSceneCommitRequest& request) {
  bool written = false;
  // Wrapped in a lambda so that a denial or a missing scene ends only the commit. The save before
  // it has already changed the project, so the files below are still due.
  auto committed = [&]() -> Result<records::ScenePersistenceCommitResult> {
    if (auto denied = capability_denial(runtime, client_id, Capability::ProjectsWrite))
      return *denied;
    // A null document is treated like one without a scene. A successful commit therefore implies a
    // document, which the dereference further down relies on.
    const json::Value* scene =
        request.document != nullptr ? json::find_member(*request.document, "canvasScene") : nullptr;
    if (scene == nullptr) {
      return fail(std::string(store::kScenePersistenceSnapshotIdentityMismatch));
    }
    return store::commit_scene_persistence_batch(runtime.store, request.project_id,
                                                 request.scene_id, request.snapshot_revision,
                                                 *scene, request.operations, &written);
  }();
  // The files mirror the project as it now reads: the saved document with the batch's scene
  // laid over it, when nothing else has been written since.
  if (committed && written) {
    // Only the id, revision and time are needed from the row, so the large document is not loaded
    // again.
    auto project = store::get_project_without_document(runtime.store, request.project_id);
    // If the save answered revision 4 and another write has since made it 5, the caller's document
    // is out of date, and the full read below is used instead.
    if (project && *project && (*project)->revision == request.saved_revision) {
      write_project_folder_files(runtime, **project, *request.document);
      return committed;
    }
  }
  write_saved_project_files(runtime, request.project_id);
  return committed;
}

}  // namespace pelm::service
