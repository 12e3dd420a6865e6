/*
 * Exercises the HTTP client against servers running on this machine. A test typically registers
 * replies on a FakeHttpServer, builds a Client, and then drives its requests as one coroutine
 * through run(), which bounds the time they may take. Exchanges go either through fetch(), which
 * folds head and body into a single Result, or through send() directly when the two stages must be
 * told apart. What the client returned is checked inside the coroutine; what reached the wire is
 * checked afterwards from the requests the server recorded. Inside coroutines the checks are
 * EXPECT macros followed by an explicit branch, because the fatal gtest macros use a plain return,
 * which a coroutine may not contain.
 */
#include "net/http.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;
using fakes::FakeHttpServer;
using fakes::Framing;
using fakes::Piece;
using fakes::Reply;

// Runs `body` on a fresh io_context; a body that has not finished after `limit` fails the test
// instead of hanging it.
void run(const std::function<awaitable<void>()>& body, std::chrono::milliseconds limit = 30s) {
  // The caller's `body` outlives the whole call, which matters when it wraps a capturing lambda:
  // the coroutine reaches its captures through that object each time it resumes.
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body();
        // Reached only when the body returned normally. Neither an exception nor a run_for that
        // stopped for lack of work or time sets it, so all of these fail the check below.
        done = true;
      },
      [](std::exception_ptr error) {
        // An exception rethrown from a completion handler leaves run_for and so reaches the test
        // that called run(), where gtest reports it. Without this the exception would be lost and
        // only the missing `done` would show.
        if (error) std::rethrow_exception(error);
      });
  // Returns as soon as no work is left, so a generous limit costs a passing test nothing.
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish within " << limit.count() << " ms";
}

// Requests are built by a function call: a braced temporary inside a co_await expression is
// what g++ 12 miscompiles (see Request).
Request request(std::string url, const std::function<void(Request&)>& edit = nullptr) {
  // The edit runs last, on a complete GET, so it can replace the method as well as add limits,
  // headers or a body.
  Request built("GET", std::move(url));
  if (edit) edit(built);
  return built;
}

// Meant for options that are expected to be accepted; tests of refused options call Client::create
// themselves to look at the error.
Client make_client(ClientOptions options = {}) {
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// The status and whole body of one GET, or the failure.
awaitable<Result<std::pair<int, std::string>>> fetch(const Client& client, Request request) {
  // The request is held by value in the coroutine frame and stays valid across suspensions, while
  // `client` is a reference and must outlive the await. A failed head and a failed body give the
  // same kind of result here; a test that needs to know which stage failed calls send() itself.
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  auto body = co_await response->read_all();
  if (!body) co_return fail(body.error());
  co_return std::pair<int, std::string>(response->status(), std::move(*body));
}

// A chunked reply announces no total length, so the client learns where the body ends only from
// the stream itself.
Reply chunked(std::vector<Piece> pieces) {
  Reply reply;
  reply.framing = Framing::chunked;
  reply.pieces = std::move(pieces);
  return reply;
}

TEST(HttpClientTest, ReturnsStatusHeadersAndBody) {
  FakeHttpServer server;
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "ok"}, {201, "made"}, {204, ""}, {404, "missing"}, {500, "boom"}};
  for (const auto& [status, body] : cases) {
    Reply reply = Reply::text(status, body, "text/x-test");
    // A 204 answer carries no body, so the reply is left without any pieces.
    if (status == 204) reply.pieces.clear();
    server.on("GET", "/s" + std::to_string(status), reply);
  }
  const Client client = make_client();
  run([&]() -> awaitable<void> {
    for (const auto& [status, body] : cases) {
      SCOPED_TRACE(status);
      auto response = co_await client.send(request(server.url("/s" + std::to_string(status))));
      EXPECT_TRUE(response.has_value());
      if (!response) continue;
      EXPECT_EQ(response->status(), status);
      // The name is given in capitals to show that header lookup disregards case.
      EXPECT_EQ(response->header("CONTENT-TYPE"), "text/x-test");
      EXPECT_EQ(response->url(), server.url("/s" + std::to_string(status)));
      // For the 204 this expects a length of 0, not an absent one.
      EXPECT_EQ(response->content_length(), body.size());
      auto read = co_await response->read_all();
      // The fallback text keeps a failed read from passing as the empty body expected of the 204.
      EXPECT_EQ(read.value_or("<failed>"), body);
    }
  });
}

