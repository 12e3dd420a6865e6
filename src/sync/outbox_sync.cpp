#include "sync/outbox_sync.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "base/thread_annotations.hpp"
#include "base/utf8.hpp"
#include "net/http_driver.hpp"
#include "net/runtime.hpp"
#include "store/outbox.hpp"

namespace pelm::sync {
namespace {

__extension__ typedef unsigned __int128 Uint128;

constexpr std::int64_t kMaxExponent = 20;
constexpr unsigned kJitterModulus = 251;

Uint128 non_negative(std::chrono::milliseconds duration) {
  return duration.count() < 0 ? 0 : static_cast<Uint128>(duration.count());
}

// The time `delay` after `from`, held at the clock's last instant rather than wrapping.
time::TimePoint later_by(time::TimePoint from, RetryDelay delay) {
  using Ticks = time::TimePoint::duration;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(time::TimePoint::max() - from);
  if (room.count() < 0 || delay.count() >= static_cast<std::uint64_t>(room.count())) {
    return time::TimePoint::max();
  }
  return from + std::chrono::duration_cast<Ticks>(
                    std::chrono::milliseconds(static_cast<std::int64_t>(delay.count())));
}

// A payload that names a protocol other than ours; one without the member, or with a value
// that is not text, is sent as it is.
bool names_foreign_protocol(const json::Value& payload) {
  if (!payload.is_object()) return false;
  const auto member = payload.find("protocolVersion");
  return member != payload.end() && member->is_string() &&
         member->get_ref<const std::string&>() != kSyncProtocolVersion;
}

}  // namespace

SyncOutcome classify_sync_status(int status, std::string_view body) {
  SyncOutcomeKind kind;
  if (status >= 200 && status <= 299) {
    return SyncOutcome{SyncOutcomeKind::Delivered, {}};
  } else if (status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599)) {
    kind = SyncOutcomeKind::Retryable;
  } else if (status == 401 || status == 403) {
    kind = SyncOutcomeKind::Auth;
  } else if (status == 409 || status == 412) {
    kind = SyncOutcomeKind::Conflict;
  } else {
    kind = SyncOutcomeKind::Permanent;
  }
  std::string message =
      utf8::is_blank(body) ? "sync_http_" + std::to_string(status) : std::string(body);
  return SyncOutcome{kind, std::move(message)};
}

RetryDelay sync_retry_delay(const OutboxSyncConfig& config, std::int64_t attempt_count,
                            std::string_view idempotency_key) {
  const auto exponent =
      static_cast<unsigned>(std::clamp<std::int64_t>(attempt_count, 0, kMaxExponent));
  // The base is below 2^63, so the shift stays below 2^83.
  const Uint128 exponential = non_negative(config.base_delay) << exponent;
  const Uint128 capped = std::min(exponential, non_negative(config.max_delay));
  Uint128 hash = 0;
  for (const char byte : idempotency_key) {
    hash = hash * 31 + static_cast<unsigned char>(byte);
  }
  const Uint128 delay = capped + hash % kJitterModulus;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return RetryDelay(delay > kMax ? kMax : static_cast<std::uint64_t>(delay));
}

namespace {

// A flush's cancellation, from the awaiting coroutine's slot to the pool thread that runs the
// rows: asked for from the awaiting side, seen before each row, and passed on to the exchange
// under way. Shared between those two threads.
class FlushStop {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (driver_ != nullptr) driver_->stop();
  }
  bool requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }
  // Passes the stop on to `driver` from its making to its end, whichever way the rows end.
  class Attached {
   public:
    Attached(FlushStop& stop, net::HttpDriver& driver) : stop_(stop) { stop_.attach(&driver); }
    ~Attached() { stop_.attach(nullptr); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

   private:
    FlushStop& stop_;
  };

 private:
  void attach(net::HttpDriver* driver) {
    std::lock_guard lock(mutex_);
    driver_ = driver;
    if (driver_ != nullptr && requested_) driver_->stop();
  }

  mutable Mutex mutex_;
  bool requested_ GUARDED_BY(mutex_) = false;
  net::HttpDriver* driver_ GUARDED_BY(mutex_) = nullptr;
};

