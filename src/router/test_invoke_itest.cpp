/*
 * Sends pelm.test.invoke through the router's dispatch against a fake remote service and checks
 * what comes out on each side: the answer, the progress reports, the text records on disk, the
 * requests the service got and the host's count of paid requests in flight. The fixture signs a
 * session in to the fake before each test, and invoke() runs one command to its end on the calling
 * thread. Tests replace the fake's routes to get an image, a failure or a held reply. Where a
 * command must be watched while it runs, a second thread looks at it and then opens the gate that
 * holds the reply.
 */
#include "router/test_invoke.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "router/progress_sink.hpp"
#include "router/router.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "service/paid_requests.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::router {
namespace {

namespace fs = std::filesystem;
using fakes::json_reply;
using fakes::Reply;
using json::testing::json_of;

// Both arguments are spliced in unescaped: `operations` must be the text of a whole JSON array,
// and `model` must need no escaping.
std::string contract(std::string_view model, std::string_view operations) {
  return R"({"id":")" + std::string(model) +
         R"(","version":"2024-06","pricing":{"unit":"call"},"operations":)" +
         std::string(operations) + "}";
}

// A runtime on a scratch data folder whose session is signed in to the fake remote service,
// which knows a streaming chat model and an image model.
class TestInvokeTest : public service::testing::RuntimeFixture {
 protected:
  // The base fixture goes first, since the session is opened inside its data folder and handed to
  // its runtime. The session and its saved state both take the fake's address, so that invocations
  // go to the fake. The sign-in is committed before use_session takes the session over. Only
  // m-chat is registered here; the image test registers its own model.
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto session = sdk::testing::open_test_session(data_.path() / "remote-sdk", nullptr, {},
                                                   remote_.base_url());
    records::PelmSessionState state = sdk::default_session_state(remote_.base_url());
    state.configured = true;
    ASSERT_TRUE(session->commit_sign_in("sk-test-key", state));
    use_session(std::move(session));
    remote_.set_contract("m-chat", {contract("m-chat", R"([{"operation":"chat",
        "path":"/v1/chat","output_types":["text"]}])")});
    // The second piece carries a delta and the end mark together, so the reader has to split
    // events inside one piece. The two deltas, "He" and "llo", make the text "Hello" and two token
    // reports.
    remote_.server().on(
        "POST", "/v1/chat",
        fakes::event_stream_reply({"data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n",
                                   "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\n"
                                   "data: [DONE]\n\n"}));
  }

  // The command as the router's table runs it, a paid request of the host's record; `paid_key`
  // the control API's idempotency key (none on the bridge).
  Result<json::Value> invoke(const std::string& payload, const ProgressSink& sink,
                             const std::string& client = {}, std::string paid_key = {}) {
    // An empty `client` means the fixture's own client; the denied case passes a stranger's id
    // instead.
    const service::DesktopServiceHandle handle{client.empty() ? client_ : client, runtime_};
    // A run that gives no result becomes the error "unfinished", so the tests have a single Result
    // to look at.
    auto out = fakes::run_task(dispatch_ipc_command("pelm.test.invoke", json_of(payload), handle,
                                                    sink, std::move(paid_key)));
    return out ? std::move(*out) : fail("unfinished");
  }

  // The text records written, by file name.
  std::vector<std::string> text_records() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
      // Matched by the last two folder names, bucket/text, at any depth, so the tests do not
      // depend on where in the data folder the bucket lies.
      if (entry.path().parent_path().filename() == "text" &&
          entry.path().parent_path().parent_path().filename() == "bucket") {
        names.push_back(entry.path().filename().string());
      }
    }
    // Directory iteration has no fixed order, and the set difference taken in the request id test
    // needs sorted input.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<fakes::RecordedRequest> chat_requests() const {
    return remote_.requests_to("/v1/chat");
  }

  // Built with the fixture object, before SetUp runs, so its address is there when the session is
  // opened.
  fakes::FakeRemoteService remote_;
};