TEST(HttpClientTest, SendsMethodBodyAndHeadersAsGiven) {
  FakeHttpServer server;
  server.on("POST", "/items", Reply::text(200, "ok"));
  server.on("PUT", "/items", Reply::text(200, "ok"));
  server.on("DELETE", "/items", Reply::text(200, "ok"));
  const Client client = make_client({
      .user_agent = "pelm-test/1.0",
      .default_headers = {{"x-api-key", "k1"}, {"authorization", "Bearer default"}},
  });
  std::vector<Request> sent(4);
  sent[0] = Request("POST", server.url("/items?x=1"));
  // The client's default is spelled "authorization" and this one "Authorization", so the override
  // works only if names are matched without regard to case. X-Empty has to arrive as a header with
  // an empty value; libcurl takes a plain "Name:" line as an order to leave the header out, so the
  // empty value needs its own treatment.
  sent[0].headers = {{"Authorization", "Bearer own"}, {"X-Empty", ""}};
  sent[0].body = R"({"a":1})";
  sent[1] = Request("PUT", server.url("/items"));
  sent[1].headers = {{"Content-Type", "application/json"}};
  sent[1].body = "{}";
  // This POST and the DELETE after it have neither headers nor body of their own, which shows what
  // the client adds by itself.
  sent[2] = Request("POST", server.url("/items"));
  sent[3] = Request("DELETE", server.url("/items"));
  run([&]() -> awaitable<void> {
    for (const auto& request : sent) {
      auto result = co_await fetch(client, request);
      EXPECT_TRUE(result.has_value());
    }
  });
  // The exchanges ran one after the other with one request each, so requests[i] is what sent[i]
  // became on the wire.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/items?x=1");
  EXPECT_EQ(post.body, R"({"a":1})");
  EXPECT_EQ(post.header("authorization"), "Bearer own");  // the request's own header wins
  EXPECT_EQ(post.header("x-api-key"), "k1");
  // An empty string here differs from std::nullopt, which would mean that the header never
  // arrived.
  EXPECT_EQ(post.header("x-empty"), "");
  EXPECT_EQ(post.header("user-agent"), "pelm-test/1.0");
  EXPECT_EQ(post.header("content-type"), std::nullopt);  // no form type the caller did not ask for
  // libcurl can add "Expect: 100-continue" to uploads on its own, which would make the body wait
  // for an interim answer.
  EXPECT_EQ(post.header("expect"), std::nullopt);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[2].header("content-length"), "0");  // a POST without body sends an empty one
  EXPECT_EQ(requests[2].header("content-type"), std::nullopt);
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
}

TEST(HttpClientTest, StreamsTheBodyInOrderAsItArrives) {
  FakeHttpServer server;
  // Each piece after the first waits until the client has handed out the one before it: a
  // client that held the body back until its end would wait here forever.
  const fakes::Gate second;
  const fakes::Gate third;
  // The gates are passed by value into the pieces, so opening the local ones below has to release
  // the copies held by the reply.
  server.on("GET", "/stream",
            chunked({{"one-", 0ms, {}}, {"two-", 0ms, second}, {"three", 0ms, third}}));
  const Client client = make_client();
  run([&]() -> awaitable<void> {
    auto response = co_await client.send(request(server.url("/stream")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    std::vector<std::string> pieces;
    for (;;) {
      auto piece = co_await response->next_chunk();
      EXPECT_TRUE(piece.has_value());
      // Two layers are tested in this order: an empty Result is a failed read, and a Result
      // holding an empty optional is the regular end of the body.
      if (!piece || !*piece) break;
      // After "one-" the next line opens `second`, which releases "two-"; after "two-" it finds
      // `second` open and opens `third`, which releases "three". Any later chunk opens `third`
      // again, which changes nothing.
      pieces.push_back(std::move(**piece));
      (second.is_open() ? third : second).open();
    }
    std::string whole;
    for (const auto& piece : pieces)
      whole += piece;
    EXPECT_EQ(whole, "one-two-three");
    // At least three, not exactly three: the gates rule out merging the pieces, but the transport
    // may still split one of them.
    EXPECT_GE(pieces.size(), 3u);
    // After the end the body stays ended.
    auto after = co_await response->next_chunk();
    EXPECT_TRUE(after.has_value() && !after->has_value());
  });
}

TEST(HttpClientTest, BodyCapFailsBeforeTheBodyGrowsPastIt) {
  FakeHttpServer server;
  server.on("GET", "/announced", Reply::text(200, std::string(1000, 'x')));
  server.on("HEAD", "/announced", Reply::text(200, std::string(1000, 'x')));
  server.on("GET", "/exact", Reply::text(200, std::string(100, 'x')));
  // Ten pieces of 100 bytes make 1000 in all, with no length announced up front, so the cap can be
  // enforced only by counting what arrives.
  std::vector<Piece> hundreds(10, Piece{std::string(100, 'y'), 0ms});
  server.on("GET", "/streamed", chunked(hundreds));
  Reply until_close;
  // The end of this body is marked by the closing connection, so here too no length warns the
  // client in advance.
  until_close.framing = Framing::close;
  until_close.pieces = {{std::string(300, 'z'), 0ms}};
  server.on("GET", "/until-close", until_close);
  Reply generated;
  // 64 MiB against a cap of 1 MiB: far more than the client may take in before it fails.
  generated.generated_size = 64u << 20;
  server.on("GET", "/huge", generated);

  struct Case {
    std::string path;
    std::uint64_t cap;
    bool fits;
  };
  // The cap is inclusive: 100 bytes fit a cap of 100 and 1000 streamed bytes fit 1000, while 300
  // bytes fail at 299. With a cap of 250 the first two streamed pieces fit (200) and the third
  // would bring the total to 300.
  const std::vector<Case> cases = {
      {"/announced", 100, false}, {"/exact", 100, true},        {"/streamed", 250, false},
      {"/streamed", 1000, true},  {"/until-close", 299, false}, {"/huge", 1u << 20, false},
  };
  const Client client = make_client();
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
      auto response = co_await client.send(
          request(server.url(c.path), [&](Request& r) { r.max_body_bytes = c.cap; }));
      EXPECT_TRUE(response.has_value());
      if (!response) continue;
      EXPECT_EQ(response->status(), 200);  // the head arrives; the body is what fails
      std::uint64_t handed_out = 0;
      std::optional<Error> failure;
      for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) {
          failure = piece.error();
          break;
        }
        if (!*piece) break;
        handed_out += (*piece)->size();
      }
      // Holds for the failing cases as well: whatever was handed out before the failure must
      // itself stay within the cap.
      EXPECT_LE(handed_out, c.cap);
      if (c.fits) {
        // The loop ended by the regular end of the body, so reaching the cap exactly does not
        // count as exceeding it.
        EXPECT_FALSE(failure.has_value());
      } else {
        EXPECT_TRUE(failure && failure->is(kBodyTooLarge))
            << (failure ? failure->message() : "no failure");
      }
    }
    // A HEAD answer announces a length without a body: nothing to cap.
    auto head = co_await fetch(client, request(server.url("/announced"), [](Request& r) {
                                 // The announced 1000 bytes are ten times this cap, so the request
                                 // succeeds only if the cap is not applied to the announced length
                                 // of a HEAD answer.
                                 r.method = "HEAD";
                                 r.max_body_bytes = 100;
                               }));
    EXPECT_EQ(head.value_or(std::pair(0, std::string("failed"))), std::pair(200, std::string()));
  });
}

