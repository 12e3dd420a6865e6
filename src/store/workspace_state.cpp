/*
 * Reads and saves revisioned JSON text in the workspace_state table, using the caller's expected
 * revision as an optimistic lock. Both saves share one template that writes in a transaction,
 * commits, then reads the row back within the same locked call. They differ in who serializes the
 * value and in how much is read back. The read helpers take a connection instead of the store, so
 * they serve both the public getters and code already holding the lock.
 */
#include "store/workspace_state.hpp"

#include <string>
#include <utility>

#include "store/rows.hpp"
#include "store/transaction.hpp"

namespace pelm::store {
namespace {

using records::WorkspaceStateRecord;

// The value is parsed as part of the read, so stored text that is not valid JSON gives an error,
// while an absent key gives none.
Result<std::optional<WorkspaceStateRecord>> read_state(sqlite::Connection& db,
                                                       std::string_view key) {
  auto select = db.prepare("SELECT " + std::string(kWorkspaceStateColumns) +
                           " FROM workspace_state WHERE key=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, key); !bound) return fail_from(bound);
  return optional_row(*select, workspace_state_from_row);
}

Result<std::optional<std::int64_t>> read_revision(sqlite::Connection& db, std::string_view key) {
  auto select = db.prepare("SELECT revision FROM workspace_state WHERE key=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, key); !bound) return fail_from(bound);
  return optional_row(*select, [](const sqlite::Statement& row) { return row.integer(0); });
}

// The insert or update of a save, inside its transaction.
Result<void> write_state(sqlite::Connection& db, std::string_view key,
                         std::int64_t expected_revision, const std::string& value_json,
                         const std::string& now) {
  // Reading the revision inside the transaction, under the store's lock, keeps another user of
  // this store from changing it between the check and the write.
  auto stored = read_revision(db, key);
  if (!stored) return fail_from(stored);

  if (!*stored) {
    // -1 says the caller expects no row. Expecting 0 here conflicts, so a save based on a row that
    // has since vanished does not recreate it.
    if (expected_revision != -1) return fail(std::string(kWorkspaceRevisionConflict));
    auto insert = db.prepare(
        "INSERT INTO workspace_state(key,value_json,revision,updated_at) VALUES(?1,?2,0,?3)");
    if (!insert) return fail_from(insert);
    if (auto bound = sqlite::bind(*insert, key, value_json, now); !bound) return bound;
    if (auto ran = insert->run(); !ran) return fail_from(ran);
    return {};
  }
  // With 1 stored, expecting 1 passes and leaves 2, while 0, 5 or -1 conflicts. Revisions start at
  // 0, so -1 can't match a row saved here.
  if (**stored != expected_revision) return fail(std::string(kWorkspaceRevisionConflict));
  auto update = db.prepare(
      "UPDATE workspace_state SET value_json=?1,revision=revision+1,updated_at=?2 WHERE key=?3");
  if (!update) return fail_from(update);
  // The key is ?3 here but ?1 in the insert, hence the different argument order.
  if (auto bound = sqlite::bind(*update, value_json, now, key); !bound) return bound;
  if (auto ran = update->run(); !ran) return fail_from(ran);
  return {};
}

}  // namespace

Result<std::optional<WorkspaceStateRecord>> get_workspace_state(const WorkspaceStore& store,
                                                                std::string_view key) {
  return store.locked([&](sqlite::Connection& db) { return read_state(db, key); });
}

Result<std::optional<std::int64_t>> get_workspace_state_revision(const WorkspaceStore& store,
                                                                 std::string_view key) {
  return store.locked([&](sqlite::Connection& db) { return read_revision(db, key); });
}

namespace {

// Saves in one transaction, then reads back under the same lock with `read_back` (none:
// "workspace_save_readback_missing").
template <class Saved, class ReadBack>
Result<Saved> save_text_then_read_back(const WorkspaceStore& store, std::string_view key,
                                       std::int64_t expected_revision,
                                       const std::string& value_json, ReadBack read_back) {
  // Taken before the lock, so time spent waiting for it is not counted in updated_at.
  const std::string now = store.now_rfc3339();
  return store.locked([&](sqlite::Connection& db) -> Result<Saved> {
    {
      // The inner block ends the transaction's life before the read-back. A conflict returns
      // without commit, and the connection is back in autocommit afterwards.
      auto transaction = Transaction::begin(db);
      if (!transaction) return fail_from(transaction);
      auto written = write_state(db, key, expected_revision, value_json, now);
      if (!written) return fail_from(written);
      if (auto committed = transaction->commit(); !committed) {
        return fail_from(committed);
      }
    }
    // Still under the lock, so the result is the revision this save wrote and not that of a later
    // save through this store.
    auto record = read_back(db);
    if (!record) return fail_from(record);
    if (!*record) return fail(std::string(kWorkspaceSaveReadbackMissing));
    return std::move(**record);
  });
}

}  // namespace

Result<WorkspaceStateRecord> save_workspace_state(const WorkspaceStore& store, std::string_view key,
                                                  std::int64_t expected_revision,
                                                  const json::Value& value) {
  // The value is serialized as an argument, before the lock is taken, so that work doesn't hold up
  // other users of the store.
  return save_text_then_read_back<WorkspaceStateRecord>(
      store, key, expected_revision, serialize_repository_json(value),
      [&](sqlite::Connection& db) { return read_state(db, key); });
}

Result<std::int64_t> save_workspace_state_text(const WorkspaceStore& store, std::string_view key,
                                               std::int64_t expected_revision,
                                               const std::string& value_json) {
  // The old value is never parsed on this path, so a row whose text no longer reads as JSON can
  // still be replaced.
  return save_text_then_read_back<std::int64_t>(
      store, key, expected_revision, value_json,
      [&](sqlite::Connection& db) { return read_revision(db, key); });
}

}  // namespace pelm::store