// Several payloads have two faults, and the error tells which check came first: with `parameters`
// null and `model` blank, the answer names the parameters. Null is not the same as absent for
// `parameters` and `media`: absent takes the default, null is refused. One media entry that does
// not decode refuses the whole list.
TEST_F(TestInvokeTest, ReadsThePayloadInOrderBeforeAnythingRuns) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"null", "ipc_payload_object_required"},
      {R"(["model"])", "ipc_payload_object_required"},
      {R"({"parameters":null,"model":" "})", "ipc_parameters_object_required"},
      {R"({"parameters":[],"model":"m"})", "ipc_parameters_object_required"},
      {R"({"parameters":"{}"})", "ipc_parameters_object_required"},
      {R"({"media":null,"model":" "})", "ipc_media_array_required"},
      {R"({"media":{"kind":"image"}})", "ipc_media_array_required"},
      {R"({"media":[{"url":"https://x/a.png"}]})", "ipc_media_array_required"},
      {R"({"kind":"text","prompt":"hi"})", "ipc_model_required"},
      {R"({"model":"m-chat","kind":"\t","prompt":"hi"})", "ipc_kind_required"},
      {R"({"model":"m-chat","kind":"text","prompt":7})", "ipc_prompt_required"},
      {R"({"model":"m-chat","kind":"text","requestId":"r","prompt":""})", "ipc_prompt_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto answer = invoke(c.payload, ProgressSink(sdk::discard_invoke_progress));
    // If a payload is accepted by mistake, the answer itself is compared and so shows up in the
    // failure message.
    EXPECT_EQ(answer ? json::write(*answer) : answer.error().message(), c.error);
  }
  // This payload is valid, so the refusal comes from the capability check. That check is the first
  // step of prepare_invoke, ahead of the model choice and the text record.
  auto denied = invoke(R"({"model":"m-chat","kind":"text","prompt":"hi"})",
                       ProgressSink(sdk::discard_invoke_progress), service::testing::kStranger);
  EXPECT_EQ(denied ? "answered" : denied.error().message(), "capability_denied:PelmSdkUse");
  // Checked once for the whole table and the denied call: none of them reached the service or left
  // a file.
  EXPECT_TRUE(remote_.requests().empty());
  EXPECT_TRUE(text_records().empty());
}

// The same invocation runs with three sinks. The event sink gets an event name and the report, the
// stream sink gets the report as `data` in a frame of type "progress", and the discard sink shows
// that the answer does not depend on anyone listening. Reports are compared as written JSON, so
// the order of members in the expected texts matters too.
TEST_F(TestInvokeTest, ProgressGoesToTheDispatchsSink) {
  struct Case {
    const char* name;
    std::function<ProgressSink(std::vector<std::string>&)> make;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"event sink",
       [](std::vector<std::string>& seen) {
         return event_progress_sink(
             [&seen](std::string_view event, const json::Value& payload) {
               seen.push_back(std::string(event) + " " + json::write(payload));
             },
             "req-1");
       },
       {R"(pelm://generation-progress {"progressPercent":0.0,"requestId":"req-1","state":"submitted"})",
        R"(pelm://generation-progress {"delta":"He","requestId":"req-1","state":"token"})",
        R"(pelm://generation-progress {"delta":"llo","requestId":"req-1","state":"token"})",
        R"(pelm://generation-progress {"progressPercent":100.0,"requestId":"req-1","state":"completed"})"}},
      {"stream sink",
       [](std::vector<std::string>& seen) {
         return stream_progress_sink(
             [&seen](json::Value frame) { seen.push_back(json::write(frame)); }, "req-1");
       },
       {R"({"data":{"progressPercent":0.0,"requestId":"req-1","state":"submitted"},"type":"progress"})",
        R"({"data":{"delta":"He","requestId":"req-1","state":"token"},"type":"progress"})",
        R"({"data":{"delta":"llo","requestId":"req-1","state":"token"},"type":"progress"})",
        R"({"data":{"progressPercent":100.0,"requestId":"req-1","state":"completed"},"type":"progress"})"}},
      {"discard sink",
       [](std::vector<std::string>&) { return ProgressSink(sdk::discard_invoke_progress); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // The sink made here keeps a reference to `seen`, so `seen` is declared first and outlives it.
    const ProgressSink sink = c.make(seen);
    auto answer = invoke(R"({"model":"m-chat","kind":"text","prompt":"say hello",
                             "requestId":"req-1","parameters":{"stream":true}})",
                         sink);
    ASSERT_TRUE(answer) << answer.error().message();
    // The whole list is compared, so a missing, repeated or reordered report fails: submitted at
    // 0, one token for each delta, completed at 100.
    EXPECT_EQ(seen, c.expected);
    // Whatever the sink, the same answer.
    EXPECT_EQ((*answer)["model"], "m-chat");
    EXPECT_EQ((*answer)["response"]["outputText"], "Hello");
  }
}

