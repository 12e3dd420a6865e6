// The HTTP client on the multi-threaded runtime: many exchanges at once, each on its own strand,
// cancelled or abandoned at varied points while the transfer thread works on them, and a
// runtime stopped with transfers in flight. What is checked is what holds whatever the timing:
// an exchange ends with the whole right body or with "http_cancelled", never with anything
// else; the client goes on working; nothing is left behind (the sanitizer builds watch the
// memory and the threads).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "net/http.hpp"
#include "net/runtime.hpp"

namespace pelm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using fakes::FakeHttpServer;
using fakes::Framing;
using fakes::Piece;
using fakes::Reply;

// Above the client's 4 MiB of unread body: the transfer pauses and resumes on the way.
constexpr std::uint64_t kBigBody = 5u << 20;

// The bytes the fake server generates for a body of `size` (a pattern repeated per MiB).
std::string generated_body(std::uint64_t size) {
  std::string body(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i % (1u << 20)) % 26);
  return body;
}

struct Route {
  std::string path;
  std::string body;  // what a whole exchange reads
};

class HttpThreadedTest : public ::testing::Test {
 protected:
  HttpThreadedTest() {
    server_.on("GET", "/small", Reply::text(200, "small body"));
    Reply chunked;
    chunked.framing = Framing::chunked;
    for (int i = 0; i < 5; ++i)
      chunked.pieces.push_back(Piece{"piece-" + std::to_string(i) + ";", 1ms, {}});
    server_.on("GET", "/chunked", chunked);
    Reply late = Reply::text(200, "late head");
    late.head_delay = 3ms;
    server_.on("GET", "/late-head", late);
    Reply big;
    big.generated_size = kBigBody;
    server_.on("GET", "/big", big);
    routes_ = {{"/small", "small body"},
               {"/chunked", "piece-0;piece-1;piece-2;piece-3;piece-4;"},
               {"/late-head", "late head"},
               {"/big", generated_body(kBigBody)}};
    auto client = Client::create({});
    EXPECT_TRUE(client);
    client_ = std::make_unique<Client>(std::move(*client));
  }

  // The status and whole body of one GET.
  awaitable<Result<std::string>> fetch(const Route& route) const {
    Request request("GET", server_.url(route.path));
    auto response = co_await client_->send(std::move(request));
    if (!response) co_return fail(response.error());
    if (response->status() != 200) co_return fail("status " + std::to_string(response->status()));
    co_return co_await response->read_all();
  }

  // Records a failed expectation from any thread (gtest assertions are thread-safe, but one
  // summary line per kind keeps a failing run readable).
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    problems_.push_back(what);
  }

  // An exchange that completed must have read the whole body; one that was cancelled may also
  // have failed with "http_cancelled".
  void check(const Route& route, const Result<std::string>& outcome, bool may_be_cancelled) {
    if (outcome) {
      if (*outcome != route.body) note(route.path + ": body of " + std::to_string(outcome->size()));
    } else if (!may_be_cancelled || !outcome.error().is(kCancelled)) {
      note(route.path + ": " + outcome.error().message());
    }
  }

  FakeHttpServer server_;
  std::vector<Route> routes_;
  std::unique_ptr<Client> client_;
  std::mutex mutex_;  // guards problems_
  std::vector<std::string> problems_;
};

