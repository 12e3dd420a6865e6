/*
 * Runs the outbox functions against an in-memory store whose clock and UUIDs are predictable, so
 * that ids and times can be compared exactly. The tests append rows, move them through retry,
 * delivery and freezing, and check what the due listing returns. Two of them work at the JSON
 * depth limit, once with a stored row made too deep by direct SQL and once with a payload refused
 * at append.
 */
#include "store/outbox.hpp"

#include <gtest/gtest.h>

#include "store/projects.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::memory_store;
using testing::seq_uuid;

// Returns the items' operation types, not their ids, and expects a listing with no unreadable
// rows. The expectation does not stop the test, so a failed listing yields an empty vector.
std::vector<std::string> ids_of(const Result<DueOutboxItems>& due) {
  std::vector<std::string> out;
  EXPECT_TRUE(due && due->unreadable.empty());
  if (due) {
    for (const auto& item : due->items)
      out.push_back(item.operation_type);
  }
  return out;
}

// An array nested `depth` times around 0.
Value nested(std::size_t depth) {
  Value value = 0;
  // Each pass wraps the value once: depth 0 gives 0, depth 2 gives [[0]].
  for (std::size_t i = 0; i < depth; ++i)
    value = Value::array({std::move(value)});
  return value;
}

TEST(OutboxTest, AppendReadsBackAPendingRow) {
  auto t = memory_store();
  // The project must exist because the outbox row refers to it by foreign key. Its id is given, so
  // no UUID is drawn here and the outbox row gets the first for its id and the second for its key.
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  auto item = append_outbox_item(*t, "p", "desktop_1", "project.saved", Value{{"b", 1}, {"a", 2}},
                                 std::nullopt);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->id, "outbox_" + seq_uuid(1));
  EXPECT_EQ(item->idempotency_key, seq_uuid(2));
  EXPECT_EQ(item->project_id, "p");
  EXPECT_EQ(item->payload, (Value{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(item->attempt_count, 0);
  EXPECT_EQ(item->next_attempt_at, std::nullopt);
  EXPECT_EQ(item->delivered_at, std::nullopt);
  EXPECT_EQ(item->created_at, "2025-03-01T08:15:30+00:00");

  // Empty strings, a null payload and no project are all accepted.
  auto second = append_outbox_item(*t, std::nullopt, "", "", Value(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->idempotency_key, item->idempotency_key);
  EXPECT_EQ(second->project_id, std::nullopt);
}

TEST(OutboxTest, AppendFailures) {
  auto t = memory_store();
  ASSERT_TRUE(append_outbox_item(*t, std::nullopt, "d", "op", Value(), "key"));
  auto repeated = append_outbox_item(*t, std::nullopt, "d", "op", Value(), "key");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "UNIQUE constraint failed: sync_outbox.idempotency_key");
  // The project "nope" does not exist, so the insert itself is refused.
  auto orphan = append_outbox_item(*t, "nope", "d", "op", Value(), std::nullopt);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST(OutboxTest, DueRowsAndTheirStates) {
  auto t = memory_store();
  // Rows are created one second apart, from 08:15:30 to 08:15:35, which leaves the clock at
  // 08:15:36. Each type doubles as the idempotency key, by which the id is looked up below.
  for (const char* type : {"retry_later", "retry_now", "delivered", "frozen", "fresh1", "fresh2"}) {
    ASSERT_TRUE(append_outbox_item(*t, std::nullopt, "d", type, Value(), std::string(type)));
    t.clock->advance(std::chrono::seconds(1));
  }
  const auto now = t.clock->now();
  auto id = [&](const char* key) {
    return t.text(std::string("SELECT id FROM sync_outbox WHERE idempotency_key='") + key + "'");
  };
  ASSERT_TRUE(record_outbox_attempt(*t, id("retry_later"), now + std::chrono::seconds(1), "e1"));
  // Due exactly at the listing time, which checks that the bound is inclusive.
  ASSERT_TRUE(record_outbox_attempt(*t, id("retry_now"), now, "e2"));
  ASSERT_TRUE(record_outbox_attempt(*t, id("delivered"), now, "e3"));
  ASSERT_TRUE(mark_outbox_delivered(*t, id("delivered")));
  ASSERT_TRUE(freeze_outbox_item(*t, id("frozen"), "payload_too_large"));

  EXPECT_EQ(ids_of(list_due_outbox_items(*t, now, 10)),
            (std::vector<std::string>{"retry_now", "fresh1", "fresh2"}));
  // Four rows are due one second later; the limit of 2 keeps the two created first, whatever their
  // next attempt times.
  EXPECT_EQ(ids_of(list_due_outbox_items(*t, now + std::chrono::seconds(1), 2)),
            (std::vector<std::string>{"retry_later", "retry_now"}));

  // Reads the table directly because the due listing leaves out delivered and frozen rows.
  // Creation order makes index 0 retry_later, 2 delivered and 3 frozen.
  auto all = t.store->locked([](sqlite::Connection& db) {
    auto s = db.prepare("SELECT " + std::string(kOutboxColumns) +
                        " FROM sync_outbox ORDER BY created_at");
    return outbox_items_from_rows(*s);
  });
  ASSERT_TRUE(all);
  const SyncOutboxItem& later = (*all)[0];
  EXPECT_EQ(later.attempt_count, 1);
  EXPECT_EQ(later.next_attempt_at, "2025-03-01T08:15:37+00:00");
  EXPECT_EQ(later.last_error, "e1");
  const SyncOutboxItem& delivered = (*all)[2];
  EXPECT_EQ(delivered.delivered_at, "2025-03-01T08:15:36+00:00");
  // Delivery cleared "e3" but kept the one counted attempt.
  EXPECT_EQ(delivered.last_error, std::nullopt);
  EXPECT_EQ(delivered.attempt_count, 1);
  const SyncOutboxItem& frozen = (*all)[3];
  EXPECT_EQ(frozen.frozen_reason, "payload_too_large");
  EXPECT_EQ(frozen.last_error, "payload_too_large");
}

TEST(OutboxTest, UpdatesOfUnknownIdsSucceedAndChangeNothing) {
  auto t = memory_store();
  ASSERT_TRUE(append_outbox_item(*t, std::nullopt, "d", "op", Value(), std::nullopt));
  EXPECT_TRUE(record_outbox_attempt(*t, "outbox_none", t.clock->now(), "e"));
  EXPECT_TRUE(mark_outbox_delivered(*t, "outbox_none"));
  EXPECT_TRUE(freeze_outbox_item(*t, "outbox_none", "r"));
  // The single row must still be in its initial state, so the count is 1.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM sync_outbox WHERE attempt_count=0 AND "
                     "delivered_at IS NULL AND frozen_reason IS NULL AND last_error IS NULL"),
            1);
}

TEST(OutboxTest, AnUnreadableRowIsListedApartFromTheOthers) {
  auto t = memory_store();
  for (const char* type : {"first", "broken", "third"}) {
    ASSERT_TRUE(append_outbox_item(*t, std::nullopt, "d", type, Value(), std::nullopt));
  }
  // As a row written before payloads were checked would read: deeper than the reader goes.
  t.exec("UPDATE sync_outbox SET payload_json='" + std::string(json::kMaxDepth + 1, '[') +
         std::string(json::kMaxDepth + 1, ']') + "' WHERE operation_type='broken'");
  // The broken row now holds kMaxDepth + 1 nested arrays, one level more than the reader accepts.
  auto due = list_due_outbox_items(*t, t.clock->now(), 10);
  ASSERT_TRUE(due) << due.error().message();
  ASSERT_EQ(due->items.size(), 2u);
  EXPECT_EQ(due->items[0].operation_type, "first");
  EXPECT_EQ(due->items[1].operation_type, "third");
  ASSERT_EQ(due->unreadable.size(), 1u);
  EXPECT_EQ(due->unreadable[0].id,
            t.text("SELECT id FROM sync_outbox WHERE operation_type='broken'"));
  EXPECT_EQ(due->unreadable[0].error.message(), "deserialize_repository_json");
  // The limit counts both kinds.
  auto two = list_due_outbox_items(*t, t.clock->now(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->items.size() + two->unreadable.size(), 2u);
}

TEST(OutboxTest, APayloadTooDeepToReadBackIsRefusedAtAppend) {
  auto t = memory_store();
  // The object adds one level to the kMaxDepth - 1 arrays, so this payload lies exactly on the
  // limit.
  auto deepest = append_outbox_item(*t, std::nullopt, "d", "op",
                                    Value{{"a", nested(json::kMaxDepth - 1)}}, std::nullopt);
  ASSERT_TRUE(deepest) << deepest.error().message();
  // One more array makes kMaxDepth + 1 levels, the smallest depth refused.
  auto deeper = append_outbox_item(*t, std::nullopt, "d", "op",
                                   Value{{"a", nested(json::kMaxDepth)}}, std::nullopt);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), kOutboxPayloadTooDeep);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM sync_outbox"), 1);
  // The listing also proves that the deepest accepted payload can be read back.
  EXPECT_EQ(ids_of(list_due_outbox_items(*t, t.clock->now(), 10)),
            (std::vector<std::string>{"op"}));
}

}  // namespace
}  // namespace pelm::store
