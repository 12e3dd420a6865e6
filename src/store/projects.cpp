/*
 * Reads and writes project rows, laying the separately stored scene snapshot over the document
 * wherever a whole project is returned. Writes to an existing project are guarded by its revision:
 * the caller passes the one it last saw, and a mismatch changes nothing and fails as a conflict. A
 * write may carry an event, which goes into the sync outbox in the same transaction, so that both
 * are stored or neither is. Work on the connection runs inside WorkspaceStore::locked, and the
 * helpers that take a connection expect that lock to be held already.
 */
#include "store/projects.hpp"

#include <utility>

#include "store/outbox.hpp"
#include "store/rows.hpp"
#include "store/scene_snapshot.hpp"
#include "store/transaction.hpp"

namespace pelm::store {
namespace {

using records::ProjectRecord;

const std::string kSelectProjectSql =
    "SELECT " + std::string(kProjectColumns) + " FROM projects WHERE id=?1";

// The project's columns with a null document in the document's place, for the row reader.
const std::string kSelectProjectWithoutDocumentSql =
    "SELECT id,name,schema_version,revision,'null',created_at,updated_at FROM projects "
    "WHERE id=?1";

// Leaves document_json unread and skips the snapshot overlay, so the record comes back with a null
// document.
Result<std::optional<ProjectRecord>> read_project_without_document(sqlite::Connection& db,
                                                                   std::string_view id) {
  auto select = db.prepare(kSelectProjectWithoutDocumentSql);
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
  return optional_row(*select, project_from_row);
}

// get_project's locked step.
Result<std::optional<ProjectRecord>> read_project(sqlite::Connection& db, std::string_view id) {
  auto select = db.prepare(kSelectProjectSql);
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
  auto project = optional_row(*select, project_from_row);
  // A failed read and an absent project both end here, before the snapshot is looked up.
  if (!project || !*project) return project;
  auto select_snapshot = db.prepare(kSelectSceneSnapshotSql);
  if (!select_snapshot) return fail_from(select_snapshot);
  if (auto overlaid = overlay_scene_snapshot(*select_snapshot, **project); !overlaid) {
    return fail_from(overlaid);
  }
  return project;
}

// Uses the title just when it is a string: {"title":"Map"} gives "Map" and {"title":""} an empty
// name, while {"title":7}, a missing title or a document that is not an object gives
// kUntitledProjectName.
std::string name_of(const json::Value& document) {
  if (document.is_object()) {
    const auto it = document.find("title");
    if (it != document.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(kUntitledProjectName);
}

// Appends the event's row for a write of `project_id` (the store's lock held, inside the write's
// transaction).
Result<void> append_event(const WorkspaceStore& store, sqlite::Connection& db,
                          const ProjectOutboxEvent& event, std::string_view project_id,
                          const ProjectRecord* stored) {
  // Left empty, the row is stored with a NULL project_id. An event for a deletion needs that,
  // because the project is already gone when the event is appended and the foreign key would
  // refuse its id.
  std::optional<std::string> row_project;
  if (event.row_names_project) row_project = std::string(project_id);
  // An event without a payload function stores a JSON null. The function receives a null record
  // when the project was deleted, so it must allow for that.
  const json::Value payload = event.payload ? event.payload(stored) : json::Value();
  auto item = insert_outbox_item(store, db, std::move(row_project), event.device_id,
                                 event.operation_type, payload, std::nullopt);
  if (!item) return fail_from(item);
  return {};
}

// Begins a transaction only when an event must be stored with the write.
Result<std::optional<Transaction>> begin_for(sqlite::Connection& db,
                                             const ProjectOutboxEvent* event) {
  // An empty optional is a success here: the write then runs without a transaction of its own, and
  // commit_if has nothing to commit.
  if (event == nullptr) return std::optional<Transaction>();
  auto transaction = Transaction::begin(db);
  if (!transaction) return fail_from(transaction);
  return std::optional<Transaction>(std::move(*transaction));
}

Result<void> commit_if(std::optional<Transaction>& transaction) {
  return transaction ? transaction->commit() : Result<void>();
}

}  // namespace

Result<std::optional<ProjectRecord>> get_project(const WorkspaceStore& store, std::string_view id) {
  return store.locked([&](sqlite::Connection& db) { return read_project(db, id); });
}

// Tries to combine document and snapshot as text, without building JSON values, and falls back to
// get_project when the texts do not allow it. Both ways return the record and the document's text
// separately.
Result<std::optional<ProjectText>> get_project_text(const WorkspaceStore& store,
                                                    std::string_view id) {
  // Owns copies of both texts, so that the overlay can run after the lock is released.
  struct Stored {
    ProjectRowText row;
    std::optional<std::string> snapshot;
  };
  auto stored = store.locked([&](sqlite::Connection& db) -> Result<std::optional<Stored>> {
    auto select = db.prepare(kSelectProjectSql);
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
    auto row = optional_row(*select, project_text_from_row);
    if (!row) return fail_from(row);
    if (!*row) return std::optional<Stored>();
    auto select_snapshot = db.prepare(kSelectSceneSnapshotSql);
    if (!select_snapshot) return fail_from(select_snapshot);
    auto snapshot = stored_scene_snapshot_text(*select_snapshot, id);
    if (!snapshot) return fail_from(snapshot);
    Stored out{std::move(**row), std::nullopt};
    // Copied because the statement that supplied the text ends with this lambda.
    if (*snapshot) out.snapshot = std::string(**snapshot);
    return std::optional<Stored>(std::move(out));
  });
  if (!stored) return fail_from(stored);
  if (!*stored) return std::optional<ProjectText>();
  // Points into stored, which must outlive the overlay call; a null pointer means the project has
  // no snapshot.
  const std::string* snapshot = (*stored)->snapshot ? &*(*stored)->snapshot : nullptr;
  if (auto text = overlay_scene_snapshot_text(std::move((*stored)->row.document_json), snapshot)) {
    return std::optional<ProjectText>(
        ProjectText{std::move((*stored)->row.record), std::move(*text)});
  }
  // Texts the text road cannot tell: the values' read decides, and its failures are answered.
  auto project = get_project(store, id);
  if (!project) return fail_from(project);
  if (!*project) return std::optional<ProjectText>();
  ProjectText out{std::move(**project), {}};
  std::string written = json::write(out.record.document);
  // The document now lives in the written text, so the record's own copy is dropped.
  out.record.document = nullptr;
  // No snapshot is passed because get_project has already applied it. The text is passed as a
  // copy, since the next line still needs it if this call fails.
  auto text = overlay_scene_snapshot_text(written, nullptr);
  out.document = text ? std::move(*text) : DocumentText{std::move(written), std::nullopt};
  return std::optional<ProjectText>(std::move(out));
}

Result<std::optional<ProjectRecord>> get_project_without_document(const WorkspaceStore& store,
                                                                  std::string_view id) {
  return store.locked(
      [&](sqlite::Connection& db) { return read_project_without_document(db, id); });
}

Result<std::vector<ProjectRecord>> list_projects(const WorkspaceStore& store) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<ProjectRecord>> {
    auto select = db.prepare("SELECT " + std::string(kProjectColumns) +
                             " FROM projects ORDER BY updated_at DESC");
    if (!select) return fail_from(select);
    // One prepared statement serves the snapshot lookups of the whole list.
    auto select_snapshot = db.prepare(kSelectSceneSnapshotSql);
    if (!select_snapshot) return fail_from(select_snapshot);
    // Each project is decoded and overlaid before the next one, so the first project that
    // fails in either step names the failure.
    return projects_from_rows(*select, [&](ProjectRecord& project) {
      return overlay_scene_snapshot(*select_snapshot, project);
    });
  });
}

// Summaries come from the project rows alone; scene snapshots are not consulted.
Result<std::vector<records::ProjectSummaryRecord>> list_project_summaries(
    const WorkspaceStore& store) {
  return store.locked(
      [&](sqlite::Connection& db) -> Result<std::vector<records::ProjectSummaryRecord>> {
        auto select = db.prepare("SELECT " + std::string(kProjectSummaryColumns) +
                                 " FROM projects ORDER BY updated_at DESC");
        if (!select) return fail_from(select);
        return project_summaries_from_rows(*select);
      });
}

Result<ProjectRecord> create_project(const WorkspaceStore& store, std::optional<std::string> id,
                                     std::string_view name, std::int64_t schema_version,
                                     const json::Value& document, const ProjectOutboxEvent* event) {
  // A given id is used as it stands, even if empty; an id already taken makes the insert fail.
  const std::string project_id = id ? std::move(*id) : store.new_id("project");
  const std::string now = store.now_rfc3339();
  // Serialized before the lock is taken, which keeps that work out of the locked section.
  const std::string document_json = serialize_repository_json(document);
  return store.locked([&](sqlite::Connection& db) -> Result<ProjectRecord> {
    auto transaction = begin_for(db, event);
    if (!transaction) return fail_from(transaction);
    // A new project starts at revision 0, which is what the first save must expect, and ?5 gives
    // it equal creation and update times.
    auto insert = db.prepare(
        "INSERT INTO projects(id,name,schema_version,revision,document_json,created_at,"
        "updated_at) VALUES(?1,?2,?3,0,?4,?5,?5)");
    if (!insert) return fail_from(insert);
    auto bound = sqlite::bind(*insert, project_id, name, schema_version, document_json, now);
    if (!bound) return fail_from(bound);
    if (auto ran = insert->run(); !ran) return fail_from(ran);
    auto project = read_project(db, project_id);
    if (!project) return fail_from(project);
    if (!*project) return fail(std::string(kProjectCreateReadbackMissing));
    // The event is built from the record as read back, so its payload function sees the stored
    // revision and times.
    if (event != nullptr) {
      if (auto appended = append_event(store, db, *event, project_id, &**project); !appended) {
        return fail_from(appended);
      }
    }
    // Any earlier return leaves the transaction uncommitted, and its guard then rolls back both
    // the project and its event. The record is handed out after the commit has succeeded.
    if (auto committed = commit_if(*transaction); !committed) {
      return fail_from(committed);
    }
    return std::move(**project);
  });
}

Result<ProjectRecord> save_project(const WorkspaceStore& store, std::string_view id,
                                   std::int64_t expected_revision, const json::Value& document,
                                   const ProjectOutboxEvent* event, ReadBack read_back) {
  const std::string now = store.now_rfc3339();
  const std::string name = name_of(document);
  const std::string document_json = serialize_repository_json(document);
  return store.locked([&](sqlite::Connection& db) -> Result<ProjectRecord> {
    auto transaction = begin_for(db, event);
    if (!transaction) return fail_from(transaction);
    // The revision is compared and raised in one statement. With revision 4 stored, a save
    // expecting 4 makes it 5; a second save still expecting 4 matches no row.
    auto update = db.prepare(
        "UPDATE projects SET name=?1,document_json=?2,revision=revision+1,updated_at=?3 "
        "WHERE id=?4 AND revision=?5");
    if (!update) return fail_from(update);
    auto bound = sqlite::bind(*update, name, document_json, now, id, expected_revision);
    if (!bound) return fail_from(bound);
    auto changed = update->run();
    if (!changed) return fail_from(changed);
    // An unknown id also changes no row, so it is reported as a conflict too.
    if (*changed == 0) return fail(std::string(kProjectRevisionConflict));
    // The event is built from the whole record.
    const bool whole = read_back == ReadBack::whole || event != nullptr;
    // The short read spares decoding a document that the caller has just supplied.
    auto project = whole ? read_project(db, id) : read_project_without_document(db, id);
    if (!project) return fail_from(project);
    if (!*project) return fail(std::string(kProjectSaveReadbackMissing));
    if (event != nullptr) {
      if (auto appended = append_event(store, db, *event, id, &**project); !appended) {
        return fail_from(appended);
      }
    }
    if (auto committed = commit_if(*transaction); !committed) {
      return fail_from(committed);
    }
    // An event forces the whole read even when the caller asked for no document, so the document
    // is removed here, after the event has used it.
    if (read_back == ReadBack::without_document) (*project)->document = json::Value();
    return std::move(**project);
  });
}

Result<void> delete_project(const WorkspaceStore& store, std::string_view id,
                            std::int64_t expected_revision, const ProjectOutboxEvent* event) {
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    // Needed even without an event, because the asset rows and the project must go together.
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail_from(transaction);
    // Detaching the project's assets (ON DELETE SET NULL) would make a row that duplicates one
    // already catalogued without a project, which the unique index refuses. That row keeps
    // cataloguing the file, so the project's own copy goes.
    auto drop_twins = db.prepare(
        "DELETE FROM assets WHERE project_id=?1 AND EXISTS (SELECT 1 FROM assets AS twin "
        "WHERE twin.project_id IS NULL AND twin.hash=assets.hash "
        "AND twin.relative_path=assets.relative_path)");
    if (!drop_twins) return fail_from(drop_twins);
    if (auto bound = sqlite::bind(*drop_twins, id); !bound) return bound;
    if (auto ran = drop_twins->run(); !ran) return fail_from(ran);

    // The revision is tested here and not in the asset deletion above, so those rows may already
    // be gone when a conflict shows.
    auto remove = db.prepare("DELETE FROM projects WHERE id=?1 AND revision=?2");
    if (!remove) return fail_from(remove);
    if (auto bound = sqlite::bind(*remove, id, expected_revision); !bound) return bound;
    auto changed = remove->run();
    if (!changed) return fail_from(changed);
    // The guard rolls back the asset deletions too.
    if (*changed == 0) return fail(std::string(kProjectRevisionConflict));
    if (event != nullptr) {
      // The project no longer exists, so the payload function gets a null record and has to work
      // from what the event itself carries.
      if (auto appended = append_event(store, db, *event, id, nullptr); !appended) {
        return appended;
      }
    }
    // A failed commit is returned as the result of the deletion, so success means that assets,
    // project and event were committed together.
    return transaction->commit();
  });
}

}  // namespace pelm::store
