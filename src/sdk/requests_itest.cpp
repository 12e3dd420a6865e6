/*
 * Runs the SDK's request functions against local fake servers and checks what goes out, what comes
 * back and what is logged. A test scripts replies per method and path, builds a client, sends
 * through `send` or `run_task`, and then compares the outcome text with the requests the fake
 * service recorded. Retry pauses go through the client's `wait_before_retry` hook, so most tests
 * record the pauses instead of sitting through them. Scripts must be set before the send, and the
 * request lists are read after it.
 */
#include "sdk/requests.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "fakes/run_task.hpp"
#include "sdk/models.hpp"
#include "sdk/remote_test_support.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using fakes::EchoForm;
using fakes::json_reply;
using fakes::Reply;
using testing::J;

// The answer of a send as one text: the JSON value, or the error's display text.
std::string outcome(const SdkResult<json::Value>& result) {
  // Expected strings in the tables are compared with this text, so a JSON result has to be spelled
  // there without spaces and with its members in name order.
  return result ? json::write(*result) : result.error().display();
}

// Tests that need their own attempt limit, time limit or service build a client themselves; the
// others share the fixture's `service_`. Calls to the fixture's factory are written
// `this->client(...)` because the local variable is usually also named `client` and would hide it.
class Requests : public testing::RemoteClientTest {
 protected:
  // Runs one `send_request` to its end on the calling thread. The client is passed on by
  // reference, which holds because `run_task` returns before the caller's client can go away.
  SdkResult<json::Value> send(const SdkClient& client, std::string method, std::string path,
                              HeaderMap headers = {},
                              std::optional<json::Value> body = std::nullopt) {
    return fakes::run_task(send_request(client, std::move(method), std::move(path),
                                        std::move(headers), std::move(body)))
        .value();
  }
};

// Pins the retry rule from both sides: 408, 425, 429 and 500 to 599 are sent again, while 304,
// 400, 404 and 600 end the send at once. Pauses start at 250 ms and double up to 4000 ms. No pause
// follows the last attempt, so seven attempts give six pauses.
TEST_F(Requests, RetriesOnlyTransientStatusesWithGrowingPauses) {
  struct Case {
    const char* name;
    std::uint32_t max_attempts;
    // The position in the body shows which answer was returned. With two 503 answers and two
    // attempts the result must be "answer 1", the later one.
    std::vector<int> statuses;  // the answers in turn; each body names its position
    std::size_t requests;
    std::vector<std::int64_t> waits;
    std::string result;
  };
  // Where a status must not be retried, a 200 is scripted behind it: a wrong retry would turn the
  // expected error into a success and raise the request count to 2. The 304 row expects an empty
  // text because HTTP gives that status no body.
  const Case cases[] = {
      {"zero attempts count as one", 0, {503, 200}, 1, {}, "PelmAPI HTTP 503: answer 0"},
      {"503 then 200", 2, {503, 200}, 2, {250}, R"({"n":1})"},
      {"two 503: the second error", 2, {503, 503}, 2, {250}, "PelmAPI HTTP 503: answer 1"},
      {"408 425 429 are retried", 4, {408, 425, 429, 200}, 4, {250, 500, 1000}, R"({"n":3})"},
      {"pauses cap at 4 s",
       7,
       {500, 502, 599, 500, 500, 500, 500},
       7,
       {250, 500, 1000, 2000, 4000, 4000},
       "PelmAPI HTTP 500: answer 6"},
      {"404 at once", 3, {404, 200}, 1, {}, "PelmAPI HTTP 404: answer 0"},
      {"304 is an error", 3, {304, 200}, 1, {}, R"(PelmAPI HTTP 304: "")"},
      {"400 at once", 3, {400, 200}, 1, {}, "PelmAPI HTTP 400: answer 0"},
      {"600 at once", 3, {600, 200}, 1, {}, "PelmAPI HTTP 600: answer 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and a new recorder for each case, so request counts and pauses start from
    // zero.
    fakes::FakeRemoteService service;
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const std::string n = std::to_string(i);
      // A 200 at position 3 becomes {"n":3}; another status there becomes {"message":"answer 3"},
      // whose message ends up in the error's display text.
      replies.push_back(c.statuses[i] == 200
                            ? json_reply(200, R"({"n":)" + n + "}")
                            : json_reply(c.statuses[i], R"({"message":"answer )" + n + "\"}"));
    }
    service.script("GET", "/v1/things", replies);
    testing::RecordedWaits waits;
    SdkClient client = this->client("sk-test", c.max_attempts, service.base_url());
    // Replaces the real pause before the first send; `waits` must outlive the client's use of it,
    // which the shared scope ensures.
    client.wait_before_retry = waits.waiter();
    EXPECT_EQ(outcome(send(client, "GET", "/v1/things")), c.result);
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_EQ(waits.millis(), c.waits);
  }
}