TEST(HttpClientTest, AnAnnouncedLengthIsTrustedForAReservationOnlySoFar) {
  FakeHttpServer server;
  // One byte is sent whatever length the head announces, and the connection then closes. That
  // suffices because the test looks at the reservation as soon as the head is in and never reads
  // the body.
  const auto announcing = [](std::uint64_t length) {
    Reply reply = Reply::text(200, "x");
    reply.announced_length = length;
    reply.close_after = 1;
    return reply;
  };
  server.on("GET", "/small", announcing(100));
  server.on("GET", "/huge", announcing(std::uint64_t{1} << 40));
  server.on("GET", "/none", chunked({{"x", 0ms}}));

  struct Case {
    std::string path;
    std::optional<std::uint64_t> cap;
    std::size_t reservation;
  };
  // Without a cap, 100 announced bytes are reserved in full; a cap of 40 lowers that to min(100,
  // 40) = 40. An announced 1 << 40 bytes (1 TiB) is cut to 16 << 20 = 16777216 bytes, so a head
  // alone cannot make the client allocate what it claims. A chunked reply announces nothing and
  // reserves 0.
  const std::vector<Case> cases = {
      {"/small", std::nullopt, 100},
      {"/small", 40, 40},
      {"/huge", std::nullopt, std::size_t{16} << 20},
      {"/none", std::nullopt, 0},
  };
  const Client client = make_client();
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto response = co_await client.send(
          request(server.url(c.path), [&](Request& r) { r.max_body_bytes = c.cap; }));
      // No case expects 1, so a failed send shows up as a mismatch instead of passing as the 0 of
      // "/none".
      EXPECT_EQ(response ? response->body_reservation() : std::size_t{1}, c.reservation);
    }
  });
}

TEST(HttpClientTest, BrokenBodiesFail) {
  FakeHttpServer server;
  Reply lying = Reply::text(200, "short");
  // The head promises 100 bytes, but the connection closes after the 5 bytes of "short".
  lying.announced_length = 100;
  lying.close_after = 5;
  server.on("GET", "/lying", lying);
  // A chunked body is complete only once its final empty chunk has arrived. This one breaks off
  // after 4 of its 13 bytes, so that chunk never comes.
  Reply cut = chunked({{"0123456789", 0ms}, {"abc", 0ms}});
  cut.close_after = 4;
  server.on("GET", "/cut", cut);
  Reply until_close;
  until_close.framing = Framing::close;
  until_close.pieces = {{"all of it", 0ms}};
  server.on("GET", "/until-close", until_close);

  const Client client = make_client();
  run([&]() -> awaitable<void> {
    for (const std::string path : {"/lying", "/cut"}) {
      SCOPED_TRACE(path);
      auto result = co_await fetch(client, request(server.url(path)));
      // The bytes that did arrive must not be returned as a shorter success; the caller gets the
      // failure in their place.
      EXPECT_TRUE(!result && result.error().is(kTransferFailed))
          << (result ? "succeeded" : result.error().message());
    }
    // A body that ends with its connection, as its head said, is complete.
    auto whole = co_await fetch(client, request(server.url("/until-close")));
    EXPECT_EQ(whole.value_or(std::pair(0, std::string())).second, "all of it");
  });
}

// Heads and pieces that never come (their gate stays shut): an exchange can only end through
// its time limit or its cancellation.
Reply never_answered() {
  Reply reply = Reply::text(200, "late");
  // The gate is a temporary, so no other handle remains that could open it.
  reply.head_gate = fakes::Gate();
  return reply;
}

Reply body_never_ends() {
  // "a" arrives at once, so the head and the first read succeed; the exchange then hangs in the
  // middle of the body.
  return chunked({{"a", 0ms, {}}, {"b", 0ms, fakes::Gate()}});
}

