#pragma once
// The login session with the remote generation service: where it lives on disk (the SDK folder
// with "session.json" and the "cache" folder the session shares with its clients), its
// credential store, the live session state and the contracts it has seen this run.
//
// Changing the live state goes through one commit lock, held while the credential store and
// the session file are written and the live state replaced, so the file, the store and the live
// state change together and the file is always written before the live state moves. A change
// that was computed from an earlier state (a refresh, a quota or a catalog request, after their
// network calls) names the identity of that state and is dropped with "pelm_session_changed"
// when the identity has changed meanwhile: a request that ends after a logout or a new login
// never puts the old session back.
//
// The functions that touch files or the credential store block; asynchronous callers run them
// on a blocking pool. Only fetch_account_and_quota is asynchronous.
//
// Thread safety: an SdkSession may be shared between threads; the state, the contract map and
// the commit lock each have their own lock, and no lock is held across a network request.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "records/session.hpp"
#include "sdk/catalog.hpp"
#include "sdk/client.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kSessionCacheFolder = "cache";

inline constexpr std::string_view kNotAuthenticated = "pelm_not_authenticated";
// The standard-error line of a credential store that failed while the session opened.
inline constexpr std::string_view kCredentialStoreReadFailed = "pelm_credential_store_read_failed";
inline constexpr std::string_view kModelCacheDirectoryCreateFailed =
    "pelm_model_cache_directory_create_failed";
inline constexpr std::string_view kModelCacheWriteFailed = "pelm_model_cache_write_failed";
inline constexpr std::string_view kContractCacheDirectoryCreateFailed =
    "pelm_contract_cache_directory_create_failed";
inline constexpr std::string_view kContractCacheWriteFailed = "pelm_contract_cache_write_failed";
// A change computed from a session that has since been signed out or replaced.
inline constexpr std::string_view kSessionChanged = "pelm_session_changed";

// Whom a session state speaks for. Two states with the same identity belong to one sign-in.
struct SessionIdentity {
  bool configured = false;
  std::optional<CredentialKind> credential_kind;
  std::optional<std::string> credential_hint;
  std::string base_url;

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};
SessionIdentity session_identity(const records::PelmSessionState& state);

// Which proxy a session's clients use; none for a direct connection.
using ProxyResolverFn = std::function<std::optional<std::string>()>;

// What a session reaches outside itself besides files and its credential store. An empty
// resolver means a direct connection (the program gives net::resolve_proxy over the environment
// it read at start); an empty standard_error writes to standard error (one line and a line feed
// per write).
struct SessionSeams {
  ProxyResolverFn resolve_proxy{};
  StandardErrorLine standard_error{};
};

class SdkSession {
 public:
  // An open session: use open_sdk_session or open_sdk_session_with_store.
  SdkSession(std::filesystem::path sdk_folder, std::shared_ptr<CredentialStore> credential_store,
             records::PelmSessionState state, SessionSeams seams = {});
  SdkSession(const SdkSession&) = delete;
  SdkSession& operator=(const SdkSession&) = delete;

  const std::filesystem::path sdk_folder;
  const std::filesystem::path session_file;                 // <sdk_folder>/session.json
  const std::shared_ptr<CredentialStore> credential_store;  // never null
  const ProxyResolverFn resolve_proxy;                      // never empty
  // Where the session's diagnostic lines go (one line, without its line feed); never empty.
  const StandardErrorLine standard_error;

  // A copy of the live state (read lock).
  records::PelmSessionState state() const;

  // The contract of `model_id` seen this run (read lock), or null. Contracts are shared, never
  // changed once kept.
  std::shared_ptr<const PelmModelContract> contract(const std::string& model_id) const;
  // Keeps `contract` (not null) for `model_id`, replacing an earlier one (write lock).
  void remember_contract(const std::string& model_id,
                         std::shared_ptr<const PelmModelContract> contract);

  // Under the commit lock: when the live identity is still `expected`, writes `next` to the
  // session file and makes it live; "pelm_session_changed" when it is not (nothing written);
  // the session file's error when the write fails (the live state unchanged).
  Result<void> commit_state(const SessionIdentity& expected, records::PelmSessionState next);

