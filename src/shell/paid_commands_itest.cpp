// The pages' paid requests through the host, on a real runtime signed in to the fake remote
// service: the gate's decision and trace before the request leaves, the end row after its
// answer, and a cancel while the answer is pending.
#include "shell/paid_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "json/test_support.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "service/generation_ops.hpp"
#include "service/paid_requests.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/generation.hpp"
#include "store/store_test_support.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::shell {
namespace {

using fakes::json_reply;
using fakes::Reply;
using json::Value;
using json::testing::json_of;
using records::GenerationInputRecord;
using namespace std::chrono_literals;

class PaidCommandsTest : public service::testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    if (HasFatalFailure()) return;
    auto session = sdk::testing::open_test_session(data_.path() / "remote-sdk", nullptr, {},
                                                   remote_.base_url());
    records::PelmSessionState state = sdk::default_session_state(remote_.base_url());
    state.configured = true;
    ASSERT_TRUE(session->commit_sign_in("sk-test-key", state));
    use_session(std::move(session));
    remote_.set_contract("m-chat", {R"({"id":"m-chat","version":"2024-06","pricing":{"unit":"call"},
                      "operations":[{"operation":"chat","path":"/v1/chat",
                                     "output_types":["text"]}]})"});
    answer_with(hello());

    create("p1", Value{{"title", "p1"}});
    auto saved = save_slot("s1", "instance", "text", Value{{"prompt", "say hello"}});
    ASSERT_TRUE(saved) << saved.error().message();
    revision_ = saved->revision;
  }

  // Saves the ready slot `id` of p1 (over `base_revision` when given).
  Result<records::GenerationSlotRecord> save_slot(const std::string& id,
                                                  const std::string& instance_key,
                                                  const std::string& capability, Value input,
                                                  std::optional<std::int64_t> base_revision = {}) {
    records::GenerationSlotSave save;
    save.id = id;
    save.project_id = "p1";
    save.definition_id = "definition";
    save.instance_key = instance_key;
    save.capability = capability;
    save.object_binding = Value::object();
    save.input = std::move(input);
    save.prompt = Value::object();
    save.references = Value::array();
    save.readiness_status = "ready";
    save.base_revision = base_revision;
    return service::workbench_slots_save(*runtime_, client_, save);
  }

  static Reply hello() {
    return fakes::event_stream_reply(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\ndata: [DONE]\n\n"});
  }

  // Answers the chat route with `reply`, keeping the slot's rows as they stood when the request
  // arrived.
  void answer_with(Reply reply) {
    remote_.on("POST", "/v1/chat", [this, reply](const fakes::RecordedRequest&) {
      auto rows = run_rows();
      std::lock_guard lock(mutex_);
      rows_at_request_ = std::move(rows);
      rows_read_ = true;
      return reply;
    });
  }
  std::vector<GenerationInputRecord> rows_at_request() {
    std::lock_guard lock(mutex_);
    return rows_at_request_;
  }
  // Waits (up to half a minute) until the chat route has read the rows at its request's arrival.
  bool wait_for_rows_at_request() {
    for (int i = 0; i < 30000; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (rows_read_) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // A Run now of slot s1 at `revision` (its own by default) from node-1.
  Value run_now(const std::string& request, std::optional<std::int64_t> revision = {}) const {
    return Value{{"requestId", request},
                 {"road", "run"},
                 {"projectId", "p1"},
                 {"sceneId", "scene-p1"},
                 {"nodeId", "node-1"},
                 {"slotId", "s1"},
                 {"revision", revision.value_or(revision_)},
                 {"record", Value{{"kind", "text"}, {"model", "m-chat"}, {"prompt", "say hello"}}},
                 {"model", "m-chat"},
                 {"kind", "text"},
                 {"prompt", "say hello"},
                 {"parameters", Value{{"stream", true}}}};
  }
  // What the end row of a request that left once says of its sends.
  static Value sent_once() {
    return Value::array({Value{{"after", nullptr}, {"at", "2025-03-01T08:15:30.000Z"}}});
  }

  // The request a Run now's rows record (without how it ended).
  Value recorded(const std::string& request) const {
    return Value{{"kind", "text"},       {"model", "m-chat"},     {"prompt", "say hello"},
                 {"requestId", request}, {"revision", revision_}, {"road", "run"},
                 {"slotId", "s1"}};
  }

  Result<Value> send(const Value& payload) {
    const service::DesktopServiceHandle handle{client_, runtime_};
    auto answer = fakes::run_task(
        send_paid_request(handle, payload, router::ProgressSink(sdk::discard_invoke_progress)));
    return answer ? std::move(*answer) : fail("unfinished");
  }
  Result<Value> cancel(const Value& payload) {
    return cancel_paid_request(service::DesktopServiceHandle{client_, runtime_}, payload);
  }

  std::vector<GenerationInputRecord> run_rows() const {
    return store::testing::run_rows_of_slot(runtime_->store, "p1", "s1");
  }
  static std::vector<Value> inputs_of(const std::vector<GenerationInputRecord>& rows) {
    std::vector<Value> out;
    for (const GenerationInputRecord& row : rows)
      out.push_back(row.input);
    return out;
  }

  fakes::FakeRemoteService remote_;
  std::int64_t revision_ = 0;
  std::mutex mutex_;
  std::vector<GenerationInputRecord> rows_at_request_;
  bool rows_read_ = false;
};

// A Run now's trace is in the store when its request reaches the remote service; the host
// writes its end once the answer comes: the result's summary, or the failure the window is
// answered with.
TEST_F(PaidCommandsTest, ARunNowIsTracedBeforeItLeavesAndEndedWhenItsAnswerComes) {
  struct Case {
    const char* name;
    Reply reply;
    const char* end;    // the member the end row adds
    Value ended;        // its value
    std::string error;  // the answer's failure, "" for an answer
  };
  const std::vector<Case> cases = {
      {"answered", hello(), "result", Value{{"text", "Hello"}}, ""},
      {"failed", json_reply(400, R"({"error":{"code":"bad","message":"nope"}})"), "error",
       "PelmAPI HTTP 400: nope", "PelmAPI HTTP 400: nope"},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    const std::string request = std::string("r-") + c.name;
    auto answer = send(run_now(request));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ((*answer)["response"]["outputText"], "Hello");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.error);
    }
    Value traced = recorded(request);
    traced["sent"] = true;
    traced["left"] = true;  // it left
    Value ended = recorded(request);
    ended[c.end] = c.ended;
    ended["sends"] = sent_once();
    const std::vector<GenerationInputRecord> at_request = rows_at_request();
    ASSERT_EQ(at_request.size(), before + 1);
    EXPECT_EQ(at_request.back().input, traced);
    const std::vector<GenerationInputRecord> rows = run_rows();
    ASSERT_EQ(rows.size(), before + 2);
    EXPECT_EQ(rows[before].input, traced);
    EXPECT_EQ(rows[before + 1].input, ended);
    EXPECT_EQ(rows[before + 1].node_id, "node-1");
    EXPECT_FALSE(runtime_->paid_requests.in_flight(request));
    before = rows.size();
  }
  EXPECT_EQ(remote_.requests_to("/v1/chat").size(), 2u);
}