TEST(HttpClientTest, TimeLimitsEndSlowExchanges) {
  FakeHttpServer server;
  server.on("GET", "/slow-head", never_answered());
  Reply slightly_slow = Reply::text(200, "fine");
  // Three times the 100 ms connect limit this path is requested with below, so an answer proves
  // that the limit no longer counts once the connection stands.
  slightly_slow.head_delay = 300ms;
  server.on("GET", "/slightly-slow", slightly_slow);
  server.on("GET", "/slow-body", body_never_ends());
  fakes::StalledListener stalled;

  const Client client = make_client();
  run([&]() -> awaitable<void> {
    {
      auto result = co_await fetch(
          client, request(server.url("/slow-head"), [&](Request& r) { r.total_timeout = 200ms; }));
      EXPECT_TRUE(!result && result.error().is(kTimedOut))
          << (result ? "answered" : result.error().message());
    }
    {
      auto response = co_await client.send(
          request(server.url("/slow-body"), [&](Request& r) { r.total_timeout = 300ms; }));
      EXPECT_TRUE(response.has_value());  // the head is in time; the body is not
      if (response) {
        // The total limit set on the request keeps running after the head has been returned. "a"
        // has arrived and "b" never does, so read_all has to fail and not hand back "a" as the
        // body.
        auto body = co_await response->read_all();
        EXPECT_TRUE(!body && body.error().is(kTimedOut));
      }
    }
    {
      // Connecting to the stalled listener does not complete, so the connect limit ends this one.
      // It reports the same kTimedOut as the total limit does.
      auto result =
          co_await fetch(client, request("http://127.0.0.1:" + std::to_string(stalled.port()) + "/",
                                         [](Request& r) { r.connect_timeout = 200ms; }));
      EXPECT_TRUE(!result && result.error().is(kTimedOut))
          << (result ? "connected" : result.error().message());
    }
    {
      // The connect limit covers the connection, not the wait for the answer.
      auto result = co_await fetch(client, request(server.url("/slightly-slow"),
                                                   [&](Request& r) { r.connect_timeout = 100ms; }));
      EXPECT_EQ(result.value_or(std::pair(0, std::string())).second, "fine");
    }
  });
}

TEST(HttpClientTest, CancellationThroughTheSlotEndsTheExchange) {
  FakeHttpServer server;
  server.on("GET", "/slow-head", never_answered());
  server.on("GET", "/slow-body", body_never_ends());
  const Client client = make_client();

  // An explicit signal: the request answers "http_cancelled".
  {
    asio::io_context io;
    asio::cancellation_signal signal;
    // Stays empty if the completion handler never ran, which separates an exchange that ignored
    // the cancellation from one that ended with some result.
    std::optional<Result<Response>> outcome;
    // The slot is bound to the completion handler, and co_spawn passes whatever is emitted on it
    // into the running coroutine. The signal therefore has to live until the handler has run.
    asio::co_spawn(io, client.send(request(server.url("/slow-head"))),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr, Result<Response> result) {
                                                  outcome.emplace(std::move(result));
                                                }));
    asio::steady_timer timer(io, 100ms);
    // A spawned coroutine reacts to terminal cancellation by default; the weaker types are
    // filtered out unless it opts in, so this request has to be terminal.
    timer.async_wait(
        [&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(30s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(!*outcome && outcome->error().is(kCancelled));
  }

  // A race against a timer, while waiting for the head and while reading the body.
  using namespace asio::experimental::awaitable_operators;
  run([&]() -> awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 100ms);
    // The || operator cancels the loser and waits for it to finish before it resumes. A send that
    // ignored cancellation would thus keep the race from ending, and run() would report it at its
    // limit.
    auto raced = co_await (client.send(request(server.url("/slow-head"))) ||
                           timer.async_wait(use_awaitable));
    // Index 1 is the timer. A send that failed early would return its error as a Result, count as
    // finished and win with index 0.
    EXPECT_EQ(raced.index(), 1u);

    auto response = co_await client.send(request(server.url("/slow-body")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    // Arms the timer again, since it already fired in the first race. It starts only after the
    // head is in, so the whole 100 ms falls into reading the body.
    timer.expires_after(100ms);
    auto body_raced = co_await (response->read_all() || timer.async_wait(use_awaitable));
    EXPECT_EQ(body_raced.index(), 1u);
  });
}

TEST(HttpClientTest, RefusesInvalidRequestsBeforeSendingAnything) {
  FakeHttpServer server;
  const Client client = make_client();
  struct Case {
    std::string label;
    Request request;
    std::string_view code;
  };
  const std::string url = server.url("/x");
  // URL and method are valid in these requests, so the header is the only thing left to refuse.
  auto with_header = [&](std::string name, std::string value) {
    return request(url, [&](Request& r) { r.headers = {{name, value}}; });
  };
  // A line break inside a value would begin a new header line on the wire. The NUL value is built
  // with an explicit length of 3, because a string made from the bare literal would end at the NUL
  // and be the acceptable "a". The last five cases expect the URL itself to be refused.
  const std::vector<Case> cases = {
      {"empty name", with_header("", "v"), kHeaderInvalid},
      {"space in name", with_header("Bad Name", "v"), kHeaderInvalid},
      {"colon in name", with_header("a:b", "v"), kHeaderInvalid},
      {"non-ASCII name", with_header("n\xC3\xA9", "v"), kHeaderInvalid},
      {"CR LF in value", with_header("X-A", "a\r\nInjected: 1"), kHeaderInvalid},
      {"LF in value", with_header("X-A", "a\nb"), kHeaderInvalid},
      {"NUL in value", with_header("X-A", std::string("a\0b", 3)), kHeaderInvalid},
      {"method with space", Request("GE T", url), kMethodInvalid},
      {"empty method", Request("", url), kMethodInvalid},
      {"ftp", request("ftp://127.0.0.1/x"), kUrlInvalid},
      {"no scheme", request("127.0.0.1/x"), kUrlInvalid},
      {"no host", request("http:///x"), kUrlInvalid},
      {"spaces", request("http://127.0.0.1/a b"), kUrlInvalid},
      {"host running into the path", request("http://127.0.0.1.evil.test/"), kUrlInvalid},
  };
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto response = co_await client.send(c.request);
      EXPECT_TRUE(!response && response.error().is(c.code))
          << (response ? "sent" : response.error().message());
    }
  });
  // The header and method cases are addressed to this server, so anything sent for them would have
  // been counted.
  EXPECT_EQ(server.request_count(), 0u);

  // Options are checked when the client is created, so a bad proxy is reported there and not by
  // the first request.
  for (const std::string proxy : {"ftp://127.0.0.1:21", "not a url", "http://"}) {
    auto refused = Client::create({.proxy = proxy});
    EXPECT_TRUE(!refused && refused.error().is(kProxyInvalid)) << proxy;
  }
  // Default headers and the user agent end up in the head of requests, so they meet the same ban
  // on line breaks, here a lone CR and a lone LF, with the same error code.
  auto bad_default = Client::create({.default_headers = {{"X-A", "a\rb"}}});
  EXPECT_TRUE(!bad_default && bad_default.error().is(kHeaderInvalid));
  auto bad_agent = Client::create({.user_agent = "a\nb"});
  EXPECT_TRUE(!bad_agent && bad_agent.error().is(kHeaderInvalid));
}

