// The gateway client against the loopback fake gateway.

#include "inference/inference_gateway.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_gateway.hpp"
#include "fakes/run_task.hpp"
#include "net/runtime.hpp"

namespace pelm::inference {
namespace {

namespace asio = boost::asio;
using fakes::FakeGateway;
using fakes::Reply;
using json::Value;

using Call = std::function<asio::awaitable<Result<Value>>(const InferenceGatewayClient&)>;

// The lambda is no coroutine itself: it returns the awaitable of the gateway call, whose frame
// holds its own copies of the arguments. Only the gateway is kept by reference and must outlive
// the run.
Call capabilities() {
  return [](const InferenceGatewayClient& gateway) { return gateway_capabilities(gateway); };
}
Call submit(std::string job_text) {
  return [job_text](const InferenceGatewayClient& gateway) {
    // The text is parsed at each call and dereferenced unchecked, so `job_text` must be valid
    // JSON.
    return gateway_submit_job(gateway, *json::parse(job_text));
  };
}
Call get(std::string id) {
  return [id](const InferenceGatewayClient& gateway) { return gateway_get_job(gateway, id); };
}
Call cancel(std::string id) {
  return [id](const InferenceGatewayClient& gateway) { return gateway_cancel_job(gateway, id); };
}

// Runs one call to its end. When run_task gives no result, the failure "unfinished" stands in, so
// the test reports it instead of dereferencing nothing.
Result<Value> run(const InferenceGatewayClient& gateway, const Call& call) {
  auto out = fakes::run_task(call(gateway));
  return out ? std::move(*out) : fail("unfinished");
}

InferenceGatewayClient client_for(const std::string& url) {
  // The empty environment names no proxy, so the requests go straight to the fake whatever the
  // machine has set.
  auto client = build_inference_gateway_client(url, env::Environment({}));
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  EXPECT_TRUE(client) << client.error().diagnostic();
  return std::move(*client);
}

// Sends each call to a fake gateway and checks both sides: the JSON or error that the caller gets,
// and the method, target and body that arrived.
TEST(InferenceGatewayTest, CallsAndAnswers) {
  struct Case {
    std::string name;
    std::function<void(FakeGateway&)> setup;
    Call call;
    std::string answer;  // JSON text of the answer; empty when it fails
    std::string error;   // the failure's message
    std::string method;
    std::string target;
    std::string body;  // as sent; "<none>" when the request has no content type
  };
  const auto none = [](FakeGateway&) {};
  // fail_next sets the reply to the next request whatever its status, so it also serves the rows
  // with 200 and 204. Rows with an empty `error` must succeed; the others are compared with the
  // full message, body text included.
  const std::vector<Case> cases = {
      {"capabilities", [](FakeGateway& g) { g.set_capabilities(R"({"models":["sdxl"]})"); },
       capabilities(), R"({"models":["sdxl"]})", "", "GET", "/v1/capabilities", "<none>"},
      {"submit posts an array unchanged", none, submit(R"([1,{"b":2}])"),
       R"({"id":"job-1","input":[1,{"b":2}],"status":"queued"})", "", "POST", "/v1/jobs",
       R"([1,{"b":2}])"},
      {"get", [](FakeGateway& g) { g.add_job("j7", "running"); }, get("j7"),
       R"({"id":"j7","input":null,"status":"running"})", "", "GET", "/v1/jobs/j7", "<none>"},
      {"cancel", [](FakeGateway& g) { g.add_job("j7", "running"); }, cancel("j7"),
       R"({"id":"j7","input":null,"status":"cancelled"})", "", "POST", "/v1/jobs/j7/cancel",
       "<none>"},
      {"an empty 204 answer is an empty object",
       [](FakeGateway& g) { g.fail_next(Reply::text(204, "")); }, cancel("j7"), "{}", "", "POST",
       "/v1/jobs/j7/cancel", "<none>"},
      {"an empty 200 answer is an empty object",
       [](FakeGateway& g) { g.fail_next(Reply::text(200, "", "application/json")); },
       capabilities(), "{}", "", "GET", "/v1/capabilities", "<none>"},
      {"a 2xx answer that is not JSON fails with the parser's text",
       [](FakeGateway& g) { g.fail_next(Reply::text(200, "ok then")); }, capabilities(), "",
       json::parse("ok then").error().message(), "GET", "/v1/capabilities", "<none>"},
      {"a 404 carries its body", none, get("missing"), "",
       "inference_gateway_http_404:job not found", "GET", "/v1/jobs/missing", "<none>"},
      {"a 500 with invalid UTF-8",
       [](FakeGateway& g) { g.fail_next(Reply::text(500, "bad \xFF byte")); }, submit("{}"), "",
       "inference_gateway_http_500:bad \xEF\xBF\xBD byte", "POST", "/v1/jobs", "{}"},
      {"a 503 with an empty body", [](FakeGateway& g) { g.fail_next(Reply::text(503, "")); },
       capabilities(), "", "inference_gateway_http_503:", "GET", "/v1/capabilities", "<none>"},
      {"a job id with a slash stays one segment", [](FakeGateway& g) { g.add_job("a/b", "done"); },
       get("a/b"), R"({"id":"a/b","input":null,"status":"done"})", "", "GET", "/v1/jobs/a%2fb",
       "<none>"},
      {"a job id of dots is not a step up", [](FakeGateway& g) { g.add_job("..", "done"); },
       cancel(".."), R"({"id":"..","input":null,"status":"cancelled"})", "", "POST",
       "/v1/jobs/%2e%2e/cancel", "<none>"},
      {"a job id that climbs out of the jobs", none, get("../../capabilities"), "",
       "inference_gateway_http_404:job not found", "GET", "/v1/jobs/..%2f..%2fcapabilities",
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row means that its list of requests holds this row's exchange alone.
    FakeGateway fake;
    c.setup(fake);
    const auto gateway = client_for(fake.base_url());
    const auto answer = run(gateway, c.call);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().diagnostic();
      EXPECT_EQ(json::write(*answer), c.answer);
    } else {
      ASSERT_FALSE(answer) << json::write(*answer);
      EXPECT_EQ(answer.error().message(), c.error);
    }
    const auto requests = fake.requests();
    // One request, even for the rows answered with 500 and 503, shows that nothing is retried.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, c.method);
    // The target is compared as it arrived, still encoded: the id "a/b" must show as "a%2fb", not
    // as two segments.
    EXPECT_EQ(requests[0].target, c.target);
    const auto type = requests[0].header("content-type");
    EXPECT_EQ(type ? requests[0].body : "<none>", c.body);
    // The fallback lets a request without the header pass, so this line only checks the value of a
    // header that was sent.
    EXPECT_EQ(type.value_or("application/json"), "application/json");
    EXPECT_FALSE(requests[0].header("authorization"));
  }
}

TEST(InferenceGatewayTest, AGatewayThatIsNotRunningIsUnavailable) {
  std::string url;
  {
    // Leaving the block destroys the fake, so the URL names a port where its server has stopped.
    FakeGateway gone;
    url = gone.base_url();
  }
  const auto gateway = client_for(url);
  for (const Call& call : {capabilities(), submit("{}"), get("j1"), cancel("j1")}) {
    const auto answer = run(gateway, call);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kGatewayUnavailable);
    // The transport failure must survive as the cause under the general message, or the reason for
    // the failed connection would be lost.
    ASSERT_NE(answer.error().cause(), nullptr);
    EXPECT_TRUE(answer.error().cause()->is(net::kTransferFailed)) << answer.error().diagnostic();
  }
}

TEST(InferenceGatewayTest, AnAnswerThatBreaksOffFailsWithTheReadFailure) {
  FakeGateway fake;
  Reply cut = Reply::text(200, R"({"models":["a","b"]})", "application/json");
  // The reply breaks off in its body, after the head has come. The failure therefore arises in
  // read_all and is passed on as it is, without the "unavailable" wrapper that a failed send gets.
  cut.close_after = 5;
  fake.fail_next(cut);
  const auto answer = run(client_for(fake.base_url()), capabilities());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(net::kTransferFailed)) << answer.error().diagnostic();
}

