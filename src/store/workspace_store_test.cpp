/*
 * Exercises the workspace store's default seams and its JSON helpers on SQLite in memory. The
 * first test reaches the generated ids, keys and times through the project and outbox operations
 * that take the store handle; the second writes and reads JSON text without a store.
 */
#include "store/workspace_store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "store/outbox.hpp"
#include "store/projects.hpp"
#include "store/schema.hpp"

namespace pelm::store {
namespace {

// Without seams the store takes the system clock and random version-4 UUIDs.
TEST(WorkspaceStoreTest, DefaultSeamsMakeRandomIdsAndRfc3339Times) {
  auto connection = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(connection);
  auto store = new_workspace_store(*initialize_project_schema(std::move(*connection)));
  ASSERT_TRUE(store);

  // The fixed 4 is the version digit and [89ab] the variant digit of a random UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  auto project = create_project(*store, std::nullopt, "n", 1, json::Value::object());
  ASSERT_TRUE(project);
  ASSERT_TRUE(project->id.starts_with("project_"));
  // The prefix "project_" is 8 characters long, so the UUID starts at index 8.
  EXPECT_TRUE(std::regex_match(project->id.substr(8), uuid)) << project->id;
  EXPECT_TRUE(std::regex_match(project->created_at, time)) << project->created_at;

  auto first = append_outbox_item(*store, std::nullopt, "d", "op", json::Value(), std::nullopt);
  auto second = append_outbox_item(*store, std::nullopt, "d", "op", json::Value(), std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(first->idempotency_key, uuid)) << first->idempotency_key;
  EXPECT_NE(first->idempotency_key, second->idempotency_key);
  EXPECT_NE(first->id, second->id);
}

TEST(WorkspaceStoreTest, RepositoryJsonIsCompactSortedAndStrict) {
  auto value = json::parse(R"({ "b" : 1, "a" : [ true , null ] })");
  ASSERT_TRUE(value);
  EXPECT_EQ(serialize_repository_json(*value), R"({"a":[true,null],"b":1})");
  auto bad = deserialize_repository_json("{\"a\":1,}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "deserialize_repository_json");
  ASSERT_NE(bad.error().cause(), nullptr);
  // Byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so the text is refused
  // although its quotes are balanced.
  EXPECT_FALSE(deserialize_repository_json("\"\xC3\x28\""));
}

}  // namespace
}  // namespace pelm::store
