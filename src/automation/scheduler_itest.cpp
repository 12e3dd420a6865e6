#include "automation/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "automation/scheduler_test_support.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "service/paid_requests.hpp"
#include "store/generation.hpp"
#include "store/projects.hpp"
#include "store/scene_persistence.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::automation {
namespace {

using json::Value;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::SchedulerFixture;
using testing::ScriptedInvoker;
using testing::thread_names;

class SchedulerTest : public SchedulerFixture {
 protected:
  // The next process over the same store: a runtime and a scheduler of its own.
  void restart() {
    scheduler_->stop();
    use_session(session_);
    scheduler_client_ = service::register_desktop_client(*runtime_);
    runtime_->model_metadata.bundle = catalog();
    scheduler_ = make_scheduler();
  }
};

// How the sdk ends a paid send whose body left and whose answer never came.
constexpr std::string_view kUnanswered =
    "PelmAPI transport error: paid_request_unanswered:http_timed_out";

TEST_F(SchedulerTest, ReadyTextSlotRunsOnceAndKeepsItsAnswerAndTextRecord) {
  enable();
  invoker_.set_answer([](const InvokeRequest&) {
    return ScriptedInvoker::result_with(Value{{"output_text", " Hello there "}});
  });
  const auto saved =
      save_slot("p1", "s1", "text", Value{{"prompt", "Say hello"}, {"model", " chat-x "}});

  pass();
  pass();  // the slot has its result now: nothing more runs

  ASSERT_EQ(invoker_.calls().size(), 1u);
  const InvokeRequest request = invoker_.calls()[0];
  EXPECT_EQ(request.model, "chat-x");
  EXPECT_EQ(request.kind, "text");
  EXPECT_EQ(request.prompt, "Say hello");
  EXPECT_EQ(request.parameters, Value::object());

  const auto run = run_of(saved);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  EXPECT_EQ(run->workflow_id, "definition-s1");
  EXPECT_EQ(run->committed_revision, saved.revision);

  // The text record is named after the run (the request has no id) and holds both texts.
  const auto record = data_.path() / "bucket" / "text" / (run->id + ".txt");
  auto body = files::read_file(record, 1 << 20);
  ASSERT_TRUE(body) << record;
  EXPECT_THAT(*body, HasSubstr("标题: chat-x text\n模型: chat-x\n记录ID: " + run->id));
  EXPECT_THAT(*body, HasSubstr("【请求内容】\nSay hello\n\n【生成结果】\nHello there"));

  const auto stored = slot("s1");
  ASSERT_TRUE(stored.current_result);
  const Value& response = (*stored.current_result)["response"];
  EXPECT_EQ(response["text"], "Hello there");
  EXPECT_EQ(response["outputText"], "Hello there");
  EXPECT_EQ(response["textFileName"], run->id + ".txt");
  EXPECT_EQ(response["textFilePath"], record.string());
  EXPECT_EQ((*stored.current_result)["model"], "answered-model");

  const std::string revision = std::to_string(saved.revision);
  EXPECT_THAT(events_of(run->id),
              ElementsAre("queued {\"committedRevision\":" + revision + "}",
                          "running {\"revision\":" + revision + ",\"slotId\":\"s1\"}",
                          "succeeded {\"result\":" + json::write(*stored.current_result) +
                              ",\"revision\":" + revision + ",\"slotId\":\"s1\"}"));
  EXPECT_THAT(scheduler_log(),
              ElementsAre("scheduler.enabled", "scheduler.succeeded slot=s1 run=" + run->id));
  // Each line starts with the time of the runtime's clock.
  EXPECT_EQ(runtime_->package_registry->package_log_entries(packages::kAutoGenerationPackageId)
                .back()
                .rfind(time::now_rfc3339(*clock_) + " scheduler.", 0),
            0u);
}

TEST_F(SchedulerTest, TwoTextRunsWithoutRequestIdWriteTwoRecords) {
  enable();
  invoker_.set_answer(
      [](const InvokeRequest&) { return ScriptedInvoker::result_with(Value("an answer")); });
  const auto first = save_slot("p1", "s1", "text", Value{{"prompt", "one"}});
  const auto second = save_slot("p1", "s2", "text", Value{{"prompt", "two"}});
  pass();

  const auto folder = data_.path() / "bucket" / "text";
  for (const auto& saved : {first, second}) {
    const auto run = run_of(saved);
    ASSERT_TRUE(run && run->status == "succeeded") << saved.id;
    EXPECT_TRUE(std::filesystem::exists(folder / (run->id + ".txt"))) << saved.id;
  }
  // A response that is not an object is stored as it came.
  EXPECT_EQ((*slot("s1").current_result)["response"], "an answer");
}

// How a slot's input and prompt become the invocation, and where a text record is named from.
TEST_F(SchedulerTest, SlotInputBecomesTheInvocation) {
  struct Case {
    const char* name;
    std::string capability;
    Value input;
    Value prompt;
    InvokeRequest expected;
    std::string record_name;  // the text record written, "" for none
  };
  const Value params{{"quality", "high"}};
  const std::vector<Case> cases = {
      {"input prompt wins over the slot's",
       "image",
       {{"prompt", "from input"}},
       {{"text", "from slot"}},
       {"image-model", "image", "from input", {}, Value::object()},
       ""},
      {"slot prompt text, then template",
       "image",
       {{"prompt", 7}},
       {{"template", "from template"}},
       {"image-model", "image", "from template", {}, Value::object()},
       ""},
      {"input kind and model, parameters without the request tag",
       "image",
       {{"kind", "Script"},
        {"model", "m-9"},
        {"parameters", {{"quality", "high"}, {"__pelmRequestId", "req-7"}}}},
       Value::object(),
       {"m-9", "Script", "", {}, params},
       ""},
      {"text prompt extracted from JSON, record named by the request id",
       "text",
       {{"prompt", R"({"text": "write a haiku", "other": 1})"},
        {"parameters", {{"__pelmRequestId", 5}, {"requestId", "req-9"}, {"id", "ignored"}}}},
       Value::object(),
       {"chat-model",
        "text",
        "write a haiku",
        {},
        Value{{"requestId", "req-9"}, {"id", "ignored"}}},
       "req-9.txt"},
      {"record named by the parameters' id; capability letter case ignored",
       "Text",
       {{"prompt", "hi"}, {"parameters", {{"id", "job-1"}}}},
       Value::object(),
       {"chat-model", "Text", "hi", {}, Value{{"id", "job-1"}}},
       "job-1.txt"},
  };
  Value capabilities = Value::array({"image", "text"});
  enable(Value{{"capabilities", capabilities}, {"maxConcurrent", 1}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    save_slot("p1", "s" + std::to_string(i), c.capability, c.input, c.prompt);
    pass();
    ASSERT_EQ(invoker_.calls().size(), i + 1) << c.name;
    const InvokeRequest got = invoker_.calls().back();
    EXPECT_EQ(got.model, c.expected.model) << c.name;
    EXPECT_EQ(got.kind, c.expected.kind) << c.name;
    EXPECT_EQ(got.prompt, c.expected.prompt) << c.name;
    EXPECT_EQ(got.parameters, c.expected.parameters) << c.name;
    if (!c.record_name.empty()) {
      EXPECT_TRUE(std::filesystem::exists(data_.path() / "bucket" / "text" / c.record_name))
          << c.name;
    }
  }
}

// Which slots a tick leaves alone, and which it runs.
TEST_F(SchedulerTest, TickRunsOnlyReadyCommittedSlotsOfListedCapabilities) {
  enable(Value{{"capabilities", Value::array({" image ", "video"})}});
  save_slot("p1", "storyboard", "image", Value{{"operation", "storyboard.analyzeScript"}});
  save_slot("p1", "pending", "image", Value::object(), Value::object(), "pending");
  save_slot("p1", "audio", "tts");
  save_slot("p1", "done", "image");
  ASSERT_TRUE(store::set_generation_slot_result(runtime_->store, "done", slot("done").revision,
                                                Value{{"earlier", true}}));
  save_slot("p2", "shouted", " IMAGE ");
  save_slot("p2", "plain", "video");

  pass();

  std::vector<std::string> kinds;
  for (const auto& call : invoker_.calls())
    kinds.push_back(call.kind);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_THAT(kinds, ElementsAre(" IMAGE ", "video"));
  for (const char* skipped : {"storyboard", "pending", "audio"}) {
    EXPECT_FALSE(run_of(slot(skipped))) << skipped;
  }
  EXPECT_EQ((*slot("done").current_result)["earlier"], true);
}

TEST_F(SchedulerTest, UncommittedSlotIsRunOnlyWithoutRequireCommittedAndThenFails) {
  const auto saved = save_slot("p1", "draft", "image");
  runtime_->store.locked([](store::sqlite::Connection& db) {
    ASSERT_TRUE(db.execute_batch("UPDATE generation_slots SET edit_status='draft'"));
  });

  enable();
  pass();
  EXPECT_THAT(scheduler_log(), ElementsAre("scheduler.enabled"));

  enable(Value{{"requireCommitted", false}, {"pauseOnFailure", false}});
  pass();
  EXPECT_TRUE(invoker_.calls().empty());
  EXPECT_FALSE(run_of(saved));
  EXPECT_THAT(scheduler_log(), ElementsAre("scheduler.enabled",
                                           "scheduler.failed slot=draft attempt=1 exhausted=false "
                                           "error=generation_slot_not_committed"));
}

// Every failure once the run exists marks it failed, and is counted against the slot.
TEST_F(SchedulerTest, FailedStepsMarkTheRunFailedAndCountTheAttempt) {
  struct Case {
    const char* name;
    Value input;
    bool without_catalog;
    std::string invocation_error;  // "" for an answer
    bool edit_during_call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"media that do not decode",
       {{"media", Value::array({Value{{"url", "x"}}})}},
       false,
       "",
       false,
       "generation_slot_media_invalid"},
      {"media not a list", {{"media", "x"}}, false, "", false, "generation_slot_media_invalid"},
      {"no model metadata", Value::object(), true, "", false, "pelm_model_metadata_unavailable"},
      {"a stored asset that is gone",
       {{"media", Value::array({Value{{"kind", "image"}, {"assetId", "missing"}}})}},
       false,
       "",
       false,
       "pelm_media_asset_not_found"},
      {"the invocation", Value::object(), false, "PelmAPI request failed: 503", false,
       "PelmAPI request failed: 503"},
      // Last: its new revision is due in the passes that follow.
      {"the slot edited during the call", Value::object(), false, "", true,
       "generation_slot_revision_conflict"},
  };
  // One try each, so that no case is tried again in the passes of the next ones.
  enable(Value{{"maxRetries", 0}, {"pauseOnFailure", false}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "s" + std::to_string(i);
    const auto saved = save_slot("p1", id, "image", c.input);
    if (c.without_catalog) runtime_->model_metadata.bundle.reset();
    if (c.invocation_error.empty()) {
      invoker_.set_answer({});
    } else {
      invoker_.fail_with(c.invocation_error);
    }
    if (c.edit_during_call) {
      invoker_.hold();
      tick();
      ASSERT_TRUE(invoker_.wait_for_active(1));
      save_slot("p1", id, "image", Value{{"edited", true}});
      invoker_.release();
      scheduler_->wait_idle();
    } else {
      pass();
    }
    runtime_->model_metadata.bundle = catalog();

    const auto run = run_of(saved);
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->status, "failed") << c.name;
    const auto events = events_of(run->id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "failed " + json::write(Value{{"error", c.error}})) << c.name;
    EXPECT_THAT(scheduler_log(), Contains("scheduler.failed slot=" + id +
                                          " attempt=1 exhausted=true error=" + c.error))
        << c.name;
    EXPECT_FALSE(slot(id).current_result) << c.name;
  }
}

// maxConcurrent runs at once: 0 counts as 1 and anything above 32 as 32; every slot gets run.
TEST_F(SchedulerTest, ConcurrentRunsStayWithinTheLimit) {
  struct Case {
    int max_concurrent;
    int slots;
    int peak;
  };
  int total = 0;
  for (const Case c : {Case{0, 3, 1}, Case{2, 5, 2}, Case{100, 34, 32}}) {
    SCOPED_TRACE(c.max_concurrent);
    scheduler_ = make_scheduler();
    invoker_.reset();
    enable(Value{{"maxConcurrent", c.max_concurrent}});
    const std::string project = "p" + std::to_string(c.max_concurrent);
    for (int i = 0; i < c.slots; ++i)
      save_slot(project, project + "-" + std::to_string(i), "image");
    invoker_.hold();
    tick();  // every due slot gets its task now; the limit holds them back
    ASSERT_TRUE(invoker_.wait_for_active(c.peak));
    invoker_.release();
    scheduler_->wait_idle();
    total += c.slots;
    EXPECT_EQ(invoker_.peak(), c.peak);
    EXPECT_EQ(static_cast<int>(invoker_.calls().size()), c.slots);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_runs WHERE status='succeeded'"), total);
  }
}

TEST_F(SchedulerTest, RetriesThenPausesUntilTheSettingOrThePackageChanges) {
  enable(Value{{"maxRetries", 1}});
  invoker_.fail_with("PelmAPI async task failed");
  const auto failing = save_slot("p1", "failing", "image");
  const std::string key = attempt_key("p1", failing.id, failing.revision);
  pass();
  // The host's views read the scheduler's own count of the revision's failed tries.
  EXPECT_EQ(runtime_->paid_requests.failed_tries(key), 1u);
  pass();
  EXPECT_EQ(runtime_->paid_requests.failed_tries(key), 2u);
  EXPECT_EQ(invoker_.calls().size(), 2u);
  EXPECT_EQ(run_of(failing, 0)->status, "failed");
  EXPECT_EQ(run_of(failing, 1)->status, "failed");
  EXPECT_THAT(scheduler_log(),
              ElementsAre("scheduler.enabled",
                          "scheduler.failed slot=failing attempt=1 exhausted=false "
                          "error=PelmAPI async task failed",
                          "scheduler.failed slot=failing attempt=2 exhausted=true "
                          "error=PelmAPI async task failed"));

  // Paused: a new ready slot waits.
  invoker_.set_answer({});
  save_slot("p1", "waiting", "image");
  pass();
  EXPECT_EQ(invoker_.calls().size(), 2u);

  // pauseOnFailure off: the scheduler goes on, but the exhausted revision is not tried again.
  enable(Value{{"maxRetries", 1}, {"pauseOnFailure", false}});
  pass();
  ASSERT_EQ(invoker_.calls().size(), 3u);
  EXPECT_TRUE(slot("waiting").current_result);
  EXPECT_FALSE(slot("failing").current_result);

  // Disabled and enabled again: the counts are forgotten, the first try's run is taken up again.
  set_enabled(false);
  pass();
  set_enabled(true);
  pass();
  ASSERT_EQ(invoker_.calls().size(), 4u);
  EXPECT_EQ(run_of(failing, 0)->status, "succeeded");
  EXPECT_TRUE(slot("failing").current_result);
}

TEST_F(SchedulerTest, SlotEditedWhileWaitingForAPermitRunsUnderItsNewRevision) {
  enable(Value{{"maxConcurrent", 1}});
  save_slot("p1", "a", "image", Value{{"prompt", "a"}});
  save_slot("p1", "b", "image", Value{{"prompt", "b"}});
  invoker_.hold();
  tick();
  ASSERT_TRUE(invoker_.wait_for_active(1));
  // The slot that got the permit is being invoked; the other one waits and is edited meanwhile.
  const std::string waiting = invoker_.calls()[0].prompt == "a" ? "b" : "a";
  const auto before = slot(waiting);
  const auto after = save_slot("p1", waiting, "image", Value{{"prompt", "edited"}});
  invoker_.release();
  scheduler_->wait_idle();

  EXPECT_FALSE(run_of(before)) << "no run for the revision that changed";
  // The waiting slot gets its permit when the first task gives it back, before that task writes
  // its own line: either line may come last.
  EXPECT_THAT(scheduler_log(), Contains("scheduler.failed slot=" + waiting +
                                        " attempt=1 exhausted=false "
                                        "error=generation_slot_revision_conflict"));
  pass();
  EXPECT_EQ(invoker_.calls().back().prompt, "edited");
  EXPECT_EQ(run_of(after)->status, "succeeded");
  EXPECT_TRUE(slot(waiting).current_result);
}

// A run that an earlier process left under the key of a slot revision's try: "queued" or
// "running" after its request left (cut off: paid for) holds the revision, and no tick sends it
// again; "succeeded" ended its try; "failed" is taken up again, and so is one cut off before
// anything of it left (nothing was paid): the first pass sends it, once.
TEST_F(SchedulerTest, RunLeftByAnEarlierProcessIsTakenUpOnlyWhenItFailedOrNeverLeft) {
  enable();
  pass();  // "scheduler.enabled"
  struct Case {
    const char* slot;
    const char* status;
    bool left;  // an attempt of its request left
    std::size_t calls;
    const char* after;  // the run's status after a pass
  };
  for (const Case c :
       {Case{"queued", "queued", true, 0, "queued"}, Case{"running", "running", true, 0, "running"},
        Case{"failed", "failed", true, 1, "succeeded"},
        Case{"succeeded", "succeeded", true, 0, "succeeded"},
        Case{"queued-unsent", "queued", false, 1, "succeeded"},
        Case{"running-unsent", "running", false, 1, "succeeded"}}) {
    SCOPED_TRACE(c.slot);
    invoker_.reset();
    const std::size_t lines = scheduler_log().size();
    const auto saved = save_slot("p1", c.slot, "image");
    const std::string key = run_idempotency_key(attempt_key("p1", saved.id, saved.revision), 0);
    auto earlier = store::create_workbench_run(runtime_->store, "p1", "definition", key,
                                               std::nullopt, saved.revision);
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, earlier->id, c.status));
    if (c.left) {
      ASSERT_TRUE(store::record_request_send(runtime_->store, key, 0, "2025-03-01T08:00:00.000Z",
                                             std::nullopt));
    }
    // Only a run cut off after it left holds its revision; one that never left reads not sent.
    const store::SlotRevision revision{saved.id, saved.revision};
    auto read =
        runtime_->paid_requests.read_revisions(runtime_->store, "p1", std::span(&revision, 1));
    ASSERT_TRUE(read);
    const bool open =
        c.status == std::string_view("queued") || c.status == std::string_view("running");
    EXPECT_EQ((*read)[0].held, open && c.left);
    if (open && !c.left) {
      EXPECT_EQ((*read)[0].latest->state, "notSent");
    }