// Nothing listens at the closed address, so each of the three attempts fails in transport. Two
// recorded pauses, 250 and 500 ms, prove that three attempts were made, since no server is there
// to count them.
TEST_F(Requests, TransportFailuresAreRetriedAndTheLastOneReturned) {
  const SdkClient client = this->client("sk-test", 3, closed_base_url());
  auto result = send(client, "GET", "/v1/things");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SdkError::Kind::Transport);
  EXPECT_TRUE(result.error().display().starts_with("PelmAPI transport error: http_transfer_failed"))
      << result.error().display();
  EXPECT_EQ(waits_.millis(), (std::vector<std::int64_t>{250, 500}));
}

// A paid send asks its look before every attempt, the first included; a refusal sends nothing
// more. After each attempt the look hears whether its bytes went on the wire. An answered 503 or
// 429 is sent again as any request is; an attempt whose bytes were written and whose answer
// never came is not (even on a connection kept from an earlier request, where the HTTP client
// would write it again by itself); one that wrote nothing (refused, a connect or TLS handshake
// that never ends) may be tried again, whatever the transfer's words.
TEST_F(Requests, PaidSendAsksBeforeEveryAttemptAndNeverResendsWhatWentOnTheWire) {
  // How the first attempt goes: answered 503 or 429, connection refused, answer held back past the
  // time limit, request taken on a kept connection that then closes, or a connect or TLS handshake
  // that does not finish. A second attempt, if one is made, meets the same address.
  enum class First { Busy, TooMany, Unreachable, TimeLimit, TakenOnKept, ConnectStalls, TlsStalls };
  struct Case {
    const char* name;
    First first;
    bool stop_between;  // the look refuses the second attempt (a cancel, Turn off, a pause)
    std::size_t requests;
    // A refused look is still listed, because the lambda records before it refuses. "503, stopped
    // between" therefore has two looks but one wire entry: the second attempt was asked about and
    // not made.
    std::vector<std::string> looks;  // "<index>:<again after>"
    std::vector<std::string> wires;  // "<index>:<written|nothing>[:answered]"
    std::string result;              // the answer, or the start of the error's display text
  };
  const std::string refused_look = "paid_request_cancelled:before_sending";
  const std::string unanswered = "PelmAPI transport error: paid_request_unanswered:";
  const std::vector<std::string> twice_nothing = {"0:nothing", "1:nothing"};
  // The wire entry decides each row. "0:nothing" allows a second attempt even after a timeout,
  // while "0:written" without ":answered" ends the send with `paid_request_unanswered`, and the
  // look is not asked again. That is why the two time limit rows expect the same outcome whether
  // or not the look would have refused a second attempt.
  const Case cases[] = {
      {"503, nothing between",
       First::Busy,
       false,
       2,
       {"0:", "1:PelmAPI HTTP 503: busy"},
       {"0:written:answered", "1:written:answered"},
       R"({"n":1})"},
      {"503, stopped between",
       First::Busy,
       true,
       1,
       {"0:", "1:PelmAPI HTTP 503: busy"},
       {"0:written:answered"},
       refused_look},
      {"429, nothing between",
       First::TooMany,
       false,
       2,
       {"0:", "1:PelmAPI HTTP 429: busy"},
       {"0:written:answered", "1:written:answered"},
       R"({"n":1})"},
      {"refused, nothing between",
       First::Unreachable,
       false,
       0,
       {"0:", "1:PelmAPI transport error: http_transfer_failed"},
       twice_nothing,
       "PelmAPI transport error: http_transfer_failed"},
      {"refused, stopped between",
       First::Unreachable,
       true,
       0,
       {"0:", "1:PelmAPI transport error: http_transfer_failed"},
       {"0:nothing"},
       refused_look},
      {"connect never ends",
       First::ConnectStalls,
       false,
       0,
       {"0:", "1:PelmAPI transport error: http_timed_out"},
       twice_nothing,
       "PelmAPI transport error: http_timed_out"},
      {"TLS handshake never ends",
       First::TlsStalls,
       false,
       0,
       {"0:", "1:PelmAPI transport error: http_timed_out"},
       twice_nothing,
       "PelmAPI transport error: http_timed_out"},
      {"time limit after it left",
       First::TimeLimit,
       false,
       1,
       {"0:"},
       {"0:written"},
       unanswered + "http_timed_out"},
      {"time limit, stopped between",
       First::TimeLimit,
       true,
       1,
       {"0:"},
       {"0:written"},
       unanswered + "http_timed_out"},
      {"taken and closed on a kept connection",
       First::TakenOnKept,
       false,
       1,
       {"0:"},
       {"0:written"},
       unanswered + "http_transfer_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeRemoteService service;
    fakes::StalledListener stalled;
    fakes::SilentListener silent;
    // Stays closed during the send, so a reply whose head waits on it cannot arrive before the
    // client's time limit.
    fakes::Gate never;
    // The default first reply is the 503; rows that point the client at another address do not get
    // to see it.
    Reply first = json_reply(c.first == First::TooMany ? 429 : 503, R"({"message":"busy"})");
    if (c.first == First::TimeLimit) {
      first = json_reply(200, R"({"n":0})");
      first.head_gate = never;
    }
    // The service reads the request and closes without a reply. The bytes did leave the client,
    // which is what tells this case from a refused connection.
    if (c.first == First::TakenOnKept) first.no_answer = true;
    // The second reply is a success on purpose: if a written and unanswered request were sent
    // again, the row would end with {"n":1} and two requests instead of the expected error.
    service.script("POST", "/v1/generate", {first, json_reply(200, R"({"n":1})")});
    service.script("GET", "/v1/models", {json_reply(200, "{}")});
    std::string base_url = service.base_url();
    if (c.first == First::Unreachable) base_url = closed_base_url();
    if (c.first == First::ConnectStalls)
      base_url = "http://127.0.0.1:" + std::to_string(stalled.port());
    if (c.first == First::TlsStalls)
      base_url = "https://127.0.0.1:" + std::to_string(silent.port());
    // Built by hand rather than with the fixture's factory because the request time limit must be
    // shortened before the client is made.
    SdkClientConfig config = default_sdk_client_config("sk-test", base_url, root_ / "cache");
    // Long enough for a local answer and short enough that the rows that stall finish quickly.
    config.request_time_limit = std::chrono::milliseconds(300);
    auto built = new_sdk_client(config);
    ASSERT_TRUE(built) << built.error().display();
    SdkClient client = std::move(*built);
    client.wait_before_retry = waits_.waiter();
    // The transfer's own words follow its code: only the code is compared.
    const auto code_only = [](std::string seen) {
      // Keeps everything up to and including the code. "1:PelmAPI transport error: http_timed_out"
      // followed by more words is cut right after "http_timed_out"; a text with neither code, such
      // as "0:", comes back unchanged.
      for (std::string_view code : {"http_transfer_failed", "http_timed_out"}) {
        if (const auto cut = seen.find(code); cut != std::string::npos)
          seen.resize(cut + code.size());
      }
      return seen;
    };
    std::vector<std::string> looks;
    std::vector<std::string> wires;
    // Both callbacks are coroutines that capture by reference, so `look`, `looks`, `wires` and `c`
    // have to stay alive until the send has ended. The first callback may refuse an attempt; the
    // second just reports how the attempt went.
    const AttemptLook look(
        [&](const SendAttempt& attempt) -> asio::awaitable<Result<void>> {
          // `again_after` is empty for the first attempt and holds the previous attempt's error
          // text for later ones, giving "0:" and then "1:PelmAPI HTTP 503: busy".
          looks.push_back(code_only(std::to_string(attempt.index) + ":" + attempt.again_after));
          // Only a later attempt is refused, so each row gets through its first look.
          if (c.stop_between && attempt.index > 0) co_return fail(refused_look);
          co_return Result<void>{};
        },
        [&](const AttemptOnWire& wire) -> asio::awaitable<void> {
          wires.push_back(std::to_string(wire.index) + (wire.written ? ":written" : ":nothing") +
                          (wire.answered ? ":answered" : ""));
          co_return;
        });
    // A request before it keeps its connection (the contract's fetch).
    const auto kept_then_paid = [&]() -> asio::awaitable<SdkResult<json::Value>> {
      // The earlier GET must finish on the same client, or the paid send would open a new
      // connection and the kept one would go untested.
      if (c.first == First::TakenOnKept) {
        auto models = co_await send_request(client, "GET", "/v1/models");
        EXPECT_TRUE(models.has_value());
      }
      // Locals: no braced temporary inside co_await (see net::Request).
      HeaderMap headers;
      // Passed on as a named object that is moved; a braced value written directly in the awaited
      // call is what the comment above rules out.
      json::Value body{{"prompt", "p"}};
      co_return co_await send_paid_request(client, "POST", "/v1/generate", std::move(headers),
                                           std::move(body), look);
    };
    auto answer = fakes::run_task(kept_then_paid()).value();
    // Opened after the answer is in, so the release of the held reply cannot influence the
    // outcome.
    never.open();
    EXPECT_TRUE(code_only(outcome(answer)).starts_with(c.result)) << outcome(answer);
    // Counts the paid path alone; the GET that prepares the kept connection goes to another path
    // and does not disturb the number.
    EXPECT_EQ(service.requests_to("/v1/generate").size(), c.requests);
    EXPECT_EQ(looks, c.looks);
    EXPECT_EQ(wires, c.wires);
  }
}

// Four sends cover the header and body rules. The client's credential replaces a caller's
// Authorization header, while the caller's own Accept and Content-Type win over the defaults. A
// body on GET or DELETE travels as query parameters instead of as a request body.
TEST_F(Requests, RequestCarriesCredentialAcceptAndBody) {
  service_.script("POST", "/v1/jobs", {json_reply(200, "{}")});
  service_.script("GET", "/v1/things", {json_reply(200, "{}")});
  service_.script("DELETE", "/v1/things", {json_reply(200, "{}")});
  const SdkClient client = this->client("sk-live");

  // The capitalised "Authorization" also checks that the replacement ignores letter case, since
  // the request is looked up by the lower-case name.
  HeaderMap posted_headers{{"Authorization", "Basic other"}, {"x-trace", "t1"}};
  ASSERT_TRUE(send(client, "POST", "/v1/jobs", posted_headers, J(R"({"b":[1],"a":"x"})")));
  HeaderMap own_accept{{"accept", "image/png"}, {"content-type", "application/x-custom"}};
  ASSERT_TRUE(send(client, "POST", "/v1/jobs", own_accept, J("{}")));
  // The path already has a query, so the body's members must be joined with "&", not a second "?".
  // They follow in name order (n, on, q), the null member is dropped, the space becomes "+" and
  // the slash is percent-escaped.
  ASSERT_TRUE(send(client, "GET", "/v1/things?include=pricing", {},
                   J(R"({"q":"a b/c","n":2,"on":true,"skip":null})")));
  ASSERT_TRUE(send(client, "DELETE", "/v1/things", {}, J(R"({"id":"7"})")));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-live");
  EXPECT_EQ(requests[0].header("x-trace"), "t1");
  EXPECT_EQ(requests[0].header("accept"), std::string(kDefaultAccept));
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Sent as {"b":[1],"a":"x"} and received with "a" first: the body is written from the parsed
  // value, whose members are in name order.
  EXPECT_EQ(requests[0].body, R"({"a":"x","b":[1]})");
  EXPECT_EQ(requests[1].header("accept"), "image/png");
  EXPECT_EQ(requests[1].header("content-type"), "application/x-custom");
  // (the HTTP client writes percent escapes in lower case)
  EXPECT_EQ(ascii::to_lower(requests[2].target),
            "/v1/things?include=pricing&n=2&on=true&q=a+b%2fc");
  EXPECT_EQ(requests[2].body, "");
  // With no body there must be no content type either.
  EXPECT_EQ(requests[2].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[3].target, "/v1/things?id=7");

  // The debug line shows the URL the path names, without the body's query.
  const std::string log = console_log();
  // The logged size is that of the body as JSON text, null member included:
  // {"n":2,"on":true,"q":"a b/c","skip":null} is 41 bytes, although the request itself carried no
  // body.
  const std::string get_line =
      "GET " + service_.base_url() + "/v1/things?include=pricing (req=41B) -> HTTP 200";
  EXPECT_NE(log.find(get_line), std::string::npos) << log;
  EXPECT_NE(log.find("[SDK-HTTP]"), std::string::npos) << log;
}

// A GET body can become a query only if it is an object with plain member values. An object inside
// the object and a bare array are both refused, and the refusal is reported as a transport error.
TEST_F(Requests, NestedQueryBodyIsRefusedBeforeSending) {
  const SdkClient client = this->client();
  EXPECT_EQ(outcome(send(client, "GET", "/v1/things", {}, J(R"({"a":{"b":1}})"))),
            "PelmAPI transport error: request_query_body_invalid");
  EXPECT_EQ(outcome(send(client, "GET", "/v1/things", {}, J("[1]"))),
            "PelmAPI transport error: request_query_body_invalid");
  // The service must have seen nothing: the refusal comes while the URL is being built.
  EXPECT_EQ(service_.requests().size(), 0u);
  // A send refused this early still leaves its log line. The size is that of the text "[1]", three
  // bytes.
  const std::string log = console_log();
  EXPECT_NE(log.find("GET " + service_.base_url() +
                     "/v1/things (req=3B) -> FAILED: PelmAPI transport error: "
                     "request_query_body_invalid"),
            std::string::npos)
      << log;
}

// A path may be given as a full URL, but its scheme, host and port must all equal those of the
// base URL. The name localhost is refused even with the right port, because hosts are compared as
// written and not by what they resolve to.
TEST_F(Requests, PathsOutsideTheServiceOriginAreRefused) {
  service_.script("GET", "/v2/x", {json_reply(200, R"({"ok":true})")});
  const SdkClient client = this->client();
  const std::string port = std::to_string(service_.server().port());
  // A path without its leading slash reaches the same target. A path starting with "//" takes the
  // base URL's scheme and names a new host, so it is refused with the default port 80 in the
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"/v2/x", R"({"ok":true})"},
      {"v2/x", R"({"ok":true})"},
      {"https://evil.example/v2/x", "request_outside_service_origin:https://evil.example:443"},
      {"//evil.example/v2/x", "request_outside_service_origin:http://evil.example:80"},
      {"http://localhost:" + port + "/v2/x",
       "request_outside_service_origin:http://localhost:" + port},
      {"https://127.0.0.1:" + port + "/v2/x",
       "request_outside_service_origin:https://127.0.0.1:" + port},
      {"http://127.0.0.1:1/v2/x", "request_outside_service_origin:http://127.0.0.1:1"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(outcome(send(client, "GET", path)), expected) << path;
  }
  // The first two rows are the ones that were sent; the refused ones left no trace at the service.
  EXPECT_EQ(service_.requests().size(), 2u);
}

