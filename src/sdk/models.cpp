#include "sdk/models.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/form_urlencoded.hpp"
#include "base/utf8.hpp"
#include "net/spawn_child.hpp"
#include "sdk/cache.hpp"
#include "sdk/requests.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
using json::Value;

std::uint64_t now_seconds(const SdkClient& client) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, time::unix_seconds(client.clock->now())));
}

// Younger than `ttl` (whole seconds); a document from the future counts as fresh.
bool is_fresh(const PelmCacheDocument& document, std::chrono::milliseconds ttl, std::uint64_t now) {
  if (document.fetched_at > now) return true;
  const auto ttl_seconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return now - document.fetched_at <
         static_cast<std::uint64_t>(std::max<std::int64_t>(0, ttl_seconds));
}

// One cached answer of the service and how to read it: the catalog or one model's contract.
// The two differ only in their file, path, time to live, decoder and 304 text.
template <class T>
struct CachedResource {
  std::optional<PelmCacheDocument> (*read)(const SdkClient&, const std::string&);
  SdkResult<void> (*write)(const SdkClient&, const std::string&, const PelmCacheDocument&);
  SdkResult<T> (*decode)(const PelmCacheDocument&, bool from_cache);
  std::chrono::milliseconds ttl;
  std::string_view without_cache;  // Response text of a 304 with nothing cached
};

// A cached document read before its exchange began (an empty inner value: no usable file).
using ReadAhead = std::optional<std::optional<PelmCacheDocument>>;

template <class T>
asio::awaitable<SdkResult<T>> fetch_cached(const SdkClient& client, const CachedResource<T>& kind,
                                           std::string key, std::string path, bool force,
                                           bool write_answer = true, ReadAhead read_ahead = {}) {
  std::optional<PelmCacheDocument> cached;
  if (read_ahead) {
    cached = std::move(*read_ahead);
  } else {
    co_await run_client_work(client, [&] { cached = kind.read(client, key); });
  }
  if (!force && cached && is_fresh(*cached, kind.ttl, now_seconds(client))) {
    co_return kind.decode(*cached, true);
  }

  std::optional<std::string> etag;
  if (cached) etag = cached->etag;
  auto answer = co_await send_conditional_get(client, std::move(path), std::move(etag));
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return sdk_fail(cancelled_error());
  }
  if (!answer) {
    // The exchange failed: the stale copy stands in, unless the caller wants the service's word.
    if (!force && cached) co_return kind.decode(*cached, true);
    co_return sdk_fail(std::move(answer.error()));
  }

  const int status = answer->status();
  if (status == 304) {
    if (!cached) co_return sdk_fail(SdkError::response(std::string(kind.without_cache)));
    if (!write_answer) co_return kind.decode(*cached, false);
    cached->fetched_at = now_seconds(client);
    SdkResult<void> written;
    co_await run_client_work(client, [&] { written = kind.write(client, key, *cached); });
    if (!written) co_return sdk_fail(std::move(written.error()));
    co_return kind.decode(*cached, false);
  }
  if (status < 200 || status > 299)
    co_return sdk_fail(co_await read_api_error(client, std::move(*answer)));

  PelmCacheDocument fresh;
  fresh.etag = response_etag(answer->headers());
  auto value = co_await decode_response(std::move(*answer));
  if (is_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return sdk_fail(cancelled_error());
  }
  if (!value) co_return sdk_fail(std::move(value.error()));
  fresh.value = std::move(*value);
  fresh.fetched_at = now_seconds(client);
  auto decoded = kind.decode(fresh, false);
  if (!decoded) co_return sdk_fail(std::move(decoded.error()));
  if (!write_answer) co_return std::move(*decoded);
  SdkResult<void> written;
  co_await run_client_work(client, [&] { written = kind.write(client, key, fresh); });
  if (!written) co_return sdk_fail(std::move(written.error()));
  co_return std::move(*decoded);
}

}  // namespace

std::string model_contract_path(std::string_view model_id) {
  std::string path = "/v1/key/models/";
  path.append(form_urlencoded::encode(model_id));
  path.append("/contract");
  return path;
}

asio::awaitable<SdkResult<ModelCatalogResult>> list_models(const SdkClient& client, bool force) {
  const CachedResource<ModelCatalogResult> resource{
      [](const SdkClient& c, const std::string&) { return read_models_cache(c.config.cache_dir); },
      [](const SdkClient& c, const std::string&, const PelmCacheDocument& document) {
        return write_models_cache(c.config.cache_dir, document);
      },
      model_catalog_result_from_document,
      client.config.catalog_ttl,
      kCatalog304WithoutCache,
  };
  co_return co_await fetch_cached(client, resource, std::string(), std::string(kModelCatalogPath),
                                  force);
}

