// The host's gate of paid requests on a real store: what each road lets out in each state of a
// slot revision, the rows it writes, and one request let out of many asking at once.
#include "service/paid_requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "packages/builtins.hpp"
#include "sdk/requests.hpp"
#include "service/generation_ops.hpp"
#include "service/package_ops.hpp"
#include "service/paid_leave.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/generation.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::service {
namespace {

using json::Value;
using records::GenerationInputRecord;
using records::GenerationSlotRecord;
using namespace std::chrono_literals;

constexpr std::string_view kPass = "passes";
// How the sdk ends a paid send whose body left and whose answer never came.
constexpr std::string_view kUnanswered =
    "PelmAPI transport error: paid_request_unanswered:http_timed_out";

class PaidRequestsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    create("p1", Value{{"title", "p1"}});
    ASSERT_TRUE(plugins_auto_generation_configure(*runtime_, client_, Value::object()));
    set_enabled(true);
  }

  void set_enabled(bool enabled) {
    ASSERT_TRUE(
        plugins_set_enabled(*runtime_, client_, packages::kAutoGenerationPackageId, enabled));
  }

  PaidRequests& gate() { return runtime_->paid_requests; }

  // Saves the slot `id` of p1 (anew when it exists).
  GenerationSlotRecord save_slot(const std::string& id, const std::string& readiness = "ready") {
    records::GenerationSlotSave save;
    save.id = id;
    save.project_id = "p1";
    save.definition_id = "definition-" + id;
    save.instance_key = "instance-" + id;
    save.capability = "image";
    save.object_binding = Value::object();
    save.input = Value{{"prompt", "a cat"}};
    save.prompt = Value::object();
    save.references = Value::array();
    save.readiness_status = readiness;
    auto existing = store::get_generation_slot(runtime_->store, id);
    if (existing && *existing) save.base_revision = (*existing)->revision;
    auto saved = workbench_slots_save(*runtime_, client_, save);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : GenerationSlotRecord{};
  }

  // A window's Run now of the slot revision, from node-1 of scene-p1.
  static PaidAsk run_ask(const std::string& request, const std::string& slot,
                         std::int64_t revision) {
    return PaidAsk{.road = PaidRoad::Run,
                   .request_id = request,
                   .project_id = "p1",
                   .slot_id = slot,
                   .revision = revision,
                   .scene_id = "scene-p1",
                   .node_id = "node-1",
                   .record = Value{{"kind", "image"}, {"prompt", "a cat"}},
                   .scheduler_sends = {}};
  }
  // The scheduler's slot run, asked while it sends (or while it is paused).
  static PaidAsk auto_ask(const std::string& key, const std::string& slot, std::int64_t revision,
                          bool sends = true) {
    return PaidAsk{.road = PaidRoad::Auto,
                   .request_id = key,
                   .project_id = "p1",
                   .slot_id = slot,
                   .revision = revision,
                   .scene_id = {},
                   .node_id = {},
                   .record = Value::object(),
                   .scheduler_sends = [sends] { return sends; }};
  }
  // A Generate panel's request of no slot, placing its result on `node` (none: kept nowhere).
  static PaidAsk prompt_ask(const std::string& request, const std::string& node) {
    return PaidAsk{.road = PaidRoad::Prompt,
                   .request_id = request,
                   .project_id = node.empty() ? "" : "p1",
                   .slot_id = {},
                   .revision = 0,
                   .scene_id = node.empty() ? "" : "scene-p1",
                   .node_id = node,
                   .record = Value{{"kind", "text"}, {"prompt", "a poem"}},
                   .scheduler_sends = {}};
  }

  static PaidAsk invoke_ask(const std::string& request) {
    PaidAsk ask;
    ask.road = PaidRoad::Invoke;
    ask.request_id = request;
    return ask;
  }

  // A cancel's answer as "cancelled", "cancelled, paid", "not cancelled" or the error.
  std::string cancel(const std::string& request) {
    auto outcome = gate().cancel(*runtime_, request);
    if (!outcome) return outcome.error().message();
    if (!outcome->cancelled) return "not cancelled";
    return outcome->paid ? "cancelled, paid" : "cancelled";
  }

  // "passes", or the refusal's message.
  std::string admit(PaidAsk ask) {
    auto admitted = gate().admit(*runtime_, std::move(ask));
    return admitted ? std::string(kPass) : admitted.error().message();
  }

  // A Run now's trace written by a program that ended before its answer came.
  void append_cut_off_trace(const std::string& request, const GenerationSlotRecord& slot,
                            const std::string& project = "p1") {
    const GenerationInputRecord trace{.id = "trace-" + request + "-" + project,
                                      .project_id = project,
                                      .scene_id = "scene-" + project,
                                      .node_id = "node-1",
                                      .input = Value{{"kind", "image"},
                                                     {"requestId", request},
                                                     {"revision", slot.revision},
                                                     {"road", "run"},
                                                     {"run", "an earlier run"},
                                                     {"sent", true},
                                                     {"slotId", slot.id}},
                                      .requested_at = "2025-03-01T08:00:00.000Z"};
    ASSERT_TRUE(store::append_generation_input(runtime_->store, trace));
  }

  // The slot's Run now rows, in the order made.
  std::vector<GenerationInputRecord> run_rows(const std::string& slot) const {
    return store::testing::run_rows_of_slot(runtime_->store, "p1", slot);
  }

  std::int64_t inputs() const { return count("SELECT COUNT(*) FROM generation_inputs"); }
};

