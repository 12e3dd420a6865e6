#include "service/sync_ops.hpp"

#include <utility>

#include "store/outbox.hpp"
#include "sync/http_sync_transport.hpp"

namespace pelm::service {

Result<std::shared_ptr<const sync::OutboxSyncAdapter>> build_outbox_sync(
    const DesktopServiceConfig& config, const store::WorkspaceStore& store) {
  if (!config.sync_endpoint) return std::shared_ptr<const sync::OutboxSyncAdapter>();
  auto transport = sync::build_http_sync_transport(*config.sync_endpoint, config.sync_headers);
  if (!transport) return fail(std::move(transport.error()));
  return std::make_shared<const sync::OutboxSyncAdapter>(sync::OutboxSyncAdapter{
      .transport = std::make_shared<const sync::HttpSyncTransport>(std::move(*transport)),
      .store = store,
      .config = {},
      .clock = nullptr,
  });
}

namespace {

json::Value flush_answer(bool enabled, const sync::SyncFlushCounts& counts) {
  return json::Value{{"delivered", counts.delivered},
                     {"enabled", enabled},
                     {"frozen", counts.frozen},
                     {"pending", counts.pending},
                     {"retried", counts.retried}};
}

}  // namespace

Result<json::Value> sync_enqueue(const DesktopServiceRuntime& runtime,
                                 const sync::OutboxSyncAdapter* adapter, std::string_view client_id,
                                 std::optional<std::string> operation_type,
                                 std::optional<std::string> project_id,
                                 const json::Value& envelope) {
  if (auto allowed = require_capability(runtime, client_id, Capability::SyncUse); !allowed) {
    return fail(std::move(allowed.error()));
  }
  if (adapter == nullptr) return json::Value{{"enqueued", false}};
  auto appended = store::append_outbox_item(
      runtime.store, std::move(project_id), runtime.device_id,
      operation_type ? *operation_type : std::string(kDefaultSyncOperationType), envelope,
      std::nullopt);
  if (!appended) return fail(std::move(appended.error()));
  return json::Value{{"enqueued", true}};
}

boost::asio::awaitable<Result<json::Value>> sync_flush(
    std::shared_ptr<const DesktopServiceRuntime> runtime,
    std::shared_ptr<const sync::OutboxSyncAdapter> adapter, std::string client_id) {
  if (auto allowed = require_capability(*runtime, client_id, Capability::SyncUse); !allowed) {
    co_return fail(std::move(allowed.error()));
  }
  if (!adapter) co_return flush_answer(false, {});
  auto counts = co_await sync::flush_outbox(std::move(adapter));
  if (!counts) co_return fail(std::move(counts.error()));
  co_return flush_answer(true, *counts);
}

}  // namespace pelm::service
