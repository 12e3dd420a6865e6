// Flushing the outbox of a real SQLite store to the loopback fake endpoint.

#include "sync/outbox_sync.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "net/runtime.hpp"
#include "store/outbox.hpp"
#include "store/projects.hpp"
#include "store/store_test_support.hpp"
#include "sync/http_sync_transport.hpp"

namespace pelm::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeHttpServer;
using fakes::RecordedRequest;
using fakes::Reply;
using json::Value;

// Drives a coroutine with fakes::run_task and unwraps its value. An empty result becomes a default
// T, so T has to be default constructible.
template <class T>
T run(asio::awaitable<T> task) {
  auto out = fakes::run_task(std::move(task));
  return out ? std::move(*out) : T{};
}

// The common ground of the flush tests: an in-memory store, a fake server on loopback and an
// adapter that joins the two. A test sets the server's answer, appends rows, flushes, then
// compares the returned counts with the rows in the store and the requests the server recorded.
class OutboxFlushTest : public ::testing::Test {
 protected:
  void SetUp() override { use_endpoint(server_.url("/v1/sync"), kHeaders); }

  // Builds a new adapter over the same store, so a test can change the endpoint or the headers and
  // keep its rows. The empty environment keeps a proxy set on the host machine out of the
  // requests.
  void use_endpoint(const std::string& endpoint,
                    const std::map<std::string, std::string>& headers) {
    auto transport = build_http_sync_transport(endpoint, headers, env::Environment({}));
    ASSERT_TRUE(transport) << transport.error().diagnostic();
    adapter_ = std::make_shared<OutboxSyncAdapter>(OutboxSyncAdapter{
        .transport = std::make_shared<HttpSyncTransport>(std::move(*transport)),
        .store = *t_,
        .config = {},
    });
  }

  // A later call replaces the earlier reply for the route, which the tests that change the answer
  // between flushes rely on.
  void answer(Reply reply) { server_.on("POST", "/v1/sync", std::move(reply)); }

  // Stores one row and returns it as the store made it, so a test can compare the request with its
  // id and times. A new row has no next_attempt_at and is due at once.
  store::SyncOutboxItem append(const std::string& key, const Value& payload = Value{{"n", 1}},
                               std::optional<std::string> project = std::nullopt) {
    auto item = store::append_outbox_item(*t_, std::move(project), "desktop_dev", "object.upsert",
                                          payload, key);
    EXPECT_TRUE(item) << item.error().message();
    return item ? *item : store::SyncOutboxItem{};
  }

  // Reads one row back by its key, under the store's lock. It goes round the due-row query, so
  // delivered, frozen and waiting rows are found too. The callback uses just the connection, since
  // a call back into the store would lock the same mutex again.
  store::SyncOutboxItem row(const std::string& key) const {
    return t_.store->locked([&](store::sqlite::Connection& db) {
      auto statement = db.prepare("SELECT " + std::string(store::kOutboxColumns) +
                                  " FROM sync_outbox WHERE idempotency_key = ?1");
      EXPECT_TRUE(statement);
      EXPECT_TRUE(store::sqlite::bind(*statement, key));
      auto stepped = statement->step();
      EXPECT_TRUE(stepped && *stepped) << key;
      auto item = store::outbox_item_from_row(*statement);
      EXPECT_TRUE(item);
      return item ? *item : store::SyncOutboxItem{};
    });
  }

  Result<SyncFlushCounts> flush() { return run(flush_outbox(adapter_, pool_)); }

  // The order is delivered, frozen, pending, retried: counts(0, 1, 1, 0) is one row read and
  // frozen. In a flush that runs to its end, pending is the sum of the other three.
  static SyncFlushCounts counts(std::uint64_t delivered, std::uint64_t frozen,
                                std::uint64_t pending, std::uint64_t retried) {
    return {.delivered = delivered, .frozen = frozen, .pending = pending, .retried = retried};
  }

  static inline const std::map<std::string, std::string> kHeaders = {
      {"authorization", "Bearer sync-token"}, {"x-api-key", "api-key-1"}};

  store::testing::TestStore t_ = store::testing::memory_store();
  asio::thread_pool pool_{1};
  FakeHttpServer server_;
  std::shared_ptr<OutboxSyncAdapter> adapter_;
};