// Each road in each state of a slot revision: whether the request goes out or why not, and the
// rows it writes. A refusal writes nothing and puts nothing in flight. A window's Run now may
// pay again for a revision that has a result ("run it again"), and goes when an earlier one
// was cut off; auto-generation pays for a revision at most once and never while a Run now of
// it has no end. A slot changed, gone or not runnable does not stop the scheduler's ask: its
// slot run fails on it and says so. A request of no slot is never held back by one.
TEST_F(PaidRequestsTest, EachRoadInEachStateOfASlotRevision) {
  const std::string running(kRunNowAlreadyRunning);
  struct Case {
    const char* state;
    // Puts the slot in the state; answers the revision to ask for.
    std::function<std::int64_t(const GenerationSlotRecord&)> arrange;
    std::string run;
    std::string automatic;
    bool scheduler_sends = true;
  };
  const std::vector<Case> cases = {
      {"nothing yet", [](const GenerationSlotRecord& s) { return s.revision; }, "passes", "passes"},
      {"a Run now of the revision in flight",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(run_ask("earlier-" + s.id, s.id, s.revision)), kPass);
         return s.revision;
       },
       running, running},
      {"the scheduler's run of the revision in flight",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(auto_ask("auto:earlier-" + s.id, s.id, s.revision)), kPass);
         return s.revision;
       },
       running, running},
      {"a Run now ended with its result",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(run_ask("earlier-" + s.id, s.id, s.revision)), kPass);
         EXPECT_TRUE(gate().finish(*runtime_, "earlier-" + s.id,
                                   PaidEnd{.result = Value{{"assetId", "a1"}}, .error = {}}));
         return s.revision;
       },
       "passes", std::string(kSlotRevisionPaid)},
      {"a Run now ended with an error",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(run_ask("earlier-" + s.id, s.id, s.revision)), kPass);
         EXPECT_TRUE(gate().finish(*runtime_, "earlier-" + s.id,
                                   PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503"}));
         return s.revision;
       },
       "passes", "passes"},
      {"a Run now sent and never answered",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(run_ask("earlier-" + s.id, s.id, s.revision)), kPass);
         EXPECT_TRUE(gate().leave(*runtime_, "earlier-" + s.id));
         EXPECT_TRUE(
             gate().finish(*runtime_, "earlier-" + s.id,
                           PaidEnd{.result = std::nullopt, .error = std::string(kUnanswered)}));
         return s.revision;
       },
       "passes", std::string(kSlotRevisionHeld)},
      {"a Run now cut off (traced, no end, not in flight)",
       [&](const GenerationSlotRecord& s) {
         append_cut_off_trace("earlier-" + s.id, s);
         return s.revision;
       },
       "passes", std::string(kSlotRevisionHeld)},
      {"a Run now cancelled",
       [&](const GenerationSlotRecord& s) {
         EXPECT_EQ(admit(run_ask("earlier-" + s.id, s.id, s.revision)), kPass);
         EXPECT_EQ(cancel("earlier-" + s.id), "cancelled");
         return s.revision;
       },
       "passes", std::string(kSlotRevisionHeld)},
      {"auto-generation turned off",
       [&](const GenerationSlotRecord& s) {
         set_enabled(false);
         return s.revision;
       },
       "passes", std::string(kAutoGenerationOff)},
      {"auto-generation paused", [](const GenerationSlotRecord& s) { return s.revision; }, "passes",
       std::string(kAutoGenerationPaused), false},
      {"the slot at a newer revision",
       [&](const GenerationSlotRecord& s) {
         EXPECT_GT(save_slot(s.id).revision, s.revision);
         return s.revision;
       },
       std::string(store::kGenerationSlotRevisionConflict), "passes"},
      {"the slot not committed",
       [&](const GenerationSlotRecord& s) {
         runtime_->store.locked([&](store::sqlite::Connection& db) {
           auto update = db.prepare("UPDATE generation_slots SET edit_status='draft' WHERE id=?1");
           ASSERT_TRUE(update && update->bind_text(1, s.id) && update->run());
         });
         return s.revision;
       },
       "generation_slot_not_committed", "passes"},
      {"the slot blocked",
       [&](const GenerationSlotRecord& s) { return save_slot(s.id, "blocked").revision; },
       "generation_slot_not_ready", "passes"},
      {"a result stored in the slot",
       [&](const GenerationSlotRecord& s) {
         EXPECT_TRUE(store::set_generation_slot_result(runtime_->store, s.id, s.revision,
                                                       Value{{"earlier", true}}));
         return s.revision;
       },
       "passes", std::string(kSlotRevisionPaid)},
  };
  int made = 0;
  for (const Case& c : cases) {
    for (const PaidRoad road :
         {PaidRoad::Run, PaidRoad::Auto, PaidRoad::Prompt, PaidRoad::Invoke}) {
      SCOPED_TRACE(std::string(c.state) + ", road " + std::string(road_word(road)));
      const GenerationSlotRecord slot = save_slot("s" + std::to_string(made++));
      const std::int64_t revision = c.arrange(slot);
      const std::string request = "ask-" + slot.id;
      const std::int64_t inputs_before = inputs();
      const std::vector<GenerationInputRecord> rows_before = run_rows(slot.id);

      std::string answer;
      std::string expected;
      std::int64_t written = 0;
      switch (road) {
        case PaidRoad::Run:
          answer = admit(run_ask(request, slot.id, revision));
          expected = c.run;
          written = 1;  // its trace
          break;
        case PaidRoad::Auto:
          answer = admit(auto_ask(request, slot.id, revision, c.scheduler_sends));
          expected = c.automatic;
          break;
        case PaidRoad::Prompt:
          answer = admit(prompt_ask(request, "node-" + slot.id));
          expected = "passes";
          written = 1;  // its trace, on its node
          break;
        case PaidRoad::Invoke:
          // pelm.test.invoke: no slot, no node, no rows.
          answer = admit(invoke_ask(request));
          expected = "passes";
          break;
      }
      EXPECT_EQ(answer, expected);
      const bool passed = answer == kPass;
      EXPECT_EQ(gate().in_flight(request), passed);
      EXPECT_EQ(inputs() - inputs_before, passed ? written : 0);
      const std::vector<GenerationInputRecord> rows = run_rows(slot.id);
      if (passed && road == PaidRoad::Run) {
        ASSERT_EQ(rows.size(), rows_before.size() + 1);
        EXPECT_EQ(rows.back().input["requestId"], request);
        EXPECT_EQ(rows.back().input["sent"], true);
        EXPECT_EQ(rows.back().input["revision"], revision);
      } else {
        EXPECT_EQ(rows.size(), rows_before.size());
      }
      set_enabled(true);
    }
  }
}