// What the host refuses is the window's answer, and nothing leaves: the remote service sees no
// request and no row is written.
TEST_F(PaidCommandsTest, ARefusedRequestAnswersWhyAndSendsNothing) {
  ASSERT_TRUE(
      runtime_->paid_requests.admit(*runtime_, service::PaidAsk{.road = service::PaidRoad::Run,
                                                                .request_id = "in-flight",
                                                                .project_id = "p1",
                                                                .slot_id = "s1",
                                                                .revision = revision_,
                                                                .scene_id = "scene-p1",
                                                                .node_id = "node-2",
                                                                .record = Value::object(),
                                                                .scheduler_sends = {}}));
  const std::size_t rows_before = run_rows().size();
  const auto without = [&](const char* name) {
    Value payload = run_now("r1");
    payload.erase(name);
    return payload;
  };
  const auto with = [&](const char* name, Value value) {
    Value payload = run_now("r1");
    payload[name] = std::move(value);
    return payload;
  };
  struct Case {
    const char* name;
    Value payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"its revision's Run now in flight", run_now("r1"),
       std::string(service::kRunNowAlreadyRunning)},
      {"the slot at a newer revision", run_now("r1", revision_ - 1),
       "generation_slot_revision_conflict"},
      {"in flight already under its id", run_now("in-flight"), "paid_request_id_taken"},
      {"not an object", json_of("[1]"), "ipc_payload_object_required"},
      {"no request id", without("requestId"), "ipc_requestId_required"},
      {"a blank request id", with("requestId", " "), "ipc_requestId_required"},
      {"no road", without("road"), "ipc_road_required"},
      {"the scheduler's road", with("road", "auto"), "ipc_road_required"},
      {"a Run now without its slot", without("slotId"), "ipc_slotId_required"},
      {"a Run now without its node", without("nodeId"), "ipc_nodeId_required"},
      {"a revision that is not an integer", with("revision", "2"), "ipc_revision_required"},
      {"a shown Run now that is neither a text nor null", with("shownRunNow", 3),
       "ipc_shownRunNow_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.payload);
    EXPECT_EQ(answer ? json::write(*answer) : answer.error().message(), c.error);
  }
  EXPECT_TRUE(remote_.requests().empty());
  EXPECT_EQ(run_rows().size(), rows_before);
  EXPECT_EQ(runtime_->paid_requests.in_flight_of_project("p1"),
            std::vector<std::string>{"in-flight"});
  auto unnamed = cancel(Value::object());
  EXPECT_EQ(unnamed ? json::write(*unnamed) : unnamed.error().message(), "ipc_requestId_required");
}

