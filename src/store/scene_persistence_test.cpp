/*
 * Runs both scene persistence calls against an in-memory store in which project "p" is created
 * before each test. Most cases commit through the fixture's helper and then read the tables with
 * plain SQL, so they check the stored rows as well as the returned result. Expected times follow
 * from a test clock that starts at 08:15:30: ten seconds on gives 08:15:40.
 */
#include "store/scene_persistence.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "store/projects.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using records::ScenePersistenceOperation;
using testing::memory_store;

// Carries the ids that the commit checks demand. Only the revision and the time vary, the two
// members that decide which scene is newer.
Value scene(std::int64_t revision, const char* updated_at = "2025-01-01T00:00:00+00:00") {
  return Value{{"id", "s"}, {"projectId", "p"}, {"revision", revision}, {"updatedAt", updated_at}};
}

// The base is one below `next_revision`, so pass at least 1: a 0 would give a base of -1 and the
// operation would be refused.
ScenePersistenceOperation op(std::string id, std::int64_t next_revision,
                             std::string created_at = "2025-01-01T00:00:00+00:00") {
  return ScenePersistenceOperation{
      std::move(id),        "s", next_revision - 1, next_revision, {Value{{"type", "node.move"}}},
      std::move(created_at)};
}

class ScenePersistenceTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can count on the project
  // row.
  void SetUp() override { ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object())); }
  // `revision` is the value for the table's column and is separate from the revision inside
  // `scene_value`.
  auto commit(const Value& scene_value, const std::vector<ScenePersistenceOperation>& operations,
              std::int64_t revision = 1) {
    return commit_scene_persistence_batch(*t, "p", "s", revision, scene_value, operations);
  }
  // There is no project filter, so this suits tests that store a single snapshot row.
  std::string stored_scene() { return t.text("SELECT scene_json FROM scene_snapshots"); }

  testing::TestStore t = memory_store();
};

TEST_F(ScenePersistenceTest, CommitStoresOperationsSnapshotAndStampsProject) {
  t.clock->advance(std::chrono::seconds(10));
  auto result = commit(scene(1), {op("o1", 1), op("o2", 2)}, 4);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(json::write(json::encode(*result)),
            R"({"insertedOperations":2,"projectId":"p","sceneId":"s","snapshotRevision":4})");
  // The column takes the 4 passed to commit, while the stored text keeps the scene's own revision
  // 1.
  EXPECT_EQ(t.scalar("SELECT revision FROM scene_snapshots"), 4);
  EXPECT_EQ(stored_scene(), json::write(scene(1)));
  EXPECT_EQ(t.text("SELECT operation_json FROM scene_operations WHERE operation_id='o1'"),
            R"([{"type":"node.move"}])");
  auto project = get_project(*t, "p");
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->updated_at, "2025-03-01T08:15:40+00:00");
  EXPECT_EQ((*project)->revision, 0);
  // The project was created with an empty object, so this scene can only have come from the stored
  // snapshot.
  EXPECT_EQ((*project)->document.at("canvasScene"), scene(1));
}

TEST_F(ScenePersistenceTest, RepeatedBatchInsertsNothingButRewritesEqualSnapshot) {
  ASSERT_TRUE(commit(scene(1), {op("o1", 1)}));
  t.clock->advance(std::chrono::seconds(1));
  auto again = commit(scene(1), {op("o1", 1)});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->inserted_operations, 0u);
  // Equal revisions fall through to the times, and an equal time lets the incoming scene win. The
  // snapshot is therefore written again and its time moves on, though no operation was added.
  EXPECT_EQ(t.text("SELECT updated_at FROM scene_snapshots"), "2025-03-01T08:15:31+00:00");
  EXPECT_EQ(t.text("SELECT updated_at FROM projects"), "2025-03-01T08:15:31+00:00");
}

TEST_F(ScenePersistenceTest, OlderSceneKeepsSnapshotButStoresOperations) {
  ASSERT_TRUE(commit(scene(5), {op("o1", 1)}));
  // With "o1" this makes 151 operations, well past the 100 kept, so any trimming would show in the
  // count below.
  for (int i = 0; i < 150; ++i) {
    t.exec("INSERT INTO scene_operations VALUES('p','bulk" + std::to_string(i) + "','s',0," +
           std::to_string(i) + ",'[]','t')");
  }
  t.clock->advance(std::chrono::seconds(1));
  // Scene revision 3 loses to the stored 5 even though the column value 9 is above the stored 1,
  // because a batch does not consult the column.
  auto older = commit(scene(3), {op("o2", 2)}, 9);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->snapshot_revision, 9);
  EXPECT_EQ(older->inserted_operations, 1u);
  EXPECT_EQ(stored_scene(), json::write(scene(5)));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations"), 152);  // not pruned
  EXPECT_EQ(t.text("SELECT updated_at FROM projects"), "2025-03-01T08:15:31+00:00");
}