// A window's Run now stands on the revision's latest Run now it showed: pressed over none, or
// over one that is still the latest (Retry, run it again), it goes; when another has come since
// (two windows pressing at one moment, the first already answered), it is refused and writes
// nothing.
TEST_F(PaidRequestsTest, AWindowsRunNowStandsOnTheLatestRunNowItShowed) {
  const std::string sent(kRunNowAlreadySent);
  struct Case {
    const char* state;
    std::vector<std::string> ended;  // Run nows of the revision answered before, in order
    bool cut_off = false;            // then one traced by a program that ended
    std::optional<std::string> shown;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none, none shown", {}, false, std::nullopt, "passes"},
      {"one answered, none shown", {"e1"}, false, std::nullopt, sent},
      {"one answered and shown", {"e1"}, false, "e1", "passes"},
      {"two answered, the first shown", {"e1", "e2"}, false, "e1", sent},
      {"one cut off and shown", {}, true, "cut", "passes"},
      {"one cut off, none shown", {}, true, std::nullopt, sent},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const GenerationSlotRecord slot = save_slot("shown" + std::to_string(made++));
    for (const std::string& earlier : c.ended) {
      ASSERT_EQ(admit(run_ask(earlier + slot.id, slot.id, slot.revision)), kPass);
      ASSERT_TRUE(gate().finish(*runtime_, earlier + slot.id,
                                PaidEnd{.result = Value{{"assetId", "a1"}}, .error = {}}));
    }
    if (c.cut_off) append_cut_off_trace("cut" + slot.id, slot);
    PaidAsk ask = run_ask("ask-" + slot.id, slot.id, slot.revision);
    ask.says_shown_run_now = true;
    if (c.shown) ask.shown_run_now = *c.shown + slot.id;
    const std::int64_t before = inputs();
    EXPECT_EQ(admit(std::move(ask)), c.expected);
    EXPECT_EQ(inputs() - before, c.expected == kPass ? 1 : 0);
  }
}