TEST(HttpClientTest, RedirectsAreOffUnlessAllowedAndEachHopIsChecked) {
  FakeHttpServer server;
  // The same server and port under the name localhost: a different host name makes it another
  // origin, while one server still records both hops in order.
  const std::string localhost_b = "http://localhost:" + std::to_string(server.port()) + "/b";
  server.on("GET", "/a", Reply::redirect(302, "/b"));
  server.on("GET", "/b", Reply::text(200, "done"));
  server.on("GET", "/remote", Reply::redirect(301, "http://example.com/x"));
  server.on("GET", "/ftp", Reply::redirect(302, "ftp://127.0.0.1/x"));
  server.on("GET", "/loop", Reply::redirect(307, "/loop"));
  server.on("GET", "/cross", Reply::redirect(302, localhost_b));

  const Client plain = make_client();
  const Client following = make_client({.max_redirects = 3});
  run([&]() -> awaitable<void> {
    // The redirect is then an ordinary answer: status 302 with its location for the caller to
    // judge, not an error.
    auto unfollowed = co_await plain.send(request(server.url("/a")));
    EXPECT_TRUE(unfollowed.has_value());
    if (unfollowed) {
      EXPECT_EQ(unfollowed->status(), 302);
      EXPECT_EQ(unfollowed->header("location"), "/b");
    }

    auto followed = co_await following.send(request(server.url("/a")));
    EXPECT_TRUE(followed.has_value());
    if (followed) {
      EXPECT_EQ(followed->status(), 200);
      EXPECT_EQ(followed->url(), server.url("/b"));
      EXPECT_EQ((co_await followed->read_all()).value_or(""), "done");
    }

    for (const std::string path : {"/remote", "/ftp"}) {
      // A refused target gives an error instead of the redirect's own answer, so a caller cannot
      // mistake it for the unfollowed case above.
      auto refused = co_await following.send(request(server.url(path)));
      EXPECT_TRUE(!refused && refused.error().is(kRedirectRefused)) << path;
    }

    auto looping = co_await following.send(request(server.url("/loop")));
    EXPECT_TRUE(!looping && looping.error().is(kTooManyRedirects));

    Request across("GET", server.url("/cross"));
    across.headers = {{"Authorization", "Bearer t"},
                      {"Proxy-Authorization", "Basic p"},
                      {"Cookie", "c=1"},
                      {"X-Api-Key", "k"},
                      {"X-Keep", "1"}};
    auto cross = co_await following.send(std::move(across));
    EXPECT_EQ(cross ? cross->url() : "", localhost_b);
  });

  const auto requests = server.requests();
  std::vector<std::string> trail;
  for (const auto& r : requests)
    trail.push_back(r.method + " " + r.target);
  // "/a" appears twice, once for each client, and only the following one goes on to "/b".
  // "/remote" and "/ftp" stop after one request. "/loop" is sent 1 + 3 = 4 times with
  // max_redirects = 3, and the next hop fails. "/cross" is entry 9 and its hop to "/b" entry 10,
  // the indexes used below.
  const std::vector<std::string> expected = {"GET /a",    "GET /a",     "GET /b",    "GET /remote",
                                             "GET /ftp",  "GET /loop",  "GET /loop", "GET /loop",
                                             "GET /loop", "GET /cross", "GET /b"};
  EXPECT_EQ(trail, expected);
  // A hop to another origin sheds the credentials, not the other headers.
  EXPECT_EQ(requests[9].header("authorization"), "Bearer t");
  EXPECT_EQ(requests[10].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[10].header("x-keep"), "1");
  for (const std::string credential : {"proxy-authorization", "cookie", "x-api-key"}) {
    // Checked on the first hop so that its absence on the second cannot stem from never having
    // been sent.
    EXPECT_TRUE(requests[9].header(credential).has_value()) << credential;
    EXPECT_EQ(requests[10].header(credential), std::nullopt) << credential;
  }
}