TEST_F(ScenePersistenceTest, WritingTheSnapshotPrunesToTheNewestHundred) {
  // Project "q" gets the same bulk rows as a control: a trim without its project filter would cut
  // them too.
  ASSERT_TRUE(create_project(*t, "q", "b", 1, Value::object()));
  // The bulk rows belong to the scene "other", which shows that trimming goes by project and not
  // by scene.
  for (int i = 0; i < 150; ++i) {
    for (const char* project : {"p", "q"}) {
      t.exec(std::string("INSERT INTO scene_operations VALUES('") + project + "','bulk" +
             std::to_string(i) + "','other'," + std::to_string(i) + "," + std::to_string(i) +
             ",'[]','" + (i % 2 == 0 ? "a" : "b") + "')");
    }
  }
  // Two operations tie on next revision 50 with bulk50; the later created_at ranks first.
  ASSERT_TRUE(commit(scene(1), {op("late", 50, "z"), op("early", 50, "0")}));
  // Project "p" held 152 rows. Revisions 149 down to 51 fill 99 places, and three rows of revision
  // 50 compete for the last: "late" with time "z", "bulk50" with "a" and "early" with "0". The "z"
  // ranks first, so the other two go.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations WHERE project_id='p'"), 100);
  EXPECT_EQ(t.scalar("SELECT MIN(next_revision) FROM scene_operations WHERE project_id='p'"), 50);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations WHERE operation_id='late'"), 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations WHERE operation_id='early'"), 0);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations WHERE project_id='q'"), 150);
}

TEST_F(ScenePersistenceTest, UndecodableStoredSnapshotIsReplaced) {
  // The column value 99 would beat revision 0 if it were compared. The broken text alone decides,
  // and the commit also shows that a batch without operations is accepted.
  t.exec("INSERT INTO scene_snapshots VALUES('p',99,'{broken','t')");
  ASSERT_TRUE(commit(scene(0), {}));
  EXPECT_EQ(stored_scene(), json::write(scene(0)));
}

// The blank-id cases also disagree with the scene's own ids, so they fix the order of the checks
// as well: a blank id is reported before a mismatch.
TEST_F(ScenePersistenceTest, ChecksRunBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    const char* project;
    const char* scene_id;
    std::int64_t revision;
    Value scene_value;
    std::vector<ScenePersistenceOperation> operations;
    const char* error;
  };
  auto with_scene_id = [](std::string id) {
    auto o = op("o", 1);
    o.scene_id = std::move(id);
    return o;
  };
  auto with_id = [](std::string id, std::string created_at) {
    return op(std::move(id), 1, std::move(created_at));
  };
  // Only the base is negative; next_revision stays at 1, so this case tests the check on the base
  // alone.
  auto negative = op("o", 1);
  negative.base_revision = -1;
  Value no_project_id = scene(1);
  no_project_id.erase("projectId");
  Value numeric_id = scene(1);
  numeric_id["id"] = 1;
  const Case cases[] = {
      {"blank_project", " ", "s", 1, scene(1), {}, "scene_persistence_identity_required"},
      {"blank_scene", "p", "", 1, scene(1), {}, "scene_persistence_identity_required"},
      {"negative_revision", "p", "s", -1, scene(1), {}, "scene_persistence_revision_invalid"},
      {"scene_without_project",
       "p",
       "s",
       1,
       no_project_id,
       {},
       "scene_persistence_snapshot_identity_mismatch"},
      {"scene_id_not_text",
       "p",
       "s",
       1,
       numeric_id,
       {},
       "scene_persistence_snapshot_identity_mismatch"},
      {"scene_not_object",
       "p",
       "s",
       1,
       Value::array(),
       {},
       "scene_persistence_snapshot_identity_mismatch"},
      {"operation_scene_trailing_space",
       "p",
       "s",
       1,
       scene(1),
       {op("ok", 1), with_scene_id("s ")},
       "scene_persistence_operation_invalid"},
      {"operation_blank_id",
       "p",
       "s",
       1,
       scene(1),
       {with_id(" ", "t")},
       "scene_persistence_operation_invalid"},
      {"operation_blank_time",
       "p",
       "s",
       1,
       scene(1),
       {with_id("o", "")},
       "scene_persistence_operation_invalid"},
      {"operation_negative_revision",
       "p",
       "s",
       1,
       scene(1),
       {negative},
       "scene_persistence_operation_invalid"},
  };
  for (const Case& c : cases) {
    auto result = commit_scene_persistence_batch(*t, c.project, c.scene_id, c.revision,
                                                 c.scene_value, c.operations);
    // Fatal, because the next line reads the error, which only a failed result has.
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
  }
  // One case puts a valid operation ahead of a bad one, so a count of 0 shows that the whole batch
  // is checked before any row is stored.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations"), 0);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_snapshots"), 0);
}

TEST_F(ScenePersistenceTest, MissingProjectRollsBack) {
  // The scene has to name the unknown project too, or the identity check would refuse the batch
  // before the database is reached.
  Value other = scene(1);
  other["projectId"] = "nope";
  auto result = commit_scene_persistence_batch(*t, "nope", "s", 1, other, {op("o1", 1)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "project_not_found");
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations"), 0);
  // SQLite is in autocommit mode only while no transaction is open, so this proves that the failed
  // batch left none behind on the connection.
  EXPECT_TRUE(t.store->locked([](sqlite::Connection& db) { return db.autocommit(); }));
}

TEST_F(ScenePersistenceTest, UpsertComparesTheRevisionColumn) {
  // These values hold neither ids nor a revision: the upsert checks no identity and goes by the
  // number passed to it.
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 5, Value{{"v", 1}}));
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 4, Value{{"v", 2}}));
  EXPECT_EQ(stored_scene(), R"({"v":1})");
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 5, Value{{"v", 3}}));
  EXPECT_EQ(stored_scene(), R"({"v":3})");
  auto orphan = upsert_scene_snapshot(*t, "nope", 1, Value::object());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace pelm::store