// The rows of a request from its trace to its end: the trace is the request's record with the
// host's own members and "sent": true, stamped with the time it went out as the pages stamp
// theirs; the end is the same record with how it ended, at the trace's node and time, whenever
// it is written. A cancel writes its row at once and drops the answer that comes later.
TEST_F(PaidRequestsTest, ARequestsRowsFromItsTraceToItsEnd) {
  const GenerationSlotRecord slot = save_slot("s1");
  clock_->advance(250ms);
  PaidAsk ask = run_ask("r1", "s1", slot.revision);
  // What the pages put in the record does not override the host's members or its marks.
  ask.record["requestId"] = "not-r1";
  ask.record["revision"] = 99;
  ask.record["sent"] = false;
  ask.record["run"] = "a window's run";
  ASSERT_EQ(admit(std::move(ask)), kPass);
  const Value request{{"kind", "image"},           {"prompt", "a cat"}, {"requestId", "r1"},
                      {"revision", slot.revision}, {"road", "run"},     {"slotId", "s1"}};
  Value traced = request;
  traced["sent"] = true;
  traced["left"] = false;  // until its first attempt leaves
  std::vector<GenerationInputRecord> rows = run_rows("s1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].input, traced);
  EXPECT_EQ(rows[0].project_id, "p1");
  EXPECT_EQ(rows[0].scene_id, "scene-p1");
  EXPECT_EQ(rows[0].node_id, "node-1");
  EXPECT_EQ(rows[0].requested_at, "2025-03-01T08:15:30.250Z");

  clock_->advance(5s);
  ASSERT_TRUE(gate().leave(*runtime_, "r1"));
  ASSERT_TRUE(gate().finish(*runtime_, "r1",
                            PaidEnd{.result = Value{{"assetId", "a1"}}, .error = std::nullopt}));
  EXPECT_FALSE(gate().in_flight("r1"));
  // Each attempt that left is on its end: when, and why it was sent again.
  const Value sent_once =
      Value::array({Value{{"after", nullptr}, {"at", "2025-03-01T08:15:35.250Z"}}});
  Value answered = request;
  answered["result"] = Value{{"assetId", "a1"}};
  answered["sends"] = sent_once;
  rows = run_rows("s1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].input, answered);
  EXPECT_NE(rows[1].id, rows[0].id);
  EXPECT_EQ(rows[1].node_id, "node-1");
  EXPECT_EQ(rows[1].requested_at, rows[0].requested_at);
  // An answer of a request no longer in flight writes nothing.
  ASSERT_TRUE(
      gate().finish(*runtime_, "r1", PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503"}));
  EXPECT_EQ(run_rows("s1").size(), 2u);

  // Its revision may be asked for again once the first is out of flight. A failure after the
  // request left was paid for; one before it left (no session, no model) says it was not.
  ASSERT_EQ(admit(run_ask("r2", "s1", slot.revision)), kPass);
  ASSERT_TRUE(gate().leave(*runtime_, "r2"));
  ASSERT_TRUE(
      gate().finish(*runtime_, "r2", PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503"}));
  Value failed = request;
  failed["requestId"] = "r2";
  failed["error"] = "PelmAPI HTTP 503";
  failed["sends"] = sent_once;
  EXPECT_EQ(run_rows("s1").back().input, failed);
  ASSERT_EQ(admit(run_ask("r2b", "s1", slot.revision)), kPass);
  ASSERT_TRUE(gate().finish(*runtime_, "r2b",
                            PaidEnd{.result = std::nullopt, .error = "pelm_session_missing"}));
  Value unsent = request;
  unsent["requestId"] = "r2b";
  unsent["error"] = "pelm_session_missing";
  unsent["paid"] = false;
  EXPECT_EQ(run_rows("s1").back().input, unsent);

  ASSERT_EQ(admit(run_ask("r3", "s1", slot.revision)), kPass);
  ASSERT_TRUE(gate().leave(*runtime_, "r3"));
  EXPECT_EQ(cancel("r3"), "cancelled, paid");
  EXPECT_FALSE(gate().in_flight("r3"));
  Value cancelled = request;
  cancelled["requestId"] = "r3";
  cancelled["cancelled"] = true;
  cancelled["paid"] = true;
  cancelled["sends"] = sent_once;
  rows = run_rows("s1");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.back().input, cancelled);
  // Cancelled once: the second cancel finds it ended, the answer that comes writes nothing.
  EXPECT_EQ(cancel("r3"), "not cancelled");
  EXPECT_EQ(gate().finish(*runtime_, "r3",
                          PaidEnd{.result = Value{{"text", "late"}}, .error = std::nullopt}),
            false);
  EXPECT_EQ(run_rows("s1").size(), 8u);
  const SlotRevisionRequests read = read_slot_revision(run_rows("s1"), slot.revision);
  ASSERT_TRUE(read.latest);
  EXPECT_EQ(gate().state_of(*read.latest), "cancelled");
  EXPECT_TRUE(read.paid_result) << "r1's result";

  // An answer dropped (nothing to record) takes the request out of flight and writes nothing.
  ASSERT_EQ(admit(run_ask("r4", "s1", slot.revision)), kPass);
  ASSERT_TRUE(gate().finish(*runtime_, "r4", PaidEnd{}));
  EXPECT_FALSE(gate().in_flight("r4"));
  EXPECT_EQ(run_rows("s1").size(), 9u);  // r4's trace only
}

TEST_F(PaidRequestsTest, ARequestOfNoSlotIsTracedOnlyWhenItNamesANode) {
  const std::int64_t before = inputs();
  ASSERT_EQ(admit(prompt_ask("free", "")), kPass);
  EXPECT_TRUE(gate().in_flight("free"));
  EXPECT_EQ(cancel("free"), "cancelled");
  EXPECT_EQ(inputs(), before) << "a request kept nowhere writes no row";

  ASSERT_EQ(admit(prompt_ask("placed", "node-2")), kPass);
  ASSERT_TRUE(gate().finish(*runtime_, "placed",
                            PaidEnd{.result = Value{{"text", "roses"}}, .error = std::nullopt}));
  auto listed = generation_inputs_list(*runtime_, client_,
                                       records::GenerationInputQuery{"p1", "node-2", std::nullopt});
  ASSERT_TRUE(listed) << listed.error().message();
  const Value request{
      {"kind", "text"}, {"prompt", "a poem"}, {"requestId", "placed"}, {"road", "prompt"}};
  Value traced = request;
  traced["sent"] = true;
  traced["left"] = false;  // until its first attempt leaves
  Value answered = request;
  answered["result"] = Value{{"text", "roses"}};
  std::vector<Value> written;
  for (const GenerationInputRecord& row : *listed) {
    written.push_back(row.input);
    EXPECT_EQ(row.scene_id, "scene-p1");
    EXPECT_EQ(row.requested_at, (*listed)[0].requested_at);
  }
  EXPECT_THAT(written, ::testing::UnorderedElementsAre(traced, answered));
}

// One request id is in flight once, whatever road asks with it: the second ask writes nothing.
TEST_F(PaidRequestsTest, ARequestIdInFlightIsNotLetOutTwice) {
  const GenerationSlotRecord first = save_slot("s1");
  const GenerationSlotRecord second = save_slot("s2");
  ASSERT_EQ(admit(run_ask("r1", "s1", first.revision)), kPass);
  const std::int64_t before = inputs();
  EXPECT_EQ(admit(run_ask("r1", "s2", second.revision)), kPaidRequestIdTaken);
  EXPECT_EQ(admit(prompt_ask("r1", "node-2")), kPaidRequestIdTaken);
  EXPECT_EQ(admit(auto_ask("r1", "s2", second.revision)), kPaidRequestIdTaken);
  EXPECT_EQ(inputs(), before);
  EXPECT_EQ(gate().in_flight_of_project("p1"), std::vector<std::string>{"r1"});
  ASSERT_TRUE(gate().finish(*runtime_, "r1", PaidEnd{}));
  EXPECT_EQ(admit(run_ask("r1", "s2", second.revision)), kPass);
}

// The rows of a slot revision are its project's: another project's rows that name the same
// slot and request neither end its cut-off Run now nor pay for the revision.
TEST_F(PaidRequestsTest, AnotherProjectsRowsDecideNothing) {
  create("q", Value{{"title", "q"}});
  const GenerationSlotRecord slot = save_slot("s1");
  append_cut_off_trace("r1", slot);
  const GenerationInputRecord elsewhere{.id = "end-in-q",
                                        .project_id = "q",
                                        .scene_id = "scene-q",
                                        .node_id = "node-1",
                                        .input = Value{{"requestId", "r1"},
                                                       {"result", Value::object()},
                                                       {"revision", slot.revision},
                                                       {"road", "run"},
                                                       {"slotId", "s1"}},
                                        .requested_at = "2025-03-01T09:00:00.000Z"};
  ASSERT_TRUE(store::append_generation_input(runtime_->store, elsewhere));
  EXPECT_EQ(admit(auto_ask("auto-1", "s1", slot.revision)), kSlotRevisionHeld);
}

// Many windows (or presses) asking at once for one slot revision: one request goes out and
// one trace is written; every other ask is told it is already running.
TEST_F(PaidRequestsTest, OneOfManyAsksAtOnceForOneSlotRevisionGoesOut) {
  constexpr int kAsks = 16;
  const GenerationSlotRecord slot = save_slot("s1");
  std::vector<std::string> answers(kAsks);
  {
    std::latch start(kAsks);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAsks; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = admit(run_ask("r" + std::to_string(i), "s1", slot.revision));
      });
    }
  }
  int passed = 0;
  for (const std::string& answer : answers) {
    if (answer == kPass) {
      ++passed;
    } else {
      EXPECT_EQ(answer, kRunNowAlreadyRunning);
    }
  }
  EXPECT_EQ(passed, 1);
  const std::vector<GenerationInputRecord> rows = run_rows("s1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(gate().in_flight_of_project("p1"),
            std::vector<std::string>{rows[0].input["requestId"].get<std::string>()});
}

// Windows' Run nows and the scheduler asking at once: one of them goes out. A window's Run now
// that goes leaves its trace; the scheduler's run leaves none (its workbench run is its record).
// Several rounds, so that either road may win.
TEST_F(PaidRequestsTest, OneOfRunNowsAndTheSchedulerAskingAtOnceGoesOut) {
  constexpr int kAsks = 16;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "s" + std::to_string(round);
    const GenerationSlotRecord slot = save_slot(id);
    std::vector<std::string> answers(kAsks);
    {
      std::latch start(kAsks);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kAsks; ++i) {
        threads.emplace_back([&, i] {
          const std::string request = id + "-" + std::to_string(i);
          start.arrive_and_wait();
          answers[i] = admit(i % 2 == 0 ? run_ask(request, id, slot.revision)
                                        : auto_ask("auto:" + request, id, slot.revision));
        });
      }
    }
    int passed = 0;
    bool run_passed = false;
    for (int i = 0; i < kAsks; ++i) {
      if (answers[i] == kPass) {
        ++passed;
        run_passed = i % 2 == 0;
      } else {
        EXPECT_EQ(answers[i], kRunNowAlreadyRunning) << i;
      }
    }
    EXPECT_EQ(passed, 1);
    const std::vector<GenerationInputRecord> rows = run_rows(id);
    EXPECT_EQ(rows.size(), run_passed ? 1u : 0u);
    EXPECT_EQ(gate().in_flight_of_project("p1").size(), static_cast<std::size_t>(round + 1));
  }
}