// The redirect's target is scripted with a success, so following it would show up both as a result
// with a value and as a request on the second path.
TEST_F(Requests, RedirectsAreAnsweredNotFollowed) {
  service_.script("GET", "/v1/moved", {Reply::redirect(302, "/v1/elsewhere")});
  service_.script("GET", "/v1/elsewhere", {json_reply(200, "{}")});
  const SdkClient client = this->client();
  auto result = send(client, "GET", "/v1/moved");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status(), 302);
  EXPECT_EQ(service_.requests_to("/v1/elsewhere").size(), 0u);
}

// A line break inside a header value would split the header, so the credential and the cache tag
// are both checked first. The results are configuration errors, and the service receives no
// request.
TEST_F(Requests, HeaderValuesThatCannotBeSentAreConfigurationErrors) {
  const SdkClient bad_credential = this->client("sk-a\nb");
  EXPECT_EQ(outcome(send(bad_credential, "GET", "/v1/things")), "credential_header_invalid");

  const SdkClient client = this->client();
  // The tag comes from the caller and not from the client's configuration, so this check happens
  // per call.
  auto conditional = fakes::run_task(send_conditional_get(client, "/v1/things", "a\r\nb")).value();
  ASSERT_FALSE(conditional);
  EXPECT_EQ(conditional.error(), SdkError::invalid_configuration("cache_etag_invalid"));
  EXPECT_EQ(service_.requests().size(), 0u);
}

