#pragma once
// The operations on the remote session: sign-in, refresh, sign-out, quota, the model catalog,
// one model's contract, and the model metadata bundle (the catalog with every model's contract)
// that the web UI builds its model pickers from.
//
// Each operation checks PelmSdkUse first. The refresh, the logout and the bootstrap hold the
// runtime's session lock for their whole run; the others do not. A change of the session that
// was computed from the state before a network call is applied only when the session still
// belongs to the same sign-in when the answer comes (see sdk/session.hpp): otherwise the
// operation fails with "pelm_session_changed" and the session stays as the newer change left
// it.
//
// The bundle lives in three places: the runtime's model metadata cache, the workspace-state key
// "pelm.sdk.model-metadata.v1", and the contract files of the session's cache folder. A bundle
// is answered from memory or workspace state only when it belongs to the current session (same
// base URL, same credential hint).
//
// Lines on the session's standard error: "[Pelm][Perf][sdk-session-login] elapsed_ms=<n>
// configured=<b> ok=<b>" after every login (and "[Pelm][sdk-session-login-error] <error>" after
// a failed one), "[Pelm][Perf][sdk-session-refresh] elapsed_ms=<n> configured=<b>" after a
// successful refresh, "[Pelm][Perf][sdk-quota] elapsed_ms=<n> force=<b> ok=<b> available=<b>"
// after every quota request. No line and no error holds the credential.
//
// Thread safety: the requests are plain values. The operations may run on any thread,
// concurrently; blocking steps (files, the workspace store, the credential store) run on the
// runtime's blocking pool.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/session.hpp"
#include "service/handle.hpp"

namespace pelm::service {

inline constexpr std::string_view kModelMetadataStateKey = "pelm.sdk.model-metadata.v1";
inline constexpr std::string_view kModelMetadataSnapshotInvalid =
    "pelm_model_metadata_database_snapshot_invalid";
inline constexpr std::string_view kCredentialKindUnknown = "pelm_credential_kind_unknown";

// The requests are not aggregates on purpose: g++ 12 miscompiles a braced aggregate temporary
// inside a co_await expression. Build one, then await.

// pelm.session.login
struct SessionLoginRequest {
  SessionLoginRequest() = default;
  explicit SessionLoginRequest(std::string credential) : credential(std::move(credential)) {}

  std::optional<std::string> base_url{};  // blank or absent: the service's own endpoint
  std::string credential{};
};

// pelm.quota.get and pelm.models.list
struct ForceRequest {
  ForceRequest() = default;
  explicit ForceRequest(bool force) : force(force) {}

  bool force = false;
};

// pelm.models.bootstrap
struct ModelsBootstrapRequest {
  ModelsBootstrapRequest() = default;
  ModelsBootstrapRequest(bool force, bool refresh) : force(force), refresh(refresh) {}

  bool force = false;    // fetch the catalog and every contract anew
  bool refresh = false;  // rebuild the bundle, from the caches where they have it
};

// pelm.models.contract
struct ModelsContractRequest {
  ModelsContractRequest() = default;
  explicit ModelsContractRequest(std::string model, bool force = false)
      : model(std::move(model)), force(force) {}