// The text kinds are matched without regard to case, so "Script" gets a record too. The record is
// written twice under one name: by prepare_invoke with an empty result, then by keep_output_text
// with the answer's text.
TEST_F(TestInvokeTest, ATextAnswerIsKeptInItsRecordAndNamedInTheResponse) {
  auto answer = invoke(R"({"model":"  m-chat ","kind":"Script","prompt":"say hello",
                           "requestId":"req-2","parameters":{"stream":true}})",
                       ProgressSink(sdk::discard_invoke_progress));
  ASSERT_TRUE(answer) << answer.error().message();
  const json::Value& response = (*answer)["response"];
  // The stream's own text stays; the output text is added beside it.
  EXPECT_EQ(response["text"], "Hello");
  EXPECT_EQ(response["outputText"], "Hello");
  EXPECT_EQ(response["textFileName"], "req-2.txt");
  const fs::path record = response["textFilePath"].get<std::string>();
  EXPECT_EQ(record.filename(), "req-2.txt");
  auto text = files::read_file(record, 1 << 20);
  ASSERT_TRUE(text);
  // The title is the resolved model and the kind as the caller spelled it, hence "m-chat Script"
  // with no outer spaces and a capital S.
  EXPECT_NE(text->find("m-chat Script"), std::string::npos) << *text;
  EXPECT_NE(text->find("say hello"), std::string::npos) << *text;
  EXPECT_NE(text->find("Hello"), std::string::npos) << *text;
  // A single file after both writes: the request id names it, so the second write lands on the
  // first.
  EXPECT_EQ(text_records(), std::vector<std::string>{"req-2.txt"});
  // The invocation was asked for the trimmed model.
  ASSERT_EQ(chat_requests().size(), 1u);
  EXPECT_EQ((*answer)["model"], "m-chat");
}

