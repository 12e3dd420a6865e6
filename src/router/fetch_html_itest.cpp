/*
 * Runs the page fetch against fake HTTP servers and checks its answers, its errors and the
 * requests it sends. The helpers drive the coroutine to its end and flatten a result to one
 * string, so that an expectation can hold either answer text or an error message. The tests go
 * from refused payloads through statuses and decoding, the redirect count, and the time and size
 * limits to redirects that aim at the local network. Limits are shrunk through the settings, so
 * that a test neither waits nor transfers for long.
 */
#include "router/fetch_html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "net/http.hpp"
#include "net/http_rules.hpp"

namespace pelm::router {
namespace {

using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::Reply;
using json::testing::json_of;

// The coroutine takes the payload by reference, so this function owns it until run_task returns.
// When run_task hands back nothing, the outcome becomes the error "unfinished", which fails the
// caller's expectation instead of dereferencing an empty result.
Result<json::Value> fetch(json::Value payload, FetchHtmlSettings settings = FetchHtmlSettings()) {
  auto out = fakes::run_task(fetch_html(payload, std::move(settings)));
  return out ? std::move(*out) : fail("unfinished");
}

Result<json::Value> fetch_url(const std::string& url,
                              FetchHtmlSettings settings = FetchHtmlSettings()) {
  json::Value payload = json::Value::object();
  payload["url"] = url;
  return fetch(std::move(payload), std::move(settings));
}

// Only the outermost error message is given; a test that needs the reason behind it looks at
// error().cause().
std::string outcome(const Result<json::Value>& result) {
  return result ? json::write(*result) : result.error().message();
}

TEST(FetchHtmlTest, RefusesPayloadsBeforeAnyRequest) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"null", "ipc_payload_object_required"},
      {"[]", "ipc_payload_object_required"},
      {"{}", "ipc_url_required"},
      {R"({"url":7})", "ipc_url_required"},
      {R"({"url":" \u3000 "})", "ipc_url_required"},
      {R"({"url":"HTTP://example.com/"})", "ipc_url_http_required"},
      {R"({"url":"ftp://example.com/"})", "ipc_url_http_required"},
      {R"({"url":"example.com"})", "ipc_url_http_required"},
      {R"({"url":"javascript:void 0"})", "ipc_url_http_required"},
      // Passes the scheme test; the client cannot parse it.
      {R"({"url":"http://"})", "http_fetch_failed:http://"},
      {R"({"url":"  http://  "})", "http_fetch_failed:http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outcome(fetch(json_of(c.payload))), c.error);
  }
}

TEST(FetchHtmlTest, AnswersEveryStatusWithItsPageAsABrowserWouldAsk) {
  FakeHttpServer server;
  server.on("GET", "/missing", Reply::text(404, "<h1>gone</h1>", "text/html"));
  // Each invalid sequence becomes one U+FFFD: a lone continuation byte, a truncated
  // three-byte sequence, an overlong form.
  server.on("GET", "/broken", Reply::text(200, "a\x80z \xe2\x82 \xc0\xaf!", "text/html"));

  // Blanks around the URL are not part of it.
  auto missing = fetch_url(" \t" + server.url("/missing") + "\n ");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(json::write(*missing),
            R"({"html":"<h1>gone</h1>","status":404,"url":")" + server.url("/missing") + R"("})");

  auto broken = fetch_url(server.url("/broken"));
  ASSERT_TRUE(broken) << broken.error().message();
  // The overlong pair gives two replacements: 0xC0 can never begin a valid sequence and is
  // replaced alone, which leaves 0xAF as a lone continuation byte. The truncated pair 0xE2 0x82 is
  // a valid beginning and gives one.
  EXPECT_EQ((*broken)["html"], "a\xEF\xBF\xBDz \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD!");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The header values are spelled out again because the constants are private to fetch_html.cpp;
  // changing one there must be matched here.
  EXPECT_EQ(requests[0].header("user-agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/131.0.0.0 Safari/537.36");
  EXPECT_EQ(requests[0].header("accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.7");
  EXPECT_EQ(requests[0].header("accept-language"), "zh-CN,zh;q=0.9,en;q=0.8");
}

TEST(FetchHtmlTest, FollowsTenRedirectsButNotEleven) {
  // /hop/<n> sends to /hop/<n - 1>; /hop/0 is the page.
  FakeHttpServer server;
  // A start at /hop/10 is redirected at 10, 9 and so on down to 1, ten times, before /hop/0
  // answers with the page; /hop/11 needs one redirect more than the limit. The target is a bare
  // path, so the client has to resolve it against the address of the current hop.
  server.otherwise([&](const fakes::RecordedRequest& request) {
    const std::string path = request.path();
    const int left = std::stoi(path.substr(path.rfind('/') + 1));
    if (left == 0) return Reply::text(200, "<p>end</p>", "text/html");
    return Reply::redirect(302, "/hop/" + std::to_string(left - 1));
  });

  auto ten = fetch_url(server.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ((*ten)["url"], server.url("/hop/0"));
  EXPECT_EQ((*ten)["html"], "<p>end</p>");

  const std::string start = server.url("/hop/11");
  auto eleven = fetch_url(start);
  ASSERT_FALSE(eleven);
  // The message quotes the URL that was asked for, not the hop at which the limit was reached; the
  // limit itself shows only in the cause.
  EXPECT_EQ(eleven.error().message(), "http_fetch_failed:" + start);
  ASSERT_NE(eleven.error().cause(), nullptr);
  EXPECT_TRUE(eleven.error().cause()->is(net::kTooManyRedirects));
}

TEST(FetchHtmlTest, AStalledHeadEndsAtTheTimeLimitAndAStalledBodyGivesAnEmptyPage) {
  FakeHttpServer server;
  // The gate stays shut while both fetches run, so the time limit is what ends them.
  fakes::Gate never;
  Reply held_head = Reply::text(200, "late");
  held_head.head_gate = never;
  server.on("GET", "/head", held_head);
  Reply held_body;
  held_body.headers = {{"Content-Type", "text/html"}};
  held_body.pieces = {{.bytes = "<p>first"}, {.bytes = " half</p>", .gate = never}};
  held_body.framing = fakes::Framing::chunked;
  server.on("GET", "/body", held_body);

  FetchHtmlSettings settings;
  settings.time_limit = 300ms;
  EXPECT_EQ(outcome(fetch_url(server.url("/head"), settings)),
            "http_fetch_failed:" + server.url("/head"));
  // The head arrived in time, so status and URL are known and the fetch succeeds. The bytes
  // already received, "<p>first", are dropped rather than passed off as the whole page.
  EXPECT_EQ(outcome(fetch_url(server.url("/body"), settings)),
            R"({"html":"","status":200,"url":")" + server.url("/body") + R"("})");
  never.open();
}

TEST(FetchHtmlTest, APageAboveTheCapIsEmpty) {
  FakeHttpServer server;
  Reply big;
  big.generated_size = 4096;
  server.on("GET", "/big", big);
  server.on("GET", "/fits", Reply::text(200, std::string(1024, 'x'), "text/html"));

  FetchHtmlSettings settings;
  // The cap is inclusive: the page of exactly 1024 bytes comes back whole, while the one of 4096
  // bytes gives an empty text in a successful answer, not a cut page.
  settings.max_page_bytes = 1024;
  auto big_page = fetch_url(server.url("/big"), settings);
  ASSERT_TRUE(big_page) << big_page.error().message();
  EXPECT_EQ((*big_page)["html"], "");
  auto fits = fetch_url(server.url("/fits"), settings);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ((*fits)["html"], std::string(1024, 'x'));
}

TEST(FetchHtmlTest, AfterARemoteHopNoRedirectReachesTheLocalNetwork) {
  // The test's "remote" host is 127.0.0.2: the address rule counts it as outside; everything
  // else that is local stays local.
  std::optional<FakeHttpServer> remote;
  try {
    remote.emplace("127.0.0.2");
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  FakeHttpServer local;
  local.on("GET", "/secret", Reply::text(200, "secret"));
  const std::string port = std::to_string(local.port());
  // Each aim is the target of one redirect sent by the remote server, and each must be refused:
  // the last for its scheme, the others for the address they lead to.
  const std::vector<std::pair<std::string, std::string>> aims = {
      {"/numeric", "http://127.0.0.1:" + port + "/secret"},
      {"/loopback-name", "http://localhost:" + port + "/secret"},
      // Not a loopback name: judged by the address the connection would go to.
      {"/resolved-name", "http://pelm-test.localhost:" + port + "/secret"},
      {"/private", "http://10.0.0.1:" + port + "/secret"},
      {"/link-local", "http://169.254.169.254/latest/meta-data/"},
      {"/unique-local", "http://[fd00::1]:" + port + "/secret"},
      {"/not-web", "ftp://example.com/"},
  };
  for (const auto& [path, location] : aims)
    remote->on("GET", path, Reply::redirect(302, location));
  remote->on("GET", "/elsewhere", Reply::redirect(301, remote->url("/page")));
  remote->on("GET", "/page", Reply::text(200, "<p>remote</p>", "text/html"));

  std::vector<std::string> judged;
  FetchHtmlSettings settings;
  settings.is_local_address = [&judged](std::string_view address) {
    judged.emplace_back(address);
    return address != "127.0.0.2" && net::is_local_network_address(address);
  };
  for (const auto& [path, location] : aims) {
    SCOPED_TRACE(location);
    judged.clear();
    auto refused = fetch_url(remote->url(path), settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "http_fetch_failed:" + remote->url(path));
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_TRUE(refused.error().cause()->is(net::kRedirectRefused)) << refused.error().diagnostic();
    // The first hop's address was judged remote; a name is judged again by the address it
    // resolved to, just before connecting.
    ASSERT_FALSE(judged.empty());
    EXPECT_EQ(judged.front(), "127.0.0.2");
    if (path == "/resolved-name") {
      EXPECT_TRUE(net::is_loopback_address(judged.back()));
    }
  }
  // The loopback aims carry this server's real port, so a connection that got through would have
  // been recorded here.
  EXPECT_EQ(local.requests().size(), 0u);

  // Plain http to any host is followed, as long as it does not come back inside.
  local.on("GET", "/out", Reply::redirect(302, remote->url("/elsewhere")));
  // The chain starts on the local server, goes by 302 to the remote /elsewhere and by 301 to the
  // remote /page. Starting inside the local network is allowed; the restriction begins with the
  // first remote hop.
  auto followed = fetch_url(local.url("/out"), settings);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ((*followed)["url"], remote->url("/page"));
  EXPECT_EQ((*followed)["html"], "<p>remote</p>");
}

}  // namespace
}  // namespace pelm::router