namespace {

// get_model_contract with the contract document possibly read already.
asio::awaitable<SdkResult<PelmModelContract>> fetch_contract(const SdkClient& client,
                                                             std::string model_id, bool force,
                                                             ContractCacheWrite cache_write,
                                                             ReadAhead read_ahead) {
  std::string id(utf8::trim(model_id));
  if (id.empty()) co_return sdk_fail(SdkError::invalid_configuration(std::string(kModelRequired)));
  const CachedResource<PelmModelContract> resource{
      [](const SdkClient& c, const std::string& key) {
        return read_contract_cache(c.config.cache_dir, key);
      },
      [](const SdkClient& c, const std::string& key, const PelmCacheDocument& document) {
        return write_contract_cache(c.config.cache_dir, key, document);
      },
      [](const PelmCacheDocument& document, bool) { return contract_operations(document.value); },
      client.config.contract_ttl,
      kContract304WithoutCache,
  };
  std::string path = model_contract_path(id);
  co_return co_await fetch_cached(client, resource, std::move(id), std::move(path), force,
                                  cache_write == ContractCacheWrite::kClient,
                                  std::move(read_ahead));
}

}  // namespace

asio::awaitable<SdkResult<PelmModelContract>> get_model_contract(const SdkClient& client,
                                                                 std::string model_id, bool force,
                                                                 ContractCacheWrite cache_write) {
  co_return co_await fetch_contract(client, std::move(model_id), force, cache_write, {});
}

asio::awaitable<std::vector<ContractOutcome>> fetch_contracts_concurrently(
    const SdkClient& client, std::vector<std::string> model_ids, bool force,
    ContractCacheWrite cache_write, ContractFetched on_fetched) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (std::string& id : model_ids) {
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  // A deque: an outcome stays where it is while it is handed on and others are added.
  std::deque<ContractOutcome> finished;
  if (ids.empty()) co_return std::vector<ContractOutcome>();

  // The fetchers and the reader share the queue, the documents read ahead and the outcomes;
  // they all run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::size_t next = 0;
  // Each contract document (the entity tag its request sends) is read while the requests
  // before it are in flight, at most kMaxContractFetches places ahead of the queue: a fetcher
  // whose request ends starts the next one without first waiting for a file.
  std::vector<ReadAhead> read_ahead(ids.size());
  asio::steady_timer moved_on(strand, asio::steady_timer::time_point::max());
  std::size_t fetching = 0;  // fetchers still running
  // One running fetcher; its end (by an exception too) wakes the reader.
  struct Running {
    std::size_t& count;
    asio::steady_timer& woken;
    ~Running() {
      --count;
      woken.cancel();
    }
  };
  const auto hand_on = [&](const ContractOutcome& outcome) {
    return run_client_work(client, [&] { on_fetched(outcome.first, *outcome.second); });
  };
  auto fetcher = [&]() -> asio::awaitable<void> {
    ++fetching;
    const Running running{fetching, moved_on};
    // The contract this fetcher fetched last, handed on while its next request runs.
    const ContractOutcome* unhanded = nullptr;
    while (next < ids.size()) {
      const std::size_t index = next++;
      moved_on.cancel();
      auto fetch = fetch_contract(client, ids[index], force, cache_write,
                                  std::exchange(read_ahead[index], std::nullopt));
      SdkResult<PelmModelContract> contract;
      if (unhanded != nullptr) {
        auto [order, fetch_failure, fetched, hand_failure] =
            co_await asio::experimental::make_parallel_group(
                net::spawn_child(strand, std::move(fetch)),
                net::spawn_child(strand, hand_on(*unhanded)))
                .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        if (fetch_failure) std::rethrow_exception(fetch_failure);
        if (hand_failure) std::rethrow_exception(hand_failure);
        contract = std::move(fetched);
      } else {
        contract = co_await std::move(fetch);
      }
      const ContractOutcome& outcome = finished.emplace_back(ids[index], std::move(contract));
      unhanded = on_fetched && outcome.second ? &outcome : nullptr;
    }
    if (unhanded != nullptr) co_await hand_on(*unhanded);
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (std::size_t index = 0; index < ids.size(); ++index) {
      while (index >= next + kMaxContractFetches) {
        boost::system::error_code woken;  // the queue moved on, or a fetcher stopped
        co_await moved_on.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        if (fetching == 0 || is_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
      }
      if (index < next) continue;  // its fetcher read it
      const std::string key(utf8::trim(ids[index]));
      if (key.empty()) continue;
      std::optional<PelmCacheDocument> document;
      co_await run_client_work(
          client, [&] { document = read_contract_cache(client.config.cache_dir, key); });
      if (index >= next) read_ahead[index] = std::move(document);
    }
  };
  // spawn_child: the caller may be cancelled before the fetchers have first run.
  using Fetch = decltype(net::spawn_child(strand, fetcher()));
  std::vector<Fetch> fetches;
  const std::size_t count = std::min(kMaxContractFetches, ids.size());
  for (std::size_t i = 0; i < count; ++i)
    fetches.push_back(net::spawn_child(strand, fetcher()));
  if (ids.size() > count) fetches.push_back(net::spawn_child(strand, reader()));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(fetches))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A fetcher or the reader ends by an exception only when it is cancelled: the caller sees
  // the same.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  co_return std::vector<ContractOutcome>(std::make_move_iterator(finished.begin()),
                                         std::make_move_iterator(finished.end()));
}

}  // namespace pelm::sdk