TEST_F(OutboxFlushTest, DeliversEachRowWithItsEnvelopeAndHeaders) {
  answer(Reply::text(200, "{\"ok\":true}", "application/json"));
  ASSERT_TRUE(store::create_project(*t_, "project_1", "P", 1, Value::object()));
  // The payload's members are given as b, a and the expected body has them as a, b: the JSON text
  // is sorted by name.
  const auto first = append("key-1", Value{{"b", 2}, {"a", {1, "x"}}}, "project_1");
  const auto second = append("key-2", Value("text payload"));

  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().diagnostic();
  EXPECT_EQ(*flushed, counts(2, 0, 2, 0));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const store::SyncOutboxItem* items[] = {&first, &second};
  for (std::size_t i = 0; i < 2; ++i) {
    const RecordedRequest& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/sync");
    EXPECT_EQ(request.header("idempotency-key"), items[i]->idempotency_key);
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("authorization"), "Bearer sync-token");
    EXPECT_EQ(request.header("x-api-key"), "api-key-1");
    EXPECT_EQ(request.body, sync_request_body(*items[i]));
  }
  // Comparing with sync_request_body alone would miss a mistake in that function, so the first
  // body is also spelled out in full.
  EXPECT_EQ(requests[0].body,
            "{\"createdAt\":\"2025-03-01T08:15:30+00:00\",\"deviceId\":\"desktop_dev\","
            "\"operationId\":\"" +
                first.id +
                "\",\"operationType\":\"object.upsert\",\"payload\":{\"a\":[1,\"x\"],\"b\":2},"
                "\"projectId\":\"project_1\",\"protocolVersion\":\"pelm.sync.v1\"}");

  // The store stamps the row from its own test clock, which stands still, so the delivery time
  // equals createdAt above.
  EXPECT_EQ(row("key-1").delivered_at, "2025-03-01T08:15:30+00:00");
  EXPECT_TRUE(row("key-2").delivered_at);
  // Delivered rows are never sent again.
  auto again = flush();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, counts(0, 0, 0, 0));
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(OutboxFlushTest, HeadersAreOnlyTheConfiguredOnes) {
  use_endpoint(server_.url("/v1/sync"), {});
  answer(Reply::text(204, ""));
  append("key-1");
  ASSERT_TRUE(flush());
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  EXPECT_EQ(request.header("idempotency-key"), "key-1");
}

// One row answered with each status: what the flush counts and what the row holds afterwards.
// The key "a" gives a jitter of 97 ms; the clock stands at 08:15:30.
TEST_F(OutboxFlushTest, EachAnswerClassLeavesTheRowInItsState) {
  struct Case {
    int status;
    std::string body;
    SyncFlushCounts counts;
    std::optional<std::string> next_attempt_at;
    std::optional<std::string> last_error;
    std::optional<std::string> frozen_reason;
    bool delivered;
  };
  // The back-off of a first failure is 2000 ms shifted by 0, plus the jitter: the hash of "a" is
  // its byte 97, and 97 % 251 is 97. So 08:15:30 becomes 08:15:32.097. A 401 or 403 waits the flat
  // 5 minutes, to 08:20:30, without jitter. A blank body, even a single space, gives way to the
  // text made from the status.
  const Case cases[] = {
      {200, "whatever", counts(1, 0, 1, 0), {}, {}, {}, true},
      {503, "", counts(0, 0, 1, 1), "2025-03-01T08:15:32.097+00:00", "sync_http_503", {}, false},
      {429,
       "slow down",
       counts(0, 0, 1, 1),
       "2025-03-01T08:15:32.097+00:00",
       "slow down",
       {},
       false},
      {408, "", counts(0, 0, 1, 1), "2025-03-01T08:15:32.097+00:00", "sync_http_408", {}, false},
      {401, "", counts(0, 0, 1, 1), "2025-03-01T08:20:30+00:00", "sync_http_401", {}, false},
      {403, "no entry", counts(0, 0, 1, 1), "2025-03-01T08:20:30+00:00", "no entry", {}, false},
      {409,
       "{\"conflict\":1}",
       counts(0, 1, 1, 0),
       {},
       "{\"conflict\":1}",
       "{\"conflict\":1}",
       false},
      {412, "", counts(0, 1, 1, 0), {}, "sync_http_412", "sync_http_412", false},
      {400, "", counts(0, 1, 1, 0), {}, "sync_http_400", "sync_http_400", false},
      {404, " ", counts(0, 1, 1, 0), {}, "sync_http_404", "sync_http_404", false},
      {422, "invalid", counts(0, 1, 1, 0), {}, "invalid", "invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    t_.exec("DELETE FROM sync_outbox");
    answer(Reply::text(c.status, c.body));
    append("a");
    auto flushed = flush();
    ASSERT_TRUE(flushed) << flushed.error().diagnostic();
    EXPECT_EQ(*flushed, c.counts);
    const auto after = row("a");
    EXPECT_EQ(after.next_attempt_at, c.next_attempt_at);
    EXPECT_EQ(after.last_error, c.last_error);
    EXPECT_EQ(after.frozen_reason, c.frozen_reason);
    EXPECT_EQ(after.delivered_at.has_value(), c.delivered);
    EXPECT_EQ(after.attempt_count, c.next_attempt_at ? 1 : 0);
  }
}

// No answer at all is treated like a retryable one: flush_due_rows makes the send's error message
// the row's last_error, and the first wait is again 2000 + 97 ms.
TEST_F(OutboxFlushTest, UnreachableEndpointIsRetriedWithBackOff) {
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.url("/v1/sync");
  }
  use_endpoint(closed, kHeaders);
  append("a");
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().diagnostic();
  EXPECT_EQ(*flushed, counts(0, 0, 1, 1));
  const auto after = row("a");
  EXPECT_EQ(after.last_error, "sync_request_failed");
  EXPECT_EQ(after.next_attempt_at, "2025-03-01T08:15:32.097+00:00");
  EXPECT_EQ(after.attempt_count, 1);
}

