/*
 * Writes, lists and updates rows of sync_outbox on the connection that WorkspaceStore::locked
 * passes in. An append checks the payload's depth, inserts the row and returns it as read back. A
 * listing sorts due rows into readable and unreadable ones, and the attempt, delivered and freeze
 * calls then change one row by id. Their state lives in the row's columns: delivered_at or
 * frozen_reason, once set, keeps a row out of later listings, while next_attempt_at holds it back
 * until its time.
 */
#include "store/outbox.hpp"

#include <utility>

#include "json/json.hpp"

namespace pelm::store {
namespace {

// list_due_outbox_items takes column 0 as the row's id, so kOutboxColumns must begin with it.
const std::string kSelectOutbox = "SELECT " + std::string(kOutboxColumns) + " FROM sync_outbox";

// Runs one update under the lock; success whether or not a row matched.
template <class... Values>
Result<void> update_outbox(const WorkspaceStore& store, std::string_view sql,
                           const Values&... values) {
  // Values are bound in argument order to ?1, ?2 and so on, so each call must list them as its SQL
  // numbers them.
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    auto update = db.prepare(sql);
    if (!update) return fail_from(update);
    if (auto bound = sqlite::bind(*update, values...); !bound) return bound;
    if (auto ran = update->run(); !ran) return fail_from(ran);
    return {};
  });
}

}  // namespace

Result<SyncOutboxItem> insert_outbox_item(const WorkspaceStore& store, sqlite::Connection& db,
                                          std::optional<std::string> project_id,
                                          std::string_view device_id,
                                          std::string_view operation_type,
                                          const json::Value& payload,
                                          std::optional<std::string> idempotency_key) {
  if (!json::within_max_depth(payload)) return fail(std::string(kOutboxPayloadTooDeep));
  const std::string id = store.new_id("outbox");
  // An empty string given as the key still counts as a key, so a second one breaks the unique
  // constraint; just an absent key draws a fresh UUID.
  const std::string key = idempotency_key ? std::move(*idempotency_key) : store.new_uuid();
  const std::string now = store.now_rfc3339();
  const std::string payload_json = serialize_repository_json(payload);
  auto insert = db.prepare(
      "INSERT INTO sync_outbox(id,project_id,device_id,operation_type,payload_json,"
      "idempotency_key,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!insert) return fail_from(insert);
  auto bound =
      sqlite::bind(*insert, id, project_id, device_id, operation_type, payload_json, key, now);
  if (!bound) return fail_from(bound);
  if (auto ran = insert->run(); !ran) return fail_from(ran);

  // Reading on the same connection sees the new row even inside a caller's uncommitted
  // transaction, and picks up columns the insert leaves out, such as attempt_count.
  auto select = db.prepare(kSelectOutbox + " WHERE id=?1");
  if (!select) return fail_from(select);
  if (auto b = sqlite::bind(*select, id); !b) return fail_from(b);
  auto item = optional_row(*select, outbox_item_from_row);
  if (!item) return fail_from(item);
  if (!*item) return fail(std::string(kOutboxAppendReadbackMissing));
  return std::move(**item);
}

Result<SyncOutboxItem> append_outbox_item(const WorkspaceStore& store,
                                          std::optional<std::string> project_id,
                                          std::string_view device_id,
                                          std::string_view operation_type,
                                          const json::Value& payload,
                                          std::optional<std::string> idempotency_key) {
  return store.locked([&](sqlite::Connection& db) {
    return insert_outbox_item(store, db, std::move(project_id), device_id, operation_type, payload,
                              std::move(idempotency_key));
  });
}

Result<DueOutboxItems> list_due_outbox_items(const WorkspaceStore& store, time::TimePoint at,
                                             std::int64_t limit) {
  const std::string due = time::format_rfc3339(at);
  return store.locked([&](sqlite::Connection& db) -> Result<DueOutboxItems> {
    // Times are compared as text, which works because attempts and this bound both come from
    // time::format_rfc3339: "2025-03-01T08:15:37+00:00" is not yet due at 08:15:36. SQLite takes a
    // negative LIMIT as no limit.
    auto select = db.prepare(kSelectOutbox +
                             " WHERE delivered_at IS NULL AND frozen_reason IS NULL AND "
                             "(next_attempt_at IS NULL OR next_attempt_at<=?1) "
                             "ORDER BY created_at LIMIT ?2");
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, due, limit); !bound) {
      return fail_from(bound);
    }
    DueOutboxItems out;
    for (;;) {
      auto has_row = select->step();
      // A failed step discards the rows gathered so far.
      if (!has_row) return fail_from(has_row);
      if (!*has_row) return out;
      auto item = outbox_item_from_row(*select);
      if (item) {
        out.items.push_back(std::move(*item));
        continue;
      }
      // The id is fetched apart from the failed decoding; if it cannot be read either, the whole
      // listing fails with the row's first error.
      auto id = select->text(0);
      if (!id) return fail_from(item);
      out.unreadable.push_back(UnreadableOutboxItem{std::move(*id), std::move(item.error())});
    }
  });
}

Result<void> record_outbox_attempt(const WorkspaceStore& store, std::string_view id,
                                   time::TimePoint next_attempt_at, std::string_view error) {
  const std::string next = time::format_rfc3339(next_attempt_at);
  return update_outbox(store,
                       "UPDATE sync_outbox SET attempt_count=attempt_count+1,next_attempt_at=?1,"
                       "last_error=?2 WHERE id=?3",
                       next, error, id);
}

Result<void> mark_outbox_delivered(const WorkspaceStore& store, std::string_view id) {
  const std::string now = store.now_rfc3339();
  // attempt_count and next_attempt_at stay as they were.
  return update_outbox(store, "UPDATE sync_outbox SET delivered_at=?1,last_error=NULL WHERE id=?2",
                       now, id);
}

Result<void> freeze_outbox_item(const WorkspaceStore& store, std::string_view id,
                                std::string_view reason) {
  // ?1 fills both columns, so two values serve three placeholders.
  return update_outbox(store, "UPDATE sync_outbox SET frozen_reason=?1,last_error=?1 WHERE id=?2",
                       reason, id);
}

}  // namespace pelm::store
