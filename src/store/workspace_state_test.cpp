#include "store/workspace_state.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::memory_store;

TEST(WorkspaceStateTest, MissingKeyReadsAsNone) {
  auto t = memory_store();
  auto got = get_workspace_state(*t, "nothing");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

// Each step saves with an expected revision and either gets the next revision or conflicts.
TEST(WorkspaceStateTest, RevisionSequence) {
  struct Step {
    std::int64_t expected;
    std::optional<std::int64_t> stored;  // none: "workspace_revision_conflict"
  };
  const Step steps[] = {
      {0, std::nullopt},  // a new key needs -1
      {-1, 0},
      {0, 1},
      {0, std::nullopt},   // stale
      {-1, std::nullopt},  // an existing key does not take -1
      {5, std::nullopt},   // ahead
      {1, 2},
  };
  auto t = memory_store();
  int n = 0;
  for (const Step& step : steps) {
    t.clock->advance(std::chrono::seconds(1));
    auto saved = save_workspace_state(*t, "k", step.expected, Value{{"n", ++n}});
    if (step.stored) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(saved->revision, *step.stored);
      EXPECT_EQ(saved->value, (Value{{"n", n}}));
      EXPECT_EQ(saved->updated_at, t.store->now_rfc3339());
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), "workspace_revision_conflict");
    }
    EXPECT_TRUE(t.store->locked([](sqlite::Connection& db) { return db.autocommit(); }));
  }
  auto got = get_workspace_state(*t, "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->revision, 2);
  EXPECT_EQ((*got)->value, (Value{{"n", 7}}));
}

TEST(WorkspaceStateTest, StoresAnyJsonValueCompactlyInNameOrder) {
  auto t = memory_store();
  auto value = json::parse(R"({"b": [1, 2.5, null], "a": "é"})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(save_workspace_state(*t, "k", -1, *value));
  EXPECT_EQ(t.text("SELECT value_json FROM workspace_state"), R"({"a":"é","b":[1,2.5,null]})");
  ASSERT_TRUE(save_workspace_state(*t, "null", -1, Value()));
  EXPECT_EQ((*get_workspace_state(*t, "null"))->value, Value());
}

// The revision-only read and save follow the same sequence as the full ones.
TEST(WorkspaceStateTest, RevisionReadAndValueSaveTrackTheFullOnes) {
  auto t = memory_store();
  auto none = get_workspace_state_revision(*t, "k");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const std::int64_t expected[] = {-1, 0, 1};
  for (std::int64_t revision : expected) {
    auto saved = save_workspace_state_text(*t, "k", revision,
                                           serialize_repository_json(Value{{"r", revision}}));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, revision + 1);
    auto full = get_workspace_state(*t, "k");
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->revision, *saved);
    EXPECT_EQ((*full)->value, (Value{{"r", revision}}));
    EXPECT_EQ(get_workspace_state_revision(*t, "k").value(), *saved);
  }
  auto stale = save_workspace_state_text(*t, "k", 0, serialize_repository_json(Value()));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "workspace_revision_conflict");
}

// A save from the column text keeps that text and takes its turn in the same revision sequence.
TEST(WorkspaceStateTest, TextSaveStoresTheTextUnderTheNextRevision) {
  auto t = memory_store();
  ASSERT_EQ(save_workspace_state_text(*t, "k", -1, R"({"a":[1,"\u00e9"]})").value(), 0);
  EXPECT_EQ(t.text("SELECT value_json FROM workspace_state"), R"({"a":[1,"\u00e9"]})");
  EXPECT_EQ((*get_workspace_state(*t, "k"))->value, json::parse(R"({"a":[1,"é"]})").value());
  ASSERT_EQ(
      save_workspace_state_text(*t, "k", 0, serialize_repository_json(Value{{"b", 2}})).value(), 1);
  EXPECT_EQ(save_workspace_state_text(*t, "k", 2, "{}").error().message(),
            "workspace_revision_conflict");
  EXPECT_EQ(save_workspace_state_text(*t, "k", 1, "{}").value(), 2);
  EXPECT_EQ((*get_workspace_state(*t, "k"))->value, Value::object());
}

// The revision is read without the value: a stored value that no longer parses still gives
// its revision, where the full read fails.
TEST(WorkspaceStateTest, RevisionReadDoesNotReadTheValue) {
  auto t = memory_store();
  ASSERT_TRUE(save_workspace_state(*t, "k", -1, Value{{"a", 1}}));
  ASSERT_TRUE(save_workspace_state(*t, "k", 0, Value{{"a", 2}}));
  t.exec("UPDATE workspace_state SET value_json='{not json' WHERE key='k'");
  EXPECT_FALSE(get_workspace_state(*t, "k"));
  EXPECT_EQ(get_workspace_state_revision(*t, "k").value(), 1);
  EXPECT_EQ(
      save_workspace_state_text(*t, "k", 1, serialize_repository_json(Value{{"a", 3}})).value(), 2);
}

}  // namespace
}  // namespace pelm::store