// A conditional GET hands back whatever status arrives, leaving it to the caller to judge. An
// empty tag and a missing tag both mean that no If-None-Match header is sent.
TEST_F(Requests, ConditionalGetSendsOnlyANonEmptyTagAndChecksNoStatus) {
  service_.script("GET", "/v1/things", {Reply::text(500, "down")});
  // Five attempts are allowed and the service answers 500, yet three calls must produce three
  // requests: this call does not retry on status.
  const SdkClient client = this->client("sk-test", 5);
  for (const std::optional<std::string>& tag :
       {std::optional<std::string>("\"v7\""), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    auto answer = fakes::run_task(send_conditional_get(client, "/v1/things", tag)).value();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status(), 500);
  }
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("if-none-match"), "\"v7\"");
  EXPECT_EQ(requests[1].header("if-none-match"), std::nullopt);
  EXPECT_EQ(requests[2].header("if-none-match"), std::nullopt);
}

// A body with no usable content type, or a textual one, is tried as JSON and falls back to a
// `text_result`. A declared JSON type must parse or the answer is an error. Image, video, audio
// and octet-stream bodies become base64, and an event stream becomes a list of events.
TEST_F(Requests, AnswersAreDecodedByContentType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    std::string decoded;
  };
  // The reported type is lower-cased and cut at the semicolon, so "Image/PNG; q=1" gives
  // "image/png", while a space before the semicolon stays. In the event stream, empty data and the
  // [DONE] mark add no event, and lines may end in CRLF or LF. A byte that is not UTF-8 becomes
  // U+FFFD.
  const Case cases[] = {
      {std::nullopt, "plain words", R"({"object":"text_result","text":"plain words"})"},
      {std::nullopt, "[1,2]", "[1,2]"},
      {"text/plain", R"({"x":1})", R"({"x":1})"},
      {"text/html", "bad \xff byte",
       "{\"object\":\"text_result\",\"text\":\"bad \xEF\xBF\xBD byte\"}"},
      {"application/json; charset=utf-8", R"({"a":[true]})", R"({"a":[true]})"},
      {"application/problem+json", R"({"title":"t"})", R"({"title":"t"})"},
      {"application/json", "{broken", "PelmAPI response error: "},
      {"Image/PNG; q=1", "PNG",
       R"({"contentType":"image/png","dataBase64":"UE5H","object":"binary_result"})"},
      {"video/mp4 ;x", "v",
       R"({"contentType":"video/mp4 ","dataBase64":"dg==","object":"binary_result"})"},
      {"application/octet-stream", "",
       R"({"contentType":"application/octet-stream","dataBase64":"","object":"binary_result"})"},
      {"audio/mpeg", "ab",
       R"({"contentType":"audio/mpeg","dataBase64":"YWI=","object":"binary_result"})"},
      {"text/event-stream",
       "data: {\"a\":1}\r\n\r\nevent: x\ndata: word\n\ndata:\n\ndata: [DONE]\n\n",
       R"({"events":[{"a":1},{"text":"word"}],"object":"sse_result"})"},
      // A content type that is not printable ASCII counts as none.
      {"application/json\xc3\xa9", "{\"k\":2}", R"({"k":2})"},
      {"application/json\xc3\xa9", "words", R"({"object":"text_result","text":"words"})"},
  };
  const SdkClient client = this->client();
  for (const Case& c : cases) {
    Reply reply;
    if (c.content_type) reply.headers.emplace_back("Content-Type", *c.content_type);
    reply.pieces.push_back(fakes::Piece{c.body});
    service_.script("GET", "/v1/answer", {reply});
    const std::string decoded = outcome(send(client, "GET", "/v1/answer"));
    // An expected text ending in ": " is a prefix: the parser's own words follow it and are not
    // compared.
    if (c.decoded.ends_with(": ")) {
      EXPECT_TRUE(decoded.starts_with(c.decoded)) << decoded;
    } else {
      EXPECT_EQ(decoded, c.decoded) << c.content_type.value_or("(none)");
    }
  }
}