TEST(HttpClientTest, RedirectsThatWouldChangeTheMethodAreAnsweredAsTheyAre) {
  FakeHttpServer server;
  for (const int status : {301, 302, 303, 307, 308}) {
    const std::string path = "/" + std::to_string(status);
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
      server.on(method, path, Reply::redirect(status, "/target"));
      // The target answers all four methods, so a POST wrongly turned into a GET would arrive and
      // show up as 200 where the case expects the redirect's own status.
      server.on(method, "/target", Reply::text(200, "arrived"));
    }
  }
  struct Case {
    std::string method;
    int status;
    int answered;  // the status the client answers with
  };
  // A GET stays a GET on 301, 302 and 303 and is followed. Other methods are followed only on 307
  // and 308, which by the HTTP standard keep method and body; on the older codes libcurl's habit
  // is to turn a POST into a GET, so the client hands back the redirect itself.
  const std::vector<Case> cases = {
      {"GET", 301, 200},  {"GET", 302, 200},  {"GET", 303, 200}, {"POST", 301, 301},
      {"POST", 302, 302}, {"POST", 303, 303}, {"PUT", 303, 303}, {"DELETE", 302, 302},
      {"POST", 307, 200}, {"POST", 308, 200}, {"PUT", 307, 200},
  };
  const Client client = make_client({.max_redirects = 3});
  run([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      Request sent(c.method, server.url("/" + std::to_string(c.status)));
      if (c.method != "GET") {
        sent.headers = {{"Content-Type", "application/json"}};
        sent.body = "{\"n\":1}";
      }
      auto response = co_await client.send(std::move(sent));
      EXPECT_EQ(response ? response->status() : 0, c.answered) << c.method << " " << c.status;
    }
  });
  // Every followed hop kept its method, body and body headers.
  std::size_t followed = 0;
  for (const auto& r : server.requests()) {
    if (r.target != "/target") continue;
    ++followed;
    // The GET cases were sent without a body, so there is nothing to compare.
    if (r.method == "GET") continue;
    EXPECT_EQ(r.body, "{\"n\":1}") << r.method;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.method;
  }
  // Three GETs (301, 302, 303), two POSTs (307, 308) and one PUT (307) reach the target. The count
  // also keeps the loop above from passing on an empty list.
  EXPECT_EQ(followed, 6u);
}

TEST(HttpClientTest, ABodyOfSharedPiecesArrivesWholeOnEveryHop) {
  FakeHttpServer server;
  server.on("POST", "/direct", Reply::text(200, "ok"));
  server.on("PUT", "/direct", Reply::text(200, "ok"));
  server.on("PUT", "/moved", Reply::redirect(307, "/direct"));
  // Larger than libcurl's upload buffer, so that the pieces are read in several rounds.
  std::string large(5u << 20, '\0');
  // The pattern repeats every 251 bytes. As 251 is an odd prime, buffers of a power-of-two size
  // never line up with it, so a skipped, repeated or swapped block changes the bytes. The values 0
  // to 250 also include NUL and bytes above 127.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 251);
  // The second piece is empty on purpose. A read callback that returns 0 bytes tells libcurl that
  // the upload is over, so the client has to step past an empty piece to the next one or the body
  // would end after "head|".
  const std::vector<std::shared_ptr<const std::string>> pieces = {
      std::make_shared<const std::string>("head|"), std::make_shared<const std::string>(),
      std::make_shared<const std::string>(std::move(large)),
      std::make_shared<const std::string>("|tail")};
  // Assembled from the pieces, because `large` has already been moved from.
  std::string whole;
  for (const auto& piece : pieces)
    whole += *piece;
  const Client client = make_client({.max_redirects = 1});
  run([&]() -> awaitable<void> {
    for (const auto& [method, path] : {std::pair{"POST", "/direct"}, std::pair{"PUT", "/moved"}}) {
      Request sent(method, server.url(path));
      sent.headers = {{"Content-Type", "application/octet-stream"}};
      // Copies the list of pointers, not the 5 MiB behind them; both requests share the same
      // strings.
      sent.body_pieces = pieces;
      auto result = co_await fetch(client, std::move(sent));
      EXPECT_EQ(result ? result->first : 0, 200) << method;
    }
  });
  const auto requests = server.requests();
  // POST /direct, PUT /moved and PUT /direct. For the last one the client has to start over at the
  // first piece, having already read them all for the hop before.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    // The length is the sum over the pieces: 5 + 0 + 5242880 + 5 = 5242890.
    EXPECT_EQ(r.header("content-length"), std::to_string(whole.size())) << r.target;
    EXPECT_EQ(r.header("content-type"), "application/octet-stream") << r.target;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 5 MiB.
    EXPECT_TRUE(r.body == whole) << r.method << " " << r.target;
  }
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].target, "/direct");  // the redirect sent the same pieces again
}