TEST_F(OutboxFlushTest, AnswerBodyThatCannotBeReadCountsAsEmpty) {
  Reply cut = Reply::text(503, "the whole explanation");
  // The head with its 503 arrives before the connection breaks, so the outcome comes from the
  // status and the text falls back to sync_http_503.
  cut.close_after = 3;
  answer(cut);
  append("a");
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().diagnostic();
  EXPECT_EQ(*flushed, counts(0, 0, 1, 1));
  EXPECT_EQ(row("a").last_error, "sync_http_503");

  // So is a body beyond the answer cap.
  Reply big;
  big.status = 409;
  big.generated_size = kSyncMaxAnswerBytes + 1;
  answer(big);
  append("b");
  // Row "a" waits until 08:15:32.097 and the clock has not moved, so this flush handles "b" alone.
  ASSERT_TRUE(flush());
  EXPECT_EQ(row("b").frozen_reason, "sync_http_409");
}

// A row goes on waiting while attempt_count < 8 - 1. Sends 1 to 7 find 0 to 6 and record an
// attempt each; send 8 finds 7 and freezes the row, which leaves attempt_count at 7.
TEST_F(OutboxFlushTest, RetryableRowIsFrozenAtItsEighthSend) {
  answer(Reply::text(503, ""));
  append("a");
  for (int send = 1; send <= 8; ++send) {
    SCOPED_TRACE(send);
    auto flushed = flush();
    ASSERT_TRUE(flushed) << flushed.error().diagnostic();
    if (send < 8) {
      EXPECT_EQ(*flushed, counts(0, 0, 1, 1));
      EXPECT_EQ(row("a").attempt_count, send);
      // Waiting: not due again before its time.
      auto early = flush();
      ASSERT_TRUE(early);
      EXPECT_EQ(*early, counts(0, 0, 0, 0));
      // Longer than the waits here: the last, with n = 6, is 2000 * 64 = 128000 ms plus jitter,
      // and the cap is 5 minutes.
      t_.clock->advance(10min);
    } else {
      EXPECT_EQ(*flushed, counts(0, 1, 1, 0));
    }
  }
  const auto after = row("a");
  EXPECT_EQ(after.frozen_reason, "sync_http_503");
  EXPECT_EQ(after.attempt_count, 7);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& request : requests)
    EXPECT_EQ(request.header("idempotency-key"), "a");

  t_.clock->advance(24h);
  auto later = flush();
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, counts(0, 0, 0, 0));
  EXPECT_EQ(server_.request_count(), 8u);
}

TEST_F(OutboxFlushTest, AuthFailuresNeverFreeze) {
  answer(Reply::text(401, ""));
  append("a");
  // Forty is far past max_attempts, so a limit applied to auth answers as well would freeze the
  // row here. It is recorded as attempt 41 instead.
  t_.exec("UPDATE sync_outbox SET attempt_count = 40");
  auto flushed = flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, counts(0, 0, 1, 1));
  EXPECT_EQ(row("a").attempt_count, 41);
  EXPECT_FALSE(row("a").frozen_reason);
}