// Base64 turns three bytes into four characters, so an encoder fed piece by piece must carry
// leftover bytes over to the next piece. Encoding each piece by itself would put padding in the
// middle of the text.
TEST_F(Requests, BinaryAnswersAreEncodedPieceByPiece) {
  // Pieces cut inside groups of three bytes, with and without an announced length; a body that
  // breaks off is a Response error.
  struct Case {
    fakes::Framing framing;
    std::optional<std::uint64_t> close_after;
    std::string decoded;
  };
  // The lengths are 1, 4, 0, 3 and 2, so the cuts fall after 1, 5 and 8 bytes, none a multiple of
  // three, and the total of 10 needs padding at the end. The last piece gives its length
  // explicitly because a zero byte would otherwise end the literal.
  const std::vector<std::string> pieces = {"a", "bcde", "", "fg\xff", std::string("\x00z", 2)};
  std::string whole;
  for (const std::string& piece : pieces)
    whole += piece;
  // The expected text comes from encoding the joined bytes in one go, which the piecewise result
  // must equal exactly.
  const std::string encoded = base64::encode(whole);
  const Case cases[] = {
      {fakes::Framing::chunked, std::nullopt,
       R"({"contentType":"image/webp","dataBase64":")" + encoded +
           R"(","object":"binary_result"})"},
      {fakes::Framing::content_length, std::nullopt,
       R"({"contentType":"image/webp","dataBase64":")" + encoded +
           R"(","object":"binary_result"})"},
      {fakes::Framing::content_length, 5, "PelmAPI response error: "},
  };
  const SdkClient client = this->client();
  for (const Case& c : cases) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "image/webp");
    reply.framing = c.framing;
    // In the last row the service announces 10 bytes and closes after 5. The half that arrived
    // must not be returned as a shorter image.
    reply.close_after = c.close_after;
    for (const std::string& piece : pieces)
      reply.pieces.push_back(fakes::Piece{piece});
    service_.script("GET", "/v1/image", {reply});
    const std::string decoded = outcome(send(client, "GET", "/v1/image"));
    if (c.decoded.ends_with(": ")) {
      EXPECT_TRUE(decoded.starts_with(c.decoded)) << decoded;
    } else {
      EXPECT_EQ(decoded, c.decoded);
    }
  }
}