TEST(HttpClientTest, RedirectFromARemoteHostToThisMachineIsRefused) {
  // A proxy plays the remote host (plain http through a proxy needs no name resolution here).
  FakeHttpServer proxy;
  FakeHttpServer local;
  local.on("GET", "/secret", Reply::text(200, "secret"));
  // Answers whatever it is asked, since a request sent through a proxy names the full URL of the
  // remote host and not a path registered here.
  proxy.otherwise(
      [&](const fakes::RecordedRequest&) { return Reply::redirect(302, local.url("/secret")); });
  const Client client = make_client({.proxy = proxy.url(), .max_redirects = 3});
  run([&]() -> awaitable<void> {
    auto response = co_await client.send(request("http://remote.test/start"));
    EXPECT_TRUE(!response && response.error().is(kRedirectRefused))
        << (response ? "followed" : response.error().message());
  });
  // The proxy saw the first hop and the local server nothing, so the refusal came before any
  // connection to the redirect's target.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(local.request_count(), 0u);
}

// An IPv4 address of this machine that is not a loopback one, or none.
std::optional<std::string> non_loopback_address() {
  // On success getifaddrs allocates the list and the caller has to free it. The loop therefore
  // ends through its condition instead of returning, and `found` holds its own copy of the text by
  // the time the list is freed.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(HttpClientTest, AfterAHopElsewhereNoAddressOfThisMachineIsConnectedTo) {
  // The first hop is answered from an address of this machine that is not a loopback one, as a
  // remote host would answer; its redirects then aim back at loopback by other spellings.
  const auto address = non_loopback_address();
  if (!address) GTEST_SKIP() << "no address besides loopback here";
  // An optional, so that the constructor can run inside the try block while the server lives on
  // until the end of the test.
  std::optional<FakeHttpServer> remote;
  try {
    remote.emplace(*address);
  } catch (const std::exception&) {
    GTEST_SKIP() << *address << " cannot be bound here";
  }
  FakeHttpServer local;
  local.otherwise([](const fakes::RecordedRequest&) { return Reply::text(200, "secret"); });
  const std::string port = std::to_string(local.port());
  const std::vector<std::pair<std::string, std::string>> aims = {
      // https passes the endpoint rule with any host, so only the guard stands in the way. A
      // name that resolves to loopback (libcurl resolves *.localhost there itself):
      {"/name", "https://pelm-test.localhost:" + port + "/secret"},
      // Numeric spellings of loopback that are not the names of the endpoint rule:
      {"/short", "https://127.1:" + port + "/secret"},
      {"/mapped", "https://[::ffff:127.0.0.1]:" + port + "/secret"},
      {"/decimal", "https://2130706433:" + port + "/secret"},
      {"/named", "http://localhost:" + port + "/secret"},
  };
  for (const auto& [path, location] : aims)
    remote->on("GET", path, Reply::redirect(302, location));
  // The same aim from a loopback origin is not the guard's business: libcurl goes there (and
  // fails its TLS handshake with a plain http server).
  FakeHttpServer origin;
  FakeHttpServer plain;
  origin.on("GET", "/bounce",
            Reply::redirect(302, "https://pelm-test.localhost:" + std::to_string(plain.port())));

  const Client client = make_client({.max_redirects = 3});
  run([&]() -> awaitable<void> {
    for (const auto& [path, location] : aims) {
      auto response = co_await client.send(request(remote->url(path)));
      // The error code is the evidence for the https aims: a TLS handshake with this plain http
      // server would end in kTransferFailed, as the bounce below does, and would leave no recorded
      // request either.
      EXPECT_TRUE(!response && response.error().is(kRedirectRefused))
          << location << ": " << (response ? "followed" : response.error().message());
    }
    auto bounced = co_await client.send(request(origin.url("/bounce")));
    EXPECT_TRUE(!bounced && bounced.error().is(kTransferFailed))
        << (bounced ? "answered" : bounced.error().message());
  });
  // Covers the plain http aim "/named", which the local server would have answered and counted.
  EXPECT_EQ(local.request_count(), 0u);
}

// Points the usual proxy variables at one proxy for as long as the object lives. The destructor
// removes the variables; it does not put earlier values back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames)
      ::setenv(name, proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames)
      ::unsetenv(name);
  }

 private:
  // Both spellings are set because programs differ in which they read; libcurl, for one, takes
  // http_proxy only in lower case.
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
};

TEST(HttpClientTest, UsesOnlyTheGivenProxyAndNeverForLoopback) {
  FakeHttpServer proxy;
  proxy.otherwise([](const fakes::RecordedRequest&) { return Reply::text(200, "via proxy"); });
  // A destination that is not one of the loopback hosts of the endpoint rule, yet stays on
  // this machine.
  std::optional<FakeHttpServer> other;
  try {
    other.emplace("127.0.0.2");
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  // The path is the same on all routes, so the text of the answer tells which way a request went:
  // "direct" from the server itself, "via proxy" from the proxy, which answers by itself and
  // forwards nothing.
  other->on("GET", "/p", Reply::text(200, "direct"));
  FakeHttpServer local;
  local.on("GET", "/p", Reply::text(200, "direct"));

  // Set before the clients are created and kept until the test ends, so the variables would take
  // effect whether they were read at creation or at transfer.
  const ProxyEnvironment environment(proxy.url());
  const Client unproxied = make_client();
  const Client proxied = make_client({.proxy = proxy.url()});
  run([&]() -> awaitable<void> {
    // Going direct here shows that the variables are ignored, since they name a working proxy that
    // would have answered.
    auto direct = co_await fetch(unproxied, request(other->url("/p")));
    EXPECT_EQ(direct.value_or(std::pair(0, std::string())).second, "direct");
    auto through = co_await fetch(proxied, request(other->url("/p")));
    EXPECT_EQ(through.value_or(std::pair(0, std::string())).second, "via proxy");
    auto loopback = co_await fetch(proxied, request(local.url("/p")));
    EXPECT_EQ(loopback.value_or(std::pair(0, std::string())).second, "direct");
  });
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, other->url("/p"));  // absolute form: it went through the proxy
  // Only the unproxied request arrived here; the proxied one to the same URL ended at the proxy.
  EXPECT_EQ(other->request_count(), 1u);
  EXPECT_EQ(local.request_count(), 1u);
}