// The default batch_size of 50 bounds the read: the 10 rows left over are not counted as pending
// until the next flush reads them. Each flush makes one read and does not loop for more.
TEST_F(OutboxFlushTest, ReadsAtMostFiftyRowsPerFlush) {
  answer(Reply::text(200, ""));
  for (int i = 0; i < 60; ++i)
    append("key-" + std::to_string(i));
  auto first = flush();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, counts(50, 0, 50, 0));
  EXPECT_EQ(server_.request_count(), 50u);
  auto second = flush();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, counts(10, 0, 10, 0));
  EXPECT_EQ(server_.request_count(), 60u);
}

// A row is held back just when its payload is an object whose own protocolVersion is a text other
// than pelm.sync.v1. A number, a nested member and an array that merely contains the word do not
// count as naming a protocol, so those rows go out: 5 pending, 4 delivered, 1 frozen.
TEST_F(OutboxFlushTest, ForeignProtocolVersionIsFrozenUnsent) {
  answer(Reply::text(200, ""));
  append("foreign", Value{{"protocolVersion", "pelm.sync.v2"}, {"payload", 1}});
  append("ours", Value{{"protocolVersion", "pelm.sync.v1"}});
  append("number", Value{{"protocolVersion", 2}});
  append("none", Value{{"payload", {{"protocolVersion", "nested.v9"}}}});
  append("array", Value::array({"protocolVersion"}));

  auto flushed = flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, counts(4, 1, 5, 0));
  EXPECT_EQ(row("foreign").frozen_reason, "sync_protocol_version_unsupported");
  std::vector<std::string> sent;
  for (const auto& request : server_.requests())
    sent.push_back(*request.header("idempotency-key"));
  EXPECT_EQ(sent, (std::vector<std::string>{"ours", "number", "none", "array"}));
}

TEST_F(OutboxFlushTest, StoreFailureEndsTheFlushAndKeepsEarlierRows) {
  answer(Reply::text(200, ""));
  append("first");
  append("second");
  append("third");
  // Makes SQLite refuse each update of the second row, so the store step fails after the endpoint
  // has already taken that row.
  t_.exec(
      "CREATE TRIGGER refuse_second BEFORE UPDATE ON sync_outbox WHEN OLD.idempotency_key = "
      "'second' BEGIN SELECT RAISE(ABORT, 'outbox row locked'); END;");
  auto flushed = flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "outbox row locked");
  EXPECT_TRUE(row("first").delivered_at);
  EXPECT_FALSE(row("second").delivered_at);
  EXPECT_FALSE(row("third").delivered_at);
  // Two requests: the second row was sent before its update failed, and the third was never
  // reached. Still due, the second goes out again at the next flush with the same idempotency key.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(OutboxFlushTest, RedirectIsFollowedOnlyWithinTheEndpointRule) {
  server_.on("POST", "/v1/sync", Reply::redirect(308, "/v2/sync"));
  server_.on("POST", "/v2/sync", Reply::text(200, ""));
  append("moved");
  auto flushed = flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, counts(1, 0, 1, 0));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v2/sync");
  EXPECT_EQ(requests[1].header("idempotency-key"), "moved");
  EXPECT_EQ(requests[1].body, requests[0].body);

  // Plain http to a remote host is refused: the send fails and the row waits for a retry.
  server_.on("POST", "/v1/sync", Reply::redirect(307, "http://sync.example.com/v1/sync"));
  append("away");
  auto refused = flush();
  ASSERT_TRUE(refused);
  // The refusal comes from the client and not from an endpoint, so it counts as a send without
  // answer: retried, not frozen.
  EXPECT_EQ(*refused, counts(0, 0, 1, 1));
  EXPECT_EQ(row("away").last_error, "sync_request_failed");
}

TEST_F(OutboxFlushTest, RedirectsThatWouldDropThePostAreNotFollowed) {
  // Followed as a GET, the row would count as delivered though its body never arrived.
  server_.on("GET", "/v2/sync", Reply::text(200, "a page"));
  server_.on("POST", "/v2/sync", Reply::text(200, ""));
  for (const int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    const std::string key = "moved-" + std::to_string(status);
    answer(Reply::redirect(status, "/v2/sync"));
    append(key);
    const std::size_t before = server_.request_count();
    auto flushed = flush();
    ASSERT_TRUE(flushed) << flushed.error().diagnostic();
    EXPECT_EQ(*flushed, counts(0, 1, 1, 0));
    const auto after = row(key);
    EXPECT_FALSE(after.delivered_at);
    EXPECT_EQ(after.frozen_reason, "sync_http_" + std::to_string(status));
    EXPECT_EQ(server_.request_count(), before + 1);
  }
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.method, "POST");
}

