// Many threads on one store: the store's lock and transactions make each race come out one way.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "store/generation.hpp"
#include "store/store_test_support.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::TempDir;

constexpr int kThreads = 16;

// Starts `work(i)` on kThreads threads at once and joins them.
template <class Work>
void race(Work work) {
  // The threads wait for this flag, so the early ones cannot finish their work before the last one
  // has been created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it while the threads run; work outlives them,
    // as they are joined before the function returns.
    threads.emplace_back([&, i] {
      while (!go.load())
        std::this_thread::yield();
      work(i);
    });
  }
  go.store(true);
  for (auto& thread : threads)
    thread.join();
}

// The first save creates the slot at revision 0, and all the threads then offer base revision 0.
// Whichever is first raises it to 1, so the other 15 no longer match and get the conflict. The
// single history row is the replaced revision 0.
TEST(ConcurrencyTest, OneSlotSaveWinsPerBaseRevision) {
  TempDir dir;
  auto t = testing::file_store(dir.path() / "workspace.sqlite3");
  records::GenerationSlotSave save;
  save.project_id = "p";
  save.definition_id = "d";
  save.instance_key = "k";
  save.capability = "image";
  save.readiness_status = "draft";
  ASSERT_TRUE(save_generation_slot(*t, save));

  std::atomic<int> wins{0};
  std::atomic<int> conflicts{0};
  race([&](int i) {
    auto mine = save;
    mine.base_revision = 0;
    mine.prompt = i;
    auto saved = save_generation_slot(*t, mine);
    if (saved) {
      ++wins;
      EXPECT_EQ(saved->revision, 1);
      EXPECT_EQ(saved->prompt, Value(i));
    } else if (saved.error().message() == "generation_slot_revision_conflict") {
      ++conflicts;
    } else {
      ADD_FAILURE() << saved.error().message();
    }
  });
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_slot_history"), 1);
}

// Each thread proposes a different run id under one key. All must get the id of the run that was
// created, and that run's one event must not be repeated by the others.
TEST(ConcurrencyTest, OneRunPerIdempotencyKey) {
  TempDir dir;
  auto t = testing::file_store(dir.path() / "workspace.sqlite3");
  std::vector<std::string> ids(kThreads);
  race([&](int i) {
    auto run = create_workbench_run(*t, "p", "wf", "same-key", "run_" + std::to_string(i), i);
    ASSERT_TRUE(run) << run.error().message();
    // Each thread writes only its own element, so the vector needs no lock.
    ids[static_cast<std::size_t>(i)] = run->id;
  });
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_runs"), 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_events"), 1);
}

TEST(ConcurrencyTest, EventNumbersAreConsecutive) {
  TempDir dir;
  auto t = testing::file_store(dir.path() / "workspace.sqlite3");
  ASSERT_TRUE(create_workbench_run(*t, "p", "wf", "k", "run_1", 0));
  std::vector<std::int64_t> seqs(kThreads);
  race([&](int i) {
    auto event = append_workbench_event(*t, "run_1", "tick", Value(i));
    ASSERT_TRUE(event) << event.error().message();
    EXPECT_EQ(event->payload, Value(i));
    seqs[static_cast<std::size_t>(i)] = event->event_seq;
  });
  std::set<std::int64_t> distinct(seqs.begin(), seqs.end());
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  // Creating the run already wrote event 1, so the 16 appended events take the numbers 2 to 17
  // without a gap, in whichever order the threads came.
  EXPECT_EQ(*distinct.begin(), 2);
  EXPECT_EQ(*distinct.rbegin(), kThreads + 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM workbench_events"), kThreads + 1);
  EXPECT_EQ(t.scalar("SELECT MAX(event_seq) FROM workbench_events"), kThreads + 1);
}

}  // namespace
}  // namespace pelm::store