// The code is looked for in `error.code`, then `error.type`, then the outer `code`; the message in
// `error.message`, then the outer members. When no message text is found, the whole body becomes
// the message, written as JSON, so a plain "gateway down" appears in quotes.
TEST_F(Requests, ErrorBodiesGiveCodeAndMessage) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  // The second row has both a code and a type inside `error`, and the code wins. The third has
  // neither there, so the outer code is used together with the inner message.
  const Case cases[] = {
      {R"({"error":{"type":"invalid_request","message":"bad size"}})", "invalid_request",
       "bad size"},
      {R"({"error":{"code":"quota","type":"t","message":"m"},"code":"outer"})", "quota", "m"},
      {R"({"error":{"message":"inner"},"code":"outer","message":"top"})", "outer", "inner"},
      {R"({"detail":"not allowed"})", "", "not allowed"},
      {R"({"code":42,"message":"numeric code"})", "", "numeric code"},
      // A present member that is no text does not fall through to the next one.
      {R"({"error":{"code":7},"code":"outer","message":5})", "",
       R"({"code":"outer","error":{"code":7},"message":5})"},
      {R"({"error":"flat"})", "", R"({"error":"flat"})"},
      {"gateway down", "", R"("gateway down")"},
      {"", "", R"("")"},
  };
  const SdkClient client = this->client("sk-test", 1);
  for (const Case& c : cases) {
    service_.script("GET", "/v1/fail", {Reply::text(422, c.body)});
    auto result = send(client, "GET", "/v1/fail");
    ASSERT_FALSE(result) << c.body;
    // Compares the whole error, so the status, code and message must all match.
    EXPECT_EQ(result.error(), SdkError::http(422, c.code, c.message)) << c.body;
  }
}

// The service sends 3 MiB, of which the error keeps the first part. The two extra characters in
// the expected size are the quotes of the JSON text; the letter x needs no escaping, so nothing
// else adds to the length.
TEST_F(Requests, LongErrorBodiesAreCut) {
  service_.script("GET", "/v1/fail", {Reply::text(500, std::string(3 << 20, 'x'))});
  const SdkClient client = this->client("sk-test", 1);
  auto result = send(client, "GET", "/v1/fail");
  ASSERT_FALSE(result);
  // The body's first MiB, rendered as a JSON text.
  EXPECT_EQ(result.error().text().size(), kMaxErrorBodyBytes + 2);
}

