// Every transactional operation, failed at each of its writes by a TEMP trigger, leaves the
// database as it was and the connection outside a transaction, so the next operation works.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "store/assets.hpp"
#include "store/generation.hpp"
#include "store/projects.hpp"
#include "store/scene_persistence.hpp"
#include "store/store_test_support.hpp"
#include "store/workbench_runs.hpp"
#include "store/workspace_state.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::TempDir;

// The ids match the project "p" and scene "s" that the test sets up.
Value scene(std::int64_t revision) {
  return Value{{"id", "s"}, {"projectId", "p"}, {"revision", revision}};
}

// An operation leads from revision next - 1 to next: op("o1", 2) goes from 1 to 2. Operations in a
// batch are given rising numbers so that each starts where the one before ended.
records::ScenePersistenceOperation op(std::string id, std::int64_t next) {
  return {std::move(id), "s", next - 1, next, {Value{{"type", "node.move"}}}, "2025-01-01"};
}

// Without a base revision the save creates the slot, as in the setup; with base 0 it updates the
// slot the setup created.
records::GenerationSlotSave slot(std::optional<std::int64_t> base) {
  records::GenerationSlotSave save;
  save.project_id = "p";
  save.definition_id = "d";
  save.instance_key = "k";
  save.base_revision = base;
  save.capability = "image";
  save.readiness_status = "draft";
  return save;
}

// A fingerprint of every row the operations below touch.
std::string fingerprint(const testing::TestStore& t) {
  // group_concat over no rows is null, and joining null to text makes the whole result null, so
  // tables that may be empty are wrapped in IFNULL. An asset without a project shows as "-", which
  // makes a detached asset visible. Tables given by COUNT(*) reveal added or removed rows.
  return t.text(
      "SELECT (SELECT IFNULL(group_concat(id || revision || updated_at), '') FROM projects) || "
      "'|' || (SELECT group_concat(id || IFNULL(project_id, '-')) FROM assets) || '|' || "
      "(SELECT IFNULL(group_concat(revision || scene_json), '') FROM scene_snapshots) || '|' || "
      "(SELECT IFNULL(group_concat(operation_id), '') FROM scene_operations) || '|' || "
      "(SELECT IFNULL(group_concat(key || revision || value_json), '') FROM workspace_state) || "
      "'|' || (SELECT IFNULL(group_concat(id || revision || prompt_json), '') FROM "
      "generation_slots) || '|' || (SELECT COUNT(*) FROM generation_slot_history) || '|' || "
      "(SELECT COUNT(*) FROM workbench_runs) || '|' || (SELECT COUNT(*) FROM workbench_events) || "
      "'|' || (SELECT COUNT(*) FROM sync_outbox)");
}

// A project event whose payload names the stored revision.
const ProjectOutboxEvent* project_event(bool row_names_project = true) {
  // The events are static so that the returned pointer stays valid after the call.
  static const ProjectOutboxEvent named{"device", "project.saved", true,
                                        [](const records::ProjectRecord* stored) {
                                          return stored ? Value(stored->revision) : Value();
                                        }};
  // Has no payload function at all; the delete case that uses it must still succeed once its
  // trigger is gone.
  static const ProjectOutboxEvent unnamed{"device", "project.deleted", false, nullptr};
  return row_names_project ? &named : &unnamed;
}

// The trigger text must contain one "%", which the test replaces with the way to raise; without it
// the replace would throw. The operation runs four times from the same state, three times to fail
// and once to succeed, so it can't depend on an earlier run.
struct RollbackCase {
  const char* label;
  const char* trigger;  // the body after "CREATE TEMP TRIGGER stop "
  std::function<Result<void>(const WorkspaceStore&)> operation;
};

// Lets GoogleTest print the label for a parameter instead of its raw bytes.
void PrintTo(const RollbackCase& c, std::ostream* os) {
  *os << c.label;
}

class RollbackTest : public ::testing::TestWithParam<RollbackCase> {};

// Stops the operation at one chosen write in three ways, checking after each that the rows and the
// connection are as before, then runs it unhindered.
TEST_P(RollbackTest, FailedOperationLeavesNothingHalfWritten) {
  const RollbackCase& c = GetParam();
  TempDir dir;
  auto t = testing::file_store(dir.path() / "workspace.sqlite3");
  // Existing state for every operation to build on.
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  // Leaves a snapshot and the operation "o0" in place, so that the batches in the cases update a
  // snapshot and continue from revision 1.
  ASSERT_TRUE(commit_scene_persistence_batch(*t, "p", "s", 0, scene(0), {op("o0", 1)}));
  // Expecting -1 creates the entry, at revision 0; the workspace_update case then expects 0 and so
  // reaches an UPDATE.
  ASSERT_TRUE(save_workspace_state(*t, "k", -1, Value(1)));
  ASSERT_TRUE(save_generation_slot(*t, slot(std::nullopt)));
  ASSERT_TRUE(create_workbench_run(*t, "p", "wf", "key", "run_1", 0));
  // A project asset with a global twin, which a project delete removes first.
  ASSERT_TRUE(register_asset(*t, testing::new_asset("p", "h")));
  ASSERT_TRUE(register_asset(*t, testing::new_asset(std::nullopt, "h")));
  // Without this step a new updated_at would equal the old one, and the fingerprint would miss a
  // project stamp that was left behind.
  t.clock->advance(std::chrono::seconds(1));
  const std::string before = fingerprint(t);

  // The modes leave SQLite in different states. ABORT undoes the failing statement but keeps the
  // transaction open, FAIL also keeps what that statement had already changed, and ROLLBACK ends
  // the transaction itself, so the operation's own clean-up finds none to roll back.
  for (const char* raise : {"ABORT", "ROLLBACK", "FAIL"}) {
    std::string body = c.trigger;
    body.replace(body.find("%"), 1, raise);
    t.exec(std::string("CREATE TEMP TRIGGER stop ") + body);
    auto failed = c.operation(*t);
    ASSERT_FALSE(failed) << c.label << " " << raise;
    // The caller must get the trigger's message, not one from a rollback attempted afterwards.
    EXPECT_EQ(failed.error().message(), "stopped") << c.label << " " << raise;
    // Autocommit is on only outside a transaction; one left open would swallow the next
    // operation's writes.
    EXPECT_TRUE(t.store->locked([](sqlite::Connection& db) { return db.autocommit(); }));
    EXPECT_EQ(fingerprint(t), before) << c.label << " " << raise;
    // Frees the name "stop" for the next round and lets the last run go through.
    t.exec("DROP TRIGGER temp.stop");
  }

  // Success now shows that the trigger alone caused the failures and that the connection still
  // works. The changed fingerprint proves that it can see this operation's writes, without which
  // the equal ones above would mean little.
  auto succeeded = c.operation(*t);
  EXPECT_TRUE(succeeded) << c.label << ": " << succeeded.error().message();
  EXPECT_NE(fingerprint(t), before) << c.label;
}

