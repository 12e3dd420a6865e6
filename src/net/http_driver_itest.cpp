// Exchanges driven by the thread that waits for them, against the loopback fake server: they
// run on the calling thread, keep the client's time limits, and end when stopped from another
// thread.

#include "net/http_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_http_server.hpp"
#include "net/http.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::Reply;

struct Answer {
  int status = 0;
  std::string body;
  std::thread::id resumed_on;  // the thread the exchange came back on
};

// One exchange, read to its end.
asio::awaitable<Result<Answer>> exchange(const Client& client, Request request) {
  // A failed send or read comes back as the Result's error and is not thrown, so driver.run()
  // hands it over as a value.
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  auto body = co_await response->read_all();
  if (!body) co_return fail(body.error());
  // The thread id is read after the last co_await, so it names the thread that resumed the
  // coroutine once the body was complete.
  co_return Answer{response->status(), std::move(*body), std::this_thread::get_id()};
}

Request post(const std::string& url, std::string body) {
  Request request("POST", url);
  request.body = std::move(body);
  return request;
}

Reply held_head() {
  Reply reply = Reply::text(200, "late");
  reply.head_gate = fakes::Gate();
  return reply;
}

TEST(HttpDriverTest, ExchangesRunOneAfterAnotherOnTheCallingThread) {
  FakeHttpServer server;
  server.on("POST", "/echo", [](const fakes::RecordedRequest& request) {
    // A 404 is still a complete answer with a body, so that case must succeed like the others.
    return Reply::text(request.body == "missing" ? 404 : 200, "got " + request.body);
  });
  const Client client = Client::create({}).value();
  HttpDriver driver;
  const struct {
    std::string body;
    // The last case is echoed as 300,004 bytes: more than libcurl hands over in one write
    // callback, yet below the engine's 4 MiB pause mark.
    int status;
  } cases[] = {{"one", 200}, {"two", 200}, {"missing", 404}, {std::string(300'000, 'x'), 200}};
  for (const auto& c : cases) {
    auto answer = driver.run(exchange(client, post(server.url("/echo"), c.body)));
    // Two layers are checked: an empty optional means the task never began, while an error inside
    // it means the exchange failed.
    ASSERT_TRUE(answer && *answer) << (answer ? (*answer).error().message() : "not run");
    EXPECT_EQ((*answer)->status, c.status);
    EXPECT_EQ((*answer)->body, "got " + c.body);
    EXPECT_EQ((*answer)->resumed_on, std::this_thread::get_id());
  }
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST(HttpDriverTest, TimeLimitsHold) {
  FakeHttpServer server;
  const Reply held = held_head();
  server.on("POST", "/held", held);
  ClientOptions options;
  options.total_timeout = 200ms;
  const Client client = Client::create(options).value();
  HttpDriver driver;
  const auto started = std::chrono::steady_clock::now();
  auto answer = driver.run(exchange(client, post(server.url("/held"), "row")));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(answer->error().is(kTimedOut)) << answer->error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // Opened only after the checks: an earlier opening could let the head arrive before the 200 ms
  // run out.
  held.head_gate->open();
}

TEST(HttpDriverTest, StopFromAnotherThreadCancelsTheExchangeAndEveryLaterOne) {
  FakeHttpServer server;
  const Reply held = held_head();
  server.on("POST", "/held", held);
  server.on("POST", "/quick", Reply::text(200, "quick"));
  const Client client = Client::create({}).value();
  HttpDriver driver;
  // A first exchange leaves a kept-alive connection behind, which the held one reuses.
  ASSERT_TRUE(driver.run(exchange(client, post(server.url("/quick"), "first"))));

  std::jthread stopper([&] {
    // The first exchange made the count 1, so 2 means the held request has reached the server.
    // Stopping sooner could come before the task begins, and run() would then answer nothing
    // instead of a cancelled exchange.
    while (server.request_count() < 2)
      std::this_thread::sleep_for(1ms);
    driver.stop();
  });
  auto answer = driver.run(exchange(client, post(server.url("/held"), "row")));
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_TRUE(answer->error().is(kCancelled)) << answer->error().message();
  stopper.join();

  // Stopped for good: a later task never begins.
  bool began = false;
  // The closure is a temporary that the coroutine reaches `began` through. It lives until this
  // whole statement ends, after run() has returned, so the coroutine must not outlive the call.
  auto later = driver.run([&]() -> asio::awaitable<Result<Answer>> {
    began = true;
    co_return Answer{};
  }());
  EXPECT_FALSE(later);
  EXPECT_FALSE(began);
  // Still the quick and the held request: the refused task sent nothing.
  EXPECT_EQ(server.request_count(), 2u);
  held.head_gate->open();
}

}  // namespace
}  // namespace pelm::net