TEST_F(Requests, AnswersBeyondTheBodyCapAreRefused) {
  Reply huge = json_reply(200, "{}");
  // Announces one byte more than the cap while the body is two bytes long. The refusal therefore
  // has to come from the announced length, not from counting what arrives.
  huge.announced_length = kMaxAnswerBytes + 1;
  huge.close_after = 2;
  service_.script("GET", "/v1/huge", {huge});
  const SdkClient client = this->client("sk-test", 1);
  const std::string result = outcome(send(client, "GET", "/v1/huge"));
  EXPECT_TRUE(result.starts_with("PelmAPI response error: http_body_too_large")) << result;
}

// 30 MB of empty arrays would take some 700 MB once read: refused before anything is built
// (the check comes before the body's type is looked at); the same bytes as one long string are
// read.
TEST_F(Requests, AnswersWhoseValueWouldTakeTooMuchAreRefused) {
  constexpr std::size_t kItems = 10'000'000;
  std::string arrays;
  arrays.reserve(3 * kItems + 2);
  arrays += '[';
  for (std::size_t i = 0; i < kItems; ++i)
    arrays += "[],";
  // Turns the last comma into the closing bracket. The text is then 1 + 3 * 10,000,000 =
  // 30,000,001 bytes long.
  arrays.back() = ']';
  // Two fewer than the array text, because the quotes added below bring it back to the same size.
  // It has to be computed before `arrays` is moved into the reply.
  const std::string text(arrays.size() - 2, 'x');
  service_.script("GET", "/v1/arrays", {json_reply(200, std::move(arrays))});
  service_.script("GET", "/v1/string", {json_reply(200, "\"" + text + "\"")});
  const SdkClient client = this->client("sk-test", 1);
  EXPECT_EQ(
      outcome(send(client, "GET", "/v1/arrays")),
      "PelmAPI response error: answer_decoded_too_large:" + std::to_string(kMaxAnswerDecodedBytes));
  auto read = send(client, "GET", "/v1/string");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->get_ref<const std::string&>().size(), text.size());
}

