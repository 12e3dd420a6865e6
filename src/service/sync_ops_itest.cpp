// sync.enqueue and sync.flush on a real runtime, against the loopback fake endpoint.

#include "service/sync_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include "base/env.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "fakes/stall_watch.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/outbox.hpp"
#include "store/projects.hpp"
#include "sync/http_sync_transport.hpp"

namespace pelm::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Reply;
using json::Value;

// A task that did not finish leaves no value; it becomes the error "unfinished", so a test fails
// on its assertion instead of dereferencing an empty result.
Result<records::SyncFlushResult> run(asio::awaitable<Result<records::SyncFlushResult>> task) {
  auto out = fakes::run_task(std::move(task));
  return out ? std::move(*out) : fail("unfinished");
}

std::string written(const records::SyncFlushResult& result) {
  return json::write(records::encode_sync_flush_result(result));
}

// Starts each test with sync enabled against its own fake server, so recorded requests begin at
// zero. Tests that need another adapter, or none, replace it through use_outbox_sync.
class SyncOpsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, before enable_sync changes the fixture's sync set-up.
    RuntimeFixture::SetUp();
    // The empty environment keeps proxy settings of the host machine out of the tests.
    auto transport =
        sync::build_http_sync_transport(server_.url("/sync"), {}, env::Environment({}));
    ASSERT_TRUE(transport);
    enable_sync(std::make_shared<sync::HttpSyncTransport>(std::move(*transport)));
  }

  Result<records::SyncFlushResult> flush(const std::string& client) {
    return run(sync_flush(runtime_, client));
  }
  Result<records::SyncEnqueueResult> enqueue(const std::string& client,
                                             SyncEnqueueRequest request) {
    return sync_enqueue(*runtime_, client, request);
  }

  fakes::FakeHttpServer server_;
};