// A reader racing a request's end never sees it interrupted: the end is written before the
// request leaves the in-flight set, and a reader looks at what this process knows after it has
// read the rows. Readers read over and over while each request ends.
TEST_F(PaidRequestsTest, AReaderRacingTheEndNeverSeesItInterrupted) {
  constexpr int kRounds = 60;
  const GenerationSlotRecord slot = save_slot("s1");
  const store::SlotRevision revision{"s1", slot.revision};
  for (int round = 0; round < kRounds; ++round) {
    const std::string request = "race-" + std::to_string(round);
    ASSERT_EQ(admit(run_ask(request, "s1", slot.revision)), kPass);
    ASSERT_TRUE(gate().leave(*runtime_, request));
    std::atomic<bool> ended = false;
    std::vector<std::string> seen;
    std::jthread reader([&] {
      for (bool last = false; !last;) {
        last = ended;
        auto states = gate().read_revisions(runtime_->store, "p1", std::span(&revision, 1));
        ASSERT_TRUE(states);
        const auto& latest = (*states)[0].latest;
        if (latest && latest->request_id == request) seen.push_back(latest->state);
      }
    });
    ASSERT_TRUE(gate().finish(*runtime_, request,
                              PaidEnd{.result = Value{{"text", request}}, .error = std::nullopt}));
    ended = true;
    reader.join();
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains("interrupted"))) << request;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "done");
  }
}

// A free request of a node is one at a time: a second ask (a Retry, a second press) while the
// first is in flight is refused and writes nothing; another node's goes.
TEST_F(PaidRequestsTest, AFreeRequestOfANodeIsOneAtATime) {
  ASSERT_EQ(admit(prompt_ask("first", "node-2")), kPass);
  const std::int64_t before = inputs();
  EXPECT_EQ(admit(prompt_ask("second", "node-2")), kFreeRequestAlreadyRunning);
  EXPECT_EQ(inputs(), before);
  EXPECT_EQ(gate().free_request_of_node("p1", "node-2"), "first");
  EXPECT_EQ(admit(prompt_ask("elsewhere", "node-3")), kPass);
  ASSERT_TRUE(gate().leave(*runtime_, "first"));
  ASSERT_TRUE(gate().finish(*runtime_, "first",
                            PaidEnd{.result = Value{{"text", "roses"}}, .error = std::nullopt}));
  EXPECT_EQ(admit(prompt_ask("second", "node-2")), kPass);
}