// The due read hands back unreadable rows apart from the others, and the flush freezes them before
// it sends anything. Pending counts both groups: 2 sent + 1 unreadable = 3.
TEST_F(OutboxFlushTest, AnUnreadableRowIsFrozenAndTheOthersGoOn) {
  answer(Reply::text(200, ""));
  append("before");
  append("broken");
  append("after");
  // A payload deeper than the reader reads, as rows stored before payloads were checked hold.
  t_.exec("UPDATE sync_outbox SET payload_json='" + std::string(json::kMaxDepth + 1, '[') +
          std::string(json::kMaxDepth + 1, ']') + "' WHERE idempotency_key='broken'");
  auto flushed = flush();
  ASSERT_TRUE(flushed) << flushed.error().diagnostic();
  EXPECT_EQ(*flushed, counts(2, 1, 3, 0));
  // Read as plain SQL text, because row() expects its row to parse. The reason is the message of
  // the read error, without its cause.
  EXPECT_EQ(t_.text("SELECT frozen_reason FROM sync_outbox WHERE idempotency_key='broken'"),
            "deserialize_repository_json");
  EXPECT_TRUE(row("before").delivered_at);
  EXPECT_TRUE(row("after").delivered_at);
  EXPECT_EQ(server_.request_count(), 2u);
  // Frozen, it no longer comes up.
  auto again = flush();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, counts(0, 0, 0, 0));
}

// An https endpoint behind an http proxy starts with a CONNECT for host and port, 443 being the
// https default, so the fake proxy records the target without seeing the POST. The refused tunnel
// reaches the caller as a send without answer.
TEST(HttpSyncTransportProxyTest, TheEnvironmentsProxyIsUsedAndNeedsNoScheme) {
  // The proxy refuses the tunnel; what matters is that the request went to it.
  FakeHttpServer proxy;
  const env::Environment environment(
      env::Environment::Variables{{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}});
  auto transport = build_http_sync_transport("https://sync.example.test/v1/ops", {}, environment);
  ASSERT_TRUE(transport) << transport.error().diagnostic();
  EXPECT_EQ(transport->client().options().proxy,
            "http://127.0.0.1:" + std::to_string(proxy.port()));
  store::SyncOutboxItem item;
  item.id = "outbox_1";
  item.idempotency_key = "k";
  auto sent = run(transport->send(item));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), kSyncRequestFailed);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "sync.example.test:443");

  // Without a proxy variable, no proxy: the loopback probe is not asked.
  auto direct = build_http_sync_transport("https://sync.example.test/v1/ops", {},
                                          env::Environment(env::Environment::Variables{}));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->client().options().proxy, std::nullopt);
}