// A cancel once the request has left (the remote service has it) writes its row at once: paid
// for. The answer, when it comes, is dropped: no result row follows, and the send answers that
// it was cancelled after it was sent. A second cancel finds it ended.
TEST_F(PaidCommandsTest, ACancelAfterTheRequestLeftWritesItsRowAndDropsTheAnswer) {
  fakes::Gate gate;
  Reply held = hello();
  held.head_gate = gate;
  answer_with(held);
  std::optional<Result<Value>> cancelled;
  std::vector<GenerationInputRecord> after_cancel;
  std::jthread person([&] {
    // The cancel comes once the remote service has the request and the rows it met are read.
    if (wait_for_rows_at_request()) {
      cancelled = cancel(Value{{"requestId", "r-cancel"}});
      after_cancel = run_rows();
    }
    gate.open();
  });
  auto answer = send(run_now("r-cancel"));
  person.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), service::kCancelledAfterSending);

  ASSERT_TRUE(cancelled && *cancelled) << (cancelled ? cancelled->error().message() : "none");
  EXPECT_EQ(**cancelled, json_of(R"({"cancelled":true,"paid":true})"));
  Value traced = recorded("r-cancel");
  traced["sent"] = true;
  traced["left"] = true;  // it left
  Value cancel_row = recorded("r-cancel");
  cancel_row["cancelled"] = true;
  cancel_row["paid"] = true;
  cancel_row["sends"] = sent_once();
  EXPECT_EQ(inputs_of(rows_at_request()), std::vector<Value>{traced});
  EXPECT_EQ(inputs_of(after_cancel), (std::vector<Value>{traced, cancel_row}));
  EXPECT_EQ(inputs_of(run_rows()), (std::vector<Value>{traced, cancel_row}));
  EXPECT_EQ(remote_.requests_to("/v1/chat").size(), 1u);

  auto again = cancel(Value{{"requestId", "r-cancel"}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, json_of(R"({"cancelled":false,"paid":true})"));
}

