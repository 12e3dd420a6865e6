/*
 * Turns the sync settings into an adapter and answers the enqueue and flush commands. Enqueue only
 * appends a row to the local outbox; sending is left to flush, which hands the runtime's adapter
 * to the sync layer and copies its counts into the answer. Both check the capability first, then
 * treat a null adapter as sync being off, which is a normal answer and not an error.
 */
#include "service/sync_ops.hpp"

#include <utility>

#include "service/runtime.hpp"
#include "store/outbox.hpp"
#include "sync/http_sync_transport.hpp"

namespace pelm::service {

Result<std::shared_ptr<const sync::OutboxSyncAdapter>> build_outbox_sync(
    const DesktopServiceConfig& config, const store::WorkspaceStore& store,
    const env::Environment& environment) {
  // Success holding a null pointer: callers test the Result first, then the pointer.
  if (!config.sync_endpoint) return std::shared_ptr<const sync::OutboxSyncAdapter>();
  auto transport =
      sync::build_http_sync_transport(*config.sync_endpoint, config.sync_headers, environment);
  if (!transport) return fail_from(transport);
  return std::make_shared<const sync::OutboxSyncAdapter>(sync::OutboxSyncAdapter{
      .transport = std::make_shared<const sync::HttpSyncTransport>(std::move(*transport)),
      .store = store,
      .config = {},
  });
}

Result<records::SyncEnqueueResult> sync_enqueue(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const SyncEnqueueRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::SyncUse)) return *denied;
  if (runtime.outbox_sync == nullptr) return records::SyncEnqueueResult{.enqueued = false};
  auto appended = store::append_outbox_item(
      runtime.store, request.project_id, runtime.device_id,
      request.operation_type.value_or(std::string(kDefaultSyncOperationType)), request.envelope,
      std::nullopt);
  if (!appended) return fail_from(appended);
  return records::SyncEnqueueResult{.enqueued = true};
}

// The runtime and client id are taken by value because the coroutine frame must keep them alive
// across the co_await. The body, capability check included, starts only once the awaitable is
// awaited or spawned.
boost::asio::awaitable<Result<records::SyncFlushResult>> sync_flush(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id, SyncFlushRequest) {
  if (auto denied = capability_denial(*runtime, client_id, Capability::SyncUse)) co_return *denied;
  if (!runtime->outbox_sync) co_return records::SyncFlushResult{};
  auto counts = co_await sync::flush_outbox(runtime->outbox_sync, runtime->blocking);
  if (!counts) co_return fail_from(counts);
  co_return records::SyncFlushResult{.delivered = counts->delivered,
                                     .enabled = true,
                                     .frozen = counts->frozen,
                                     .pending = counts->pending,
                                     .retried = counts->retried};
}

}  // namespace pelm::service