TEST_F(OutboxFlushTest, CancelledFlushLeavesTheRowsItDidNotFinishAsTheyWere) {
  // The endpoint has the first row but never answers it.
  Reply held = Reply::text(200, "");
  held.head_gate = fakes::Gate();
  answer(held);
  append("first");
  append("second");
  // The lambda object lives to the end of this full expression, past run_task, so the coroutine
  // may use its captures throughout.
  const auto outcome = fakes::run_task([&]() -> asio::awaitable<Result<SyncFlushCounts>> {
    const auto executor = co_await asio::this_coro::executor;
    // Cancels the flush once the endpoint has received its request.
    auto received = [&]() -> asio::awaitable<void> {
      asio::steady_timer poll(executor);
      while (server_.request_count() == 0) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    // wait_for_one cancels the other operation as soon as one completes and still waits for both
    // to finish, so flushed is set even though the poll came first.
    auto [order, thrown, flushed, poll_thrown] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, flush_outbox(adapter_, pool_), asio::deferred),
            asio::co_spawn(executor, received(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the operation that finished first: 1 is the poll, so the flush was
    // still waiting.
    EXPECT_EQ(order[0], 1u);
    EXPECT_FALSE(thrown);
    co_return flushed;
  }());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  // Read outermost first: flush_due_rows wraps the error of send_sync_item, which wraps the
  // client's own.
  EXPECT_EQ(outcome->error().diagnostic(),
            "sync_flush_cancelled: sync_request_failed: http_cancelled");
  for (const std::string key : {"first", "second"}) {
    const auto after = row(key);
    EXPECT_EQ(after.attempt_count, 0) << key;
    EXPECT_EQ(after.last_error, std::nullopt) << key;
    EXPECT_EQ(after.next_attempt_at, std::nullopt) << key;
    EXPECT_FALSE(after.delivered_at) << key;
  }
  EXPECT_EQ(server_.request_count(), 1u);

  // Both are sent by the next flush.
  answer(Reply::text(200, ""));
  auto flushed = flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, counts(2, 0, 2, 0));
}

// A transport whose answer comes just as the flush is cancelled: `send` emits `cancel` (the
// slot of the flush's coroutine) and then answers `answer`, after one more wait of its own
// when `waits_after_cancel` holds, as the HTTP transport reads an answer's body after its head.
class AnswerWithTheCancelTransport final : public SyncTransport {
 public:
  AnswerWithTheCancelTransport(asio::cancellation_signal& cancel, SyncOutcome answer,
                               bool waits_after_cancel)
      : cancel_(cancel), answer_(std::move(answer)), waits_after_cancel_(waits_after_cancel) {}

  asio::awaitable<Result<SyncOutcome>> send(const store::SyncOutboxItem& item) const override {
    sent.push_back(item.idempotency_key);
    // The signal is emitted inside the send, so the flush is already cancelled when the answer
    // comes back, without a race between threads. A terminal cancellation is one that a spawned
    // coroutine accepts by default.
    cancel_.emit(asio::cancellation_type::terminal);
    if (waits_after_cancel_) {
      // With the throwing of cancellations on, this await would throw and the answer would be
      // lost; flush_outbox has turned it off for the coroutines it awaits too.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return answer_;
  }

  mutable std::vector<std::string> sent;  // the keys sent, in order (one thread uses it)

 private:
  asio::cancellation_signal& cancel_;
  SyncOutcome answer_;
  bool waits_after_cancel_;
};

// The flush answers as cancelled, and the answer that came with the cancel is in the store:
// the row it was for is as that answer says, the rows after it as they were.
TEST_F(OutboxFlushTest, AnAnswerThatComesWithTheCancelIsRecordedAndTheFlushAnswersCancelled) {
  struct Case {
    std::string name;
    SyncOutcome answer;
    bool waits_after_cancel;
    bool delivered;
    std::int64_t attempt_count;
    std::optional<std::string> last_error;
  };
  // The columns after the answer are: wait after the cancel, delivered, attempt_count, last_error.
  // The last case shows that an answer other than a delivery is kept as well: "busy" is recorded
  // as attempt 1.
  const Case cases[] = {
      {"delivered", {SyncOutcomeKind::Delivered, ""}, false, true, 0, std::nullopt},
      {"delivered, then a read", {SyncOutcomeKind::Delivered, ""}, true, true, 0, std::nullopt},
      {"refused for now", {SyncOutcomeKind::Retryable, "busy"}, true, false, 1, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_.exec("DELETE FROM sync_outbox");
    append("first");
    append("second");
    // The transport refers to this signal, so no flush may use it after the round; the next round
    // puts a new transport into the adapter.
    asio::cancellation_signal cancel;
    auto transport =
        std::make_shared<AnswerWithTheCancelTransport>(cancel, c.answer, c.waits_after_cancel);
    adapter_->transport = transport;
    using Ended = std::tuple<std::exception_ptr, Result<SyncFlushCounts>>;
    const auto ended = fakes::run_task([&]() -> asio::awaitable<Ended> {
      const auto executor = co_await asio::this_coro::executor;
      // as_tuple delivers an exception as a value next to the result, so a flush that throws is
      // told apart from one that answers. The bound slot is what ties the signal to this flush's
      // coroutine.
      co_return co_await asio::co_spawn(
          executor, flush_outbox(adapter_, pool_),
          asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    }());
    ASSERT_TRUE(ended);
    const auto& [thrown, flushed] = *ended;
    ASSERT_FALSE(thrown) << "the flush threw";
    ASSERT_FALSE(flushed);
    // No cause follows: the send succeeded, and the cancel is noticed at the check before the
    // second row.
    EXPECT_EQ(flushed.error().diagnostic(), "sync_flush_cancelled");
    EXPECT_EQ(transport->sent, std::vector<std::string>{"first"});
    const auto first = row("first");
    EXPECT_EQ(first.delivered_at.has_value(), c.delivered);
    EXPECT_EQ(first.attempt_count, c.attempt_count);
    EXPECT_EQ(first.last_error, c.last_error);
    const auto second = row("second");
    EXPECT_FALSE(second.delivered_at);
    EXPECT_EQ(second.attempt_count, 0);
  }
}

// Flushes waiting for an endpoint that never answers hold no thread of the blocking pool: with
// more of them than the pool has threads, a store command on that pool answers at once, as
// `projects.list` does. Cancelled, each ends as a cancelled send and leaves its row as it was.
TEST_F(OutboxFlushTest, FlushesWaitingForTheEndpointLeaveTheBlockingPoolFree) {
  Reply held = Reply::text(200, "");
  held.head_gate = fakes::Gate();
  answer(held);
  append("first");
  // All the flushes find the same row: it stays due until an answer is recorded, and none comes.
  // One row thus gives 5 requests.
  constexpr std::size_t kFlushes = 5;
  net::Runtime runtime(fakes::kThreadedRuntime);
  // The test means something when the flushes could fill the pool: with more threads than flushes,
  // one would be free even if each flush held one.
  ASSERT_GT(kFlushes, fakes::kThreadedRuntime.blocking_threads);
  // Flushes that nothing has cancelled by then end by themselves: a pool held by them shows as
  // a late store command, not as a hung test.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::atomic<bool> cancel = false;
  // One slot per flush, each written by its own coroutine, so the array needs no lock; it is read
  // after run_side_by_side has returned.
  std::array<std::optional<Result<SyncFlushCounts>>, kFlushes> flushed;
  std::optional<std::chrono::steady_clock::duration> store_command;
  const bool done = fakes::run_side_by_side(
      runtime, kFlushes + 1, [&](std::size_t which) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        asio::steady_timer poll(executor);
        // Polls until ready holds or give_up has passed. The coroutine keeps the callable in its
        // frame, as a by-value parameter, so a temporary lambda may be passed; wait_until itself
        // is a local that outlives the waits.
        const auto wait_until = [&](auto ready) -> asio::awaitable<void> {
          while (!ready() && std::chrono::steady_clock::now() < give_up) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
        };
        if (which < kFlushes) {
          // Cancelled from its own strand once `cancel` is set.
          auto cancelled = wait_until([&] { return cancel.load(); });
          auto [order, thrown, result, wait_thrown] =
              co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, flush_outbox(adapter_, runtime.blocking_pool()),
                                 asio::deferred),
                  asio::co_spawn(executor, std::move(cancelled), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          EXPECT_FALSE(thrown);
          if (!thrown) flushed[which] = std::move(result);
          co_return;
        }
        // Once as many flushes wait for their answer as the pool has threads.
        co_await wait_until(
            [&] { return server_.request_count() >= fakes::kThreadedRuntime.blocking_threads; });
        const auto before = std::chrono::steady_clock::now();
        auto projects = co_await net::run_blocking(runtime.blocking_pool(),
                                                   [&] { return store::list_projects(*t_); });
        store_command = std::chrono::steady_clock::now() - before;
        EXPECT_TRUE(projects) << projects.error().message();
        // Each flush has to be inside its send before the cancel; one cut off earlier would end
        // without the send's error and fail the check on the diagnostic.
        co_await wait_until([&] { return server_.request_count() >= kFlushes; });
        cancel = true;
      });
  ASSERT_TRUE(done);
  ASSERT_TRUE(store_command);
  // If the flushes held the pool, the command would wait until they give up after 5 s, well past
  // this bound.
  EXPECT_LT(*store_command, 1s);
  EXPECT_EQ(server_.request_count(), kFlushes);
  for (const auto& outcome : flushed) {
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().diagnostic(),
              "sync_flush_cancelled: sync_request_failed: http_cancelled");
  }
  const auto after = row("first");
  EXPECT_EQ(after.attempt_count, 0);
  EXPECT_EQ(after.last_error, std::nullopt);
  EXPECT_FALSE(after.delivered_at);
}

// Flushes on the multi-threaded runtime, two at a time, each cut short by a timer at a varied
// point. Whatever the timing, the rows say only what the endpoint confirmed: a row is delivered
// only when the endpoint received it and took it, an attempt is recorded only for a send that
// reached it, and a row is frozen only after its last send.
class OutboxFlushRaceTest : public OutboxFlushTest {
 protected:
  static constexpr int kRows = 30;

  // Every fifth row is refused for now (503) each time; the others are taken (200).
  static bool is_refused(const std::string& key) { return std::stoi(key.substr(2)) % 5 == 0; }
  // is_refused and the server read the number back from index 2, past "k-", so the format and its
  // readers have to change together.
  static std::string key_of(int row) { return "k-" + std::to_string(row); }

  void SetUp() override {
    OutboxFlushTest::SetUp();
    server_.on("POST", "/v1/sync", [](const RecordedRequest& request) {
      const std::string key = request.header("idempotency-key").value_or("k-0");
      // The answer depends on the key alone, so a row meets the same status at each send and the
      // checks can predict its end. Rows 0, 5, 10, 15, 20 and 25 are refused: 6 of 30.
      Reply reply = Reply::text(is_refused(key) ? 503 : 200, "");
      // Answers take a little while, so that timers land inside sends as well as between them.
      reply.head_delay = std::chrono::milliseconds(std::stoi(key.substr(2)) % 3);
      return reply;
    });
    for (int row = 0; row < kRows; ++row)
      append(key_of(row), Value{{"row", row}});
  }

  // Checks every row against what the endpoint received.
  void check_rows(const std::string& when) const {
    std::map<std::string, std::int64_t> received;
    for (const auto& request : server_.requests())
      ++received[request.header("idempotency-key").value_or("")];
    for (int n = 0; n < kRows; ++n) {
      const std::string key = key_of(n);
      SCOPED_TRACE(when + " " + key);
      const auto state = row(key);
      // Not equality: a send cut short after it reached the endpoint is received but records no
      // attempt.
      EXPECT_LE(state.attempt_count, received[key]);
      EXPECT_FALSE(state.delivered_at && state.frozen_reason);
      if (state.delivered_at) {
        EXPECT_GE(received[key], 1);
        EXPECT_FALSE(is_refused(key));
      }
      if (state.frozen_reason) {
        EXPECT_TRUE(is_refused(key));
        // The freezing flush read at least 7 recorded attempts, each with a request behind it, and
        // made one more send itself: 8 at the least.
        EXPECT_GE(received[key], adapter_->config.max_attempts);
      }
    }
  }
};

TEST_F(OutboxFlushRaceTest, FlushesCutShortLeaveEveryRowTrue) {
  net::Runtime runtime(fakes::kThreadedRuntime);
  std::size_t cut_short = 0;
  for (int round = 0; round < 40; ++round) {
    t_.clock->advance(10min);  // retries are due again
    std::array<bool, 2> ended{};
    const bool done =
        fakes::run_side_by_side(runtime, 2, [&](std::size_t which) -> asio::awaitable<void> {
          // The seed, round * 2 + which, runs from 0 to 79 without repeats: each flush draws its
          // own cut-off point below 20 ms, and that point is the same from run to run. The thread
          // timing is what varies.
          std::mt19937 random(static_cast<unsigned>(round * 2 + which));
          const auto executor = co_await asio::this_coro::executor;
          asio::steady_timer timer(executor, std::chrono::microseconds(random() % 20'000));
          auto [order, thrown, flushed, timer_error] =
              co_await asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, flush_outbox(adapter_, runtime.blocking_pool()),
                                 asio::deferred),
                  timer.async_wait(asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
          // Index 0 is the flush, 1 its timer. The two coroutines write different elements, which
          // is not a data race.
          ended[which] = order[0] == 0;
          if (thrown) {
            // Cancelled before it began.
            EXPECT_FALSE(ended[which]);
            EXPECT_TRUE(fakes::is_operation_aborted(thrown));
          } else if (ended[which]) {
            // A flush that finished before its timer was never cancelled, so it has to succeed.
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
    // Twelve rounds are enough: a refused row is frozen at its eighth recorded answer at the
    // latest, and 10 minutes outlast the longest wait, 5 minutes plus 250 ms.
    t_.clock->advance(10min);
    auto flushed = fakes::run_threaded(runtime, flush_outbox(adapter_, runtime.blocking_pool()));
    ASSERT_TRUE(flushed && *flushed) << (flushed ? flushed->error().diagnostic() : "hung");
  }
  check_rows("at the end");
  for (int n = 0; n < kRows; ++n) {
    const auto state = row(key_of(n));
    EXPECT_EQ(state.delivered_at.has_value(), !is_refused(key_of(n))) << n;
    EXPECT_EQ(state.frozen_reason.has_value(), is_refused(key_of(n))) << n;
  }
}

}  // namespace
}  // namespace pelm::sync