// The service echoes the credential in several body shapes, and each public route to an error is
// tried: plain sends, an operation, the model list and a model contract. Neither the error texts
// nor the log may contain it, and the mark must stand in its place.
TEST_F(Requests, CredentialNeverLeavesInErrorsOrLogLines) {
  const std::string key = "sk-9f3a-secret";
  service_.on("GET", "/v1/object", fakes::echo_credential(401, EchoForm::error_object));
  service_.on("GET", "/v1/detail", fakes::echo_credential(403, EchoForm::detail));
  service_.on("GET", "/v1/text", fakes::echo_credential(500, EchoForm::plain_text));
  service_.on("POST", "/v1/text", fakes::echo_credential(500, EchoForm::plain_text));
  // Here the credential is part of the path as well, so the logged URL has to be redacted too, not
  // just the answer.
  service_.on("GET", "/v1/x/" + key, fakes::echo_credential(400, EchoForm::plain_text));

  std::vector<SdkError> errors;
  const SdkClient client = this->client(key, 2);
  for (const std::string& path :
       std::vector<std::string>{"/v1/object", "/v1/detail", "/v1/text", "/v1/x/" + key}) {
    // Two attempts are allowed, so the 500 answer is fetched twice; the handlers reply to each
    // request alike.
    auto result = send(client, "GET", path);
    ASSERT_FALSE(result) << path;
    errors.push_back(result.error());
  }
  PelmOperation operation;
  operation.method = "POST";
  operation.path = "/v1/text";
  errors.push_back(fakes::run_task(operation_http_method(client, operation)).value().error());
  service_.on("GET", "/v1/key/models", fakes::echo_credential(401, EchoForm::error_object));
  service_.on("GET", "/v1/key/models/" + key + "/contract",
              fakes::echo_credential(400, EchoForm::detail));
  errors.push_back(fakes::run_task(list_models(client, true)).value().error());
  errors.push_back(fakes::run_task(get_model_contract(client, key, true)).value().error());
  // A failed exchange whose text happens to hold the credential: here the host's address.
  const SdkClient unreachable = this->client("127.0.0.1", 2, closed_base_url());
  errors.push_back(send(unreachable, "GET", "/v1/things").error());

  // Checks the display text and the debug text separately, since both can reach a log. Looking for
  // the mark as well shows that the credential had been in the text and was replaced, not that the
  // text merely lacked it.
  for (const SdkError& error : errors) {
    for (const std::string& text : {error.display(), error.debug()}) {
      EXPECT_EQ(text.find(key), std::string::npos) << text;
      EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
      EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(errors[0].code(), "<redacted>");
  // The log is searched for the key but not for the host address, which belongs in the URLs logged
  // for the other client.
  const std::string log = console_log();
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_NE(log.find("GET " + service_.base_url() + "/v1/x/<redacted>"), std::string::npos) << log;
  EXPECT_NE(log.find("FAILED: PelmAPI transport error:"), std::string::npos) << log;
}

// The kind is told from the credential's form: "pelm_ut_" or three parts joined by dots is a user
// token, and "sk-" an API key. The user and billing calls need a token, the overview call a key.
TEST_F(Requests, AccountCallsNeedTheirCredentialKind) {
  service_.set_current_user(R"({"id":"u1"})");
  service_.set_billing_overview(R"({"available":true})");
  service_.set_overview(R"({"balance":3})");
  const SdkClient key = this->client("sk-key");
  const SdkClient token = this->client("pelm_ut_token");

  EXPECT_EQ(outcome(fakes::run_task(get_current_user(key)).value()), "user_token_required");
  EXPECT_EQ(outcome(fakes::run_task(get_billing_overview(key)).value()), "user_token_required");
  EXPECT_EQ(outcome(fakes::run_task(get_overview(token)).value()), "api_key_required");
  // A mismatch is found before anything is sent; the three replies scripted above stay unused up
  // to here.
  EXPECT_EQ(service_.requests().size(), 0u);

  EXPECT_EQ(outcome(fakes::run_task(get_current_user(token)).value()), R"({"id":"u1"})");
  EXPECT_EQ(outcome(fakes::run_task(get_billing_overview(token)).value()), R"({"available":true})");
  EXPECT_EQ(outcome(fakes::run_task(get_overview(key)).value()), R"({"balance":3})");
  const SdkClient jwt = this->client("aaa.bbb.ccc");
  EXPECT_EQ(outcome(fakes::run_task(get_current_user(jwt)).value()), R"({"id":"u1"})");
}

// An operation brings its own method, path and recommended headers, and "{api_key}" in a header
// value is replaced by the client's credential.
TEST_F(Requests, OperationRequestUsesItsMethodPathAndHeaders) {
  service_.script("PATCH", "/v1/ops/run", {json_reply(200, R"({"done":1})")});
  const SdkClient client = this->client("sk-op");
  PelmOperation operation;
  operation.method = "PATCH";
  operation.path = "/v1/ops/run";
  operation.headers = J(R"({"recommended":{"x-api-key":"{api_key}","Host":"h"}})");
  auto answer = fakes::run_task(operation_http_method(client, operation, J(R"({"p":1})"))).value();
  EXPECT_EQ(outcome(answer), R"({"done":1})");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-op");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"p":1})");

  // Empty, with a space, and with a line break: none is a valid HTTP method, so each is refused
  // and the request count stays at 1.
  for (const char* method : {"", "PO ST", "GET\n"}) {
    operation.method = method;
    EXPECT_EQ(outcome(fakes::run_task(operation_http_method(client, operation)).value()),
              "operation_method_invalid")
        << method;
  }
  EXPECT_EQ(service_.requests().size(), 1u);
}

// Cancels a send at two points, while it waits for an answer and while it pauses before a retry.
// In both it must return a Transport error instead of throwing or carrying on.
TEST_F(Requests, CancellationEndsARequestInFlightAndAPause) {
  using namespace asio::experimental::awaitable_operators;
  fakes::Gate never;
  Reply held = json_reply(200, "{}");
  held.head_gate = never;
  service_.script("GET", "/v1/held", {held});
  service_.script("GET", "/v1/busy", {Reply::text(503, "busy")});

  // A pause that would last far longer than the test.
  SdkClient client = this->client("sk-test", 3);
  client.wait_before_retry = [](std::chrono::milliseconds) -> asio::awaitable<void> {
    // With `as_tuple` a cancelled wait returns normally instead of throwing. The pause then looks
    // finished, so the send has to notice the cancellation by itself.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  for (const char* path : {"/v1/held", "/v1/busy"}) {
    // The outer optional tells "did not return" from "returned an error"; it stays empty if the
    // cancelled send leaves by an exception.
    std::optional<SdkResult<json::Value>> result;
    auto request = [&]() -> asio::awaitable<void> {
      result = co_await send_request(client, "GET", path);
    };
    auto soon = []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    };
    // When the 50 ms timer wins, `||` cancels the request and still waits for it to end, so
    // `result` is already set when the checks below read it.
    ASSERT_TRUE(
        fakes::run_task([&]() -> asio::awaitable<void> { co_await (request() || soon()); }()));
    ASSERT_TRUE(result.has_value()) << path;
    ASSERT_FALSE(*result) << path;
    EXPECT_EQ(result->error().kind(), SdkError::Kind::Transport) << path;
  }
  // One request means that the cancelled pause was not followed by a second attempt.
  EXPECT_EQ(service_.requests_to("/v1/busy").size(), 1u);
}

}  // namespace
}  // namespace pelm::sdk