TEST(HttpClientTest, DroppingAResponseAbandonsItsTransfer) {
  FakeHttpServer server;
  Reply generated;
  // 256 MiB is far more than socket buffers hold, so the server is still writing when the client
  // drops the response.
  generated.generated_size = 256u << 20;
  server.on("GET", "/huge", generated);
  const Client client = make_client();
  run([&]() -> awaitable<void> {
    auto response = co_await client.send(request(server.url("/huge")));
    EXPECT_TRUE(response.has_value());
    if (!response) co_return;
    // Reading one chunk first makes sure that the transfer of the body is under way when it is
    // abandoned.
    auto first = co_await response->next_chunk();
    EXPECT_TRUE(first.has_value() && first->has_value());
    *response = Response();  // dropped with most of the body unread
  });
  // The server notices the broken connection in its own time, so the count is polled: 1500 rounds
  // of 20 ms wait at most 30 seconds and stop at the first aborted reply.
  for (int i = 0; i < 1500 && server.aborted_replies() == 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.aborted_replies(), 1u);
}

// What the wire record says of a POST, and how often it arrives, when the server takes it and
// closes, when nothing listens, when the connect or the TLS handshake never ends, and when it
// answers. The request before it (a GET) leaves a kept connection behind.
TEST(HttpClientTest, TheWireRecordSaysWhetherTheRequestWasWrittenAndAnOwnConnectionSendsItOnce) {
  FakeHttpServer server;
  server.on("GET", "/contract", Reply::text(200, "{}", "application/json"));
  Reply taken;
  // The server reads the POST and closes without a word, so the client cannot tell whether it was
  // acted upon.
  taken.no_answer = true;
  server.on("POST", "/taken", taken);
  server.on("POST", "/answered", Reply::text(200, "done"));
  fakes::StalledListener stalled;
  fakes::SilentListener silent;
  // Three endpoints fail before a request can be written: a port that refuses, a connect that does
  // not complete, and a TLS handshake that gets no reply.
  const std::string refused = "http://127.0.0.1:" + std::to_string(fakes::refusing_port()) + "/";
  struct Case {
    std::string name;
    std::string url;
    bool own_connection;
    std::size_t arrived;  // POSTs the server read
    // Written does not mean answered: in both "taken" cases the record says true although the call
    // fails, which tells a caller that repeating the POST could make it take effect twice.
    bool written;
    bool answered;
  };
  const std::vector<Case> cases = {
      // libcurl writes it again by itself on a fresh connection: it arrives twice.
      {"taken on a kept connection", server.url("/taken"), false, 2, true, false},
      {"taken on its own connection", server.url("/taken"), true, 1, true, false},
      {"refused", refused, true, 0, false, false},
      {"connect never ends", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/", true, 0,
       false, false},
      {"TLS handshake never ends", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", true,
       0, false, false},
      {"answered", server.url("/answered"), true, 1, true, true},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record grows across the cases, so each one counts from where the previous one
    // left off.
    const std::size_t before = server.request_count();
    // Shared, because the request carrying it is moved into the client while the test still reads
    // the record after run() has returned.
    auto wire = std::make_shared<WireRecord>();
    run([&]() -> awaitable<void> {
      // Repeated for every case just before the POST, so that an idle connection to the server
      // exists at that moment.
      auto kept = co_await fetch(client, request(server.url("/contract")));
      EXPECT_TRUE(kept.has_value());
      auto result = co_await fetch(client, request(c.url, [&](Request& r) {
                                     r.method = "POST";
                                     r.body = R"({"prompt":"a cat"})";
                                     // libcurl repeats a request by itself when a reused
                                     // connection dies before any answer. A connection opened for
                                     // this request alone is not a reused one, so the POST goes
                                     // out once.
                                     r.own_connection = c.own_connection;
                                     r.wire = wire;
                                     // libcurl counts the TLS handshake as part of connecting, so
                                     // this limit covers both the stalled connect and the silent
                                     // listener; the total limit bounds the whole exchange.
                                     r.connect_timeout = 300ms;
                                     r.total_timeout = 600ms;
                                   }));
      EXPECT_EQ(result.has_value(), c.answered) << (result ? "" : result.error().message());
    });
    std::size_t posts = 0;
    const auto seen = server.requests();
    // The GET is recorded too, so only POSTs are counted. For the first case the new entries are
    // the GET, the POST on the kept connection and its repeat on a fresh one, which makes 2.
    for (std::size_t i = before; i < seen.size(); ++i)
      posts += seen[i].method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, c.arrived);
    EXPECT_EQ(wire->request_written.load(), c.written);
  }
}

}  // namespace
}  // namespace pelm::net