// The record's file name shows which id won. The payload's `requestId` is copied into the
// parameters only if it is a text that is not blank and the marker key is not there yet;
// take_request_id then picks from the parameters. With the marker set to 3, "r3" is not copied
// because the key exists, the number is dropped because it is no text, and the parameters' own
// "p-after" is used. In the first case the id is passed on with its spaces, and the file name
// comes out without them.
TEST_F(TestInvokeTest, TheRequestIdComesFromThePayloadOrTheParameters) {
  struct Case {
    const char* members;  // besides model, kind and prompt
    const char* record;   // the text record's file name
  };
  const Case cases[] = {
      {R"("requestId":" r1 ")", "r1.txt"},
      {R"("requestId":"  ","parameters":{"requestId":"p-req"})", "p-req.txt"},
      {R"("requestId":9,"parameters":{"id":"p-id"})", "p-id.txt"},
      {R"("requestId":"r2","parameters":{"__pelmRequestId":"p-own"})", "p-own.txt"},
      {R"("requestId":"r3","parameters":{"__pelmRequestId":3,"requestId":"p-after"})",
       "p-after.txt"},
      // `id` is looked at only without `requestId`: no request id, the title names the record.
      {R"("parameters":{"requestId":4,"id":"p-ignored"})", "m-chat_text.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The cases share one data folder, so records pile up; the difference before and after leaves
    // just the one this case added.
    const std::vector<std::string> before = text_records();
    const std::string payload =
        std::string(R"({"model":"m-chat","kind":"text","prompt":"p",)") + c.members + "}";
    auto answer = invoke(payload, ProgressSink(sdk::discard_invoke_progress));
    ASSERT_TRUE(answer) << answer.error().message();
    std::vector<std::string> added;
    std::ranges::set_difference(text_records(), before, std::back_inserter(added));
    EXPECT_EQ(added, std::vector<std::string>{c.record});
    // The marker key never reaches the service; the parameters' own members do.
    const std::string body = chat_requests().back().body;
    // take_request_id erases the marker from the parameters before they are handed to sdk_invoke,
    // whatever type its value has.
    EXPECT_EQ(body.find("__pelmRequestId"), std::string::npos) << body;
  }
}

TEST_F(TestInvokeTest, OtherKindsKeepACopyOfTheRemoteMediaAndWriteNoRecord) {
  remote_.set_contract("m-image", {contract("m-image", R"([{"operation":"generate",
      "path":"/v1/images","output_types":["image"]}])")});
  // The image address in the reply points back at the fake, so the download that follows is served
  // by the route set next.
  remote_.server().on(
      "POST", "/v1/images",
      json_reply(200, R"({"data":[{"url":")" + remote_.base_url() + R"(/files/out.png"}]})"));
  remote_.server().on("GET", "/files/out.png", Reply::text(200, "\x89PNG-bytes", "image/png"));
  std::vector<std::string> seen;
  auto answer = invoke(R"({"model":"m-image","kind":"image","prompt":"a cat","requestId":"r-img"})",
                       event_progress_sink(
                           [&seen](std::string_view, const json::Value& payload) {
                             seen.push_back(payload["state"].get<std::string>());
                           },
                           "r-img"));
  ASSERT_TRUE(answer) << answer.error().message();
  // This reply is not streamed, so no token report comes between the two.
  EXPECT_EQ(seen, (std::vector<std::string>{"submitted", "completed"}));
  const json::Value& response = (*answer)["response"];
  // The remote address stays in the answer beside the id of the stored copy, while neither of the
  // two text record steps runs for this kind.
  EXPECT_EQ(response["remoteUrl"], remote_.base_url() + "/files/out.png");
  ASSERT_TRUE(response.contains("assetId")) << json::write(response);
  EXPECT_FALSE(response.contains("textFilePath"));
  EXPECT_TRUE(text_records().empty());
}

TEST_F(TestInvokeTest, AFailedTextInvocationLeavesTheRecordWrittenBeforeIt) {
  // Replaces the streaming reply set in SetUp for the same path.
  remote_.server().on("POST", "/v1/chat",
                      json_reply(400, R"({"error":{"code":"bad","message":"nope"}})"));
  std::vector<std::string> seen;
  auto answer =
      invoke(R"({"model":"m-chat","kind":"text","prompt":"p","requestId":"r-fail"})",
             stream_progress_sink(
                 [&seen](json::Value frame) { seen.push_back(json::write(frame)); }, "r-fail"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "PelmAPI HTTP 400: nope");
  // The failure comes back as the command's error and not as a progress report, so the stream sink
  // sees just the first frame.
  EXPECT_EQ(seen.size(), 1u);  // submitted, then the failure
  // prepare_invoke wrote this record with the prompt. The command returns on the error before
  // keep_output_text, so the file stays as it was.
  EXPECT_EQ(text_records(), std::vector<std::string>{"r-fail.txt"});
}

// The command is one paid request of the host's record, on the bridge keyed by its request id,
// on the control API by its idempotency key, else by an id made for it: in flight (the quit
// question counts it) from before it leaves until it ends, and a cancel by its key stops it with
// nothing sent again. Counted on the fake service, whose first answer is a 503 held until the
// case has looked.
TEST_F(TestInvokeTest, TheCommandIsAPaidRequestCountedAndCancellable) {
  struct Case {
    const char* name;
    const char* request_id;  // the payload's; none: absent
    const char* paid_key;    // the control API's idempotency key; "": the bridge
    const char* key;         // the key it is in flight under; none: one made for it
    bool cancel;
  };
  // The idempotency key outranks the payload's id: "r-ignored" is never the key in flight. A made
  // id cannot be known here, so the last case checks the count alone. Both cancelled cases need a
  // known key, since cancel() is called with it.
  const Case cases[] = {
      {"bridge", "r-bridge", "", "r-bridge", false},
      {"bridge, cancelled", "r-bridge-cancel", "", "r-bridge-cancel", true},
      {"control API", "r-ignored", "idem-key-0001", "idem-key-0001", false},
      {"control API, cancelled", nullptr, "idem-key-0002", "idem-key-0002", true},
      {"no key", nullptr, "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Gate gate;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The handler stays registered after this iteration until the next one replaces it, so it
    // holds its own copy of the gate and a share of the counter, not references to locals.
    remote_.server().on("POST", "/v1/chat", [gate, calls](const fakes::RecordedRequest&) {
      if (++*calls > 1) return json_reply(200, R"({"text":"Hello"})");
      Reply busy = json_reply(503, R"({"message":"busy"})");
      // Holding the head of the first reply keeps the command waiting with its request already
      // sent, which is the state the other thread has to look at.
      busy.head_gate = gate;
      return busy;
    });
    // Written by the other thread and read after join(), so they need no lock; one still empty
    // means the step was not reached.
    std::optional<std::size_t> counted;
    std::optional<bool> keyed;
    std::optional<Result<service::CancelOutcome>> cancelled;
    std::jthread person([&] {
      // Waits for the first request to reach the service, at least 30 seconds before giving up
      // (30000 sleeps of 1 ms). After that it goes on anyway, so a command that never sends fails
      // the checks instead of hanging the test.
      for (int i = 0; i < 30000 && calls->load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      counted = runtime_->paid_requests.in_flight_count();
      if (c.key != nullptr) keyed = runtime_->paid_requests.in_flight(c.key);
      // The cancel must come before the gate opens. Otherwise the 503 could arrive first and a
      // second attempt could leave, and the count of one call would no longer hold.
      if (c.cancel) cancelled = runtime_->paid_requests.cancel(*runtime_, c.key);
      gate.open();
    });
    std::string payload = R"({"model":"m-chat","kind":"text","prompt":"say hello")";
    if (c.request_id != nullptr) payload += R"(,"requestId":")" + std::string(c.request_id) + '"';
    auto answer = invoke(payload + "}", ProgressSink(sdk::discard_invoke_progress), {}, c.paid_key);
    person.join();
    EXPECT_EQ(counted, 1u);
    if (c.key != nullptr) {
      EXPECT_EQ(keyed, true);
    }
    if (c.cancel) {
      ASSERT_TRUE(cancelled && *cancelled);
      EXPECT_TRUE((*cancelled)->cancelled);
      // Paid, because the attempt had left when the cancel came; the command's own answer has to
      // agree, so it is the error for a cancel after sending.
      EXPECT_TRUE((*cancelled)->paid);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), service::kCancelledAfterSending);
      EXPECT_EQ(calls->load(), 1);  // the 503 was not followed by another attempt
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ((*answer)["response"]["outputText"], "Hello");
      // The held 503 and then the attempt that got the answer: a busy service is asked again
      // within the same paid request.
      EXPECT_EQ(calls->load(), 2);
    }
    // Checked in each round, as a request left behind would also make the next case count two
    // instead of one.
    EXPECT_EQ(runtime_->paid_requests.in_flight_count(), 0u);
  }
}

// A key in flight already stays with its request: a second command under it goes out under an
// id made for it, and both are answered.
TEST_F(TestInvokeTest, TwoCommandsUnderOneKeyBothGo) {
  fakes::Gate gate;
  auto calls = std::make_shared<std::atomic<int>>(0);
  remote_.server().on("POST", "/v1/chat", [gate, calls](const fakes::RecordedRequest&) {
    Reply reply = json_reply(200, R"({"text":"Hello"})");
    // Only the first request to arrive is held. The second is answered at once, so it can finish
    // while the first still occupies the key.
    if (++*calls == 1) reply.head_gate = gate;
    return reply;
  });
  const std::string payload =
      R"({"model":"m-chat","kind":"text","prompt":"say hello","requestId":"r-same"})";
  std::optional<Result<json::Value>> second;
  std::jthread other([&] {
    for (int i = 0; i < 30000 && calls->load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The gate opens only after this call has returned, so the two commands overlap for the whole
    // of the second one. Had the second waited for the key to come free, neither would have ended.
    // The made id is only its key in flight: the payload is unchanged, so both still take "r-same"
    // as the request id of their text record.
    second = invoke(payload, ProgressSink(sdk::discard_invoke_progress));
    gate.open();
  });
  auto first = invoke(payload, ProgressSink(sdk::discard_invoke_progress));
  other.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second && *second) << (second ? second->error().message() : "none");
  // One request from each command: the clash of keys neither drops one nor sends one twice.
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(runtime_->paid_requests.in_flight_count(), 0u);
}

}  // namespace
}  // namespace pelm::router
