/*
 * Writes scenes and their operations to SQLite by two routes. commit_scene_persistence_batch
 * checks its arguments and builds the JSON texts before it takes the store's lock, then runs
 * write_batch inside one transaction, while upsert_scene_snapshot runs a single guarded statement.
 * The routes judge what is newer differently: the batch compares members inside the two scenes,
 * the upsert compares the table's revision column. Failures travel back as Result values, and a
 * batch that fails before its commit leaves no rows behind.
 */
#include "store/scene_persistence.hpp"

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "store/projects.hpp"
#include "store/rows.hpp"
#include "store/scene_snapshot.hpp"
#include "store/transaction.hpp"

namespace pelm::store {
namespace {

using records::ScenePersistenceOperation;

// A value that is not an object, a missing member and a member that is not text all give false, so
// a numeric 1 does not match "1".
bool member_equals(const json::Value& object, const char* name, std::string_view expected) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The scene id must match byte for byte: "s " is refused for the scene "s". The revisions are
// checked for sign only; no order between the two is required.
bool operation_is_valid(const ScenePersistenceOperation& operation, std::string_view scene_id) {
  return !utf8::is_blank(operation.operation_id) && operation.scene_id == scene_id &&
         !utf8::is_blank(operation.created_at) && operation.base_revision >= 0 &&
         operation.next_revision >= 0;
}

// Whether the batch's scene replaces the stored snapshot.
Result<bool> snapshot_is_stale(sqlite::Connection& db, std::string_view project_id,
                               const json::Value& scene) {
  auto select = db.prepare("SELECT scene_json FROM scene_snapshots WHERE project_id=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, project_id); !bound) {
    return fail_from(bound);
  }
  auto has_row = select->step();
  if (!has_row) return fail_from(has_row);
  // With no stored row, the first scene is taken whatever its revision.
  if (!*has_row) return true;
  auto text = select->raw_text(0);
  if (!text) return fail_from(text);
  auto stored = json::parse(*text);
  if (!stored) return true;  // a snapshot that does not decode is replaced
  // The comparison reads the revision inside the stored JSON, not the revision column. That column
  // holds the caller's snapshot_revision, which may differ: a scene of revision 1 can be stored
  // under column value 4.
  return is_newer_scene_snapshot(&*stored, scene);
}

// Works inside a transaction the caller has opened and neither begins nor commits one, so after a
// failure the caller must leave without committing. `operation_texts` must run parallel to
// `operations`, as one index reads both. The result counts the operations inserted.
Result<std::uint64_t> write_batch(sqlite::Connection& db, std::string_view project_id,
                                  std::string_view scene_id, std::int64_t snapshot_revision,
                                  const std::string& scene_json, const json::Value& scene,
                                  const std::vector<ScenePersistenceOperation>& operations,
                                  const std::vector<std::string>& operation_texts,
                                  const std::string& now, bool& snapshot_written) {
  // Looked up first, so that an unknown project ends with kProjectNotFound instead of the
  // constraint message of a later insert.
  auto project = db.prepare("SELECT 1 FROM projects WHERE id=?1");
  if (!project) return fail_from(project);
  if (auto bound = sqlite::bind(*project, project_id); !bound) {
    return fail_from(bound);
  }
  auto found = project->step();
  if (!found) return fail_from(found);
  if (!*found) return fail(std::string(kProjectNotFound));

  std::uint64_t inserted = 0;
  // OR IGNORE passes over an operation that is already stored, so a batch can be repeated: the
  // stored row stays as it was and adds 0 to the count.
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO scene_operations(project_id,operation_id,scene_id,base_revision,"
      "next_revision,operation_json,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return fail_from(insert);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const auto& operation = operations[i];
    // The statement is prepared once and reused. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so the reset has to come before the bind.
    insert->reset();
    auto bound =
        sqlite::bind(*insert, project_id, operation.operation_id, scene_id, operation.base_revision,
                     operation.next_revision, operation_texts[i], operation.created_at);
    if (!bound) return fail_from(bound);
    auto changed = insert->run();
    if (!changed) return fail_from(changed);
    inserted += static_cast<std::uint64_t>(*changed);
  }

  // Decided after the operations are stored, so an older scene still adds its operations and only
  // the snapshot write and the trimming are left out.
  auto stale = snapshot_is_stale(db, project_id, scene);
  if (!stale) return fail_from(stale);
  snapshot_written = *stale;
  if (*stale) {
    // Unlike upsert_scene_snapshot, this has no WHERE on the revision column. The scenes have
    // already been compared, so the column may go down here.
    auto upsert = db.prepare(
        "INSERT INTO scene_snapshots(project_id,revision,scene_json,updated_at) "
        "VALUES(?1,?2,?3,?4) ON CONFLICT(project_id) DO UPDATE SET revision=excluded.revision,"
        "scene_json=excluded.scene_json,updated_at=excluded.updated_at");
    if (!upsert) return fail_from(upsert);
    auto bound = sqlite::bind(*upsert, project_id, snapshot_revision, scene_json, now);
    if (!bound) return fail_from(bound);
    if (auto ran = upsert->run(); !ran) return fail_from(ran);

    // Ranks the operations of the whole project, not of one scene, and deletes those beyond the
    // first 100. The ones just inserted compete too, so an operation with a low next_revision can
    // be deleted at once and still be counted as inserted.
    auto prune = db.prepare(
        "DELETE FROM scene_operations WHERE project_id=?1 AND operation_id NOT IN (SELECT "
        "operation_id FROM scene_operations WHERE project_id=?1 ORDER BY next_revision DESC, "
        "created_at DESC LIMIT ?2)");
    if (!prune) return fail_from(prune);
    bound = sqlite::bind(*prune, project_id, static_cast<std::int64_t>(kKeptSceneOperations));
    if (!bound) return fail_from(bound);
    if (auto ran = prune->run(); !ran) return fail_from(ran);
  }

  // Runs even when nothing was inserted and the snapshot was kept, so each committed batch moves
  // the project's updated_at.
  auto touch = db.prepare("UPDATE projects SET updated_at=?1 WHERE id=?2");
  if (!touch) return fail_from(touch);
  if (auto bound = sqlite::bind(*touch, now, project_id); !bound) {
    return fail_from(bound);
  }
  if (auto ran = touch->run(); !ran) return fail_from(ran);
  return inserted;
}

}  // namespace

Result<void> upsert_scene_snapshot(const WorkspaceStore& store, std::string_view project_id,
                                   std::int64_t revision, const json::Value& scene) {
  const std::string scene_json = serialize_repository_json(scene);
  const std::string now = store.now_rfc3339();
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    // The WHERE lets an equal revision overwrite: of writes with revisions 5, 4 and 5, the second
    // is ignored and the third replaces the first. An ignored write still returns success.
    auto upsert = db.prepare(
        "INSERT INTO scene_snapshots(project_id,revision,scene_json,updated_at) "
        "VALUES(?1,?2,?3,?4) ON CONFLICT(project_id) DO UPDATE SET revision=excluded.revision,"
        "scene_json=excluded.scene_json,updated_at=excluded.updated_at "
        "WHERE scene_snapshots.revision<=excluded.revision");
    if (!upsert) return fail_from(upsert);
    if (auto bound = sqlite::bind(*upsert, project_id, revision, scene_json, now); !bound) {
      return bound;
    }
    if (auto ran = upsert->run(); !ran) return fail_from(ran);
    return {};
  });
}

