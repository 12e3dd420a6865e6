/*
 * Checks how workbench runs are created, looked up, moved between statuses and given events, with
 * a separate store from memory_store in each test. Calls go through the public functions, and raw
 * SQL on the same store then confirms which event rows were really written. Expected ids and
 * timestamps are literals, so they depend on the test store's id sequence and starting clock.
 */
#include "store/workbench_runs.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::memory_store;
using testing::seq_uuid;

TEST(WorkbenchRunsTest, CreateQueuesTheRunWithItsFirstEvent) {
  auto t = memory_store();
  auto run = create_workbench_run(*t, "p", "wf", "key-1", std::nullopt, 7);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->id, "run_" + seq_uuid(1));
  EXPECT_EQ(run->status, "queued");
  EXPECT_EQ(run->committed_revision, 7);
  EXPECT_EQ(run->created_at, "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(t.text("SELECT event_type || ' ' || event_seq || ' ' || payload_json "
                   "FROM workbench_events"),
            R"(queued 1 {"committedRevision":7})");

  // A repeated key returns the first run unchanged and writes no event.
  auto again = create_workbench_run(*t, "other", "wf2", "key-1", "run_given", 9);
  // Project, workflow, run id and revision all differ from the first call, so the key alone
  // decides the match.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *run);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_events"), 1);
  EXPECT_EQ(find_workbench_run_by_idempotency_key(*t, "key-1").value(), *run);
  EXPECT_EQ(get_workbench_run(*t, run->id).value(), *run);
  // The id offered with the repeated key was dropped, not stored as a second run.
  EXPECT_EQ(get_workbench_run(*t, "run_given").value(), std::nullopt);
}

TEST(WorkbenchRunsTest, CreateFailures) {
  auto t = memory_store();
  // Each row blanks one argument: empty, a space, a newline. Whitespace alone therefore counts as
  // blank.
  for (const auto& [project, workflow, key] :
       {std::tuple{"", "wf", "k"}, std::tuple{"p", " ", "k"}, std::tuple{"p", "wf", "\n"}}) {
    auto run = create_workbench_run(*t, project, workflow, key, std::nullopt, 0);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "workbench_run_identity_required");
  }
  ASSERT_TRUE(create_workbench_run(*t, "p", "wf", "k1", "run_x", 0));
  // The key is new, so no existing run is returned and the insert itself fails on the reused id.
  auto taken = create_workbench_run(*t, "p", "wf", "k2", "run_x", 0);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "UNIQUE constraint failed: workbench_runs.id");
  // The one event belongs to the first run; the failed creation left none behind.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_events"), 1);
}

TEST(WorkbenchRunsTest, StatusAndEvents) {
  auto t = memory_store();
  auto run = create_workbench_run(*t, "p", "wf", "k", "run_1", 0);
  ASSERT_TRUE(run);

  t.clock->advance(std::chrono::milliseconds(250));
  auto running = set_workbench_run_status(*t, "run_1", "running");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_EQ(running->updated_at, "2025-03-01T08:15:30.250+00:00");
  EXPECT_EQ(running->created_at, run->created_at);

  auto event = append_workbench_event(*t, "run_1", "progress", Value{{"pct", 50}});
  ASSERT_TRUE(event) << event.error().message();
  // Creation took number 1 and the status change wrote no event, so the first append gets 2.
  EXPECT_EQ(event->event_seq, 2);
  EXPECT_EQ(event->event_type, "progress");
  EXPECT_EQ(event->payload, (Value{{"pct", 50}}));
  EXPECT_EQ(append_workbench_event(*t, "run_1", "done", Value())->event_seq, 3);

  auto missing_status = set_workbench_run_status(*t, "run_none", "x");
  ASSERT_FALSE(missing_status);
  EXPECT_EQ(missing_status.error().message(), "workbench_run_not_found");
  auto missing_event = append_workbench_event(*t, "run_none", "x", Value());
  ASSERT_FALSE(missing_event);
  EXPECT_EQ(missing_event.error().message(), "workbench_run_not_found");
  // These are queued, progress and done; the append to an unknown run added nothing.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_events"), 3);
}

}  // namespace
}  // namespace pelm::store