  // Under the commit lock: stores `credential`, writes `next` to the session file and makes it
  // live. When the file cannot be written, the credential stored before comes back (or none
  // stays stored, when there was none) and the write's error is returned; a failure to store
  // the credential is returned before anything is written.
  Result<void> commit_sign_in(std::string_view credential, records::PelmSessionState next);

  // Under the commit lock: deletes the stored credential (its failure returned first), writes
  // the unconfigured state with the live base URL (its failure returned, the live state
  // unchanged, the credential staying deleted) and makes it live. Yields the new state.
  Result<records::PelmSessionState> sign_out();

 private:
  mutable SharedMutex state_mutex_;
  records::PelmSessionState state_ GUARDED_BY(state_mutex_);
  mutable SharedMutex contracts_mutex_;
  std::map<std::string, std::shared_ptr<const PelmModelContract>> contracts_
      GUARDED_BY(contracts_mutex_);
  // Serialises every change of the credential store, the session file and the live state.
  // Taken before state_mutex_; held across blocking file and credential-store calls only.
  Mutex commit_mutex_ ACQUIRED_BEFORE(state_mutex_);
};

// Opens the session in `sdk_folder`: creates the folder ("pelm_sdk_directory_create_failed"),
// loads "session.json" (the unconfigured state with `default_base_url` when the file is missing
// or unreadable), then reads the stored credential once: without one (or when the store fails,
// which writes "pelm_credential_store_read_failed: <error>" to standard error) the state is
// signed out: not configured, no kind, hint or account, the unavailable quota
// "not_authenticated"; its base URL, models and refresh time stay.
Result<std::shared_ptr<SdkSession>> open_sdk_session_with_store(
    const std::filesystem::path& sdk_folder, std::string default_base_url,
    std::shared_ptr<CredentialStore> credential_store, SessionSeams seams = {});

// A copy of the live state.
records::PelmSessionState session_state_snapshot(const SdkSession& session);

// The stored credential as stored (not trimmed); the store's failure unchanged;
// "pelm_not_authenticated" when there is none or it is blank.
Result<std::string> require_authenticated(const SdkSession& session);

// <sdk_folder>/cache, the cache folder of the session and of its clients.
std::filesystem::path session_cache_folder(const SdkSession& session);

// A client for `base_url` and `credential` with the default configuration and the session's
// cache folder. When the session's proxy resolver names a proxy, writes
// "pelm_network_proxy_selected:<proxy>" (user name and password shown as "<redacted>") to the
// session's standard error and sends through it. new_sdk_client's error as its display text.
Result<SdkClient> session_sdk_client(const SdkSession& session, std::string base_url,
                                     std::string credential);

// Writes the catalog to <cache>/models.json as {"etag": "", "fetchedAt": <now, Unix seconds>,
// "schemaVersion": "pelm.sdk.cache.v1", "value": {"models": [...]}}: two-space indented, members
// in name order, no trailing newline, written atomically (renamed into place whole) but not
// flushed to disk: a cache file lost in a crash is only a miss.
// "pelm_model_cache_directory_create_failed" or "pelm_model_cache_write_failed", the file system's
// error as the cause.
Result<void> save_models_cache(const SdkSession& session, const std::vector<PelmModel>& models,
                               const time::Clock& clock);

// The contract kept for `model_id` in <cache>/contracts (the client's contract file): its
// "value" member decoded as a contract, or the whole document when it has no "value"; none when
// the file is missing, unreadable or does not decode. Its age does not matter.
std::optional<PelmModelContract> read_contracts_cache(const SdkSession& session,
                                                      std::string_view model_id);

// Writes `contract` as that file's document ("value" the contract), as save_models_cache does.
// "pelm_contract_cache_directory_create_failed" or "pelm_contract_cache_write_failed".
Result<void> save_contracts_cache(const SdkSession& session, std::string_view model_id,
                                  const PelmModelContract& contract, const time::Clock& clock);

// Logout's body: SdkSession::sign_out.
Result<records::PelmSessionState> clear_session(SdkSession& session);

// The current user and the billing overview, asked at the same time on `client`. The first
// failure is the answer at once and the other request is abandoned.
struct AccountAndQuota {
  json::Value account;
  json::Value quota;
};
boost::asio::awaitable<SdkResult<AccountAndQuota>> fetch_account_and_quota(const SdkClient& client);

}  // namespace pelm::sdk
