// sync.enqueue and sync.flush on a real runtime, against the loopback fake endpoint.

#include "service/sync_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include "fakes/fake_http_server.hpp"
#include "fakes/run_task.hpp"
#include "service/project_ops_test_support.hpp"
#include "store/outbox.hpp"
#include "sync/http_sync_transport.hpp"

namespace pelm::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::Reply;
using json::Value;

Result<Value> run(asio::awaitable<Result<Value>> task) {
  auto out = fakes::run_task(std::move(task));
  return out ? std::move(*out) : fail("unfinished");
}

class SyncOpsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    auto transport = sync::build_http_sync_transport(server_.url("/sync"), {});
    ASSERT_TRUE(transport);
    adapter_ = std::make_shared<sync::OutboxSyncAdapter>(sync::OutboxSyncAdapter{
        .transport = std::make_shared<sync::HttpSyncTransport>(std::move(*transport)),
        .store = runtime_->store,
        .config = {},
        .clock = clock_,
    });
  }

  Result<Value> flush(std::shared_ptr<const sync::OutboxSyncAdapter> adapter,
                      const std::string& client) {
    return run(sync_flush(runtime_, std::move(adapter), client));
  }

  fakes::FakeHttpServer server_;
  std::shared_ptr<sync::OutboxSyncAdapter> adapter_;
};

TEST_F(SyncOpsTest, TheConfigurationDecidesTheOutboxSync) {
  auto config = resolve_storage_paths(data_.path(), env::Environment({}));
  auto none = build_outbox_sync(config, runtime_->store);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  server_.on("POST", "/sync", [](const fakes::RecordedRequest&) { return Reply::text(200, ""); });
  config.sync_endpoint = server_.url("/sync");
  config.sync_headers = {{"x-api-key", "k"}};
  auto built = build_outbox_sync(config, runtime_->store);
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_NE(*built, nullptr);
  ASSERT_TRUE(
      sync_enqueue(*runtime_, built->get(), client_, std::nullopt, std::nullopt, Value{{"a", 1}}));
  auto flushed = flush(*built, client_);
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ((*flushed)["delivered"], 1);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("x-api-key"), "k");

  config.sync_endpoint = "http://sync.example/";
  auto insecure = build_outbox_sync(config, runtime_->store);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message(), "sync_insecure_http_not_allowed");
}

TEST_F(SyncOpsTest, EnqueueStoresTheEnvelopeUnchanged) {
  create("project_1", Value::object());
  auto first = sync_enqueue(*runtime_, adapter_.get(), client_, std::nullopt, std::nullopt,
                            Value::array({1, "two"}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (Value{{"enqueued", true}}));
  ASSERT_TRUE(sync_enqueue(*runtime_, adapter_.get(), client_, std::string("board.moved"),
                           std::string("project_1"), Value{{"x", 1}}));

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

  auto orphan = sync_enqueue(*runtime_, adapter_.get(), client_, std::nullopt,
                             std::string("project_none"), Value());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(SyncOpsTest, WithoutEndpointNothingIsStoredOrSent) {
  auto enqueued =
      sync_enqueue(*runtime_, nullptr, client_, std::nullopt, std::nullopt, Value{{"a", 1}});
  ASSERT_TRUE(enqueued);
  EXPECT_EQ(*enqueued, (Value{{"enqueued", false}}));
  EXPECT_TRUE(outbox().empty());

  auto flushed = flush(nullptr, client_);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(json::write(*flushed),
            "{\"delivered\":0,\"enabled\":false,\"frozen\":0,\"pending\":0,\"retried\":0}");
}

TEST_F(SyncOpsTest, BothCommandsNeedSyncUse) {
  auto enqueued = sync_enqueue(*runtime_, adapter_.get(), testing::kStranger, std::nullopt,
                               std::nullopt, Value());
  ASSERT_FALSE(enqueued);
  EXPECT_EQ(enqueued.error().message(), "capability_denied:SyncUse");
  for (auto adapter : {std::shared_ptr<const sync::OutboxSyncAdapter>(adapter_),
                       std::shared_ptr<const sync::OutboxSyncAdapter>()}) {
    auto flushed = flush(adapter, testing::kStranger);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "capability_denied:SyncUse");
  }
  EXPECT_TRUE(outbox().empty());
}

TEST_F(SyncOpsTest, FlushSendsEnqueuedRowsAndCountsOutcomes) {
  server_.on("POST", "/sync", [](const fakes::RecordedRequest& request) {
    if (request.body.find("\"reject\"") != std::string::npos) return Reply::text(422, "bad row");
    if (request.body.find("\"later\"") != std::string::npos) return Reply::text(503, "");
    return Reply::text(200, "");
  });
  for (const char* kind : {"ok", "reject", "later", "ok"}) {
    ASSERT_TRUE(sync_enqueue(*runtime_, adapter_.get(), client_, std::nullopt, std::nullopt,
                             Value{{"kind", kind}}));
  }
  ASSERT_TRUE(sync_enqueue(*runtime_, adapter_.get(), client_, std::nullopt, std::nullopt,
                           Value{{"protocolVersion", "pelm.sync.v0"}}));

  auto flushed = flush(adapter_, client_);
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(json::write(*flushed),
            "{\"delivered\":2,\"enabled\":true,\"frozen\":2,\"pending\":5,\"retried\":1}");
  EXPECT_EQ(server_.request_count(), 4u);
}

}  // namespace
}  // namespace pelm::service
