/*
 * Runs invocations and task polling against a fake HTTP service and compares results, progress
 * reports, log lines and requests sent with tables of expected texts. InvokeTest signs a session
 * in and hands sdk_invoke seams that write into the fixture's members, so a test scripts replies,
 * invokes, then reads those members. The poll pause is replaced by one that only advances a
 * counter, which makes elapsed times and pause lengths exact. PollTest reuses these seams but
 * calls poll_async_task directly. State left from an earlier case has to be cleared before the
 * next one, since the recording members only grow.
 */
#include "sdk/invoke.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/run_task.hpp"
#include "json/decode.hpp"
#include "net/runtime.hpp"
#include "sdk/remote_test_support.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::json_replies;
using fakes::json_reply;
using fakes::Reply;
using records::PelmInvokeProgress;
using testing::J;

// A contract of one model with `operations` (a JSON array text).
std::string contract_text(std::string_view model, std::string_view operations) {
  // Every contract built here carries the same version and pricing, which is why the outcome test
  // can expect "2024-06" and {"unit":"call"} for each successful model. `operations` is pasted in
  // unquoted and must already be a JSON array.
  return R"({"id":")" + std::string(model) +
         R"(","version":"2024-06","pricing":{"unit":"call"},"operations":)" +
         std::string(operations) + "}";
}

// The reports in one line: "state:percent+delta, ...".
std::string reports_text(const std::vector<PelmInvokeProgress>& reports) {
  // Reports are joined in arrival order, so one string comparison checks order, count and content.
  // A percent of 0 on "submitted" and a delta "He" on "token" give "submitted:0, token+He".
  std::string out;
  for (const auto& report : reports) {
    if (!out.empty()) out += ", ";
    out += report.state;
    if (report.progress_percent) {
      std::string number = json::write(json::Value(*report.progress_percent));
      // A whole percent is written without its fraction, so 50.0 reads "50" in the tables, while
      // 12.5 keeps its digits.
      if (number.ends_with(".0")) number.resize(number.size() - 2);
      out += ":" + number;
    }
    if (report.delta) out += "+" + *report.delta;
  }
  return out;
}

// A signed-in session on the fake service, a monotonic clock that only the poll pauses move,
// and the lines of standard error and the generation log kept.
class InvokeTest : public testing::RemoteClientTest {
 protected:
  // The base set-up has to come first, because the session is opened on the base URL of the
  // service it starts. Signing in must succeed before anything else: sdk_invoke ends with
  // "pelm_not_authenticated" when no credential is stored.
  void SetUp() override {
    RemoteClientTest::SetUp();
    session_ =
        sdk::testing::open_test_session(root_ / "pelm-sdk", nullptr, {}, service_.base_url());
    records::PelmSessionState state = default_session_state(service_.base_url());
    state.configured = true;
    ASSERT_TRUE(session_->commit_sign_in("sk-test-key", state));
    // Uploaded media is put to the fake service itself, while the presign answer names a different
    // public URL. A request body that holds the cdn address therefore shows that the public URL
    // was used, not the upload URL.
    service_.set_upload_target("/bucket/put");
    service_.set_presign(R"({"upload_url":")" + service_.base_url() +
                         R"(/bucket/put","public_url":"https://cdn.example.com/media.png"})");
  }

  // The callbacks capture the fixture, so they must not outlive the test. They read members such
  // as poll_deadline_ when they run, not when the seams are built, and a test may therefore change
  // a member up to the moment it invokes.
  InvokeSeams seams() {
    InvokeSeams seams;
    seams.prepare_client = [this](SdkClient& client) {
      client.clock = clock_;
      client.console = console_.get();
      client.wait_before_retry = waits_.waiter();
      client.config.poll_deadline = poll_deadline_;
    };
    seams.now = [this] { return monotonic_; };
    // Nothing really waits here: the pause is recorded and added to the clock that `now` returns.
    // A polled task with pauses of 2000, 2700 and 3645 ms ends at once, yet is logged with
    // elapsed_ms=8345, and a deadline of many seconds can be reached in no time.
    seams.pause = [this](std::chrono::nanoseconds pause) -> asio::awaitable<void> {
      pauses_.push_back(pause);
      monotonic_ += pause;
      co_return;
    };
    seams.standard_error = [this](std::string_view line) { stderr_.emplace_back(line); };
    seams.generation_log = [this](std::string_view line) { generation_log_.emplace_back(line); };
    // Every attempt's look and what the wire said of it: "look <n>", "wire <n> <what>".
    seams.before_send = AttemptLook(
        [this](const SendAttempt& attempt) -> asio::awaitable<Result<void>> {
          // The attempt's index is part of the text, so a retry shows as "look 1" after "wire 0
          // ...". Returning success lets the attempt go out; a failure here would end the
          // invocation.
          attempts_.push_back("look " + std::to_string(attempt.index));
          co_return Result<void>{};
        },
        [this](const AttemptOnWire& wire) -> asio::awaitable<void> {
          // "written" and "answered" are kept apart because together they decide about a resend:
          // bytes written without an answer, "wire 0 written", must be the last entry of an
          // invocation.
          attempts_.push_back("wire " + std::to_string(wire.index) +
                              (wire.written ? " written" : " nothing") +
                              (wire.answered ? " answered" : ""));
          co_return;
        });
    return seams;
  }

  // Appends without a lock, so it suits one invocation at a time; the side-by-side test passes its
  // own guarded sink instead.
  InvokeProgressSink sink() {
    return [this](const PelmInvokeProgress& report) { reports_.push_back(report); };
  }

  Result<records::PelmInvokeResult> invoke(std::string model, std::string kind,
                                           std::vector<PelmMediaInput> media = {},
                                           std::string parameters = "{}") {
    // The prompt is fixed to "a cat", which is why that text appears in the expected request
    // bodies. An invocation that does not finish gives an empty `out` and is turned into the error
    // "unfinished", so the caller's comparison fails with a readable text instead of reading an
    // empty optional.
    auto out = fakes::run_task(sdk_invoke(session_, std::move(model), std::move(kind), "a cat",
                                          std::move(media), J(parameters), sink(), seams()));
    EXPECT_EQ(stderr_, generation_log_);  // every line goes to both
    return out ? std::move(*out) : fail("unfinished");
  }

  // The pauses in whole milliseconds.
  std::vector<std::int64_t> pause_millis() const {
    // Durations are cut, not rounded, to whole milliseconds: a pause of 4920.75 ms is listed as
    // 4920.
    std::vector<std::int64_t> out;
    for (const auto pause : pauses_)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    return out;
  }

  std::shared_ptr<SdkSession> session_;
  // Moved only by the pause seam and set back to zero between cases. Only differences matter to
  // the code under test, so its starting value is free.
  std::chrono::steady_clock::time_point monotonic_{};
  // Half an hour by default, far beyond the pauses of the ordinary cases, so that only a test that
  // lowers it meets the timeout.
  std::chrono::milliseconds poll_deadline_ = 1800s;
  std::vector<std::chrono::nanoseconds> pauses_;
  std::vector<std::string> stderr_;
  std::vector<std::string> generation_log_;
  std::vector<PelmInvokeProgress> reports_;
  // Looks and wires of the paid request share this one list, so their interleaving is checked too,
  // not just how many there were.
  std::vector<std::string> attempts_;
};