// The rows of one flush, one after another on the calling thread (a thread of the blocking
// pool): each send runs on `driver` and each row's store update follows it directly.
Result<SyncFlushCounts> flush_rows(const OutboxSyncAdapter& adapter, const FlushStop& stop,
                                   net::HttpDriver& driver) {
  const auto& store = adapter.store;
  const auto& config = adapter.config;
  auto due = store::list_due_outbox_items(store, adapter.now(), config.batch_size);
  if (!due) return fail_from(due);

  SyncFlushCounts counts;
  counts.pending = due->items.size() + due->unreadable.size();
  // A row that cannot be read back would come up again at every flush: it is set aside with
  // its error, and the others go on.
  for (const auto& unreadable : due->unreadable) {
    auto frozen = store::freeze_outbox_item(store, unreadable.id, unreadable.error.message());
    if (!frozen) return fail_from(frozen);
    ++counts.frozen;
  }
  for (const auto& item : due->items) {
    if (stop.requested()) return fail(std::string(kSyncFlushCancelled));
    if (names_foreign_protocol(item.payload)) {
      auto frozen = store::freeze_outbox_item(store, item.id, kProtocolVersionUnsupported);
      if (!frozen) return fail_from(frozen);
      ++counts.frozen;
      continue;
    }

    auto run = driver.run(adapter.transport->send(item));
    // Stopped before the send began: nothing went out for this row.
    if (!run) return fail(std::string(kSyncFlushCancelled));
    auto sent = std::move(*run);
    // A flush cancelled during a send ends there: whether the endpoint got the row is not
    // known, so the row stays due as it was (its idempotency key makes the next send safe),
    // and the rows after it are left untouched.
    if (!sent && stop.requested()) {
      return fail(std::move(sent.error()).wrap(std::string(kSyncFlushCancelled)));
    }
    SyncOutcome outcome =
        sent ? std::move(*sent) : SyncOutcome{SyncOutcomeKind::Retryable, sent.error().message()};
    bool frozen = false;
    const auto record = [&]() -> Result<void> {
      switch (outcome.kind) {
        case SyncOutcomeKind::Delivered: return store::mark_outbox_delivered(store, item.id);
        case SyncOutcomeKind::Auth:
          return store::record_outbox_attempt(store, item.id, adapter.now() + kAuthRetryDelay,
                                              outcome.message);
        case SyncOutcomeKind::Retryable:
          if (item.attempt_count < config.max_attempts - 1) {
            const auto delay = sync_retry_delay(config, item.attempt_count, item.idempotency_key);
            return store::record_outbox_attempt(store, item.id, later_by(adapter.now(), delay),
                                                outcome.message);
          }
          frozen = true;
          return store::freeze_outbox_item(store, item.id, outcome.message);
        case SyncOutcomeKind::Conflict:
        case SyncOutcomeKind::Permanent:
          return store::freeze_outbox_item(store, item.id, outcome.message);
      }
      return {};
    };
    auto recorded = record();
    switch (outcome.kind) {
      case SyncOutcomeKind::Delivered: ++counts.delivered; break;
      case SyncOutcomeKind::Auth: ++counts.retried; break;
      case SyncOutcomeKind::Retryable: ++(frozen ? counts.frozen : counts.retried); break;
      case SyncOutcomeKind::Conflict:
      case SyncOutcomeKind::Permanent: ++counts.frozen; break;
    }
    if (!recorded) return fail_from(recorded);
  }
  return counts;
}

}  // namespace

boost::asio::awaitable<Result<SyncFlushCounts>> flush_outbox(
    std::shared_ptr<const OutboxSyncAdapter> adapter, net::BlockingPool& blocking) {
  // The whole flush is one task of the blocking pool: a row's send and its store update follow
  // each other on one thread, and only the flush's start and end cross between threads. The
  // awaiting coroutine's cancellation reaches the task through `stop` while it runs.
  auto stop = std::make_shared<FlushStop>();
  auto slot = (co_await boost::asio::this_coro::cancellation_state).slot();
  if (slot.is_connected()) {
    slot.assign([stop](boost::asio::cancellation_type) { stop->request(); });
  }
  // Built before the co_await: g++ 12 moves a closure that is built inside a co_await
  // expression bitwise, and its shared pointers would be released twice.
  auto rows = [adapter, stop] {
    net::HttpDriver driver;
    const FlushStop::Attached attached(*stop, driver);
    return flush_rows(*adapter, *stop, driver);
  };
  co_return co_await net::run_blocking(blocking, std::move(rows));
}

}  // namespace pelm::sync
