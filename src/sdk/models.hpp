#pragma once
// The service's model catalog and each model's contract, fetched through the client's cache
// folder: a document younger than its time to live is served without a request; an older one
// is revalidated with its entity tag (a 304 answer confirms it and renews its fetchedAt); when
// the exchange itself fails, the stale copy is served. A forced call never serves the cached
// copy without the service's word, but still revalidates it.
//
// Thread safety: plain coroutines on a shared, immutable SdkClient. Calls may run at once; two
// writes of one cache file each replace it whole.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/answers.hpp"
#include "sdk/catalog.hpp"
#include "sdk/client.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kModelCatalogPath = "/v1/key/models?include=pricing";
// Response texts of a 304 answer with nothing cached to confirm.
inline constexpr std::string_view kCatalog304WithoutCache = "catalog_304_without_cache";
inline constexpr std::string_view kContract304WithoutCache = "contract_304_without_cache";
inline constexpr std::string_view kModelRequired = "model_required";  // InvalidConfiguration

// The most contract requests fetch_contracts_concurrently keeps in flight.
inline constexpr std::size_t kMaxContractFetches = 12;

// "/v1/key/models/<id>/contract" with the id form-urlencoded.
std::string model_contract_path(std::string_view model_id);

// The catalog (models.json, catalog_ttl). `from_cache` is true when no answer of the service
// was used: a fresh document, or the stale one after a failed exchange.
boost::asio::awaitable<SdkResult<ModelCatalogResult>> list_models(const SdkClient& client,
                                                                  bool force);

// Who writes a contract that came from the service (a new answer, or a 304 confirming the
// cached one) to its cache file.
enum class ContractCacheWrite : std::uint8_t {
  kClient,  // the client: its document with the answer's entity tag
  kCaller,  // the caller, with a document of its own: the client leaves the file as it is
};

// The contract of the trimmed `model_id` ("model_required" when blank) through its contract
// document (contract_ttl).
boost::asio::awaitable<SdkResult<PelmModelContract>> get_model_contract(
    const SdkClient& client, std::string model_id, bool force,
    ContractCacheWrite cache_write = ContractCacheWrite::kClient);

using ContractOutcome = std::pair<std::string, SdkResult<PelmModelContract>>;
// Called with a model id and its fetched contract.
using ContractFetched = std::function<void(const std::string&, const PelmModelContract&)>;

// get_model_contract for each id (repeated ids once, first occurrence kept), at most
// kMaxContractFetches at once, the next started when one finishes; the outcomes in the order
// they finished. `on_fetched`, when given, is called once for each contract fetched (not for
// a failure) on the client's blocking pool, while the request after it runs (as the caller's
// cache write, say); every call has returned when the outcomes are given.
boost::asio::awaitable<std::vector<ContractOutcome>> fetch_contracts_concurrently(
    const SdkClient& client, std::vector<std::string> model_ids, bool force,
    ContractCacheWrite cache_write = ContractCacheWrite::kClient, ContractFetched on_fetched = {});

}  // namespace pelm::sdk