  std::string model{};
  bool force = false;
};

// pelm.session.get: a copy of the live session state.
Result<records::PelmSessionState> pelm_session_get(const DesktopServiceRuntime& runtime,
                                                   std::string_view client_id);

// pelm.session.login: signs in with the trimmed credential ("pelm_credential_required" when
// blank) at the trimmed base URL (the service's own endpoint when blank; the environment is not
// consulted). Fetches the catalog (forced) and writes it to the catalog cache; then the account
// and the quota (a user token: both at once, the first failure ends the login) or the overview
// as quota (any other credential: "api_key_required" for one of unknown kind). Then, under the
// session's commit lock, stores the credential, writes the session file and makes the new
// state live; when the file cannot be written the credential stored before is put back. Any
// failure leaves the live state and the stored credential as they were (the catalog cache
// stays written). Does not take the session lock.
boost::asio::awaitable<Result<records::PelmSessionState>> session_login(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    SessionLoginRequest request);

// pelm.session.refresh: under the session lock, with the stored credential
// ("pelm_not_authenticated") and the session's base URL, fetches the catalog (forced), the
// account and the quota as login does, and commits the new state (configured, kind, hint,
// account, quota, models, refreshedAt; the credential store is not written). Then reloads the
// metadata bundle with every contract forced and the catalog from the new state; a failure
// there fails the refresh although the new state is already live.
boost::asio::awaitable<Result<records::PelmSessionState>> session_refresh(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id);

// pelm.session.logout: under the session lock, clears the session (sdk::clear_session) and on
// success empties the runtime's model metadata cache. The cache files, the session's contracts
// and the bundle in workspace state stay.
boost::asio::awaitable<Result<records::PelmSessionState>> session_logout(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id);

// pelm.quota.get: not forced, the session's quota as it is. Forced, asks the service (a user
// token: the billing overview; an API key: the overview; any other: "pelm_credential_kind_
// unknown") and commits the state with the new quota and refreshedAt.
boost::asio::awaitable<Result<json::Value>> session_quota(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    ForceRequest request);

// pelm.models.list: session_model_catalog after the capability check.
boost::asio::awaitable<Result<std::vector<records::PelmModel>>> session_models_list(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    ForceRequest request);

// The catalog of the signed-in session: not forced and the session lists models, those;
// otherwise the service's catalog (sdk::list_models with `force`), written to the catalog cache
// and committed with refreshedAt into the session state.
boost::asio::awaitable<Result<std::vector<records::PelmModel>>> session_model_catalog(
    std::shared_ptr<const DesktopServiceRuntime> runtime, bool force);

// pelm.models.contract: unless forced, the contract the session has seen this run or the one
// in its contract file (the model id as given); otherwise the service's (sdk::get_model_contract
// with `force`), written to the contract file (its failure fails the call) and kept.
boost::asio::awaitable<Result<records::PelmModelContract>> session_model_contract(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    ModelsContractRequest request);

// pelm.models.bootstrap: unless forced or refreshing, the bundle of this session from memory or
// workspace state (looked at again once the session lock is held). Otherwise, under the
// session lock, load_model_metadata with `force` for the catalog and the contracts; when that
// fails, the stored bundle of this session (when there is one) is kept in memory and answered
// instead of the error.
boost::asio::awaitable<Result<records::PelmModelMetadataBundle>> session_models_bootstrap(
    std::shared_ptr<const DesktopServiceRuntime> runtime, std::string client_id,
    ModelsBootstrapRequest request);

// Builds the bundle: the catalog (session_model_catalog), then for each non-blank model id its
// contract from the session's memory or contract file (unless `contract_force`), else from the
// service, at most sdk::kMaxContractFetches requests at once. A model whose contract cannot be
// fetched is listed in "unavailableContracts" (sorted, once each) and keeps the contract of
// `previous` when that has one. Fetched contracts are written to their files (failures ignored)
// and kept. Writes one "SDK-BOOT" debug-console line "model_contracts total=<ids>
// cache_hits=<n> network_fetched=<n> unavailable=<n>", stores the bundle in workspace state
// (its failure fails the load) and in the runtime's cache.
boost::asio::awaitable<Result<records::PelmModelMetadataBundle>> load_model_metadata(
    std::optional<records::PelmModelMetadataBundle> previous,
    std::shared_ptr<const DesktopServiceRuntime> runtime, bool catalog_force, bool contract_force);

// The bundle in workspace state (blocking): none when there is no entry or it is null; the
// store's error; "pelm_model_metadata_database_snapshot_invalid" (the decoder's error as cause)
// when it does not decode.
Result<std::optional<records::PelmModelMetadataBundle>> load_model_metadata_snapshot(
    const DesktopServiceRuntime& runtime);
// Stores the bundle under the entry's current revision (blocking); the store's errors, a
// revision conflict among them.
Result<void> save_model_metadata_snapshot(const DesktopServiceRuntime& runtime,
                                          const records::PelmModelMetadataBundle& bundle);
// Whether the bundle was made for this session: equal base URLs once trailing "/" are removed,
// and both hints absent or both present and equal.
bool metadata_matches_session(const records::PelmModelMetadataBundle& bundle,
                              const records::PelmSessionState& state);

}  // namespace pelm::service