// A cancel that comes before the request leaves sends nothing and says it was not paid: while it
// is being prepared (its model's contract still coming), or before the host has even admitted
// it (then nothing is written at all).
TEST_F(PaidCommandsTest, ACancelBeforeTheRequestLeavesSendsNothing) {
  fakes::Gate gate;
  remote_.set_contract("m-chat", {R"({"id":"m-chat","version":"2024-06","pricing":{"unit":"call"},
                      "operations":[{"operation":"chat","path":"/v1/chat",
                                     "output_types":["text"]}]})",
                                  "", std::chrono::milliseconds(0), gate, std::nullopt});
  std::optional<Result<Value>> cancelled;
  std::jthread person([&] {
    for (int i = 0; i < 30000 && remote_.contract_requests().empty(); ++i)
      std::this_thread::sleep_for(1ms);
    cancelled = cancel(Value{{"requestId", "r-early"}});
    gate.open();
  });
  auto answer = send(run_now("r-early"));
  person.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), service::kCancelledBeforeSending);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(**cancelled, json_of(R"({"cancelled":true,"paid":false})"));
  Value traced = recorded("r-early");
  traced["sent"] = true;
  traced["left"] = false;  // it never left
  Value cancel_row = recorded("r-early");
  cancel_row["cancelled"] = true;
  cancel_row["paid"] = false;
  EXPECT_EQ(inputs_of(run_rows()), (std::vector<Value>{traced, cancel_row}));
  EXPECT_TRUE(remote_.requests_to("/v1/chat").empty());

  // Cancelled before the host had it: refused when it comes, nothing written, nothing sent.
  auto first = cancel(Value{{"requestId", "r-earlier"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json_of(R"({"cancelled":true,"paid":false})"));
  auto refused = send(run_now("r-earlier"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), service::kCancelledBeforeSending);
  EXPECT_EQ(run_rows().size(), 2u);
  EXPECT_TRUE(remote_.requests_to("/v1/chat").empty());
}

// Every attempt of a window's paid request passes the host's last look: the client sends an
// answered 503 or 429 again unless a cancel came meanwhile, and the end row says each attempt
// that left and why it went again. Counted on the fake remote service, for a slot's Run now and
// for Generate's request of a node.
TEST_F(PaidCommandsTest, EachAttemptOfAWindowsRequestPassesTheLastLook) {
  struct Case {
    const char* name;
    const char* road;
    int first;    // the status of the first answer
    bool cancel;  // a cancel while the first attempt is answered
    std::size_t requests;
  };
  const Case cases[] = {
      {"Run now, 503, nothing between", "run", 503, false, 2},
      {"Run now, 503, cancel between", "run", 503, true, 1},
      {"Run now, 429, nothing between", "run", 429, false, 2},
      {"Run now, 429, cancel between", "run", 429, true, 1},
      {"Generate, 503, nothing between", "prompt", 503, false, 2},
      {"Generate, 503, cancel between", "prompt", 503, true, 1},
      {"Generate, 429, cancel between", "prompt", 429, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "r-attempts-" + std::to_string(++n);
    fakes::Gate gate;
    auto calls = std::make_shared<std::atomic<int>>(0);
    remote_.on("POST", "/v1/chat", [&c, gate, calls](const fakes::RecordedRequest&) {
      if (++*calls > 1) return json_reply(200, R"({"text":"Hello"})");
      Reply busy = json_reply(c.first, R"({"message":"busy"})");
      if (c.cancel) busy.head_gate = gate;
      return busy;
    });
    const std::size_t before = remote_.requests_to("/v1/chat").size();
    Value payload = run_now(request);
    payload["parameters"] = Value::object();  // an answer in one piece: retried as any request
    const std::string node = std::string(c.road) == "run" ? "node-1" : "g-" + request;
    if (std::string(c.road) == "prompt") {
      payload = Value{
          {"requestId", request}, {"road", "prompt"},
          {"projectId", "p1"},    {"sceneId", "scene-p1"},
          {"nodeId", node},       {"record", Value{{"kind", "text"}, {"prompt", "say hello"}}},
          {"model", "m-chat"},    {"kind", "text"},
          {"prompt", "say hello"}};
    }
    std::optional<Result<Value>> cancelled;
    std::jthread person([&] {
      if (!c.cancel) return;
      for (int i = 0; i < 30000 && calls->load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
      cancelled = cancel(Value{{"requestId", request}});
      gate.open();
    });
    auto answer = send(payload);
    person.join();
    EXPECT_EQ(remote_.requests_to("/v1/chat").size() - before, c.requests);

    records::GenerationInputQuery query;
    query.project_id = "p1";
    query.node_id = node;
    query.limit = 50;
    auto rows = store::list_generation_inputs(runtime_->store, query);
    ASSERT_TRUE(rows);
    std::optional<Value> end;
    for (const GenerationInputRecord& row : *rows) {
      if (row.input.value("requestId", "") == request && !row.input.contains("sent"))
        end = row.input;
    }
    ASSERT_TRUE(end);
    const Value& sends = (*end)["sends"];
    ASSERT_EQ(sends.size(), c.requests) << end->dump();
    EXPECT_EQ(sends[0]["after"], nullptr);
    if (c.cancel) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), service::kCancelledAfterSending);
      ASSERT_TRUE(cancelled && *cancelled);
      EXPECT_EQ(**cancelled, json_of(R"({"cancelled":true,"paid":true})"));
      EXPECT_EQ((*end)["cancelled"], true);
      EXPECT_EQ((*end)["paid"], true);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ((*end)["result"], json_of(R"({"text":"Hello"})"));
      EXPECT_EQ(sends[1]["after"], "PelmAPI HTTP " + std::to_string(c.first) + ": busy");
    }
    EXPECT_FALSE(runtime_->paid_requests.in_flight(request));
  }
}

