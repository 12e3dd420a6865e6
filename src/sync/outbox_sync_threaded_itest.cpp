// Flushing the outbox on the multi-threaded runtime, two flushes at a time, each cut short by a
// timer at a varied point. Whatever the timing, the rows must say only what the endpoint
// confirmed: a row is delivered only when the endpoint received it and answered 2xx, an attempt
// is recorded only for a send that reached it, and a row is frozen only after its last send.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "net/runtime.hpp"
#include "store/outbox.hpp"
#include "store/store_test_support.hpp"
#include "sync/http_sync_transport.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::Reply;

constexpr int kRows = 30;

// Every fifth row is refused for now (503) each time; the others are taken (200).
bool is_refused(const std::string& key) {
  return std::stoi(key.substr(2)) % 5 == 0;
}

std::string key_of(int row) {
  return "k-" + std::to_string(row);
}

struct RowState {
  std::int64_t attempts = 0;
  bool delivered = false;
  bool frozen = false;
};

class OutboxThreadedTest : public ::testing::Test {
 protected:
  OutboxThreadedTest() {
    server_.on("POST", "/v1/sync", [](const fakes::RecordedRequest& request) {
      const std::string key = request.header("idempotency-key").value_or("k-0");
      Reply reply = is_refused(key) ? Reply::text(503, "") : Reply::text(200, "");
      // Answers take a little while, so that timers land inside sends as well as between them.
      reply.head_delay = std::chrono::milliseconds(std::stoi(key.substr(2)) % 3);
      return reply;
    });
    auto transport = build_http_sync_transport(server_.url("/v1/sync"), {});
    EXPECT_TRUE(transport) << transport.error().diagnostic();
    adapter_ = std::make_shared<OutboxSyncAdapter>(OutboxSyncAdapter{
        .transport = std::make_shared<HttpSyncTransport>(std::move(*transport)),
        .store = *t_,
        .config = {},
        .clock = t_.clock,
    });
    for (int row = 0; row < kRows; ++row) {
      auto item = store::append_outbox_item(*t_, std::nullopt, "desktop_dev", "object.upsert",
                                            json::Value{{"row", row}}, key_of(row));
      EXPECT_TRUE(item) << item.error().diagnostic();
    }
  }

  std::map<std::string, RowState> rows() const {
    std::map<std::string, RowState> out;
    t_.store->locked([&](store::sqlite::Connection& db) {
      auto statement = db.prepare(
          "SELECT idempotency_key, attempt_count, delivered_at IS NOT NULL, "
          "frozen_reason IS NOT NULL FROM sync_outbox");
      ASSERT_TRUE(statement);
      for (;;) {
        auto stepped = statement->step();
        ASSERT_TRUE(stepped);
        if (!*stepped) break;
        out[*statement->text(0)] = RowState{.attempts = *statement->integer(1),
                                            .delivered = *statement->integer(2) != 0,
                                            .frozen = *statement->integer(3) != 0};
      }
    });
    return out;
  }

  // Checks every row against what the endpoint received.
  void check_rows(const std::string& when) const {
    std::map<std::string, std::int64_t> received;
    for (const auto& request : server_.requests())
      ++received[request.header("idempotency-key").value_or("")];
    for (const auto& [key, row] : rows()) {
      SCOPED_TRACE(when + " " + key);
      EXPECT_LE(row.attempts, received[key]);
      EXPECT_FALSE(row.delivered && row.frozen);
      if (row.delivered) {
        EXPECT_GE(received[key], 1);
        EXPECT_FALSE(is_refused(key));
      }
      if (row.frozen) {
        EXPECT_TRUE(is_refused(key));
        EXPECT_GE(received[key], adapter_->config.max_attempts);
      }
    }
  }

  store::testing::TestStore t_ = store::testing::memory_store();
  FakeHttpServer server_;
  std::shared_ptr<OutboxSyncAdapter> adapter_;
};

TEST_F(OutboxThreadedTest, FlushesCutShortLeaveEveryRowTrue) {
  net::Runtime runtime(fakes::kThreadedRuntime);
  std::size_t cut_short = 0;
  for (int round = 0; round < 40; ++round) {
    t_.clock->advance(10min);  // retries are due again
    std::array<bool, 2> ended{};
    const bool done =
        fakes::run_side_by_side(runtime, 2, [&](std::size_t which) -> asio::awaitable<void> {
          std::mt19937 random(static_cast<unsigned>(round * 2 + which));
          const auto executor = co_await asio::this_coro::executor;
          asio::steady_timer timer(executor, std::chrono::microseconds(random() % 20'000));
          auto [order, thrown, flushed, timer_error] =
              co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, flush_outbox(adapter_), asio::deferred),
                  timer.async_wait(asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          ended[which] = order[0] == 0;
          if (thrown) {
            // Cancelled before it began.
            EXPECT_FALSE(ended[which]);
            EXPECT_TRUE(fakes::is_operation_aborted(thrown));
          } else if (ended[which]) {
            EXPECT_TRUE(flushed) << flushed.error().diagnostic();
          }
        });
    ASSERT_TRUE(done);
    cut_short += !ended[0] + !ended[1];
    check_rows("round " + std::to_string(round));
  }
  EXPECT_GT(cut_short, 0u);

  // Flushes left alone then bring every row to its end.
  for (int round = 0; round < 12; ++round) {
    t_.clock->advance(10min);
    auto flushed = fakes::run_threaded(runtime, flush_outbox(adapter_));
    ASSERT_TRUE(flushed && *flushed) << (flushed ? flushed->error().diagnostic() : "hung");
  }
  check_rows("at the end");
  for (const auto& [key, row] : rows()) {
    EXPECT_EQ(row.delivered, !is_refused(key)) << key;
    EXPECT_EQ(row.frozen, is_refused(key)) << key;
  }
}

}  // namespace
}  // namespace pelm::sync
