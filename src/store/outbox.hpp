#pragma once
// The sync outbox: operations waiting for delivery, with their delivery state. The store keeps
// the rows; the outbox sync decides when to retry, deliver or freeze them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/value_fwd.hpp"
#include "store/rows.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kOutboxAppendReadbackMissing = "outbox_append_readback_missing";
// A payload nested deeper than the JSON reader reads back (json::kMaxDepth).
inline constexpr std::string_view kOutboxPayloadTooDeep = "outbox_payload_too_deep";

// Appends a pending row "outbox_<uuid>"; the idempotency key is a bare UUID unless given. A key
// already in the outbox fails with SQLite's unique-constraint message; a payload that would not
// read back fails with "outbox_payload_too_deep" before anything is written.
Result<SyncOutboxItem> append_outbox_item(const WorkspaceStore& store,
                                          std::optional<std::string> project_id,
                                          std::string_view device_id,
                                          std::string_view operation_type,
                                          const json::Value& payload,
                                          std::optional<std::string> idempotency_key);

// The locked step of append_outbox_item, for writes that append their event inside their own
// transaction on `db` (the store's lock must be held).
Result<SyncOutboxItem> insert_outbox_item(const WorkspaceStore& store, sqlite::Connection& db,
                                          std::optional<std::string> project_id,
                                          std::string_view device_id,
                                          std::string_view operation_type,
                                          const json::Value& payload,
                                          std::optional<std::string> idempotency_key);

// A due row that cannot be read back (its payload stored before payloads were checked, or
// changed outside the program): its id and the reader's error.
struct UnreadableOutboxItem {
  std::string id;
  Error error;
};

// The due rows of one read: those that read back, oldest first, and those that do not.
struct DueOutboxItems {
  std::vector<SyncOutboxItem> items;
  std::vector<UnreadableOutboxItem> unreadable;
};

// Pending rows (neither delivered nor frozen) whose next attempt is absent or not later than
// `at`, oldest first, at most `limit` of both kinds together. A row that cannot be read back is
// listed apart and does not fail the others.
Result<DueOutboxItems> list_due_outbox_items(const WorkspaceStore& store, time::TimePoint at,
                                             std::int64_t limit);

// One more failed attempt: the next one not before `next_attempt_at`.
Result<void> record_outbox_attempt(const WorkspaceStore& store, std::string_view id,
                                   time::TimePoint next_attempt_at, std::string_view error);

Result<void> mark_outbox_delivered(const WorkspaceStore& store, std::string_view id);

// Never sent again; the reason is kept as the last error too.
Result<void> freeze_outbox_item(const WorkspaceStore& store, std::string_view id,
                                std::string_view reason);

}  // namespace pelm::store