// Covers the two limits: an error body is cut short and still reported, while an oversized 2xx
// answer is a failure.
TEST(InferenceGatewayTest, LargeAnswersAreBounded) {
  FakeGateway fake;
  Reply huge_error;
  huge_error.status = 502;
  huge_error.generated_size = 3 * kMaxGatewayErrorTextBytes;
  fake.fail_next(huge_error);
  Reply huge_answer;
  // One byte over the limit is the smallest answer that must be refused. The replies are used in
  // the order queued, so the 502 meets the first call and this one the second.
  huge_answer.generated_size = kMaxGatewayAnswerBytes + 1;
  fake.fail_next(huge_answer);
  const auto gateway = client_for(fake.base_url());

  const auto error = run(gateway, capabilities());
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().message().starts_with("inference_gateway_http_502:"));
  EXPECT_LE(error.error().detail().size(), kMaxGatewayErrorTextBytes);
  // A cut on a character boundary gives up at most 3 bytes, so the detail has between 1048573 and
  // 1048576 bytes. This lower bound shows that the text was not cut much too early.
  EXPECT_GT(error.error().detail().size(), kMaxGatewayErrorTextBytes - 4);

  const auto answer = run(gateway, capabilities());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(net::kBodyTooLarge)) << answer.error().diagnostic();
}

TEST(InferenceGatewayTest, PathsResolveAgainstABaseUrlWithAPath) {
  FakeGateway fake;
  // The base ends in a slash, so "gw/" is kept as a folder and the job path is added below it.
  const auto gateway = client_for(fake.base_url() + "gw/");
  const auto answer = run(gateway, get("j/1"));
  // The call itself fails here; the point of the test is the target that was sent.
  ASSERT_FALSE(answer);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/gw/v1/jobs/j%2f1");
}

// Eight coroutines share one client on a threaded runtime, which checks that concurrent calls do
// not disturb each other.
TEST(InferenceGatewayTest, ConcurrentSubmissionsOnTheThreadedRuntime) {
  FakeGateway fake;
  const auto gateway = client_for(fake.base_url());
  std::mutex mutex;
  std::set<std::string> ids;
  net::Runtime runtime(fakes::kThreadedRuntime);
  ASSERT_TRUE(fakes::run_side_by_side(runtime, 8, [&](std::size_t i) -> asio::awaitable<void> {
    Value job = {{"n", i}};
    auto answer = co_await gateway_submit_job(gateway, std::move(job));
    // EXPECT with co_return replaces ASSERT, whose plain return is not allowed in a coroutine.
    EXPECT_TRUE(answer) << answer.error().diagnostic();
    if (!answer) co_return;
    // The fake echoes the job, so a matching number shows that each caller got the answer to its
    // own request.
    EXPECT_EQ((*answer)["input"]["n"], i);
    // The lock is taken after the last co_await, so it is not held across a suspension.
    std::lock_guard lock(mutex);
    ids.insert((*answer)["id"].get<std::string>());
  }));
  // A set drops duplicates, so eight entries mean eight different ids.
  EXPECT_EQ(ids.size(), 8U);
}

}  // namespace
}  // namespace pelm::inference