// Every attempt of a paid send passes the last look, on every road: a cancel stops the next
// attempt of any road; Turn off and a pause stop only the scheduler's. Each attempt that left
// is on the request's end, with why it was sent again.
TEST_F(PaidRequestsTest, EveryAttemptPassesTheLastLookAndGoesOnTheRecord) {
  const std::string passes(kPass);
  const std::string cancelled(kCancelledBeforeSending);
  struct Case {
    const char* between;
    std::function<void(const std::string& request)> act;
    std::string run, prompt, automatic;  // the second attempt's look on each road
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, passes, passes, passes},
      {"a cancel", [&](const std::string& request) { cancel(request); }, cancelled, cancelled,
       cancelled},
      {"Turn off", [&](const std::string&) { set_enabled(false); }, passes, passes,
       std::string(kAutoGenerationOff)},
      {"a pause", [&](const std::string&) { gate().set_auto_paused(true); }, passes, passes,
       std::string(kAutoGenerationPaused)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    set_enabled(true);
    gate().set_auto_paused(false);
    const GenerationSlotRecord slot = save_slot("s" + std::to_string(++n));
    // The scheduler's own slot: a person's cancel of the Run now holds the other.
    const GenerationSlotRecord scheduled = save_slot("auto-s" + std::to_string(n));
    struct Road {
      const char* name;
      PaidAsk ask;
      const std::string& expected;
    };
    const std::string id = std::to_string(n);
    const std::vector<Road> roads = {
        {"run", run_ask("run-" + id, slot.id, slot.revision), c.run},
        {"prompt", prompt_ask("prompt-" + id, "node-" + id), c.prompt},
        {"auto", auto_ask("auto:" + id, scheduled.id, scheduled.revision), c.automatic},
    };
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      set_enabled(true);
      gate().set_auto_paused(false);
      const std::string request = road.ask.request_id;
      ASSERT_EQ(admit(road.ask), kPass);
      ASSERT_TRUE(gate().leave(*runtime_, request, 0, {}));
      c.act(request);
      auto again = gate().leave(*runtime_, request, 1, "PelmAPI HTTP 503: busy");
      EXPECT_EQ(again ? passes : again.error().message(), road.expected);
      const std::string error = again ? "PelmAPI HTTP 503: busy" : again.error().message();
      (void)gate().finish(*runtime_, request, PaidEnd{.result = std::nullopt, .error = error});
      EXPECT_FALSE(gate().in_flight(request));
      if (road.ask.road == PaidRoad::Auto) continue;
      // The end row: the attempts that left, the second with why it went.
      records::GenerationInputQuery query;
      query.project_id = "p1";
      query.node_id = road.ask.node_id;
      query.limit = 10;
      auto rows = store::list_generation_inputs(runtime_->store, query);
      ASSERT_TRUE(rows);
      const auto found = std::find_if(rows->begin(), rows->end(), [&](const auto& row) {
        return row.input.value("requestId", "") == request && !row.input.contains("sent");
      });
      ASSERT_NE(found, rows->end());
      const Value& end = found->input;
      ASSERT_TRUE(end.contains("sends")) << end.dump();
      EXPECT_EQ(end["sends"].size(), again ? 2u : 1u) << end.dump();
      if (again) {
        EXPECT_EQ(end["sends"][1]["after"], "PelmAPI HTTP 503: busy");
      }
      EXPECT_EQ(end.value("cancelled", false), c.between == std::string_view("a cancel"));
    }
  }
}

// A cancel that reaches the host while the gate decides (the store held by another reader)
// finds nothing in flight yet: it is kept, and honoured at the last look. The request never
// leaves, and its end says it was cancelled before it was sent.
TEST_F(PaidRequestsTest, ACancelWhileTheGateReadsIsHonouredAtTheLastLook) {
  const GenerationSlotRecord slot = save_slot("s1");
  std::latch holding(1);
  std::atomic<bool> release{false};
  std::jthread reader([&] {
    runtime_->store.locked([&](store::sqlite::Connection&) {
      holding.count_down();
      while (!release)
        std::this_thread::sleep_for(1ms);
      return 0;
    });
  });
  holding.wait();
  std::string admitted;
  std::jthread asker([&] { admitted = admit(run_ask("r-gate", "s1", slot.revision)); });
  // The ask reaches the held store or not: either way the cancel must stop it. A cancel of a
  // request not in flight reads the store's record of it: it waits for the store as the ask does.
  std::this_thread::sleep_for(20ms);
  std::string cancelled;
  std::jthread person([&] { cancelled = cancel("r-gate"); });
  std::this_thread::sleep_for(20ms);
  release = true;
  person.join();
  asker.join();
  EXPECT_EQ(cancelled, "cancelled");
  if (admitted == kPass) {
    auto left = gate().leave(*runtime_, "r-gate", 0, {});
    ASSERT_FALSE(left) << "a cancelled request left";
    EXPECT_EQ(left.error().message(), kCancelledBeforeSending);
    ASSERT_TRUE(gate().finish(*runtime_, "r-gate",
                              PaidEnd{.result = std::nullopt, .error = left.error().message()}));
    const std::vector<GenerationInputRecord> rows = run_rows("s1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].input["cancelled"], true);
    EXPECT_EQ(rows[1].input["paid"], false);
    EXPECT_FALSE(rows[1].input.contains("sends"));
  } else {
    EXPECT_EQ(admitted, kCancelledBeforeSending);
  }
}

// A scheduler request cut off by the end of its process, as the next process reads it: cut off
// before its first attempt left, it was not sent (not paid, the revision free); after, it was
// paid, as many times as its attempts left, and holds the revision.
TEST_F(PaidRequestsTest, ASchedulerRequestCutOffReadsWhetherItLeftAfterARestart) {
  struct Case {
    const char* slot;
    std::uint32_t left;  // attempts that left before the end
    const char* state;
    bool paid;
    bool held;
  };
  const std::vector<Case> cases = {{"before-leaving", 0, "notSent", false, false},
                                   {"after-leaving", 1, "interrupted", true, true},
                                   {"after-a-second-attempt", 2, "interrupted", true, true}};
  std::vector<store::SlotRevision> revisions;
  for (const Case& c : cases) {
    const GenerationSlotRecord slot = save_slot(c.slot);
    const std::string key =
        scheduler_run_key(scheduler_attempt_key("p1", slot.id, slot.revision), 0);
    ASSERT_EQ(admit(auto_ask(key, slot.id, slot.revision)), kPass) << c.slot;
    auto run = store::create_workbench_run(runtime_->store, "p1", slot.definition_id, key,
                                           std::nullopt, slot.revision);
    ASSERT_TRUE(run);
    ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, run->id, "running"));
    for (std::uint32_t attempt = 0; attempt < c.left; ++attempt)
      ASSERT_TRUE(gate().leave(*runtime_, key, attempt, attempt == 0 ? "" : "http_503"));
    revisions.push_back(store::SlotRevision{slot.id, slot.revision});
  }

  use_session(session_);  // the next process, over the same store

  auto read = gate().read_revisions(runtime_->store, "p1", revisions);
  ASSERT_TRUE(read) << read.error().message();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.slot);
    const RevisionState& state = (*read)[i];
    ASSERT_TRUE(state.latest);
    EXPECT_EQ(state.latest->road, PaidRoad::Auto);
    EXPECT_EQ(state.latest->state, c.state);
    EXPECT_EQ(state.latest->paid, c.paid);
    EXPECT_EQ(state.latest->sends, c.left);
    EXPECT_EQ(state.held, c.held);
  }
  // The revision cut off before it left is the scheduler's again, under its own key (the try
  // takes the cut-off run up again: nothing was paid); the others are not.
  EXPECT_EQ(admit(auto_ask(scheduler_run_key(scheduler_attempt_key("p1", "before-leaving", 0), 0),
                           "before-leaving", 0)),
            kPass);
  EXPECT_EQ(admit(auto_ask(scheduler_run_key(scheduler_attempt_key("p1", "after-leaving", 0), 1),
                           "after-leaving", 0)),
            kSlotRevisionHeld);
}

