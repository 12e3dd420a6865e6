/*
 * Checks the workspace schema on real database files: a new one, one opened again, two with older
 * layouts and one that is no database. The tests for older layouts write their tables through a
 * bare sqlite::Connection, close it, and then open the same path with testing::file_store, which
 * has to bring the schema up to date. Results are read back from SQLite's catalogue, by counting
 * rows or through the store's own functions. Each test has its own temporary directory, so none
 * depends on another.
 */
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "store/assets.hpp"
#include "store/projects.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::TempDir;

// Gives entries such as "table assets", so a table and an index cannot be mistaken for each other.
// The filter drops SQLite's internal objects, among them the automatic indexes behind PRIMARY KEY
// and UNIQUE.
std::set<std::string> schema_names(const testing::TestStore& t) {
  return t.store->locked([](sqlite::Connection& db) {
    std::set<std::string> names;
    auto s =
        db.prepare("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
    // An ASSERT would not compile here, because it returns nothing from a lambda that must return
    // the set. The loop condition tests the statement again for that reason.
    EXPECT_TRUE(s);
    // A failed step counts as the end of the rows, so an error shows up as names missing from the
    // set.
    while (s && s->step().value_or(false))
      names.insert(*s->text(0));
    return names;
  });
}

TEST(SchemaTest, CreatesEveryTableAndIndexInWalMode) {
  TempDir dir;
  auto t = testing::file_store(dir.path() / "workspace.sqlite3");
  const std::set<std::string> expected = {
      "table projects",
      "table workspace_state",
      "table generation_inputs",
      "index generation_inputs_project_requested_idx",
      "index generation_inputs_node_requested_idx",
      "index generation_inputs_slot_revision_idx",
      "table generation_slots",
      "index generation_slots_project_updated_idx",
      "index generation_slots_unfinished_idx",
      "table generation_slot_history",
      "index generation_slot_history_slot_revision_idx",
      "table workbench_runs",
      "index workbench_runs_project_created_idx",
      "table workbench_events",
      "table paid_request_sends",
      "table assets",
      "index assets_project_hash_path_unique",
      "index assets_project_created_idx",
      "index assets_kind_created_idx",
      "table scene_snapshots",
      "table scene_operations",
      "index scene_operations_revision_idx",
      "index scene_operations_created_idx",
      "table sync_outbox",
      "index sync_outbox_pending_idx",
  };
  // Comparing whole sets catches an unexpected object as well as a missing one, so a table or
  // index added to the schema must be added to the list above.
  EXPECT_EQ(schema_names(t), expected);
  // This needs a database file: one in memory cannot use WAL and would report "memory".
  EXPECT_EQ(t.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(t.scalar("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(t.scalar("PRAGMA synchronous"), 1);  // NORMAL
}

TEST(SchemaTest, RunningTwiceKeepsEveryRow) {
  TempDir dir;
  const auto path = dir.path() / "workspace.sqlite3";
  {
    // The inner scope closes the first store, so the next one starts from what is in the file.
    auto t = testing::file_store(path);
    ASSERT_TRUE(create_project(*t, "p", "a", 1, Value{{"title", "a"}}));
    ASSERT_TRUE(register_asset(*t, testing::new_asset("p", "h")));
  }
  auto t = testing::file_store(path);
  // And once more on the open connection.
  auto again =
      t.store->locked([](sqlite::Connection& db) { return db.execute_batch(kProjectSchemaSql); });
  ASSERT_TRUE(again) << again.error().message();
  auto project = get_project(*t, "p");
  ASSERT_TRUE(project && *project);
  EXPECT_EQ((*project)->name, "a");
  // A count of 1 rules out both a lost row and a doubled one.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(t.text("PRAGMA journal_mode"), "wal");
}

// A workspace of a version that kept no attempts of the scheduler's requests: a run it left
// past "queued" reads as sent once (a cut-off one may have been paid), a queued one as never sent.
TEST(SchemaTest, RunsOfAWorkspaceThatKeptNoAttemptsCountAsSentOnce) {
  TempDir dir;
  const auto path = dir.path() / "workspace.sqlite3";
  {
    // Opened without the schema step, so that paid_request_sends is still missing when file_store
    // first sees the file.
    auto db = sqlite::Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(R"sql(
      CREATE TABLE workbench_runs (id TEXT PRIMARY KEY, project_id TEXT NOT NULL,
        workflow_id TEXT NOT NULL, status TEXT NOT NULL,
        committed_revision INTEGER NOT NULL DEFAULT 0, idempotency_key TEXT NOT NULL UNIQUE,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO workbench_runs VALUES
        ('r1','p','w','running',0,'k-running','2026-01-01T00:00:00Z','2026-01-01T00:00:01Z'),
        ('r2','p','w','failed',0,'k-failed','2026-01-02T00:00:00Z','2026-01-02T00:00:01Z'),
        ('r3','p','w','queued',0,'k-queued','2026-01-03T00:00:00Z','2026-01-03T00:00:00Z');
    )sql"));
  }
  const std::string count = "SELECT COUNT(*) FROM paid_request_sends WHERE request_id=";
  {
    auto t = testing::file_store(path);
    EXPECT_EQ(t.scalar(count + "'k-running'"), 1);
    EXPECT_EQ(t.scalar(count + "'k-failed'"), 1);
    EXPECT_EQ(t.scalar(count + "'k-queued'"), 0);
    // The deleted row is what reveals a second fill. The insert ignores rows that already exist,
    // so k-running would count 1 either way, while k-failed would go from 0 back to 1.
    t.store->locked([](sqlite::Connection& db) {
      return db.execute("DELETE FROM paid_request_sends WHERE request_id='k-failed'");
    });
  }
  // Only once, when the table is made: later starts keep what the table says.
  auto t = testing::file_store(path);
  EXPECT_EQ(t.scalar(count + "'k-failed'"), 0);
  EXPECT_EQ(t.scalar(count + "'k-running'"), 1);
}

// A database from before assets were catalogued per project: its unique index on the file
// alone must go, or the same file could not be registered for a second project.
TEST(SchemaTest, ReplacesTheObsoleteAssetIndex) {
  TempDir dir;
  const auto path = dir.path() / "workspace.sqlite3";
  {
    auto db = sqlite::Connection::open(path);
    ASSERT_TRUE(db);
    // The asset has no project, so the new index holds it under an empty project id, as ('', 'h',
    // 'image/h.png').
    ASSERT_TRUE(db->execute_batch(R"sql(
      CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL,
        schema_version INTEGER NOT NULL, revision INTEGER NOT NULL DEFAULT 0,
        document_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE assets (id TEXT PRIMARY KEY,
        project_id TEXT REFERENCES projects(id) ON DELETE SET NULL, name TEXT NOT NULL,
        kind TEXT NOT NULL, hash TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL,
        width INTEGER, height INTEGER, duration_ms INTEGER, relative_path TEXT NOT NULL,
        created_at TEXT NOT NULL);
      CREATE UNIQUE INDEX assets_hash_path_unique ON assets(hash, relative_path);
      INSERT INTO assets VALUES('asset_old', NULL, 'old.png', 'image', 'h', 'image/png', 3,
        NULL, NULL, NULL, 'image/h.png', '2024-01-01T00:00:00+00:00');
    )sql"));
  }
  auto t = testing::file_store(path);
  const auto names = schema_names(t);
  EXPECT_FALSE(names.contains("index assets_hash_path_unique"));
  EXPECT_TRUE(names.contains("index assets_project_hash_path_unique"));
  EXPECT_TRUE(get_asset(*t, "asset_old").value().has_value());

  // The project must exist before its asset is registered, because assets.project_id references
  // projects and foreign keys are enforced.
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  auto per_project = register_asset(*t, testing::new_asset("p", "h"));
  ASSERT_TRUE(per_project) << per_project.error().message();
  // A new id shows that project p got a row of its own for the same file, while registering
  // without a project finds the old row again.
  EXPECT_NE(per_project->id, "asset_old");
  EXPECT_EQ(register_asset(*t, testing::new_asset(std::nullopt, "h"))->id, "asset_old");
}

TEST(SchemaTest, FailureNamesTheStepAndClosesTheConnection) {
  TempDir dir;
  const auto path = dir.path() / "workspace.sqlite3";
  {
    // The bytes must not be a SQLite header, and the file must not be empty, since SQLite takes an
    // empty file for a new database. The scope closes the stream, so the bytes are written out
    // before the file is opened.
    std::ofstream garbage(path, std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  auto db = sqlite::Connection::open(path);
  // Opening succeeds even on this file because SQLite does not read the header until the first
  // statement needs it.
  ASSERT_TRUE(db);
  auto initialized = initialize_project_schema(std::move(*db));
  ASSERT_FALSE(initialized);
  EXPECT_EQ(initialized.error().message(), "initialize_project_schema");
  // Has to stop the test on null, since the next line dereferences the cause.
  ASSERT_NE(initialized.error().cause(), nullptr);
  EXPECT_EQ(initialized.error().cause()->message(), "file is not a database");
}

}  // namespace
}  // namespace pelm::store
