#pragma once
// sync.enqueue and sync.flush: the outbox sync as commands. Both exist in every runtime and
// check SyncUse; without a sync endpoint (the runtime has no adapter) enqueue stores nothing
// and flush answers that sync is disabled.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"
#include "json/json.hpp"
#include "records/operations.hpp"
#include "service/config.hpp"
#include "service/handle.hpp"

namespace pelm::store {
class WorkspaceStore;
}

namespace pelm::sync {
struct OutboxSyncAdapter;
}

namespace pelm::service {

// The outbox sync of a configuration: null without a sync endpoint, else an adapter posting to
// the endpoint with the configured headers, on `store`, through the proxy `environment` names.
// Fails as sync::build_http_sync_transport does ("sync_endpoint_invalid",
// "sync_insecure_http_not_allowed", "http_header_invalid:<name>").
Result<std::shared_ptr<const sync::OutboxSyncAdapter>> build_outbox_sync(
    const DesktopServiceConfig& config, const store::WorkspaceStore& store,
    const env::Environment& environment);

// The operation type of an enqueued envelope that names none.
inline constexpr std::string_view kDefaultSyncOperationType = "object-library.upsert";

// sync.enqueue.
struct SyncEnqueueRequest {
  std::optional<std::string> operation_type = {};  // none: kDefaultSyncOperationType
  std::optional<std::string> project_id = {};
  json::Value envelope;
};

// sync.flush takes nothing.
struct SyncFlushRequest {};

// sync.enqueue (SyncUse, blocking): appends the envelope, unchanged, as the payload of a new
// outbox row of the runtime's device (the store makes its idempotency key): enqueued; without
// an adapter nothing is written and the answer is not enqueued. A store error is the answer.
Result<records::SyncEnqueueResult> sync_enqueue(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const SyncEnqueueRequest& request);

// sync.flush (SyncUse): sync::flush_outbox with the runtime's adapter, its store work on the
// runtime's pool; without an adapter not enabled and every count 0.
boost::asio::awaitable<Result<records::SyncFlushResult>> sync_flush(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    SyncFlushRequest request = {});

}  // namespace pelm::service