    pass();
    pass();

    EXPECT_EQ(invoker_.calls().size(), c.calls);
    EXPECT_EQ(run_of(saved)->id, earlier->id);
    EXPECT_EQ(run_of(saved)->status, c.after);
    EXPECT_EQ(slot(saved.id).current_result.has_value(), c.calls == 1);
    if (c.calls == 1) {
      EXPECT_THAT(scheduler_log(),
                  Contains("scheduler.succeeded slot=" + saved.id + " run=" + earlier->id));
    } else if (std::string_view(c.status) != "succeeded") {
      EXPECT_EQ(scheduler_log().size(), lines) << "a held revision gets no task";
    }
    // What left: what the earlier process recorded, and each call since.
    EXPECT_EQ(store::count_request_sends(runtime_->store, key).value_or(0),
              (c.left ? 1u : 0u) + c.calls);
  }
}

// A scheduler request sent and never answered (a slow model past the time limit) is sent once:
// its revision is held, as the store says, through Turn off and on and into the next process,
// though the scheduler's count of tries starts anew each time. A person's Run now is the way
// on; answered with a failure, the revision is the scheduler's again, and its failed run, taken
// up again under its key, is the revision's latest request: asked after the Run now.
TEST_F(SchedulerTest, AnUnansweredSendIsSentOnceThroughTurnOffAndOnAndARestart) {
  enable();
  invoker_.fail_with(std::string(kUnanswered));
  const auto saved = save_slot("p1", "slow", "image", Value{{"prompt", "slow"}});
  const std::string key = run_idempotency_key(attempt_key("p1", saved.id, saved.revision), 0);
  const store::SlotRevision revision{saved.id, saved.revision};
  const auto read = [&] {
    auto states =
        runtime_->paid_requests.read_revisions(runtime_->store, "p1", std::span(&revision, 1));
    EXPECT_TRUE(states) << states.error().message();
    return states ? (*states)[0] : service::RevisionState{};
  };

  pass();
  pass();
  set_enabled(false);
  pass();
  set_enabled(true);
  pass();
  scheduler_ = make_scheduler();
  pass();
  restart();
  pass();
  pass();
  EXPECT_EQ(invoker_.calls().size(), 1u);
  EXPECT_THAT(scheduler_log(),
              Contains("scheduler.failed slot=slow attempt=1 exhausted=false error=" +
                       std::string(kUnanswered)));
  const service::RevisionState held = read();
  ASSERT_TRUE(held.held_by);
  EXPECT_EQ(held.held_by->reason, "unanswered");
  EXPECT_EQ(held.held_by->request_id, key);
  EXPECT_EQ(held.held_by->road, service::PaidRoad::Auto);
  EXPECT_EQ(held.held_by->attempts, 1u);

  // A person's Run now, a second later, answered "busy".
  clock_->advance(1s);
  service::PaidRequests& gate = runtime_->paid_requests;
  service::PaidAsk ask;
  ask.road = service::PaidRoad::Run;
  ask.request_id = "person";
  ask.project_id = "p1";
  ask.slot_id = saved.id;
  ask.revision = saved.revision;
  ask.scene_id = "scene-p1";
  ask.node_id = "instance-slow";
  ask.record = Value{{"kind", "image"}, {"prompt", "slow"}};
  ASSERT_TRUE(gate.admit(*runtime_, std::move(ask)));
  ASSERT_TRUE(gate.leave(*runtime_, "person"));
  ASSERT_TRUE(gate.finish(*runtime_, "person",
                          service::PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503"}));
  const service::RevisionState after_person = read();
  EXPECT_FALSE(after_person.held);
  ASSERT_TRUE(after_person.latest);
  const std::string person_at = after_person.latest->at;

  clock_->advance(1s);
  invoker_.set_answer({});
  pass();
  ASSERT_EQ(invoker_.calls().size(), 2u);
  EXPECT_EQ(run_of(saved)->status, "succeeded");
  const service::RevisionState taken_up = read();
  ASSERT_TRUE(taken_up.latest);
  EXPECT_EQ(taken_up.latest->request_id, key);
  EXPECT_EQ(taken_up.latest->state, "done");
  EXPECT_GT(taken_up.latest->at, person_at);
}

// Every road of a paid request by every way it ends, as each reader sees it: the state every
// window shows (the revision's latest paid request, whatever road; a free request's own state),
// whether it was paid, and whether the scheduler sends the revision on its next pass. Cancelled,
// cut off or ended with its result, a revision is held: only a person's ask or a new revision
// sends it again. A failure keeps the scheduler's retries. A cancel, Turn off or a pause that
// comes before the request leaves sends nothing; Turn off and a pause concern the scheduler
// alone.
TEST_F(SchedulerTest, EveryRoadByEveryEndAsEachReaderSeesIt) {
  enum class Road { RunNow, Retry, Generate, Scheduler };
  enum class End {
    Result,
    Failure,
    Unanswered,
    FailureBeforeLeaving,
    CancelBefore,
    CancelAfter,
    CutOff,
    Off,
    Pause
  };
  struct Seen {
    std::string state;
    bool paid = true;
    int sent_after = 0;  // requests the scheduler sends for the revision on its next pass
  };
  struct Case {
    End end;
    const char* name;
    Seen person;     // a window's Run now, and its Retry of a request cut off
    Seen free;       // Generate's request of a node (no slot: the scheduler has no part)
    Seen scheduled;  // the scheduler's own slot run
  };
  const std::vector<Case> cases = {
      {End::Result, "its result", {"done", true, 0}, {"done"}, {"done", true, 0}},
      {End::Failure, "a failure", {"failed", true, 1}, {"failed"}, {"failed", true, 1}},
      {End::Unanswered,
       "sent and never answered",
       {"failed", true, 0},
       {"failed"},
       {"failed", true, 0}},
      {End::FailureBeforeLeaving,
       "a failure before it left",
       {"failed", false, 1},
       {"failed", false},
       {"", true, 0}},
      {End::CancelBefore,
       "cancelled before it left",
       {"cancelled", false, 0},
       {"cancelled", false},
       {"cancelled", false, 0}},
      {End::CancelAfter,
       "cancelled after it left",
       {"cancelled", true, 0},
       {"cancelled", true},
       {"cancelled", true, 0}},
      {End::CutOff,
       "cut off by the program's end",
       {"interrupted", true, 0},
       {"interrupted"},
       {"interrupted", true, 0}},
      {End::Off, "Turn off before it left", {"done", true, 0}, {"done"}, {"cancelled", false, 1}},
      {End::Pause, "a pause before it left", {"done", true, 0}, {"done"}, {"cancelled", false, 1}},
  };
  service::PaidRequests& gate = runtime_->paid_requests;
  const auto answered = [](const std::string& text) {
    return service::PaidEnd{.result = Value{{"text", text}}, .error = std::nullopt};
  };
  const auto failed_with = [](std::string error) {
    return service::PaidEnd{.result = std::nullopt, .error = std::move(error)};
  };
  int made = 0;
  for (const Case& c : cases) {
    for (const Road road : {Road::RunNow, Road::Retry, Road::Generate, Road::Scheduler}) {
      const char* road_name = road == Road::RunNow     ? "Run now"
                              : road == Road::Retry    ? "Retry"
                              : road == Road::Generate ? "Generate"
                                                       : "the scheduler";
      const Seen& expected = road == Road::Scheduler  ? c.scheduled
                             : road == Road::Generate ? c.free
                                                      : c.person;
      if (expected.state.empty()) continue;
      SCOPED_TRACE(std::string(road_name) + ", " + c.name);
      scheduler_ = make_scheduler();
      invoker_.reset();
      enable();
      gate.set_auto_paused(false);
      const std::string id = "s" + std::to_string(made++);
      // Generate's request has no slot; the others' slot revision.
      const auto saved = road == Road::Generate
                             ? records::GenerationSlotRecord{}
                             : save_slot("p1", id, "image", Value{{"prompt", id}});
      const std::string key = run_idempotency_key(attempt_key("p1", id, saved.revision), 0);
      const std::string request = road == Road::Scheduler ? key : "r-" + id;

      if (road == Road::Scheduler) {
        switch (c.end) {
          case End::Result: pass(); break;
          case End::Failure:
          case End::Unanswered:
            invoker_.fail_with(
                std::string(c.end == End::Failure ? "PelmAPI HTTP 503" : kUnanswered));
            pass();
            invoker_.set_answer({});
            break;
          case End::CancelBefore:
            invoker_.when_about_to_leave([&] {
              EXPECT_TRUE(gate.cancel(*runtime_, key).value_or(service::CancelOutcome{}).cancelled);
            });
            pass();
            break;
          case End::CancelAfter:
          case End::CutOff:
            invoker_.hold();
            tick();
            ASSERT_TRUE(invoker_.wait_for_active(1));
            if (c.end == End::CancelAfter) {
              const auto outcome = gate.cancel(*runtime_, key);
              ASSERT_TRUE(outcome && outcome->cancelled && outcome->paid);
            } else {
              scheduler_->stop();  // the program's end
              scheduler_ = make_scheduler();
            }
            invoker_.release();
            scheduler_->wait_idle();
            break;
          case End::Off:
            invoker_.when_about_to_leave([&] { set_enabled(false); });
            pass();
            set_enabled(true);
            break;
          case End::Pause:
            invoker_.when_about_to_leave([&] { gate.set_auto_paused(true); });
            pass();
            gate.set_auto_paused(false);
            break;
          case End::FailureBeforeLeaving: break;
        }
      } else {
        // The window's road, as the host's send takes it: admitted, its last look as it leaves,
        // then its end.
        service::PaidAsk ask;
        ask.request_id = request;
        ask.project_id = "p1";
        ask.scene_id = "scene-p1";
        ask.record = Value{{"kind", "image"}, {"prompt", id}};
        if (road == Road::Generate) {
          ask.road = service::PaidRoad::Prompt;
          ask.node_id = "placeholder-" + id;
        } else {
          ask.road = service::PaidRoad::Run;
          ask.slot_id = id;
          ask.revision = saved.revision;
          ask.node_id = "instance-" + id;
        }
        if (road == Road::Retry) {
          // Retry of a Run now that an earlier program let out and never ended.
          service::PaidAsk earlier_ask = ask;
          earlier_ask.request_id = "cut-" + id;
          service::PaidRequests earlier;
          ASSERT_TRUE(earlier.admit(*runtime_, std::move(earlier_ask)));
          ASSERT_TRUE(earlier.leave(*runtime_, "cut-" + id));
          ask.says_shown_run_now = true;
          ask.shown_run_now = "cut-" + id;
        }
        service::PaidRequests earlier_process;
        service::PaidRequests& sender = c.end == End::CutOff ? earlier_process : gate;
        ASSERT_TRUE(sender.admit(*runtime_, std::move(ask)));
        if (c.end == End::CancelBefore) {
          const auto outcome = gate.cancel(*runtime_, request);
          ASSERT_TRUE(outcome && outcome->cancelled && !outcome->paid);
        }
        if (c.end == End::Off) set_enabled(false);
        if (c.end == End::Pause) gate.set_auto_paused(true);
        // Its last look, unless it failed before (no session, no model): a cancel stops it.
        if (c.end != End::FailureBeforeLeaving) {
          EXPECT_EQ(sender.leave(*runtime_, request).has_value(), c.end != End::CancelBefore);
        }
        switch (c.end) {
          case End::Result:
          case End::Off:
          case End::Pause: ASSERT_TRUE(gate.finish(*runtime_, request, answered(id))); break;
          case End::Failure:
            ASSERT_TRUE(gate.finish(*runtime_, request, failed_with("PelmAPI HTTP 503")));
            break;
          case End::Unanswered:
            ASSERT_TRUE(gate.finish(*runtime_, request, failed_with(std::string(kUnanswered))));
            break;
          case End::FailureBeforeLeaving:
            ASSERT_TRUE(gate.finish(*runtime_, request, failed_with("pelm_session_missing")));
            break;
          case End::CancelAfter: {
            const auto outcome = gate.cancel(*runtime_, request);
            ASSERT_TRUE(outcome && outcome->cancelled && outcome->paid);
            // Its answer comes and is dropped.
            EXPECT_EQ(gate.finish(*runtime_, request, answered(id)), false);
            break;
          }
          case End::CancelBefore:
            EXPECT_EQ(gate.finish(*runtime_, request,
                                  failed_with(std::string(service::kCancelledBeforeSending))),
                      false);
            break;
          case End::CutOff: break;  // the earlier process ends with it in flight
        }
        set_enabled(true);
        gate.set_auto_paused(false);
      }

      // What a window shows.
      if (road == Road::Generate) {
        records::GenerationInputQuery query;
        query.project_id = "p1";
        query.node_id = "placeholder-" + id;
        auto rows = store::list_generation_inputs(runtime_->store, query);
        ASSERT_TRUE(rows);
        std::vector<records::GenerationInputRecord> made_rows(rows->rbegin(), rows->rend());
        const service::RequestReading reading = service::read_request(made_rows, request);
        EXPECT_EQ(gate.state_of(reading), expected.state);
        const bool paid = reading.end && reading.end->input.contains("paid")
                              ? reading.end->input["paid"].get<bool>()
                              : reading.trace.has_value();
        EXPECT_EQ(paid, expected.paid);
        continue;
      }
      const store::SlotRevision revision{id, saved.revision};
      auto states = gate.read_revisions(runtime_->store, "p1", std::span(&revision, 1));
      ASSERT_TRUE(states);
      const auto& latest = (*states)[0].latest;
      ASSERT_TRUE(latest);
      EXPECT_EQ(latest->request_id, request);
      EXPECT_EQ(latest->state, expected.state);
      EXPECT_EQ(latest->paid, expected.paid);
      // The scheduler's reading: what its next pass sends for the revision.
      const auto calls_of_slot = [&] {
        const auto calls = invoker_.calls();
        return std::count_if(calls.begin(), calls.end(),
                             [&](const InvokeRequest& call) { return call.prompt == id; });
      };
      const auto calls = calls_of_slot();
      pass();
      EXPECT_EQ(calls_of_slot() - calls, expected.sent_after);
    }
  }
}

// The pages' Run now of a slot revision leaves its trace in the store before its request goes
// out. Cut off (no end, not in flight), it holds the revision: no tick pays for it again, nor
// one after the program was killed and started again, nor after the person dismissed it.
TEST_F(SchedulerTest, SlotRevisionWithACutOffRunNowIsHeld) {
  enable();
  const auto held = save_slot("p1", "held", "image", Value{{"prompt", "held"}});
  save_slot("p1", "free", "image", Value{{"prompt", "free"}});
  const Value run_now{{"kind", "image"}, {"requestId", "gen-1"}, {"revision", held.revision},
                      {"road", "run"},   {"run", "run-1"},       {"slotId", "held"}};
  const auto append = [&](const std::string& id, const std::string& node, Value input) {
    const records::GenerationInputRecord record{
        id, "p1", "scene-p1", node, std::move(input), "2025-03-01T08:15:30.000Z"};
    ASSERT_TRUE(store::append_generation_input(runtime_->store, record));
  };
  Value traced = run_now;
  traced["sent"] = true;
  append("input-1", "node-1", traced);

  for (int i = 0; i < 3; ++i)
    pass();
  ASSERT_EQ(invoker_.calls().size(), 1u);
  EXPECT_EQ(invoker_.calls()[0].prompt, "free");
  EXPECT_FALSE(run_of(held));
  scheduler_ = make_scheduler();
  pass();
  EXPECT_EQ(invoker_.calls().size(), 1u);

  // The person dismissed the interruption (the end row may be on another node): the revision
  // stays held, paid for once. A new revision is run.
  Value dismissed = run_now;
  dismissed["dismissed"] = true;
  append("input-2", "node-2", dismissed);
  pass();
  EXPECT_EQ(invoker_.calls().size(), 1u);
  EXPECT_FALSE(run_of(held));
  const auto edited = save_slot("p1", "held", "image", Value{{"prompt", "held, edited"}});
  pass();
  ASSERT_EQ(invoker_.calls().size(), 2u);
  EXPECT_EQ(invoker_.calls()[1].prompt, "held, edited");
  EXPECT_EQ(run_of(edited)->status, "succeeded");
}

// Tasks that wait for a run permit are asked about again when their turn comes: once
// auto-generation is turned off, or paused by a slot that used up its tries, none of them pays
// for a request, and none counts a try or writes a line. Turned on again, the slots they held
// are run on their first try.
TEST_F(SchedulerTest, TasksWaitingForAPermitSendNothingOnceTurnedOffOrPaused) {
  struct Case {
    const char* name;
    bool fails;  // the run that holds the permit fails (and pauses), else it is turned off
  };
  for (const Case c : {Case{"turned off", false}, Case{"paused", true}}) {
    SCOPED_TRACE(c.name);
    scheduler_ = make_scheduler();
    invoker_.reset();
    enable(Value{{"maxConcurrent", 1}, {"maxRetries", 0}, {"pauseOnFailure", true}});
    if (c.fails) invoker_.fail_with("PelmAPI HTTP 503");
    const std::string project = std::string("p-") + (c.fails ? "paused" : "off");
    std::vector<std::string> ids;
    for (const char* name : {"a", "b", "c"}) {
      ids.push_back(project + "-" + name);
      save_slot(project, ids.back(), "image", Value{{"prompt", ids.back()}});
    }
    const std::size_t log_before = scheduler_log().size();
    invoker_.hold();
    tick();
    ASSERT_TRUE(invoker_.wait_for_active(1));
    if (!c.fails) set_enabled(false);
    invoker_.release();
    scheduler_->wait_idle();

    ASSERT_EQ(invoker_.calls().size(), 1u);
    const std::string first = invoker_.calls()[0].prompt;
    const auto first_run = run_of(slot(first));
    ASSERT_TRUE(first_run);
    const std::vector<std::string> all = scheduler_log();
    const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(log_before),
                                       all.end());
    if (c.fails) {
      EXPECT_THAT(log, ElementsAre("scheduler.enabled",
                                   "scheduler.failed slot=" + first +
                                       " attempt=1 exhausted=true error=PelmAPI HTTP 503"));
    } else {
      EXPECT_THAT(log, ElementsAre("scheduler.enabled",
                                   "scheduler.succeeded slot=" + first + " run=" + first_run->id));
    }
    for (const std::string& id : ids) {
      if (id != first) {
        EXPECT_FALSE(run_of(slot(id))) << id;
      }
    }

    invoker_.set_answer({});
    set_enabled(false);
    pass();
    set_enabled(true);
    pass();
    EXPECT_EQ(invoker_.calls().size(), c.fails ? 4u : 3u);
    for (const std::string& id : ids) {
      if (id == first) continue;
      const auto run = run_of(slot(id), 0);
      ASSERT_TRUE(run) << id;
      EXPECT_EQ(run->status, "succeeded") << id;
    }
  }
}

// A Run now of a slot revision that ended with its result paid for that revision: no tick runs
// it, nor one after a restart; its next revision is run. One that ended with an error paid for
// nothing kept: its revision is run.
TEST_F(SchedulerTest, SlotRevisionWhoseRunNowEndedWithItsResultIsNeverRun) {
  enable();
  const auto paid = save_slot("p1", "paid", "image", Value{{"prompt", "paid"}});
  const auto failed = save_slot("p1", "failed", "image", Value{{"prompt", "failed"}});
  int rows = 0;
  // A window's Run now as its rows are written: the trace before it goes out, then its end at
  // the trace's time, maybe on another node.
  const auto run_now = [&](const records::GenerationSlotRecord& slot, const char* how,
                           Value ended) {
    const Value request{
        {"kind", "image"},           {"prompt", slot.id}, {"requestId", "gen-" + slot.id},
        {"revision", slot.revision}, {"road", "run"},     {"slotId", slot.id}};
    Value traced = request;
    traced["sent"] = true;
    Value end = request;
    end[how] = std::move(ended);
    for (auto [node, input] : {std::pair{"node-1", traced}, std::pair{"node-2", end}}) {
      const records::GenerationInputRecord record{
          "input-" + std::to_string(++rows), "p1", "scene-p1", node, input,
          "2025-03-01T08:15:30.000Z"};
      ASSERT_TRUE(store::append_generation_input(runtime_->store, record));
    }
  };
  run_now(paid, "result", Value{{"assetId", "a1"}, {"mime", "image/png"}});
  run_now(failed, "error", "PelmAPI HTTP 503");

  pass();
  pass();
  ASSERT_EQ(invoker_.calls().size(), 1u);
  EXPECT_EQ(invoker_.calls()[0].prompt, "failed");
  EXPECT_EQ(run_of(failed)->status, "succeeded");
  EXPECT_FALSE(run_of(paid));
  EXPECT_FALSE(slot("paid").current_result) << "its result is on its node, not in the slot";
  scheduler_ = make_scheduler();
  pass();
  EXPECT_EQ(invoker_.calls().size(), 1u);

  const auto edited = save_slot("p1", "paid", "image", Value{{"prompt", "paid, edited"}});
  pass();
  ASSERT_EQ(invoker_.calls().size(), 2u);
  EXPECT_EQ(invoker_.calls()[1].prompt, "paid, edited");
  EXPECT_EQ(run_of(edited)->status, "succeeded");
}

// A window's Run now that goes out while a slot task of its revision waits for its permit: the
// task goes away when its turn comes, without a try counted or a line written. Once the Run now
// ended with its result, the revision is never run; once it failed, the revision is run on its
// first try.
TEST_F(SchedulerTest, TaskOfARevisionWhoseRunNowIsInFlightGoesAwayWithoutATry) {
  enable(Value{{"maxConcurrent", 1}});
  const auto blocker = save_slot("p1", "blocker", "image", Value{{"prompt", "blocker"}});
  invoker_.hold();
  tick();
  ASSERT_TRUE(invoker_.wait_for_active(1));
  // Saved and taken by a tick while the blocker holds the only permit: their tasks wait.
  const auto answered = save_slot("p1", "answered", "image", Value{{"prompt", "answered"}});
  const auto errored = save_slot("p1", "errored", "image", Value{{"prompt", "errored"}});
  const auto control = save_slot("p1", "control", "image", Value{{"prompt", "control"}});
  tick();
  for (const auto& s : {answered, errored}) {
    service::PaidAsk ask{.road = service::PaidRoad::Run,
                         .request_id = "gen-" + s.id,
                         .project_id = "p1",
                         .slot_id = s.id,
                         .revision = s.revision,
                         .scene_id = "scene-p1",
                         .node_id = "node-" + s.id,
                         .record = Value{{"kind", "image"}, {"prompt", s.id}},
                         .scheduler_sends = {}};
    auto admitted = runtime_->paid_requests.admit(*runtime_, std::move(ask));
    ASSERT_TRUE(admitted) << admitted.error().message();
  }
  invoker_.release();
  scheduler_->wait_idle();

  std::vector<std::string> prompts;
  for (const InvokeRequest& call : invoker_.calls())
    prompts.push_back(call.prompt);
  EXPECT_THAT(prompts, UnorderedElementsAre("blocker", "control"));
  EXPECT_FALSE(run_of(answered));
  EXPECT_FALSE(run_of(errored));
  EXPECT_THAT(scheduler_log(),
              UnorderedElementsAre("scheduler.enabled",
                                   "scheduler.succeeded slot=blocker run=" + run_of(blocker)->id,
                                   "scheduler.succeeded slot=control run=" + run_of(control)->id));
  pass();  // still in flight
  EXPECT_EQ(invoker_.calls().size(), 2u);

  ASSERT_TRUE(runtime_->paid_requests.finish(
      *runtime_, "gen-answered",
      service::PaidEnd{.result = Value{{"assetId", "a1"}}, .error = std::nullopt}));
  ASSERT_TRUE(runtime_->paid_requests.finish(
      *runtime_, "gen-errored",
      service::PaidEnd{.result = std::nullopt, .error = "PelmAPI HTTP 503"}));
  pass();
  pass();
  ASSERT_EQ(invoker_.calls().size(), 3u);
  EXPECT_EQ(invoker_.calls()[2].prompt, "errored");
  const auto run = run_of(errored, 0);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  EXPECT_FALSE(run_of(answered));
}

// A slot bound to a canvas node that the person deleted, the canvas saved since, is not run:
// no node would show what it paid for. Once the node is back and saved, it is run. A slot
// committed for a node that is only on a canvas not saved yet is run at once, as any other:
// the saved scene that lacks its node is older than the slot.
TEST_F(SchedulerTest, SlotBoundToANodeGoneFromTheCanvasIsNotRun) {
  enable();
  const auto scene = [](std::initializer_list<const char*> nodes, std::int64_t revision) {
    Value out{{"edges", Value::array()},
              {"id", "scene-p1"},
              {"nodes", Value::array()},
              {"projectId", "p1"},
              {"revision", revision}};
    for (const char* node : nodes)
      out["nodes"].push_back(Value{{"id", node}});
    return out;
  };
  const auto project =
      create("p1", Value{{"canvasScene", scene({"kept", "deleted"}, 0)}, {"title", "p1"}});
  projects_.insert("p1");
  const auto commit_slot = [&](const char* node) {
    records::GenerationSlotSave save = testing::ready_slot("p1", "image", Value{{"prompt", node}});
    save.id = node;
    save.instance_key = node;
    save.object_binding = Value{
        {"kind", "scene.node"}, {"nodeId", node}, {"projectId", "p1"}, {"sceneId", "scene-p1"}};
    ASSERT_TRUE(service::workbench_slots_save(*runtime_, client_, save));
  };
  const auto prompts = [&] {
    std::vector<std::string> out;
    for (const InvokeRequest& call : invoker_.calls())
      out.push_back(call.prompt);
    return out;
  };
  clock_->advance(1s);
  commit_slot("kept");
  commit_slot("deleted");

  // The person deleted the node "deleted" and saved the canvas.
  clock_->advance(1s);
  Value deleted = project.document;
  deleted["canvasScene"] = scene({"kept"}, 1);
  const auto saved = store::save_project(runtime_->store, "p1", project.revision, deleted);
  ASSERT_TRUE(saved) << saved.error().message();
  // Then added the node "added" and committed its slot; the canvas is not saved yet.
  clock_->advance(1s);
  commit_slot("added");
  pass();
  pass();
  EXPECT_THAT(prompts(), UnorderedElementsAre("kept", "added"));
  EXPECT_FALSE(run_of(slot("deleted")));

  // Undid the deletion; the host saved the canvas.
  clock_->advance(1s);
  ASSERT_TRUE(store::commit_scene_persistence_batch(runtime_->store, "p1", "scene-p1", 2,
                                                    scene({"kept", "deleted", "added"}, 2), {}));
  pass();
  EXPECT_THAT(prompts(), UnorderedElementsAre("kept", "added", "deleted"));
  const auto run = run_of(slot("deleted"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
}

TEST_F(SchedulerTest, DisabledOrUninstalledPackageRunsNothing) {
  save_slot("p1", "s1", "image");
  pass();  // installed, disabled as it comes
  EXPECT_TRUE(invoker_.calls().empty());

  ASSERT_TRUE(service::plugins_uninstall(*runtime_, client_, packages::kAutoGenerationPackageId));
  pass();
  EXPECT_TRUE(invoker_.calls().empty());
  EXPECT_TRUE(scheduler_log().empty());
  EXPECT_FALSE(run_of(slot("s1")));
}

// The configure command stores any values as they come (and a file edited by hand may hold
// anything): values that do not read as settings give the defaults, all of them.
TEST_F(SchedulerTest, ConfigurationThatDoesNotDecodeGivesTheDefaults) {
  std::size_t runs = 0;
  for (const char* stored : {
           "5",
           R"({"maxConcurrent":-5,"maxRetries":"many","capabilities":"image","bogus":true})",
           R"({"maxConcurrent":1e300,"capabilities":["image",3]})",
           R"({"requireCommitted":null})",
       }) {
    SCOPED_TRACE(stored);
    enable(json::parse(stored).value());
    const std::string project = "p" + std::to_string(runs);
    save_slot(project, project + "-image", "image");
    save_slot(project, project + "-music", "music");
    pass();
    runs += 2;
    EXPECT_EQ(invoker_.calls().size(), runs);
  }
}

// Stopping cancels a run waiting on the remote service; its run stays "running" for the next
// start, which takes it up again.
TEST_F(SchedulerTest, StopCancelsRunsInFlightAndTheNextStartLeavesThemCutOff) {
  enable();
  const auto saved = save_slot("p1", "s1", "image");
  invoker_.hold();
  tick();
  ASSERT_TRUE(invoker_.wait_for_active(1));
  scheduler_->stop();
  EXPECT_EQ(invoker_.active(), 0);
  EXPECT_EQ(run_of(saved)->status, "running");
  EXPECT_EQ(scheduler_log().size(), 1u) << "a cancelled run is not a failed attempt";

  // Its request had left: the next start pays for it no more.
  invoker_.release();
  scheduler_ = make_scheduler();
  pass();
  EXPECT_EQ(invoker_.calls().size(), 1u);
  EXPECT_EQ(run_of(saved)->status, "running");
}

// A person's cancel of a scheduler request ends its task at once, without waiting for the
// service's answer: its run ends cancelled (paid, it had left), the revision reads cancelled in
// the host's words, and with one at a time the slot waiting for the permit is sent right after,
// while the first answer still has not come.
TEST_F(SchedulerTest, ACancelEndsTheTaskAtOnceAndFreesItsPermit) {
  enable(Value{{"maxConcurrent", 1}});
  const auto a = save_slot("p1", "a", "image", Value{{"prompt", "a"}});
  const auto b = save_slot("p1", "b", "image", Value{{"prompt", "b"}});
  invoker_.hold();
  tick();
  ASSERT_TRUE(invoker_.wait_for_active(1));
  const bool a_first = invoker_.calls()[0].prompt == "a";
  const auto& first = a_first ? a : b;
  const auto& second = a_first ? b : a;
  const std::string key = run_idempotency_key(attempt_key("p1", first.id, first.revision), 0);
  auto cancelled = runtime_->paid_requests.cancel(*runtime_, key);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_TRUE(cancelled->paid);

  // The invoker still holds every call: only the cancel ended the first.
  for (int i = 0; i < 60000 && invoker_.calls().size() < 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(invoker_.calls().size(), 2u);
  EXPECT_EQ(invoker_.calls()[1].prompt, second.id);
  EXPECT_EQ(run_of(first)->status, "failed");
  EXPECT_EQ(events_of(run_of(first)->id).back(),
            "failed " + json::write(Value{{"error", service::kCancelledAfterSending}}));
  const store::SlotRevision revision{first.id, first.revision};
  auto states =
      runtime_->paid_requests.read_revisions(runtime_->store, "p1", std::span(&revision, 1));
  ASSERT_TRUE(states);
  ASSERT_TRUE((*states)[0].latest);
  EXPECT_EQ((*states)[0].latest->state, "cancelled");
  EXPECT_EQ((*states)[0].latest->cancelled_by, "person");
  EXPECT_TRUE((*states)[0].latest->paid);
  EXPECT_TRUE((*states)[0].held);

  invoker_.release();
  scheduler_->wait_idle();
  EXPECT_EQ(run_of(second)->status, "succeeded");
  EXPECT_THAT(scheduler_log(), Not(Contains(::testing::HasSubstr("slot=" + first.id))))
      << "a cancelled request is no failed try";
}

TEST_F(SchedulerTest, ThreadRunsTheLoopUnderItsNameUntilStopped) {
  enable();
  save_slot("p1", "s1", "image");
  invoker_.hold();
  auto thread = AutoGenerationThread::start(
      runtime_, scheduler_client_,
      SchedulerOptions{.invoke = invoker_.invoker(), .tick_period = 1ms, .permit_poll = 1ms});
  ASSERT_TRUE(thread);
  ASSERT_TRUE(invoker_.wait_for_active(1));
  EXPECT_THAT(thread_names(), Contains("pelm-auto-gener"));

  thread->stop();
  EXPECT_THAT(thread_names(), Not(Contains("pelm-auto-gener")));
  EXPECT_EQ(invoker_.active(), 0);
}

}  // namespace
}  // namespace pelm::automation