// Reduces a Result of any type to success or its error, so operations with different results fit
// the one signature in RollbackCase.
Result<void> discard(auto result) {
  if (!result) return fail(std::move(result.error()));
  return {};
}

// Each trigger picks the write to stop at, by table, kind of statement and in one case the row.
// The label becomes part of the test's name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, RollbackTest,
    ::testing::Values(
        RollbackCase{"batch_second_operation",
                     "BEFORE INSERT ON main.scene_operations WHEN NEW.operation_id = 'o2' "
                     "BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // The trigger lets "o1" in and stops "o2", so a row of the same batch is
                       // already written when the failure comes.
                       return discard(commit_scene_persistence_batch(s, "p", "s", 1, scene(1),
                                                                     {op("o1", 2), op("o2", 3)}));
                     }},
        RollbackCase{"batch_snapshot",
                     "BEFORE UPDATE ON main.scene_snapshots BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       return discard(
                           commit_scene_persistence_batch(s, "p", "s", 1, scene(1), {op("o1", 2)}));
                     }},
        RollbackCase{"batch_prune",
                     "BEFORE DELETE ON main.scene_operations BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // Pruning needs more operations than the store keeps: 101 new ones, from n0
                       // leading to revision 2 up to n100 leading to 102, join "o0" from the
                       // setup.
                       return discard(commit_scene_persistence_batch(s, "p", "s", 1, scene(1), [] {
                         std::vector<records::ScenePersistenceOperation> ops;
                         for (int i = 0; i < 101; ++i)
                           ops.push_back(op("n" + std::to_string(i), i + 2));
                         return ops;
                       }()));
                     }},
        RollbackCase{"batch_project_stamp",
                     "BEFORE UPDATE ON main.projects BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // The batch also updates the project's row, and when that is refused its
                       // operations and snapshot must go back too.
                       return discard(
                           commit_scene_persistence_batch(s, "p", "s", 1, scene(1), {op("o1", 2)}));
                     }},
        RollbackCase{"slot_update_after_history",
                     "BEFORE UPDATE ON main.generation_slots BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // Base 0 is the revision the setup stored. The fingerprint counts history
                       // rows, so one added for a slot update that failed would be noticed.
                       auto save = slot(0);
                       save.prompt = "changed";
                       return discard(save_generation_slot(s, save));
                     }},
        RollbackCase{"run_first_event",
                     "BEFORE INSERT ON main.workbench_events BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // Uses another key than the setup's run, so a new run is made; when its
                       // first event is refused, the run's row must not stay behind.
                       return discard(create_workbench_run(s, "p", "wf", "key2", std::nullopt, 0));
                     }},
        RollbackCase{"event_append",
                     "BEFORE INSERT ON main.workbench_events BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       return discard(append_workbench_event(s, "run_1", "x", Value()));
                     }},
        RollbackCase{"workspace_update",
                     "BEFORE UPDATE ON main.workspace_state BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       return discard(save_workspace_state(s, "k", 0, Value(2)));
                     }},
        RollbackCase{"project_create_event",
                     "BEFORE INSERT ON main.sync_outbox BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // The payload is built from the stored project, so the project's row is
                       // already written when the outbox refuses the event. Neither may remain.
                       return discard(
                           create_project(s, "q", "b", 1, Value::object(), project_event()));
                     }},
        RollbackCase{"project_save_event",
                     "BEFORE INSERT ON main.sync_outbox BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       return discard(save_project(s, "p", 0, Value::object(), project_event()));
                     }},
        RollbackCase{"project_delete_event",
                     "BEFORE INSERT ON main.sync_outbox BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) {
                       // By the time the outbox insert fails, the project and the twin asset are
                       // already deleted and the other rows changed; all of it has to come back.
                       return delete_project(s, "p", 0, project_event(false));
                     }},
        RollbackCase{"project_delete_after_asset_cleanup",
                     "BEFORE DELETE ON main.projects BEGIN SELECT RAISE(%, 'stopped'); END",
                     [](const WorkspaceStore& s) { return delete_project(s, "p", 0); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace pelm::store