// Covers three configurations in turn: no endpoint, a loopback endpoint with a header, and a plain
// http endpoint on another host.
TEST_F(SyncOpsTest, TheConfigurationDecidesTheOutboxSync) {
  auto config = resolve_storage_paths(data_.path(), env::Environment({}));
  auto none = build_outbox_sync(config, runtime_->store, env::Environment({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  server_.on("POST", "/sync", [](const fakes::RecordedRequest&) { return Reply::text(200, ""); });
  config.sync_endpoint = server_.url("/sync");
  config.sync_headers = {{"x-api-key", "k"}};
  auto built = build_outbox_sync(config, runtime_->store, env::Environment({}));
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NE(*built, nullptr);
  // Replaces the adapter from SetUp, which has no headers, so the x-api-key seen by the server can
  // only come from the built one.
  use_outbox_sync(*built);
  ASSERT_TRUE(enqueue(client_, {.envelope = Value{{"a", 1}}}));
  auto flushed = flush(client_);
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(flushed->delivered, 1u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("x-api-key"), "k");

  // The scheme alone is not refused, since the loopback endpoint above was accepted; here the host
  // is not loopback.
  config.sync_endpoint = "http://sync.example/";
  auto insecure = build_outbox_sync(config, runtime_->store, env::Environment({}));
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message(), "sync_insecure_http_not_allowed");
}

TEST_F(SyncOpsTest, EnqueueStoresTheEnvelopeUnchanged) {
  // The project must exist before the second enqueue names it, or the foreign key would refuse the
  // row as it does for project_none below.
  ASSERT_TRUE(store::create_project(runtime_->store, "project_1", "P", 1, Value::object()));
  auto first = enqueue(client_, {.envelope = Value::array({1, "two"})});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(records::encode_sync_enqueue_result(*first), (Value{{"enqueued", true}}));
  // Positional initialisers follow the field order of SyncEnqueueRequest: operation type, project
  // id, envelope.
  ASSERT_TRUE(enqueue(client_, {"board.moved", "project_1", Value{{"x", 1}}}));

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].operation_type, "object-library.upsert");
  EXPECT_EQ(rows[0].payload, Value::array({1, "two"}));
  EXPECT_EQ(rows[0].project_id, std::nullopt);
  EXPECT_EQ(rows[0].device_id, "desktop_device");
  EXPECT_FALSE(rows[0].idempotency_key.empty());
  EXPECT_EQ(rows[1].operation_type, "board.moved");
  EXPECT_EQ(rows[1].project_id, "project_1");
  EXPECT_NE(rows[0].idempotency_key, rows[1].idempotency_key);

  // A store failure reaches the caller with its own message, unlike a missing adapter, which gives
  // a successful answer with enqueued false.
  auto orphan = enqueue(client_, {std::nullopt, "project_none", Value()});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(SyncOpsTest, WithoutEndpointNothingIsStoredOrSent) {
  use_outbox_sync(nullptr);
  auto enqueued = enqueue(client_, {.envelope = Value{{"a", 1}}});
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(records::encode_sync_enqueue_result(*enqueued), (Value{{"enqueued", false}}));
  EXPECT_TRUE(outbox().empty());

  auto flushed = flush(client_);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(written(*flushed),
            "{\"delivered\":0,\"enabled\":false,\"frozen\":0,\"pending\":0,\"retried\":0}");
}

TEST_F(SyncOpsTest, BothCommandsNeedSyncUse) {
  auto enqueued = enqueue(testing::kStranger, {});
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().message(), "capability_denied:SyncUse");
  // The second pass removes the adapter: the denial must still win over the "sync is off" answer,
  // which holds only if the capability is checked first.
  for (const bool configured : {true, false}) {
    if (!configured) use_outbox_sync(nullptr);
    auto flushed = flush(testing::kStranger);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "capability_denied:SyncUse");
  }
  // Shows that the denied enqueue was stopped before it wrote a row.
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncOpsTest, FlushSendsEnqueuedRowsAndCountsOutcomes) {
  // The reply is chosen by the quoted word in the request body: "reject" gets 422, "later" gets
  // 503 and anything else 200.
  server_.on("POST", "/sync", [](const fakes::RecordedRequest& request) {
    if (request.body.find("\"reject\"") != std::string::npos) return Reply::text(422, "bad row");
    if (request.body.find("\"later\"") != std::string::npos) return Reply::text(503, "");
    return Reply::text(200, "");
  });
  for (const char* kind : {"ok", "reject", "later", "ok"}) {
    ASSERT_TRUE(enqueue(client_, {.envelope = Value{{"kind", kind}}}));
  }
  // This envelope matches neither word, so the server would answer 200 if it were sent; the
  // request count below shows that it is not.
  ASSERT_TRUE(enqueue(client_, {.envelope = Value{{"protocolVersion", "pelm.sync.v0"}}}));

  auto flushed = flush(client_);
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Five rows are pending. The two "ok" rows are delivered, "later" is retried after its 503, and
  // "reject" and the pelm.sync.v0 envelope are frozen: 2 + 1 + 2 = 5.
  EXPECT_EQ(written(*flushed),
            "{\"delivered\":2,\"enabled\":true,\"frozen\":2,\"pending\":5,\"retried\":1}");
  // Four requests for five rows: the pelm.sync.v0 row is frozen without being posted, and the 503
  // row is not posted again within the same flush.
  EXPECT_EQ(server_.request_count(), 4u);
}

TEST_F(SyncOpsTest, FlushNeverBlocksItsThread) {
  server_.on("POST", "/sync", [](const fakes::RecordedRequest&) { return Reply::text(200, ""); });
  // The rows are enqueued before the store is held, because enqueue does its store work on the
  // calling thread and would itself have to wait.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(enqueue(client_, {.envelope = Value{{"n", i}}}));
  const auto busy =
      hold_store(fakes::kArrangedStall + 300ms);  // every store step of the flush waits for it
  auto watched = fakes::run_watched(sync_flush(runtime_, client_));
  // Two layers are checked: the outer value says that the task finished, the inner Result that the
  // flush succeeded.
  ASSERT_TRUE(watched.value);
  ASSERT_TRUE(*watched.value) << watched.value->error().message();
  // The store is held for longer than kArrangedStall, so a flush doing store work on its own
  // thread would show up as a long wait here. The delivered count then proves that the flush did
  // its work and did not merely return early.
  EXPECT_LT(watched.longest_wait, fakes::kMaxTickerWait);
  EXPECT_EQ((*watched.value)->delivered, 5u);
}

}  // namespace
}  // namespace pelm::service