TEST_F(HttpThreadedTest, ExchangesCancelledOrDroppedAtVariedPointsEndCleanly) {
  constexpr std::size_t kStrands = 8;
  constexpr std::size_t kRounds = 18;
  struct Tally {
    std::size_t whole = 0;
    std::size_t cancelled = 0;
  };
  std::vector<Tally> tallies(kStrands);
  net::Runtime runtime(fakes::kThreadedRuntime);

  const bool ended =
      fakes::run_side_by_side(runtime, kStrands, [&](std::size_t strand) -> awaitable<void> {
        std::mt19937 random(static_cast<unsigned>(strand));
        Tally& tally = tallies[strand];
        const auto executor = co_await asio::this_coro::executor;
        for (std::size_t round = 0; round < kRounds; ++round) {
          // The big body (the last route) in one exchange of eight: it is what costs time.
          const std::size_t pick = random() % 8;
          const Route& route = routes_[pick < routes_.size() ? pick : pick % (routes_.size() - 1)];
          switch (round % 3) {
            case 0: {
              // A race against a timer that fires anywhere from before the request is made to
              // after the body has come: the loser is cancelled through its slot.
              asio::steady_timer timer(executor, std::chrono::microseconds(random() % 8000));
              auto [order, thrown, outcome, timer_error] =
                  co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(executor, fetch(route), asio::deferred),
                      timer.async_wait(asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
              const bool fetch_won = order[0] == 0;
              if (thrown) {
                // Cancelled before it began.
                if (fetch_won || !fakes::is_operation_aborted(thrown)) note("unexpected exception");
                ++tally.cancelled;
                break;
              }
              check(route, outcome, !fetch_won);
              ++(outcome ? tally.whole : tally.cancelled);
              break;
            }
            case 1: {
              // Dropped after a few pieces, with the rest of the body still coming.
              Request request("GET", server_.url(route.path));
              auto response = co_await client_->send(std::move(request));
              if (!response) {
                note(route.path + ": " + response.error().message());
                break;
              }
              for (std::size_t pieces = random() % 3; pieces > 0; --pieces) {
                auto piece = co_await response->next_chunk();
                if (!piece) note(route.path + ": " + piece.error().message());
                if (!piece || !*piece) break;
              }
              break;
            }
            default: {
              check(route, co_await fetch(route), false);
              ++tally.whole;
              break;
            }
          }
        }
      });
  EXPECT_TRUE(ended);
  EXPECT_EQ(problems_, std::vector<std::string>{});

  // Both endings happened: the timers really cut into exchanges.
  Tally sum;
  for (const Tally& tally : tallies) {
    sum.whole += tally.whole;
    sum.cancelled += tally.cancelled;
  }
  EXPECT_GT(sum.cancelled, 0u);
  EXPECT_GT(sum.whole, 0u);

  // The client and its transfer thread are still in order.
  const auto after = fakes::run_threaded(
      runtime, [&]() -> awaitable<Result<std::string>> { co_return co_await fetch(routes_[1]); }());
  EXPECT_EQ(after.value_or(fail("did not end")).value_or("<failed>"), routes_[1].body);
}

TEST_F(HttpThreadedTest, StoppingTheRuntimeDropsTransfersInFlight) {
  // Heads that never come and bodies that stop halfway: the transfers are still running when
  // the runtime goes.
  Reply held = Reply::text(200, "never");
  held.head_gate = fakes::Gate();
  server_.on("GET", "/held", held);
  Reply halfway;
  halfway.framing = Framing::chunked;
  halfway.pieces = {Piece{"first", 0ms, {}}, Piece{"never", 0ms, fakes::Gate()}};
  server_.on("GET", "/halfway", halfway);

  constexpr std::size_t kExchanges = 12;
  auto held_by_tasks = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held_by_tasks;
  {
    net::Runtime runtime(fakes::kThreadedRuntime);
    for (std::size_t i = 0; i < kExchanges; ++i) {
      const std::string path = i % 3 == 0 ? "/held" : i % 3 == 1 ? "/halfway" : "/big";
      asio::co_spawn(
          asio::make_strand(runtime.executor()),
          [this, path, held = held_by_tasks]() -> awaitable<void> {
            Request request("GET", server_.url(path));
            auto response = co_await client_->send(std::move(request));
            if (response) co_await response->read_all();
          },
          asio::detached);
    }
    held_by_tasks.reset();
    // Every request has reached the server before the runtime stops.
    for (int i = 0; i < 3000 && server_.request_count() < kExchanges; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.request_count(), kExchanges);
  }
  // The suspended coroutines were destroyed with their transfers, releasing what they held.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pelm::net
