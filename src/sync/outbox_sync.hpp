#pragma once
// The outbox sync: `flush_outbox` sends the due outbox rows to the sync endpoint, one request
// each and one after another, and records for every row its delivery, a later retry with
// back-off, or its freezing. Nothing flushes on its own: rows leave only when a flush is asked
// for. The rows and their store operations are store/outbox.hpp's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/blocking.hpp"
#include "store/rows.hpp"
#include "store/workspace_store.hpp"

namespace pelm::sync {

// The protocol every request body names; a row whose payload names another one is frozen.
inline constexpr std::string_view kSyncProtocolVersion = "pelm.sync.v1";
inline constexpr std::string_view kProtocolVersionUnsupported = "sync_protocol_version_unsupported";
// The message of a send that got no answer.
inline constexpr std::string_view kSyncRequestFailed = "sync_request_failed";
// The message of a flush whose coroutine was cancelled (the send's error as the cause).
inline constexpr std::string_view kSyncFlushCancelled = "sync_flush_cancelled";

// Plain values: OutboxSyncConfig, SyncOutcome, SyncFlushCounts.
struct OutboxSyncConfig {
  std::int64_t batch_size = 50;  // due rows read by one flush
  // A retryable row whose recorded attempts plus one reach this number is frozen instead.
  std::int64_t max_attempts = 8;
  std::chrono::milliseconds base_delay{2'000};   // start of the exponential retry delay
  std::chrono::milliseconds max_delay{300'000};  // cap of the retry delay before jitter
};

// The wait after a 401 or 403; such a row is retried without end, never frozen.
inline constexpr std::chrono::minutes kAuthRetryDelay{5};

enum class SyncOutcomeKind : std::uint8_t { Delivered, Retryable, Auth, Conflict, Permanent };

struct SyncOutcome {
  SyncOutcomeKind kind = SyncOutcomeKind::Delivered;
  std::string message;  // empty for Delivered
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

// 2xx Delivered; 408, 425, 429, 5xx Retryable; 401, 403 Auth; 409, 412 Conflict; any other
// Permanent. The message is `body` whole when it holds more than white space, else
// "sync_http_<status>".
SyncOutcome classify_sync_status(int status, std::string_view body);

// Milliseconds, unsigned: the delay saturates at the largest 64-bit value.
using RetryDelay = std::chrono::duration<std::uint64_t, std::milli>;

// The wait before the next attempt of a row that has failed `attempt_count` times:
// min(base * 2^n, max) with n = attempt_count clamped to 0..20, plus a jitter of 0 to 250 ms
// that depends only on the idempotency key (so every retry of one row has the same one). The
// arithmetic is unsigned 128-bit: the key's hash wraps at 2^128, not at 2^64.
RetryDelay sync_retry_delay(const OutboxSyncConfig& config, std::int64_t attempt_count,
                            std::string_view idempotency_key);

// Where rows go. A send completes with the endpoint's outcome, or fails when no answer came
// back ("sync_request_failed", the transport's error as the cause). Implementations may be
// shared between threads. A flush awaits each send from its own coroutine, on its executor.
class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  // `item` must stay alive until the returned operation completes.
  virtual boost::asio::awaitable<Result<SyncOutcome>> send(
      const store::SyncOutboxItem& item) const = 0;
};

// Held by the service runtime while a sync endpoint is configured; shares the runtime's store
// and reads the time from the store's clock. Immutable once built: may be shared between
// threads.
struct OutboxSyncAdapter {
  std::shared_ptr<const SyncTransport> transport;
  store::WorkspaceStore store;
  OutboxSyncConfig config{};

  time::TimePoint now() const { return store.clock()->now(); }
};

struct SyncFlushCounts {
  std::uint64_t delivered = 0;
  std::uint64_t frozen = 0;
  std::uint64_t pending = 0;  // due rows read by the flush, counted before any was sent
  std::uint64_t retried = 0;
  friend bool operator==(const SyncFlushCounts&, const SyncFlushCounts&) = default;
};

// Reads at most `batch_size` due rows, oldest first, and handles each in turn:
// - a payload whose "protocolVersion" is a text other than "pelm.sync.v1" is frozen unsent;
// - Delivered marks the row delivered;
// - Auth records an attempt due again after kAuthRetryDelay;
// - Retryable, or a send without answer, records an attempt due after `sync_retry_delay`
//   while the recorded attempts plus one stay below `max_attempts`, else freezes the row;
// - Conflict and Permanent freeze the row with the message as reason.
// A store failure ends the flush with that error; rows handled before it keep their state.
// Cancelling the flush (through the awaiting coroutine's cancellation slot) ends it with
// "sync_flush_cancelled" before the next row, or during a send without recording anything for
// that row: a cancelled flush marks only what the endpoint answered, and records an answer that
// came as the cancel did before it ends. A cancelled flush answers; it never throws (the
// caller's throwing of cancellations is as it was once the flush is over). Sends go one at a
// time.
// Each store step (the read of the due rows, each row's update) runs on `blocking`, never on
// the calling coroutine's thread; the sends are awaited by the calling coroutine itself, so a
// flush that waits for the endpoint holds no thread of the pool.
boost::asio::awaitable<Result<SyncFlushCounts>> flush_outbox(
    std::shared_ptr<const OutboxSyncAdapter> adapter, net::BlockingPool& blocking);

}  // namespace pelm::sync