// A node's history from the host's record: each request once, newest first, in the state the
// host reads; a request cut off long ago is still there when newer rows fill the rows read.
TEST_F(PaidCommandsTest, ANodesHistoryKeepsItsCutOffRequestsHoweverOld) {
  const auto append = [&](const std::string& id, Value input, const std::string& at) {
    ASSERT_TRUE(store::append_generation_input(
        runtime_->store,
        GenerationInputRecord{id, "p1", "scene-p1", "node-1", std::move(input), at}));
  };
  append("old-trace",
         Value{{"prompt", "old"}, {"requestId", "old"}, {"road", "prompt"}, {"sent", true}},
         "2025-01-01T00:00:00.000Z");
  for (std::uint64_t i = 0; i < kHistoryRowsRead; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-02-01T00:%02d:%02d.000Z", static_cast<int>(i / 60),
                  static_cast<int>(i % 60));
    append("auto-" + std::to_string(i), Value{{"road", "auto"}, {"result", Value::object()}}, at);
  }
  ASSERT_TRUE(send(run_now("r-new")));
  const service::DesktopServiceHandle handle{client_, runtime_};
  auto history = paid_request_history(handle, json_of(R"({"nodeId":"node-1","projectId":"p1"})"));
  ASSERT_TRUE(history) << history.error().message();
  const Value& entries = (*history)["entries"];
  // The rows read: r-new's two (one entry) and 198 others; then the old trace.
  ASSERT_EQ(entries.size(), 1 + (kHistoryRowsRead - 2) + 1);
  EXPECT_EQ(entries[0]["requestId"], "r-new");
  EXPECT_EQ(entries[0]["state"], "done");
  EXPECT_EQ(entries[0]["paid"], true);
  EXPECT_EQ(entries[0]["sends"], sent_once());
  EXPECT_EQ(entries[0]["dismissed"], false);
  EXPECT_EQ(entries[1]["requestId"], nullptr);
  EXPECT_EQ(entries[1]["state"], "done");
  const Value& oldest = entries.back();
  EXPECT_EQ(oldest["requestId"], "old");
  EXPECT_EQ(oldest["state"], "interrupted");
  EXPECT_EQ(oldest["end"], nullptr);
  EXPECT_EQ(oldest["trace"]["prompt"], "old");
  EXPECT_EQ(paid_request_history(handle, json_of(R"({"projectId":"p1"})")).error().message(),
            "ipc_nodeId_required");
}