// Takes each kind of answer once through sdk_invoke: plain JSON, an HTTP error, a stream, a polled
// task and binary data, plus two failures that come before the request is sent. Each case checks
// the outcome, the reports and the log lines together, so a change to one of them shows up beside
// the others.
TEST_F(InvokeTest, InvocationsReportProgressAndLogTheirOutcome) {
  service_.set_contract("m-sync",
                        {contract_text("m-sync", R"([{"operation":"generate","path":"/v1/generate",
          "output_types":["image"],"input_types":["image"],"default":true}])")});
  service_.set_contract("m-stream",
                        {contract_text("m-stream", R"([{"operation":"chat","path":"/v1/chat",
          "output_types":["text"]}])")});
  service_.set_contract("m-async",
                        {contract_text("m-async", R"([{"operation":"video","path":"/v1/videos",
          "execution_mode":"async","output_types":["video"],
          "status":{"path_template":"/v1/videos/{id}"}}])")});
  service_.set_contract("m-binary",
                        {contract_text("m-binary", R"([{"operation":"speech","path":"/v1/speech",
          "method":"PUT","output_types":["audio"]}])")});
  // The two replies are used up in turn, which ties them to the order of the cases: the first
  // m-sync invocation gets the 200 and the second the 400. The later case with too much media
  // sends no request to this path. Inserting another m-sync case before them would shift the
  // answers.
  service_.script("POST", "/v1/generate",
                  {json_reply(200, R"({"data":[{"url":"https://cdn.example.com/out.png"}]})"),
                   json_reply(400, R"({"error":{"code":"bad","message":"nope"}})")});
  // The second piece carries an event and the [DONE] marker together, so events must be split by
  // their blank lines and not by network pieces. [DONE] ends the stream and does not appear among
  // the result's events.
  service_.server().on(
      "POST", "/v1/chat",
      fakes::event_stream_reply(
          {"data: {\"choices\":[{\"delta\":{\"content\":\"He\"}}]}\n\n",
           "data: {\"choices\":[{\"delta\":{\"content\":\"llo\"}}]}\n\ndata: [DONE]\n\n"}));
  service_.script("POST", "/v1/videos", {json_reply(200, R"({"id":"task-7"})")});
  // The progress forms differ on purpose: the fraction 0.5 is reported as 50 and the text "75%" as
  // 75. "Running" with a capital counts as the same state as "running", so the third answer adds a
  // report but no poll line.
  service_.script("GET", "/v1/videos/task-7",
                  json_replies({R"({"status":"queued"})", R"({"status":"running","progress":0.5})",
                                R"({"status":"Running","progress":"75%"})",
                                R"({"status":"succeeded","video":{"url":"https://v"}})"}));
  // The content type audio/wav leads to the binary result, whose bytes come back as base64 next to
  // that type. The contract's "method":"PUT" is checked at the same time, since only a PUT finds
  // this reply.
  Reply audio = Reply::text(200, "RIFF", "audio/wav");
  service_.script("PUT", "/v1/speech", {audio});

  PelmMediaInput image;
  image.kind = "image";
  image.data_base64 = "aGk=";
  struct Case {
    const char* name;
    std::string model;
    std::string kind;
    std::vector<PelmMediaInput> media;
    std::string parameters;
    std::string outcome;  // the result's request and response, or the error
    std::string reports;
    std::vector<std::string> lines;
  };
  // Object keys in the expected texts are in sorted order, whatever order a reply or a contract
  // used. In the polled case "succeeded" appears twice because the last answer had no percent: the
  // answer itself is reported first, then the closing report with 100. Its line says
  // final_media=false although a video URL is present, as the contract declares no final media
  // fields; the success state alone ends the task.
  const std::vector<Case> cases = {
      {"one JSON answer, with media uploaded first",
       "m-sync",
       "image",
       {image},
       R"({"seed":3})",
       R"({"body":{"image_url":"https://cdn.example.com/media.png","model":"m-sync",)"
       R"("prompt":"a cat","seed":3},"method":"POST","path":"/v1/generate"} )"
       R"({"data":[{"url":"https://cdn.example.com/out.png"}]})",
       "submitted:0, completed:100",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=image model=m-sync ok=true"}},
      {"an error answer",
       "m-sync",
       "image",
       {},
       "{}",
       "PelmAPI HTTP 400: nope",
       "submitted:0",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=image model=m-sync ok=false",
        "[Pelm][sdk-invoke-error] PelmAPI HTTP 400: nope"}},
      {"a streamed answer",
       "m-stream",
       "text",
       {},
       R"({"stream":true})",
       R"({"body":{"model":"m-stream","prompt":"a cat","stream":true},"method":"POST",)"
       R"("path":"/v1/chat"} {"events":[{"choices":[{"delta":{"content":"He"}}]},)"
       R"({"choices":[{"delta":{"content":"llo"}}]}],"object":"sse_result","text":"Hello"})",
       "submitted:0, token+He, token+llo, completed:100",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=text model=m-stream ok=true"}},
      {"a polled task",
       "m-async",
       "video",
       {},
       "{}",
       R"({"body":{"model":"m-async","prompt":"a cat"},"method":"POST","path":"/v1/videos"} )"
       R"({"status":"succeeded","video":{"url":"https://v"}})",
       "submitted:0, queued, running:50, running:75, succeeded, succeeded:100",
       {"[Pelm][sdk-poll] state=queued progress=None final_media=false",
        "[Pelm][sdk-poll] state=running progress=Some(50.0) final_media=false",
        "[Pelm][sdk-poll] state=succeeded progress=None final_media=false",
        "[Pelm][Perf][sdk-invoke] elapsed_ms=8345 kind=video model=m-async ok=true"}},
      {"a binary answer",
       "m-binary",
       "audio",
       {},
       "{}",
       R"({"body":{"model":"m-binary","prompt":"a cat"},"method":"PUT","path":"/v1/speech"} )"
       R"({"contentType":"audio/wav","dataBase64":"UklGRg==","object":"binary_result"})",
       "submitted:0, completed:100",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=audio model=m-binary ok=true"}},
      {"media beyond the operation's limits, before anything is uploaded",
       "m-sync",
       "image",
       {image, image},
       "{}",
       "media_limit_exceeded:image:2/1",
       "",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=image model=m-sync ok=false",
        "[Pelm][sdk-invoke-error] media_limit_exceeded:image:2/1"}},
      {"a model without contract",
       "m-missing",
       "image",
       {},
       "{}",
       "PelmAPI HTTP 404: unknown model",
       "",
       {"[Pelm][Perf][sdk-invoke] elapsed_ms=0 kind=image model=m-missing ok=false",
        "[Pelm][sdk-invoke-error] PelmAPI HTTP 404: unknown model"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    stderr_.clear();
    generation_log_.clear();
    // Restarting the clock keeps the cases independent. pauses_ is left to collect over the whole
    // loop, which the check after it relies on.
    monotonic_ = {};
    // The service counts uploads over the whole test, so each case compares only the growth since
    // this point.
    const std::size_t uploads = service_.uploads().size();
    auto result = invoke(c.model, c.kind, c.media, c.parameters);
    if (result) {
      // Request and response are joined by one space to match the single `outcome` text; a failed
      // invocation is compared by its message through the same field.
      EXPECT_EQ(json::write(result->request) + " " + json::write(result->response), c.outcome);
      EXPECT_EQ(result->model, c.model);
      EXPECT_EQ(result->kind, c.kind);
      EXPECT_EQ(result->contract_version, J(R"("2024-06")"));
      EXPECT_EQ(result->pricing, J(R"({"unit":"call"})"));
    } else {
      EXPECT_EQ(result.error().message(), c.outcome);
    }
    EXPECT_EQ(reports_text(reports_), c.reports);
    EXPECT_EQ(stderr_, c.lines);
    // One upload per media input is expected, except in the case refused for its limit: with 2
    // images against a limit of 1, none may have been uploaded, not even the first.
    EXPECT_EQ(service_.uploads().size() - uploads,
              c.outcome.starts_with("media_limit") ? 0u : c.media.size());
  }
  // Only one case polls, and its four status answers have three pauses between them. Each pause is
  // 1.35 times the one before: 2000, 2700, 3645 ms.
  EXPECT_EQ(pause_millis(), (std::vector<std::int64_t>{2000, 2700, 3645}));
}

// A service that echoes the credential back, in whatever kind of error, never gets it into the
// command's error or a log line; the service's state text cannot break a poll line.
TEST_F(InvokeTest, TheCredentialNeverLeavesInAnErrorAndPollLinesAreEscaped) {
  // The credential stands where a list of operations is expected, so the decoder's own error text
  // would quote it. This covers an error that arises while reading the contract, before any paid
  // request.
  service_.set_contract("m-echo", {R"({"id":"m","operations":"sk-test-key"})"});
  service_.set_contract("m-http", {contract_text("m-http", R"([{"operation":"generate",
      "path":"/v1/generate","output_types":["image"]}])")});
  service_.script(
      "POST", "/v1/generate",
      {json_reply(401, R"({"error":{"code":"sk-test-key","message":"bad sk-test-key"}})")});
  service_.set_contract("m-text", {contract_text("m-text", R"([{"operation":"chat",
      "path":"/v1/chat","output_types":["text"]}])")});
  // A 200 answer labelled as JSON that does not parse. The wording of the parse error is left open
  // in the table by an empty `error`, and only the "PelmAPI " prefix and the absence of the
  // credential are checked.
  service_.script("POST", "/v1/chat",
                  {Reply::text(200, "{\"key\": sk-test-key", "application/json")});
  service_.set_contract("m-poll", {contract_text("m-poll", R"([{"operation":"video",
      "path":"/v1/videos","execution_mode":"async","output_types":["video"],
      "status":{"path_template":"/v1/videos/{id}"}}])")});
  service_.script("POST", "/v1/videos", {json_reply(200, R"({"id":"t"})")});
  // The state holds a line feed, an escape character and the credential. It is expected in the log
  // as one line with \n and \x1b spelled out and the credential replaced; the "J" has become "j"
  // because states are lower-cased. Being neither a success nor a failure state, it keeps the task
  // polling until "failed" arrives.
  service_.script(
      "GET", "/v1/videos/t",
      json_replies({R"({"status":"queued\n\u001b[2Jsk-test-key"})", R"({"status":"failed"})"}));
  struct Case {
    const char* model;
    const char* kind;
    std::string error;
    std::vector<std::string> lines;  // besides the timing line
  };
  const std::vector<Case> cases = {
      {"m-echo",
       "image",
       R"(PelmAPI response error: invalid type: string "<redacted>", expected a sequence)",
       {}},
      {"m-http", "image", "PelmAPI HTTP 401: bad <redacted>", {}},
      {"m-text", "text", "", {}},
      {"m-poll",
       "video",
       "PelmAPI response error: async_task_failed:failed",
       {"[Pelm][sdk-poll] state=queued\\n\\x1b[2j<redacted> progress=None final_media=false",
        "[Pelm][sdk-poll] state=failed progress=None final_media=false"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    stderr_.clear();
    generation_log_.clear();
    auto result = invoke(c.model, c.kind);
    ASSERT_FALSE(result);
    const std::string error = result.error().message();
    EXPECT_EQ(error.find("sk-test-key"), std::string::npos) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(error.starts_with("PelmAPI ")) << error;
    // The error line is expected last and must carry the same text as the returned error, so
    // redaction has to happen before the text is used for either.
    std::vector<std::string> lines = c.lines;
    lines.push_back("[Pelm][sdk-invoke-error] " + error);
    std::vector<std::string> seen;
    for (const std::string& line : stderr_) {
      EXPECT_EQ(line.find("sk-test-key"), std::string::npos) << line;
      if (!line.starts_with("[Pelm][Perf]")) seen.push_back(line);
    }
    EXPECT_EQ(seen, lines);
  }
}

// The error is returned before the invocation reaches its client, so there are no timing or error
// lines, no report, and not even a request for the contract.
TEST_F(InvokeTest, WithoutCredentialNothingIsSentOrLogged) {
  ASSERT_TRUE(session_->sign_out());
  auto result = invoke("m-sync", "image");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "pelm_not_authenticated");
  EXPECT_TRUE(stderr_.empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(service_.requests().empty());
}

// Separates two questions: whether the request asked for a stream, which needs the boolean true,
// and whether the answer is one, which its content type tells. The same table checks how many
// times the request is sent, since a streamed request gets one attempt only.
TEST_F(InvokeTest, StreamedRequests) {
  service_.set_contract("m-chat", {contract_text("m-chat", R"([{"operation":"chat",
      "path":"/v1/chat","output_types":["text"]}])")});
  struct Case {
    const char* name;
    std::string parameters;
    Reply reply;
    std::string outcome;  // the response, or the start of the error
    std::size_t requests;
    std::vector<std::string> attempts;  // looks and wires in turn
  };
  const std::vector<std::string> once = {"look 0", "wire 0 written answered"};
  Reply taken;  // taken, then the connection closes without an answer
  taken.no_answer = true;
  // Two edge cases of the event format: data that is not JSON becomes {"text":"plain words"}, and
  // the last event has no closing blank line, yet must still be delivered when the body ends.
  Reply shouted = fakes::event_stream_reply({"data: plain words\n\n", "data: {\"usage\":1}"});
  shouted.headers = {{"Content-Type", "TEXT/EVENT-STREAM; charset=utf-8"}};
  // With "stream":"true" as a text, the events are still parsed but the result has no "text"
  // member; the closing brace in the expected outcome makes the prefix comparison notice one. The
  // 503 cases differ only in the stream flag: one attempt with true, two with false, both served
  // by the single scripted reply, which repeats once the script has run out.
  const std::vector<Case> cases = {
      {"content type in capitals with a charset", R"({"stream":true})", shouted,
       R"({"events":[{"text":"plain words"},{"usage":1}],"object":"sse_result","text":"plain words"})",
       1, once},
      {"a text true is no stream", R"({"stream":"true"})", shouted,
       R"({"events":[{"text":"plain words"},{"usage":1}],"object":"sse_result"})", 1, once},
      {"a streamed request whose answer is JSON", R"({"stream":true})",
       json_reply(200, R"({"text":"whole"})"), R"({"text":"whole"})", 1, once},
      {"a streamed request is never retried", R"({"stream":true})",
       json_reply(503, R"({"message":"busy"})"), "PelmAPI HTTP 503: busy", 1, once},
      {"the same request unstreamed is",
       R"({"stream":false})",
       json_reply(503, R"({"message":"busy"})"),
       "PelmAPI HTTP 503: busy",
       2,
       {"look 0", "wire 0 written answered", "look 1", "wire 1 written answered"}},
      // Its bytes went on the wire and no answer came: it is not sent again.
      {"taken and unanswered, streamed",
       R"({"stream":true})",
       taken,
       "PelmAPI transport error: paid_request_unanswered:http_transfer_failed:",
       1,
       {"look 0", "wire 0 written"}},
      {"taken and unanswered, unstreamed",
       R"({"stream":false})",
       taken,
       "PelmAPI transport error: paid_request_unanswered:http_transfer_failed:",
       1,
       {"look 0", "wire 0 written"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each case, as the cases share one path; for the same reason the requests
    // are counted from the number seen before.
    service_.script("POST", "/v1/chat", {c.reply});
    const std::size_t before = service_.requests_to("/v1/chat").size();
    attempts_.clear();
    auto result = invoke("m-chat", "text", {}, c.parameters);
    const std::string outcome = result ? json::write(result->response) : result.error().message();
    // Only the start is compared, because the text after "http_transfer_failed:" depends on the
    // transport.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_EQ(service_.requests_to("/v1/chat").size() - before, c.requests);
    EXPECT_EQ(attempts_, c.attempts);
  }
}

TEST_F(InvokeTest, TokensAreReportedBeforeTheStreamEnds) {
  service_.set_contract("m-chat", {contract_text("m-chat", R"([{"operation":"chat",
      "path":"/v1/chat","output_types":["text"]}])")});
  // The last piece waits until the first token has been reported: a reader that waited for the
  // end of the body would never see it.
  fakes::Gate first_token;
  // These events carry their text in a plain "token" member, a second form beside the
  // choices/delta form of the outcome test; both must lead to token reports.
  service_.server().on(
      "POST", "/v1/chat",
      fakes::event_stream_reply({"data: {\"token\":\"a\"}\n\n", "data: {\"token\":\"b\"}\n\n"}, 5ms,
                                first_token));
  // The 10 s bound turns a reader that buffers the whole body into a failed test: the gate would
  // stay closed, the body would not end, and `out` would come back empty.
  auto out = fakes::run_task(sdk_invoke(
                                 session_, "m-chat", "text", "hi", {}, J(R"({"stream":true})"),
                                 [&](const PelmInvokeProgress& report) {
                                   reports_.push_back(report);
                                   // Opening the gate from inside the sink ties the service's next
                                   // piece to the first report having been made. The second token
                                   // opens it again, which changes nothing.
                                   if (report.delta) first_token.open();
                                 },
                                 seams()),
                             10s);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(reports_text(reports_), "submitted:0, token+a, token+b, completed:100");
}

// Cancels through the coroutine's slot while the service is holding back its answer. The cancelled
// invocation must end with an error instead of hanging, and must write neither a timing nor an
// error line; the report made before the send remains.
TEST_F(InvokeTest, CancelledInvocationWritesNoLine) {
  service_.set_contract("m-chat", {contract_text("m-chat", R"([{"operation":"chat",
      "path":"/v1/chat","output_types":["text"]}])")});
  fakes::Gate never;
  Reply held = json_reply(200, "{}");
  held.head_gate = never;
  service_.server().on("POST", "/v1/chat", held);
  // The context is run by hand in slices of 5 ms, so the test can look at the service between
  // them. It waits for the request for at most 2000 slices, about 10 s.
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Result<records::PelmInvokeResult>> out;
  asio::co_spawn(
      io, sdk_invoke(session_, "m-chat", "text", "hi", {}, J("{}"), sink(), seams()),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr error, Result<records::PelmInvokeResult> r) {
            if (error) std::rethrow_exception(error);
            out = std::move(r);
          }));
  // Cancelled once the request is in flight.
  for (int i = 0; i < 2000 && service_.requests_to("/v1/chat").empty(); ++i)
    io.run_for(5ms);
  cancel.emit(asio::cancellation_type::terminal);
  // Emitting only delivers the signal; the coroutine unwinds and the completion handler fills
  // `out` while the context runs. It returns early once no work is left.
  io.run_for(10s);
  // Releases the reply the service is still holding. It stands before the assertions because a
  // failed ASSERT leaves the function at once and would skip it.
  never.open();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message(), "PelmAPI transport error: http_cancelled");
  EXPECT_TRUE(stderr_.empty());
  EXPECT_EQ(reports_text(reports_), "submitted:0");
}

TEST_F(InvokeTest, InvocationsRunSideBySideOnTheThreadedRuntime) {
  service_.set_contract("m-async", {contract_text("m-async", R"([{"operation":"video",
      "path":"/v1/videos","execution_mode":"async","output_types":["video"],
      "status":{"path_template":"/v1/videos/{id}"}}])")});
  service_.script("POST", "/v1/videos", {json_reply(200, R"({"id":"t"})")});
  service_.script("GET", "/v1/videos/t",
                  json_replies({R"({"status":"running"})", R"({"status":"done"})"}));
  // All of them poll the same task path and so draw from one script of status replies.
  constexpr std::size_t kInvocations = 6;
  std::mutex mutex;  // guards lines and reports
  std::vector<std::string> lines;
  // One list per invocation, because the order of reports is defined only within an invocation,
  // not between them.
  std::vector<std::vector<PelmInvokeProgress>> reports(kInvocations);
  // Also needs the mutex: std::vector<bool> packs several elements into one word, so writing two
  // different indices at once would be a data race.
  std::vector<bool> done(kInvocations, false);
  {
    // The inner block ends the runtime before the checks below, which read lines, reports and done
    // without taking the lock.
    net::Runtime runtime(fakes::kThreadedRuntime);
    // `now` and `pause` stay empty, so this test runs on the steady clock and real timers, unlike
    // the others. The fixture's seams cannot be used here, as their callbacks write to its members
    // without a lock.
    InvokeSeams threaded;
    threaded.blocking = &runtime.blocking_pool();
    threaded.prepare_client = [this](SdkClient& client) {
      client.console = console_.get();
      client.config.poll_interval = 1ms;  // real timers, kept short
    };
    threaded.standard_error = [&](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    // Set to a function that drops the line, not left empty: an empty member would write to the
    // process's own generation log.
    threaded.generation_log = [](std::string_view) {};
    // The coroutine takes everything as parameters: a capturing lambda would be gone before it
    // ends.
    auto one = [](std::shared_ptr<SdkSession> session, InvokeProgressSink sink, InvokeSeams seams,
                  std::function<void(bool)> finish) -> asio::awaitable<void> {
      auto result = co_await sdk_invoke(std::move(session), "m-async", "video", "a cat", {},
                                        J("{}"), std::move(sink), std::move(seams));
      finish(result.has_value());
    };
    ASSERT_TRUE(fakes::run_side_by_side(runtime, kInvocations, [&](std::size_t i) {
      // `i` is captured by value because this lambda has returned by the time the sink and the
      // finish callback run; the other captures refer to locals of the test, which outlive the
      // runtime. `threaded` is copied for each invocation.
      return one(
          session_,
          [&, i](const PelmInvokeProgress& report) {
            std::lock_guard lock(mutex);
            reports[i].push_back(report);
          },
          threaded,
          [&, i](bool ok) {
            std::lock_guard lock(mutex);
            done[i] = ok;
          });
    }));
  }
  for (std::size_t i = 0; i < kInvocations; ++i) {
    EXPECT_TRUE(done[i]) << i;
    const std::string text = reports_text(reports[i]);
    // Only the start and the end are fixed, since the "running" reply goes to whichever invocation
    // asks first. One may see "submitted:0, running, done, done:100" and another "submitted:0,
    // done, done:100".
    EXPECT_TRUE(text.starts_with("submitted:0, ") && text.ends_with("done, done:100")) << text;
  }
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& line) { return line.find("ok=true") != std::string::npos; }),
            static_cast<std::ptrdiff_t>(kInvocations));
}

// ---- polling ----

class PollTest : public InvokeTest {
 protected:
  struct Observed {
    std::string outcome;  // the final answer, or the error
    std::string reports;
    std::vector<std::string> lines;
    std::vector<std::string> targets;  // of the requests, in order
  };

  // Runs one task from its status description and submit answer, both JSON texts, and collects
  // what could be seen from outside. Everything recorded is reset first, so it can be called
  // repeatedly within one test; the service's request list cannot be reset and is read from
  // `before` on.
  Observed poll(const std::string& status, const std::string& submit) {
    reports_.clear();
    stderr_.clear();
    generation_log_.clear();
    pauses_.clear();
    monotonic_ = {};
    const std::size_t before = service_.requests().size();
    SdkClient client = this->client();
    // The client is passed in ready-made, so the prepare_client seam has no part here and the
    // deadline has to be set by hand.
    client.config.poll_deadline = poll_deadline_;
    auto decoded = json::decode<PelmAsyncStatus>(J(status));
    EXPECT_TRUE(decoded) << decoded.error().message();
    // poll_async_task takes its arguments by reference. The temporaries made here for the answer,
    // the sink and the seams live until the end of this full expression, which includes the whole
    // run; storing the awaitable first and running it in a later statement would leave it with
    // dangling references.
    auto result = fakes::run_task(poll_async_task(client, *decoded, J(submit), sink(), seams()))
                      .value_or(sdk_fail(SdkError::response("unfinished")));
    Observed out;
    out.outcome = result ? json::write(*result) : result.error().display();
    out.reports = reports_text(reports_);
    out.lines = stderr_;
    const auto requests = service_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
      out.targets.push_back(requests[i].method + " " + requests[i].target);
    return out;
  }
};

TEST_F(PollTest, StatesDecideWhenATaskEnds) {
  struct Case {
    const char* name;
    std::string status;  // the status description
    std::string submit;  // the submit answer
    std::vector<std::string> answers;
    std::string outcome;
    std::string reports;
    std::vector<std::string> targets;
  };
  // Each case pins one rule for ending a task. Final media counts only when the state is not a
  // pending one: "running" with a video URL polls again, "ready" with the same URL ends. An empty
  // list in "images" still counts as present, and then the declared content path is not fetched.
  // With {"id":"","name":null} neither value serves as an identifier, and no request is made.
  const std::vector<Case> cases = {
      {"a boolean state, and the last status answer as the answer",
       R"({"path_template":"/t/{id}"})",
       R"({"id":"a"})",
       {R"({"done":false})", R"({"done":true,"out":1})"},
       R"({"done":true,"out":1})",
       "pending, done, done:100",
       {"GET /t/a", "GET /t/a"}},
      {"the content answer when a content path is declared",
       R"({"path_template":"/t/{id}","content_path_template":"/t/{id}/content","method":"POST"})",
       R"({"id":"b"})",
       {R"({"done":true})"},
       R"({"content":"c"})",
       "done, done:100",
       {"POST /t/b", "GET /t/b/content"}},
      {"a numeric identifier at a nested path fills every placeholder",
       R"({"path_template":"/t/{id}/{task_id}/{name}/{operation_name}","identifier_fields":["data.id"],"method":"not a method"})",
       R"({"data":{"id":42},"id":"ignored"})",
       {R"({"status":"completed"})"},
       R"({"status":"completed"})",
       "completed, completed:100",
       {"GET /t/42/42/42/42"}},
      {"final media with a pending state keeps polling; with an unknown state ends it",
       R"({"path_template":"/t/{id}","final_media_fields":["video.url"]})",
       R"({"id":"c"})",
       {R"({"status":"running","video":{"url":"u"}})", R"({"status":"ready","video":{"url":"u"}})"},
       R"({"status":"ready","video":{"url":"u"}})",
       "running, ready, ready:100",
       {"GET /t/c", "GET /t/c"}},
      {"final media without any state",
       R"({"path_template":"/t/{id}","final_media_fields":["images"],"content_path_template":"/t/{id}/content"})",
       R"({"id":"d"})",
       {R"({"images":[]})"},
       R"({"images":[]})",
       "processing, completed:100",
       {"GET /t/d"}},
      {"a last report of 100 is not repeated",
       R"({"path_template":"/t/{id}","success_states":["Ready"]})",
       R"({"id":"e"})",
       {R"({"state":"READY","data":{"percentage":"100%"}})"},
       R"({"data":{"percentage":"100%"},"state":"READY"})",
       "ready:100",
       {"GET /t/e"}},
      {"a failure state in capitals",
       R"({"path_template":"/t/{id}"})",
       R"({"id":"f"})",
       {R"({"status":"queued"})", R"({"status":"FAILED"})"},
       "PelmAPI response error: async_task_failed:failed",
       "queued, failed",
       {"GET /t/f", "GET /t/f"}},
      {"a number state as its text",
       R"({"path_template":"/t/{id}","success_states":["2"]})",
       R"({"task_id":"g"})",
       {R"({"status":1})", R"({"status":2})"},
       R"({"status":2})",
       "1, 2, 2:100",
       {"GET /t/g", "GET /t/g"}},
      {"no identifier",
       R"({"path_template":"/t/{id}"})",
       R"({"id":"","name":null})",
       {},
       "PelmAPI response error: async_identifier_missing",
       "",
       {}},
      {"a task id that would lead away from the service is refused before any request",
       R"({"path_template":"{id}"})",
       R"({"id":"//elsewhere.example/t"})",
       {},
       "request_outside_service_origin:http://elsewhere.example:80",
       "",
       {}},
      {"a failed status request ends the polling",
       R"({"path_template":"/t/{id}"})",
       R"({"id":"h"})",
       {},
       "PelmAPI HTTP 404: no such route",
       "",
       {"GET /t/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the path the poller is expected to ask for. The case with "data" puts the
    // identifier 42 into four placeholders, hence "42/42/42/42"; the one with "task_id" uses "g";
    // the rest use their "id".
    const std::string id = J(c.submit).contains("data")      ? "42/42/42/42"
                           : J(c.submit).contains("task_id") ? "g"
                                                             : J(c.submit).value("id", "");
    // A case without answers leaves its route unscripted, and the service then answers "no such
    // route", which is what the failed status request relies on.
    if (!c.answers.empty()) {
      service_.script("GET", "/t/" + id, json_replies(c.answers));
      // Both methods are scripted, so a wrong method would still get an answer; `targets` is what
      // shows which one was used. "not a method" must fall back to GET.
      service_.script("POST", "/t/" + id, json_replies(c.answers));
    }
    // Present for every case, so a content request made by mistake would succeed and change both
    // the outcome and the targets.
    service_.script("GET", "/t/" + id + "/content", {json_reply(200, R"({"content":"c"})")});
    const Observed observed = poll(c.status, c.submit);
    EXPECT_EQ(observed.outcome, c.outcome);
    EXPECT_EQ(observed.reports, c.reports);
    EXPECT_EQ(observed.targets, c.targets);
  }
}

TEST_F(PollTest, PausesGrowToTheirCapUntilTheDeadline) {
  // Must be set before poll(), which copies it into the client's configuration.
  poll_deadline_ = 30s;
  // A single reply is enough: the last one of a script repeats, so the task stays "running" for as
  // long as it is asked.
  service_.script("GET", "/t/x", json_replies({R"({"status":"running"})"}));
  const Observed observed = poll(R"({"path_template":"/t/{id}"})", R"({"id":"x"})");
  EXPECT_EQ(observed.outcome, "PelmAPI async task timed out");
  // The deadline is tested before every status request: the seventh request comes at 28.88 s,
  // the next would come at 38.88 s.
  EXPECT_EQ(observed.targets.size(), 7u);
  // Each pause is the previous one times 1.35 and is listed with its fraction cut off: 2000, 2700,
  // 3645, 4920.75, about 6643 and 8968. The next would be about 12107 and is held at 10000. The
  // seventh pause is still taken in full; the deadline is noticed only after it.
  EXPECT_EQ(pause_millis(), (std::vector<std::int64_t>{2000, 2700, 3645, 4920, 6643, 8968, 10000}));
  // One line for the unchanged state, one report per answer.
  EXPECT_EQ(
      observed.lines,
      (std::vector<std::string>{"[Pelm][sdk-poll] state=running progress=None final_media=false"}));
  EXPECT_EQ(observed.reports, "running, running, running, running, running, running, running");
}

TEST_F(PollTest, ALineForEachChangeOfState) {
  // The first answer has a percent but no state, so it is reported as "processing" and writes no
  // line. From 45 to 46 only the percent changes, which gives a report but no line.
  service_.script("GET", "/t/y",
                  json_replies({R"({"progress":12.5})", R"({"status":"running","progress":45})",
                                R"({"status":"running","progress":46})", R"({"status":"queued"})",
                                R"({"status":"done","progress":1})"}));
  const Observed observed = poll(R"({"path_template":"/t/{id}"})", R"({"id":"y"})");
  EXPECT_EQ(observed.outcome, R"({"progress":1,"status":"done"})");
  // A progress of 1 is read as a fraction and reported as 100, while 12.5 and 45 are taken as
  // percents. As that last report already says 100, no closing "done:100" follows it.
  EXPECT_EQ(observed.reports, "processing:12.5, running:45, running:46, queued, done:100");
  // No line while there is no state; then one per change.
  EXPECT_EQ(observed.lines,
            (std::vector<std::string>{
                "[Pelm][sdk-poll] state=running progress=Some(45.0) final_media=false",
                "[Pelm][sdk-poll] state=queued progress=None final_media=false",
                "[Pelm][sdk-poll] state=done progress=Some(100.0) final_media=false"}));
}

}  // namespace
}  // namespace pelm::sdk