// A paid send of each road through the real client, its attempts looked at by the gate: the
// record keeps an attempt only when the wire says its bytes were written. Taken and closed
// without an answer on a connection kept from an earlier request, it arrives once and reads
// unanswered and paid; with the service unreachable (refused, a TLS handshake that never ends)
// nothing arrives, the client's retry goes, and the record says nothing was sent or paid; a 503
// then an answer is two sends, the second after the 503.
TEST_F(PaidRequestsTest, TheRecordHoldsTheAttemptsThatWentOnTheWire) {
  enum class Service { TakesAndCloses, Refuses, NeverShakesHands, BusyThenAnswers };
  struct Case {
    const char* name;
    Service service;
    std::size_t arrived;        // POSTs the service read
    std::string answer;         // the start of the answer's display text, or "answered"
    std::vector<Value> afters;  // each send's "after", in order
  };
  const std::vector<Case> cases = {
      {"taken and closed on a kept connection",
       Service::TakesAndCloses,
       1,
       "PelmAPI transport error: paid_request_unanswered:http_transfer_failed",
       {nullptr}},
      {"refused", Service::Refuses, 0, "PelmAPI transport error: http_transfer_failed", {}},
      {"TLS handshake never ends",
       Service::NeverShakesHands,
       0,
       "PelmAPI transport error: http_timed_out",
       {}},
      {"busy, then answered",
       Service::BusyThenAnswers,
       2,
       "answered",
       {nullptr, "PelmAPI HTTP 503: busy"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeRemoteService remote;
    fakes::SilentListener silent;
    fakes::Reply first = fakes::json_reply(503, R"({"message":"busy"})");
    first.no_answer = c.service == Service::TakesAndCloses;
    std::string base_url = remote.base_url();
    if (c.service == Service::Refuses)
      base_url = "http://127.0.0.1:" + std::to_string(fakes::refusing_port());
    if (c.service == Service::NeverShakesHands)
      base_url = "https://127.0.0.1:" + std::to_string(silent.port());
    sdk::SdkClientConfig config =
        sdk::default_sdk_client_config("sk-test", base_url, data_.path() / "wire-cache");
    config.request_time_limit = 300ms;
    auto built = sdk::new_sdk_client(config);
    ASSERT_TRUE(built) << built.error().display();
    sdk::SdkClient client = std::move(*built);
    client.wait_before_retry = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      co_return;
    };

    const std::string id = std::to_string(++n);
    const GenerationSlotRecord slot = save_slot("wire-" + id);
    const GenerationSlotRecord scheduled = save_slot("wire-auto-" + id);
    const std::string key =
        scheduler_run_key(scheduler_attempt_key("p1", scheduled.id, scheduled.revision), 0);
    const std::vector<PaidAsk> asks = {run_ask("wire-run-" + id, slot.id, slot.revision),
                                       prompt_ask("wire-prompt-" + id, "wire-node-" + id),
                                       auto_ask(key, scheduled.id, scheduled.revision)};
    for (const PaidAsk& ask : asks) {
      SCOPED_TRACE(ask.request_id);
      const std::size_t before = remote.requests_to("/v1/generate").size();
      remote.script("POST", "/v1/generate", {first, fakes::json_reply(200, R"({"ok":true})")});
      remote.script("GET", "/v1/models", {fakes::json_reply(200, "{}")});
      ASSERT_EQ(admit(ask), kPass);
      if (ask.road == PaidRoad::Auto) {
        ASSERT_TRUE(store::create_workbench_run(runtime_->store, "p1", scheduled.definition_id, key,
                                                std::nullopt, scheduled.revision));
      }
      auto left = std::make_shared<std::atomic<bool>>(false);
      const sdk::AttemptLook look = paid_attempt_look(runtime_, ask.request_id, left);
      // The contract's fetch keeps a connection that the paid send must not use.
      const auto send = [&]() -> boost::asio::awaitable<sdk::SdkResult<Value>> {
        if (c.service == Service::TakesAndCloses) {
          auto contract = co_await sdk::send_request(client, "GET", "/v1/models");
          EXPECT_TRUE(contract.has_value());
        }
        // Locals: no braced temporary inside co_await (see net::Request).
        sdk::HeaderMap headers;
        Value body{{"prompt", "a cat"}};
        co_return co_await sdk::send_paid_request(client, "POST", "/v1/generate",
                                                  std::move(headers), std::move(body), look);
      };
      auto answer = fakes::run_task(send()).value();
      EXPECT_TRUE(
          (answer ? std::string("answered") : answer.error().display()).starts_with(c.answer))
          << (answer ? answer->dump() : answer.error().display());
      EXPECT_EQ(remote.requests_to("/v1/generate").size() - before, c.arrived);
      EXPECT_EQ(left->load(), !c.afters.empty());
      PaidEnd end;
      if (answer) {
        end.result = *answer;
      } else {
        end.error = answer.error().display();
      }
      end.run_ended = ask.road == PaidRoad::Auto;
      ASSERT_TRUE(gate().finish(*runtime_, ask.request_id, end));

      if (ask.road == PaidRoad::Auto) {
        const std::string prefix = key;
        auto runs =
            store::list_workbench_runs_by_key_prefix(runtime_->store, "p1", std::span(&prefix, 1));
        ASSERT_TRUE(runs && (*runs)[0].size() == 1u);
        EXPECT_EQ((*runs)[0][0].sends, c.afters.size());
        continue;
      }
      // The trace says whether it left; the end row what was sent and paid.
      records::GenerationInputQuery query;
      query.project_id = "p1";
      query.node_id = ask.node_id;
      query.limit = 100;
      auto rows = store::list_generation_inputs(runtime_->store, query);
      ASSERT_TRUE(rows);
      RequestReading reading{.request_id = ask.request_id, .trace = {}, .end = {}, .closed = false};
      for (const GenerationInputRecord& row : *rows) {
        if (row.input.value("requestId", "") != ask.request_id) continue;
        (row.input.contains("sent") ? reading.trace : reading.end) = row;
      }
      ASSERT_TRUE(reading.trace && reading.end);
      EXPECT_EQ(reading.trace->input["left"], !c.afters.empty());
      const Value& ended = reading.end->input;
      EXPECT_EQ(ended.value("paid", true), !c.afters.empty()) << ended.dump();
      std::vector<Value> afters;
      for (const Value& sent : ended.value("sends", Value::array()))
        afters.push_back(sent["after"]);
      EXPECT_EQ(afters, c.afters) << ended.dump();
      const PaidRequestState state = gate().request_of(reading);
      EXPECT_EQ(state.sends, c.afters.size());
      EXPECT_EQ(state.paid, !c.afters.empty());
    }
  }
}

// A paid send that left and was never answered holds its slot revision, whichever road sent
// it: the scheduler does not send it again, in this process, after Turn off and on, or in the
// next process over the same store. The hold says which request and how many times it left. A
// person's Run now (or Retry) of the revision is the one way on: once that is answered, the
// hold is gone.
TEST_F(PaidRequestsTest, AnUnansweredSendHoldsItsRevisionOnEveryRoadUntilAPersonsAsk) {
  struct Case {
    const char* name;
    PaidRoad road;
    std::function<void()> then;  // what comes between the end and the next ask
  };
  const std::vector<Case> cases = {
      {"Run now", PaidRoad::Run, [] {}},
      {"the scheduler", PaidRoad::Auto, [] {}},
      {"Run now, then Turn off and on", PaidRoad::Run,
       [&] {
         set_enabled(false);
         set_enabled(true);
       }},
      {"the scheduler, then Turn off and on", PaidRoad::Auto,
       [&] {
         set_enabled(false);
         set_enabled(true);
       }},
      {"Run now, then a restart", PaidRoad::Run, [&] { use_session(session_); }},
      {"the scheduler, then a restart", PaidRoad::Auto, [&] { use_session(session_); }},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GenerationSlotRecord slot = save_slot("s" + std::to_string(made++));
    const std::string attempt = scheduler_attempt_key("p1", slot.id, slot.revision);
    const std::string request =
        c.road == PaidRoad::Auto ? scheduler_run_key(attempt, 0) : "run-" + slot.id;
    if (c.road == PaidRoad::Auto) {
      ASSERT_EQ(admit(auto_ask(request, slot.id, slot.revision)), kPass);
      // The scheduler's run is its record: what its task writes of a try.
      auto run = store::create_workbench_run(runtime_->store, "p1", slot.definition_id, request,
                                             std::nullopt, slot.revision);
      ASSERT_TRUE(run);
      ASSERT_TRUE(gate().leave(*runtime_, request));
      ASSERT_TRUE(gate().leave(*runtime_, request, 1, "PelmAPI HTTP 503: busy"));
      ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, run->id, "failed"));
      ASSERT_TRUE(store::append_workbench_event(runtime_->store, run->id, "failed",
                                                Value{{"error", kUnanswered}}));
      ASSERT_TRUE(
          gate().finish(*runtime_, request, PaidEnd{.result = {}, .error = {}, .run_ended = true}));
    } else {
      ASSERT_EQ(admit(run_ask(request, slot.id, slot.revision)), kPass);
      ASSERT_TRUE(gate().leave(*runtime_, request));
      ASSERT_TRUE(gate().leave(*runtime_, request, 1, "PelmAPI HTTP 503: busy"));
      ASSERT_TRUE(gate().finish(*runtime_, request,
                                PaidEnd{.result = {}, .error = std::string(kUnanswered)}));
    }
    c.then();

    const store::SlotRevision revision{slot.id, slot.revision};
    const auto held_by = [&]() -> std::optional<HeldBy> {
      auto read = gate().read_revisions(runtime_->store, "p1", std::span(&revision, 1));
      EXPECT_TRUE(read) << read.error().message();
      return read ? (*read)[0].held_by : std::nullopt;
    };
    const std::optional<HeldBy> held = held_by();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->reason, "unanswered");
    EXPECT_EQ(held->request_id, request);
    EXPECT_EQ(held->road, c.road);
    EXPECT_EQ(held->attempts, 2u);
    EXPECT_EQ(admit(auto_ask(scheduler_run_key(attempt, 1), slot.id, slot.revision)),
              kSlotRevisionHeld);

    // A person's Run now goes; answered with a failure, the revision is the scheduler's again.
    clock_->advance(std::chrono::seconds(1));
    const std::string person = "person-" + slot.id;
    ASSERT_EQ(admit(run_ask(person, slot.id, slot.revision)), kPass);
    ASSERT_TRUE(gate().leave(*runtime_, person));
    ASSERT_TRUE(gate().finish(*runtime_, person,
                              PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503: busy"}));
    EXPECT_FALSE(held_by());
    EXPECT_EQ(admit(auto_ask(scheduler_run_key(attempt, 1), slot.id, slot.revision)), kPass);
  }
}

}  // namespace
}  // namespace pelm::service