// A scheduler request of a node's slot is in its history with what it asked: the prompt, model
// and kind of the slot revision its run was made for, whatever the slot says now.
TEST_F(PaidCommandsTest, ANodesHistoryTellsWhatEachSchedulerRequestAsked) {
  auto first = save_slot("s2", "node-2", "image",
                         Value{{"kind", "image"}, {"model", "m-img"}, {"prompt", "a cat"}});
  ASSERT_TRUE(first) << first.error().message();
  auto second = save_slot("s2", "node-2", "image", Value{{"kind", "image"}, {"prompt", "a dog"}},
                          first->revision);
  ASSERT_TRUE(second) << second.error().message();
  for (const std::int64_t revision : {first->revision, second->revision}) {
    const std::string key =
        service::scheduler_run_key(service::scheduler_attempt_key("p1", "s2", revision), 0);
    auto run = store::create_workbench_run(runtime_->store, "p1", "definition", key, std::nullopt,
                                           revision);
    ASSERT_TRUE(run);
    clock_->advance(1s);
  }

  const service::DesktopServiceHandle handle{client_, runtime_};
  auto history = paid_request_history(handle, json_of(R"({"nodeId":"node-2","projectId":"p1"})"));
  ASSERT_TRUE(history) << history.error().message();
  const Value& entries = (*history)["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["road"], "auto");
  EXPECT_EQ(entries[0]["trace"], (Value{{"kind", "image"},
                                        {"model", ""},
                                        {"prompt", "a dog"},
                                        {"revision", second->revision},
                                        {"slotId", "s2"}}));
  EXPECT_EQ(entries[1]["trace"], (Value{{"kind", "image"},
                                        {"model", "m-img"},
                                        {"prompt", "a cat"},
                                        {"revision", first->revision},
                                        {"slotId", "s2"}}));
  // Cut off by an earlier process before either left: neither was sent, nor paid.
  EXPECT_EQ(entries[0]["state"], "notSent");
  EXPECT_EQ(entries[1]["paid"], false);
}

// What the store keeps of requests of an earlier process: a Run now's rows on node-1, a
// scheduler run of slot s-node, bound to node-1 (with the attempts that left).
class EarlierRequestsTest : public PaidCommandsTest {
 protected:
  void SetUp() override {
    PaidCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    auto saved = save_slot("s-node", "node-1", "text", Value{{"prompt", "say hello"}});
    ASSERT_TRUE(saved) << saved.error().message();
    node_revision_ = saved->revision;
  }

  void append(const std::string& id, Value input) {
    ASSERT_TRUE(store::append_generation_input(
        runtime_->store, GenerationInputRecord{id, "p1", "scene-p1", "node-1", std::move(input),
                                               "2025-03-01T08:00:00.000Z"}));
  }
  // A Run now's trace, whose first attempt had left or not.
  void trace(const std::string& request, bool left) {
    Value input = recorded(request);
    input["sent"] = true;
    input["left"] = left;
    append(request + "-trace", std::move(input));
  }
  // A person's Dismiss of the request, as the slot panel writes it.
  void dismissal(const std::string& request) {
    Value input = recorded(request);
    input["dismissed"] = true;
    append(request + "-dismissed", std::move(input));
  }
  // A scheduler run of s-node cut off by the end of its process, after `sends` attempts had
  // left (its key's try: `sends`, to keep the keys apart).
  std::string scheduler_run(std::uint32_t sends) {
    const std::string key = service::scheduler_run_key(
        service::scheduler_attempt_key("p1", "s-node", node_revision_), sends);
    auto run = store::create_workbench_run(runtime_->store, "p1", "definition", key, std::nullopt,
                                           node_revision_);
    EXPECT_TRUE(run);
    EXPECT_TRUE(store::set_workbench_run_status(runtime_->store, run->id, "running"));
    for (std::uint32_t i = 0; i < sends; ++i) {
      const std::optional<std::string> after =
          i == 0 ? std::nullopt : std::optional<std::string>("PelmAPI HTTP 503: busy");
      EXPECT_TRUE(store::record_request_send(
          runtime_->store, key, i, "2025-03-01T08:00:0" + std::to_string(i) + ".000Z", after));
    }
    return key;
  }
  Value history() {
    auto read = paid_request_history(service::DesktopServiceHandle{client_, runtime_},
                                     json_of(R"({"nodeId":"node-1","projectId":"p1"})"));
    EXPECT_TRUE(read) << read.error().message();
    return read ? (*read)["entries"] : Value::array();
  }
  static const Value* entry_of(const Value& entries, const std::string& request) {
    for (const Value& entry : entries) {
      if (entry["requestId"] == request) return &entry;
    }
    return nullptr;
  }

  std::int64_t node_revision_ = 0;
};

// A cancel of a request this process never knew (one of an earlier run) cancels nothing and
// says what its record says it cost; one the store has no record of is kept for when it comes.
TEST_F(EarlierRequestsTest, ACancelOfARequestOfAnEarlierRunAnswersFromItsRecord) {
  trace("r-left", true);
  trace("r-unsent", false);
  trace("r-failed", false);
  Value failed = recorded("r-failed");
  failed["error"] = "PelmAPI transport error: http_transfer_failed";
  failed["paid"] = false;
  append("r-failed-end", failed);
  trace("r-dismissed", true);
  dismissal("r-dismissed");
  const std::string cut_off_after_sending = scheduler_run(1);
  const std::string cut_off_before_sending = scheduler_run(0);
  struct Case {
    std::string request;
    const char* answer;
  };
  const Case cases[] = {
      {"r-left", R"({"cancelled":false,"paid":true})"},
      {"r-unsent", R"({"cancelled":false,"paid":false})"},
      {"r-failed", R"({"cancelled":false,"paid":false})"},
      {"r-dismissed", R"({"cancelled":false,"paid":true})"},
      {cut_off_after_sending, R"({"cancelled":false,"paid":true})"},
      {cut_off_before_sending, R"({"cancelled":false,"paid":false})"},
      {"r-unknown", R"({"cancelled":true,"paid":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = cancel(Value{{"requestId", c.request}});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, json_of(c.answer));
  }
  // The unknown one was kept: refused when it comes.
  auto refused = send(run_now("r-unknown"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), service::kCancelledBeforeSending);
  EXPECT_TRUE(remote_.requests_to("/v1/chat").empty());
}

// A person's Dismiss of a cut-off request hides it from its node, not what it cost: History
// tells it as it stood (interrupted, paid, each attempt that left) with the dismissal beside it,
// on both roads.
TEST_F(EarlierRequestsTest, HistoryKeepsWhatADismissedRequestCost) {
  trace("r-run", true);
  dismissal("r-run");
  const std::string scheduled = scheduler_run(2);
  dismissal(scheduled);
  trace("r-unsent", false);
  dismissal("r-unsent");
  const Value entries = history();
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  struct Case {
    std::string request;
    const char* state;
    bool paid;
    std::uint32_t attempts;
    const char* road;
  };
  const Case cases[] = {
      {"r-run", "interrupted", true, 1, "run"},
      {scheduled, "interrupted", true, 2, "auto"},
      {"r-unsent", "notSent", false, 0, "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Value* entry = entry_of(entries, c.request);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ((*entry)["state"], c.state);
    EXPECT_EQ((*entry)["paid"], c.paid);
    EXPECT_EQ((*entry)["attempts"], c.attempts);
    EXPECT_EQ((*entry)["dismissed"], true);
    EXPECT_EQ((*entry)["road"], c.road);
    EXPECT_EQ((*entry)["end"], nullptr);
  }
  // The scheduler's attempts that left, and why the second went.
  EXPECT_EQ((*entry_of(entries, scheduled))["sends"],
            json_of(R"([{"after":null,"at":"2025-03-01T08:00:00.000Z"},
                        {"after":"PelmAPI HTTP 503: busy","at":"2025-03-01T08:00:01.000Z"}])"));
}

}  // namespace
}  // namespace pelm::shell
