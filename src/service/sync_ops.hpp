#pragma once
// sync.enqueue and sync.flush: the outbox sync as commands. Both exist in every runtime and
// check SyncUse; without a sync endpoint (no adapter) enqueue stores nothing and flush answers
// that sync is disabled.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "service/config.hpp"
#include "service/runtime.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::service {

// The operation type of an enqueued envelope that names none.
// The outbox sync of a configuration: null without a sync endpoint, else an adapter posting to
// the endpoint with the configured headers. Fails as sync::build_http_sync_transport does
// ("sync_endpoint_invalid", "sync_insecure_http_not_allowed", "http_header_invalid:<name>").
Result<std::shared_ptr<const sync::OutboxSyncAdapter>> build_outbox_sync(
    const DesktopServiceConfig& config, const store::WorkspaceStore& store);

inline constexpr std::string_view kDefaultSyncOperationType = "object-library.upsert";

// sync.enqueue (SyncUse): appends the envelope, unchanged, as the payload of a new outbox row
// of the runtime's device (the store makes its idempotency key) and answers {"enqueued": true};
// without an adapter answers {"enqueued": false} and writes nothing. The operation type is
// "object-library.upsert" when none is given. A store error is the answer.
Result<json::Value> sync_enqueue(const DesktopServiceRuntime& runtime,
                                 const sync::OutboxSyncAdapter* adapter, std::string_view client_id,
                                 std::optional<std::string> operation_type,
                                 std::optional<std::string> project_id,
                                 const json::Value& envelope);

// sync.flush (SyncUse): {"delivered", "enabled", "frozen", "pending", "retried"}; without an
// adapter enabled is false and every count 0. See sync::flush_outbox.
boost::asio::awaitable<Result<json::Value>> sync_flush(
    std::shared_ptr<const DesktopServiceRuntime> runtime,
    std::shared_ptr<const sync::OutboxSyncAdapter> adapter, std::string client_id);

}  // namespace pelm::service
