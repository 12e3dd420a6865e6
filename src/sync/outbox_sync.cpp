#include "sync/outbox_sync.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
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

bool is_cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// The flush, awaited with the throwing of cancellations off: every await here completes even
// once the flush is cancelled, and the flush looks at its cancellation state itself.
boost::asio::awaitable<Result<SyncFlushCounts>> flush_due_rows(
    std::shared_ptr<const OutboxSyncAdapter> adapter, net::BlockingPool& blocking) {
  // The sends are the awaiting coroutine's own: a flush that waits for the endpoint holds no
  // thread of the pool, which only ever runs one store step at a time.
  const auto& store = adapter->store;
  const auto& config = adapter->config;
  auto due = co_await net::run_blocking(blocking, [&] {
    return store::list_due_outbox_items(store, adapter->now(), config.batch_size);
  });
  if (!due) co_return fail_from(due);
  if (is_cancelled(co_await boost::asio::this_coro::cancellation_state))
    co_return fail(std::string(kSyncFlushCancelled));

  SyncFlushCounts counts;
  counts.pending = due->items.size() + due->unreadable.size();
  // A row that cannot be read back would come up again at every flush: it is set aside with
  // its error, and the others go on.
  for (const auto& unreadable : due->unreadable) {
    auto frozen = co_await net::run_blocking(blocking, [&] {
      return store::freeze_outbox_item(store, unreadable.id, unreadable.error.message());
    });
    if (!frozen) co_return fail_from(frozen);
    ++counts.frozen;
  }
  for (const auto& item : due->items) {
    if (is_cancelled(co_await boost::asio::this_coro::cancellation_state))
      co_return fail(std::string(kSyncFlushCancelled));
    if (names_foreign_protocol(item.payload)) {
      auto frozen = co_await net::run_blocking(blocking, [&] {
        return store::freeze_outbox_item(store, item.id, kProtocolVersionUnsupported);
      });
      if (!frozen) co_return fail_from(frozen);
      ++counts.frozen;
      continue;
    }

    auto sent = co_await adapter->transport->send(item);
    // A flush cancelled during a send ends there: whether the endpoint got the row is not
    // known, so the row stays due as it was (its idempotency key makes the next send safe),
    // and the rows after it are left untouched.
    if (!sent && is_cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      co_return fail(std::move(sent.error()).wrap(std::string(kSyncFlushCancelled)));
    }
    // A send that answered is recorded whether or not the flush was cancelled meanwhile: the
    // endpoint has the row, and its answer is not lost.
    SyncOutcome outcome =
        sent ? std::move(*sent) : SyncOutcome{SyncOutcomeKind::Retryable, sent.error().message()};
    bool frozen = false;
    const auto record = [&]() -> Result<void> {
      switch (outcome.kind) {
        case SyncOutcomeKind::Delivered: return store::mark_outbox_delivered(store, item.id);
        case SyncOutcomeKind::Auth:
          return store::record_outbox_attempt(store, item.id, adapter->now() + kAuthRetryDelay,
                                              outcome.message);
        case SyncOutcomeKind::Retryable:
          if (item.attempt_count < config.max_attempts - 1) {
            const auto delay = sync_retry_delay(config, item.attempt_count, item.idempotency_key);
            return store::record_outbox_attempt(store, item.id, later_by(adapter->now(), delay),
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
    auto recorded = co_await net::run_blocking(blocking, record);
    switch (outcome.kind) {
      case SyncOutcomeKind::Delivered: ++counts.delivered; break;
      case SyncOutcomeKind::Auth: ++counts.retried; break;
      case SyncOutcomeKind::Retryable: ++(frozen ? counts.frozen : counts.retried); break;
      case SyncOutcomeKind::Conflict:
      case SyncOutcomeKind::Permanent: ++counts.frozen; break;
    }
    if (!recorded) co_return fail_from(recorded);
  }
  // A cancel that came with the last answer still ends the flush as cancelled.
  if (is_cancelled(co_await boost::asio::this_coro::cancellation_state))
    co_return fail(std::string(kSyncFlushCancelled));
  co_return counts;
}

}  // namespace

boost::asio::awaitable<Result<SyncFlushCounts>> flush_outbox(
    std::shared_ptr<const OutboxSyncAdapter> adapter, net::BlockingPool& blocking) {
  // Once a coroutine is cancelled, Asio throws at its next await by default: a cancelled flush
  // would throw instead of answering, and lose the answer of a send that came with the cancel.
  // The throwing is off while the flush runs and comes back as the caller had it.
  namespace this_coro = boost::asio::this_coro;
  const bool throws = co_await this_coro::throw_if_cancelled();
  co_await this_coro::throw_if_cancelled(false);
  Result<SyncFlushCounts> flushed;
  std::exception_ptr thrown;
  try {
    flushed = co_await flush_due_rows(std::move(adapter), blocking);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await this_coro::throw_if_cancelled(throws);
  if (thrown) std::rethrow_exception(thrown);
  co_return flushed;
}

}  // namespace pelm::sync