Result<records::ScenePersistenceCommitResult> commit_scene_persistence_batch(
    const WorkspaceStore& store, std::string_view project_id, std::string_view scene_id,
    std::int64_t snapshot_revision, const json::Value& scene,
    const std::vector<ScenePersistenceOperation>& operations, bool* snapshot_written) {
  // Cleared before the checks and set again only after the commit, so a failed call leaves it
  // false.
  if (snapshot_written != nullptr) *snapshot_written = false;
  if (utf8::is_blank(project_id) || utf8::is_blank(scene_id)) {
    return fail(std::string(kScenePersistenceIdentityRequired));
  }
  if (snapshot_revision < 0) return fail(std::string(kScenePersistenceRevisionInvalid));
  // The row's key comes from the arguments and its text from the scene, so the ids in both must
  // agree.
  if (!member_equals(scene, "id", scene_id) || !member_equals(scene, "projectId", project_id)) {
    return fail(std::string(kScenePersistenceSnapshotIdentityMismatch));
  }
  for (const auto& operation : operations) {
    if (!operation_is_valid(operation, scene_id))
      return fail(std::string(kScenePersistenceOperationInvalid));
  }

  const std::string now = store.now_rfc3339();
  const std::string scene_json = serialize_repository_json(scene);
  std::vector<std::string> operation_texts;
  operation_texts.reserve(operations.size());
  for (const auto& operation : operations) {
    json::Value list = json::Value::array();
    for (const auto& edit : operation.operations)
      list.push_back(edit);
    operation_texts.push_back(serialize_repository_json(list));
  }

  return store.locked([&](sqlite::Connection& db) -> Result<records::ScenePersistenceCommitResult> {
    // Leaving the lambda before the commit discards the writes, which is why the early returns
    // need no cleanup of their own.
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail_from(transaction);
    bool written = false;
    auto inserted = write_batch(db, project_id, scene_id, snapshot_revision, scene_json, scene,
                                operations, operation_texts, now, written);
    if (!inserted) return fail_from(inserted);
    if (auto committed = transaction->commit(); !committed) {
      return fail_from(committed);
    }
    if (snapshot_written != nullptr) *snapshot_written = written;
    records::ScenePersistenceCommitResult result;
    result.project_id = std::string(project_id);
    result.scene_id = std::string(scene_id);
    // Repeats the argument even when the stored snapshot was kept; only `snapshot_written` tells
    // the two outcomes apart.
    result.snapshot_revision = snapshot_revision;
    result.inserted_operations = *inserted;
    return result;
  });
}

}  // namespace pelm::store
