/*
 * Signs the desktop in and out of the remote service and keeps what it learns there: the session
 * state, the model catalog, the contracts and the bundle that joins them. Operations that take a
 * client id check its capability first. A change to a signed-in session follows one path: copy the
 * state, ask the service without holding a state lock, then commit only if the session is still
 * the copied one. Reads go from memory to disk to the network, and force skips the nearer layers.
 * Refresh, logout and a bootstrap that has to load run one at a time under session_lock.
 */
#include "service/session_ops.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "diag/debug_console.hpp"
#include "diag/diagnostics.hpp"
#include "net/runtime.hpp"
#include "sdk/models.hpp"
#include "sdk/requests.hpp"
#include "sdk/session.hpp"
#include "sdk/session_client.hpp"
#include "sdk/session_file.hpp"
#include "service/base_url.hpp"
#include "service/runtime.hpp"
#include "store/workspace_state.hpp"

namespace pelm::service {
namespace {

namespace asio = boost::asio;
using records::PelmModel;
using records::PelmModelContract;
using records::PelmModelMetadataBundle;
using records::PelmSessionState;
using Runtime = std::shared_ptr<const DesktopServiceRuntime>;
using Stopwatch = std::chrono::steady_clock;

// Login's fallback and the configuration's are one endpoint.
static_assert(sdk::kDefaultServiceEndpoint == kDefaultServiceEndpoint);

// Whole milliseconds, cut and not rounded: 1999 microseconds give 1. The steady clock is used and
// not the runtime's, so a fixed test clock or a change of the system time does not distort the
// figure.
std::int64_t elapsed_ms(Stopwatch::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Stopwatch::now() - start).count();
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

// The one gate for the operations below that take a client id; they call it before touching the
// session or the network.
Result<void> require_sdk_use(const DesktopServiceRuntime& runtime, std::string_view client_id) {
  return require_capability(runtime, client_id, Capability::PelmSdkUse);
}

// The session's client for `base_url` and `credential`, with the runtime's pool and clock.
// Blocking: it may probe for a proxy and creates the cache folder.
Result<sdk::SdkClient> runtime_client(const DesktopServiceRuntime& runtime, std::string base_url,
                                      std::string credential) {
  auto client =
      sdk::session_sdk_client(*runtime.session, std::move(base_url), std::move(credential));
  if (!client) return client;
  // The client keeps a bare pointer to the pool, so it must not outlive it.
  client->blocking = &runtime.blocking;
  client->clock = runtime.clock;
  return client;
}

// The stored credential, a copy of the state and a client for its base URL
// (sdk::signed_in_client), the client on the runtime's clock.
asio::awaitable<Result<sdk::SignedInClient>> signed_in_client(const Runtime& runtime) {
  auto signed_in = co_await sdk::signed_in_client(*runtime->session, &runtime->blocking);
  // The pool went in with the call above, so only the clock is left to set.
  if (signed_in) signed_in->client.clock = runtime->clock;
  co_return signed_in;
}

// The service's catalog, written to the session's catalog cache.
asio::awaitable<Result<std::vector<PelmModel>>> fetch_catalog(const Runtime& runtime,
                                                              const sdk::SdkClient& client,
                                                              bool force) {
  auto catalog = co_await sdk::list_models(client, force);
  if (!catalog) co_return fail(sdk::shown_error(client, catalog.error()));
  // Capturing by reference works here because this coroutine stays suspended, with its frame
  // alive, until the blocking step has finished.
  auto saved = co_await net::run_blocking(runtime->blocking, [&] {
    return sdk::save_models_cache(*runtime->session, catalog->models, *runtime->clock);
  });
  // A catalog that arrived but could not be written to the cache counts as a failed fetch, so
  // callers do not commit it to the state.
  if (!saved) co_return fail_from(saved);
  co_return std::move(catalog->models);
}

// What the service says about the holder of a credential. The account is present only for a user
// token; the quota is always set.
struct SignedInAccount {
  std::optional<json::Value> account;
  json::Value quota;
};

// A user token's account and billing overview (both at once), or any other credential's
// overview as its quota.
asio::awaitable<Result<SignedInAccount>> account_and_quota(const sdk::SdkClient& client,
                                                           records::CredentialKind kind) {
  // A credential of unknown kind takes the overview path below and is left for the service to
  // judge. fetch_quota differs: it refuses the unknown kind itself.
  if (kind == records::CredentialKind::UserToken) {
    auto both = co_await sdk::fetch_account_and_quota(client);
    if (!both) co_return fail(sdk::shown_error(client, both.error()));
    co_return SignedInAccount{std::move(both->account), std::move(both->quota)};
  }
  auto overview = co_await sdk::get_overview(client);
  if (!overview) co_return fail(sdk::shown_error(client, overview.error()));
  co_return SignedInAccount{std::nullopt, std::move(*overview)};
}

std::string now_text(const DesktopServiceRuntime& runtime) {
  return time::now_rfc3339(*runtime.clock);
}

// `base` signed in with `credential` at `client`: the catalog (forced, and written to the
// catalog cache), then the account and the quota, with refreshedAt now.
asio::awaitable<Result<PelmSessionState>> signed_in_state(const Runtime& runtime,
                                                          const sdk::SdkClient& client,
                                                          const std::string& credential,
                                                          PelmSessionState base) {
  // Both requests must succeed before base is touched, so the caller gets a complete state or an
  // error and never a mix of old and new fields.
  const records::CredentialKind kind = sdk::credential_kind_of(credential);
  auto catalog = co_await fetch_catalog(runtime, client, true);
  if (!catalog) co_return fail_from(catalog);
  auto account = co_await account_and_quota(client, kind);
  if (!account) co_return fail_from(account);
  base.configured = true;
  base.credential_kind = kind;
  base.credential_hint = sdk::credential_hint(credential);
  base.account = std::move(account->account);
  base.quota = std::move(account->quota);
  base.models = std::move(*catalog);
  base.refreshed_at = now_text(*runtime);
  co_return base;
}

// Makes `next`, computed from `copy` before a request, the live state, unless the session has
// changed hands meanwhile ("pelm_session_changed").
asio::awaitable<Result<void>> commit_change(const Runtime& runtime, const PelmSessionState& copy,
                                            PelmSessionState next) {
  // The identity comes from the copy taken before the request, not from next. If the user logs out
  // or signs in elsewhere during the request, the identities differ and the late answer is not
  // written over the new session.
  co_return co_await net::run_blocking(runtime->blocking, [&] {
    return runtime->session->commit_state(sdk::session_identity(copy), std::move(next));
  });
}

// Pass the credential whenever the line may quote it, as an error text can; it is then redacted.
// The default suits lines made only of numbers and flags.
void report(const DesktopServiceRuntime& runtime, std::string_view line,
            std::string_view credential = {}) {
  runtime.session->standard_error(diag::redact_secret(line, credential));
}

// ---- the metadata bundle ----

std::optional<PelmModelMetadataBundle> cached_bundle(const DesktopServiceRuntime& runtime) {
  // The answer is copied while the lock is still held, so the caller can use it without the lock
  // while another thread replaces the cache.
  std::shared_lock lock(runtime.model_metadata.mutex);
  return runtime.model_metadata.bundle;
}

// Passing no bundle empties the cache, which is how logout uses it. The runtime is const here; its
// cache member is mutable.
void keep_bundle(const DesktopServiceRuntime& runtime,
                 std::optional<PelmModelMetadataBundle> bundle) {
  std::unique_lock lock(runtime.model_metadata.mutex);
  runtime.model_metadata.bundle = std::move(bundle);
}

// The bundle in workspace state when it belongs to `state`; a failure to read it counts as
// none. Blocking.
std::optional<PelmModelMetadataBundle> stored_session_bundle(const DesktopServiceRuntime& runtime,
                                                             const PelmSessionState& state) {
  auto stored = load_model_metadata_snapshot(runtime);
  // Three cases end as none: the read or decoding failed, nothing is stored, or the bundle belongs
  // to another base URL or credential. The last test may dereference twice only because the first
  // two ran before it.
  if (!stored || !*stored || !metadata_matches_session(**stored, state)) return std::nullopt;
  return std::move(**stored);
}

// The bundle of the live session: the one in memory when it belongs to the session, else the
// stored one of the session (kept in memory when `keep`). Blocking.
std::optional<PelmModelMetadataBundle> session_bundle(const DesktopServiceRuntime& runtime,
                                                      bool keep) {
  // A login does not clear the cached bundle, so the one in memory may belong to the session
  // before. Comparing it with the live state is what keeps it from being answered for the new one.
  const PelmSessionState state = sdk::session_state_snapshot(*runtime.session);
  if (auto cached = cached_bundle(runtime); cached && metadata_matches_session(*cached, state)) {
    return cached;
  }
  auto stored = stored_session_bundle(runtime, state);
  // A refresh only wants something to fall back on and passes false; a bootstrap answers with the
  // bundle and keeps it for the next call.
  if (stored && keep) keep_bundle(runtime, stored);
  return stored;
}

// The bundle a load falls back on: given as it is, or the session's bundle in workspace state,
// read only when the load first needs it (most loads never do, and it may be a megabyte).
struct PreviousBundle {
  // Empty while stored_for is set means not read yet; empty with stored_for unset means there is
  // nothing to fall back on.
  std::optional<PelmModelMetadataBundle> bundle;
  // Set while the stored bundle of this session is still to be read.
  std::optional<PelmSessionState> stored_for;
};

asio::awaitable<void> read_previous(const Runtime& runtime, PreviousBundle& previous) {
  if (!previous.stored_for) co_return;
  previous.bundle = co_await net::run_blocking(
      runtime->blocking, [&] { return stored_session_bundle(*runtime, *previous.stored_for); });
  // Marks the read as done, whatever it found. A bootstrap whose load fails calls this function a
  // second time, and that call then returns at once.
  previous.stored_for.reset();
}

using SharedContract = std::shared_ptr<const PelmModelContract>;

// save_model_metadata_snapshot with the texts of some of the bundle's contracts written before.
Result<void> store_bundle(const DesktopServiceRuntime& runtime,
                          const PelmModelMetadataBundle& bundle,
                          const records::ContractTexts& written) {
  // Only the revision is needed: the stored bundle (about a megabyte) is not read.
  auto stored = store::get_workspace_state_revision(runtime.store, kModelMetadataStateKey);
  // The save is given the revision just read, or -1 when the state has none yet.
  if (!stored) return fail_from(stored);
  // The text straight from the record: the bytes the bundle's JSON value would be stored as.
  auto saved = store::save_workspace_state_text(
      runtime.store, kModelMetadataStateKey, stored->value_or(-1),
      records::write_pelm_model_metadata_bundle_json(bundle, written));
  if (!saved) return fail_from(saved);
  return {};
}

// What one load found before asking the service.
struct ContractLookup {
  // Owns the contracts whose addresses are the keys of texts. They must stay alive until the
  // bundle's text is written; moving the map is fine, since the shared pointers keep their
  // targets.
  std::map<std::string, SharedContract> contracts;
  // The compact texts of the contracts read from files, each written just after it was
  // decoded (the bundle's text copies them in rather than walking them again, cold).
  records::ContractTexts texts;
  // May name an id more than once when the catalog does.
  std::vector<std::string> to_fetch;
  // Counts catalog entries, including blank and repeated ids, so it can exceed the number of
  // contracts.
  std::size_t total = 0;
  // Also counted per catalog entry: an id listed twice and found both times adds 2 here but one
  // entry in contracts.
  std::size_t cache_hits = 0;
};

// Blocking: reads contract files.
ContractLookup look_up_contracts(sdk::SdkSession& session, const std::vector<PelmModel>& catalog,
                                 bool contract_force) {
  // Tries the session's memory, then the contract file, and leaves the rest to be fetched. Take a
  // catalog of a, b, b and a blank id, with a in memory and b only in a file: total is 4,
  // cache_hits 3, contracts holds 2 and to_fetch is empty. With contract_force the same catalog
  // gives no hits and to_fetch holds a, b, b.
  ContractLookup lookup;
  lookup.total = catalog.size();
  for (const PelmModel& model : catalog) {
    const std::string& id = model.id;
    // A blank id names no contract: it is neither fetched nor listed as unavailable.
    if (utf8::is_blank(id)) continue;
    if (contract_force) {
      lookup.to_fetch.push_back(id);
    } else if (auto known = session.contract(id)) {
      lookup.contracts.insert_or_assign(id, std::move(known));
      ++lookup.cache_hits;
    } else if (auto cached = sdk::read_contracts_cache(session, id)) {
      auto shared = std::make_shared<const PelmModelContract>(std::move(*cached));
      std::string text;
      text.reserve(4096);
      json::append_sorted(text, *shared);
      // Filed under the contract's address before shared is moved into the map below; the move
      // hands over the pointer and leaves the address as it is.
      lookup.texts.emplace(shared.get(), std::move(text));
      // Later lookups of this id, in this loop or another operation, then need not read the file.
      session.remember_contract(id, shared);
      lookup.contracts.insert_or_assign(id, std::move(shared));
      ++lookup.cache_hits;
    } else {
      lookup.to_fetch.push_back(id);
    }
  }
  return lookup;
}

}  // namespace

// ---- the session ----

Result<PelmSessionState> pelm_session_get(const DesktopServiceRuntime& runtime,
                                          std::string_view client_id) {
  // Answers from memory alone: the service is not asked, so the state is as old as its last
  // commit.
  if (auto allowed = require_sdk_use(runtime, client_id); !allowed) {
    return fail_from(allowed);
  }
  return sdk::session_state_snapshot(*runtime.session);
}

namespace {

asio::awaitable<Result<PelmSessionState>> sign_in(const Runtime& runtime,
                                                  SessionLoginRequest request) {
  // Whitespace around a pasted credential is dropped, and one made only of whitespace is refused
  // before any request goes out.
  const std::string credential(utf8::trim(request.credential));
  if (credential.empty()) co_return fail(std::string(sdk::kPelmCredentialRequired));
  std::string base_url(utf8::trim(request.base_url.value_or("")));
  // A missing, empty or blank base URL all end here and mean the default endpoint.
  if (base_url.empty()) base_url = sdk::kDefaultServiceEndpoint;
  auto client = co_await net::run_blocking(
      runtime->blocking, [&] { return runtime_client(*runtime, base_url, credential); });
  if (!client) co_return fail_from(client);
  // Starts from an empty state and not the live one, so nothing of an earlier account carries
  // over. The URL is read back from the client, which puts the one it really uses into the state.
  PelmSessionState fresh;
  fresh.base_url = sdk::sdk_client_base_url(*client);
  auto signed_in = co_await signed_in_state(runtime, *client, credential, std::move(fresh));
  if (!signed_in) co_return fail_from(signed_in);
  PelmSessionState next = std::move(*signed_in);
  // The credential becomes the session's only after the service has answered for catalog, account
  // and quota. A login that fails earlier leaves the current credential and state in place. The
  // commit copies next, which is still needed as the answer.
  auto committed = co_await net::run_blocking(
      runtime->blocking, [&] { return runtime->session->commit_sign_in(credential, next); });
  if (!committed) co_return fail_from(committed);
  co_return next;
}

}  // namespace

asio::awaitable<Result<PelmSessionState>> session_login(Runtime runtime, std::string client_id,
                                                        SessionLoginRequest request) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  const auto start = Stopwatch::now();
  // Taken before the request is moved into sign_in, and trimmed the same way, so that the
  // redaction below looks for the text that was really used.
  const std::string credential(utf8::trim(request.credential));
  auto signed_in = co_await sign_in(runtime, std::move(request));

  std::string line =
      "[Pelm][Perf][sdk-session-login] elapsed_ms=" + std::to_string(elapsed_ms(start)) +
      " configured=" + flag(signed_in && signed_in->configured) +
      " ok=" + flag(signed_in.has_value());
  report(*runtime, line);
  // The timing line is written for both outcomes; a failure adds its diagnostic, with the
  // credential redacted.
  if (!signed_in) {
    report(*runtime, "[Pelm][sdk-session-login-error] " + signed_in.error().diagnostic(),
           credential);
  }
  co_return signed_in;
}

asio::awaitable<Result<PelmSessionState>> session_refresh(Runtime runtime, std::string client_id) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  // Started before the lock is taken, so the reported time includes waiting for another refresh,
  // logout or bootstrap.
  const auto start = Stopwatch::now();
  auto held = co_await runtime->session_lock.lock();
  if (!held) co_return fail_from(held);

  // Read before the state changes, so that the reload below has the older contracts at hand for
  // models whose contract cannot be fetched now.
  auto previous = co_await net::run_blocking(runtime->blocking,
                                             [&] { return session_bundle(*runtime, false); });
  auto signed_in = co_await signed_in_client(runtime);
  if (!signed_in) co_return fail_from(signed_in);
  const PelmSessionState& copy = signed_in->state;
  // The state is passed by value: the new one is built on a copy, and the original stays unchanged
  // for the identity check in commit_change.
  auto state = co_await signed_in_state(runtime, signed_in->client, signed_in->credential, copy);
  if (!state) co_return fail_from(state);
  const PelmSessionState next = std::move(*state);
  auto committed = co_await commit_change(runtime, copy, next);
  if (!committed) co_return fail_from(committed);

  // The catalog was fetched and committed just above, so it is not forced again, while the
  // contracts are. If the service listed no models, the empty list counts as missing and is asked
  // for once more. A failure here is answered as an error although the new session state is
  // already live.
  auto reloaded = co_await load_model_metadata(std::move(previous), runtime, false, true);
  if (!reloaded) co_return fail_from(reloaded);
  report(*runtime, "[Pelm][Perf][sdk-session-refresh] elapsed_ms=" +
                       std::to_string(elapsed_ms(start)) + " configured=" + flag(next.configured));
  co_return next;
}

asio::awaitable<Result<PelmSessionState>> session_logout(Runtime runtime, std::string client_id) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  // Waits for a running refresh or bootstrap, so that neither can put its bundle back into the
  // cache after this logout has emptied it.
  auto held = co_await runtime->session_lock.lock();
  if (!held) co_return fail_from(held);
  auto cleared = co_await net::run_blocking(runtime->blocking,
                                            [&] { return sdk::clear_session(*runtime->session); });
  // If clearing fails the session is still there, and its cached bundle stays with it.
  if (cleared) keep_bundle(*runtime, std::nullopt);
  co_return cleared;
}

namespace {

asio::awaitable<Result<json::Value>> fetch_quota(const Runtime& runtime) {
  auto signed_in = co_await signed_in_client(runtime);
  if (!signed_in) co_return fail_from(signed_in);
  const PelmSessionState& copy = signed_in->state;
  const auto& client = signed_in->client;
  // Only a starting value: each case below either assigns the answer or leaves the function.
  sdk::SdkResult<json::Value> quota = json::Value();
  switch (sdk::credential_kind_of(signed_in->credential)) {
    case records::CredentialKind::UserToken:
      quota = co_await sdk::get_billing_overview(client);
      break;
    case records::CredentialKind::ApiKey: quota = co_await sdk::get_overview(client); break;
    case records::CredentialKind::Unknown: co_return fail(std::string(kCredentialKindUnknown));
  }
  if (!quota) co_return fail(sdk::shown_error(client, quota.error()));

  // Starts from the copied state, so account, models and credential fields stay as they were; only
  // the quota and its time change. The quota is copied in, which leaves the original free to be
  // moved out as the answer.
  PelmSessionState next = copy;
  next.quota = *quota;
  next.refreshed_at = now_text(*runtime);
  auto committed = co_await commit_change(runtime, copy, std::move(next));
  if (!committed) co_return fail_from(committed);
  co_return std::move(*quota);
}

}  // namespace

asio::awaitable<Result<json::Value>> session_quota(Runtime runtime, std::string client_id,
                                                   ForceRequest request) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  const auto start = Stopwatch::now();
  // Without force the answer is the quota of the last commit, and no request is made. With force
  // the new quota is also committed to the state.
  Result<json::Value> quota = json::Value();
  if (request.force) {
    quota = co_await fetch_quota(runtime);
  } else {
    quota = sdk::session_state_snapshot(*runtime->session).quota;
  }

  // For the log line only. It says available=true just when the quota is an object whose
  // "available" is the boolean true; a missing member, a number or a string is logged as false.
  // The pointer looks into quota, so quota must stay unchanged until the line is written.
  const json::Value* available = quota && quota->is_object() && quota->contains("available")
                                     ? &(*quota)["available"]
                                     : nullptr;
  report(*runtime,
         "[Pelm][Perf][sdk-quota] elapsed_ms=" + std::to_string(elapsed_ms(start)) +
             " force=" + flag(request.force) + " ok=" + flag(quota.has_value()) + " available=" +
             flag(available != nullptr && available->is_boolean() && available->get<bool>()));
  co_return quota;
}

// ---- the catalog and the contracts ----

asio::awaitable<Result<std::vector<PelmModel>>> session_models_list(Runtime runtime,
                                                                    std::string client_id,
                                                                    ForceRequest request) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  // The part without a capability check is separate because the bundle load calls it too, and has
  // no client id to give.
  co_return co_await session_model_catalog(std::move(runtime), request.force);
}

asio::awaitable<Result<std::vector<PelmModel>>> session_model_catalog(Runtime runtime, bool force) {
  // An empty list counts as not fetched yet, so even an unforced call asks the service when the
  // state holds no models.
  if (!force) {
    PelmSessionState kept = sdk::session_state_snapshot(*runtime->session);
    if (!kept.models.empty()) co_return std::move(kept.models);
  }
  auto signed_in = co_await signed_in_client(runtime);
  if (!signed_in) co_return fail_from(signed_in);
  const PelmSessionState& copy = signed_in->state;
  auto catalog = co_await fetch_catalog(runtime, signed_in->client, force);
  if (!catalog) co_return fail_from(catalog);

  // Only the models and the refresh time change. The commit fails if the session changed hands
  // during the fetch, and the fetched catalog is then not answered either.
  PelmSessionState next = copy;
  next.models = *catalog;
  next.refreshed_at = now_text(*runtime);
  auto committed = co_await commit_change(runtime, copy, std::move(next));
  if (!committed) co_return fail_from(committed);
  co_return catalog;
}

asio::awaitable<Result<PelmModelContract>> session_model_contract(Runtime runtime,
                                                                  std::string client_id,
                                                                  ModelsContractRequest request) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  sdk::SdkSession& session = *runtime->session;
  if (!request.force) {
    // The cheapest source comes first: memory, then the file on the blocking pool, then the
    // service. With force both local copies are passed over and later overwritten.
    if (auto known = session.contract(request.model)) co_return *known;
    auto cached = co_await net::run_blocking(
        runtime->blocking, [&] { return sdk::read_contracts_cache(session, request.model); });
    if (cached) {
      // Memory gets its own copy, so the one read from the file can still be moved into the
      // answer.
      session.remember_contract(request.model, std::make_shared<const PelmModelContract>(*cached));
      co_return std::move(*cached);
    }
  }
  auto signed_in = co_await signed_in_client(runtime);
  if (!signed_in) co_return fail_from(signed_in);
  // One write per contract: the session's document below, not the client's before it.
  auto contract = co_await sdk::get_model_contract(signed_in->client, request.model, request.force,
                                                   sdk::ContractCacheWrite::kCaller);
  if (!contract) co_return fail(sdk::shown_error(signed_in->client, contract.error()));
  // Written to the file before it is remembered: if the write fails, the call fails and memory
  // does not hold the new contract. The bundle load is more lenient and ignores such a failure.
  auto saved = co_await net::run_blocking(runtime->blocking, [&] {
    return sdk::save_contracts_cache(session, request.model, *contract, *runtime->clock);
  });
  if (!saved) co_return fail_from(saved);
  session.remember_contract(request.model, std::make_shared<const PelmModelContract>(*contract));
  co_return std::move(*contract);
}

// ---- the metadata bundle ----

namespace {

// Takes previous by reference because it may read the stored bundle on the way. A caller whose
// load failed can then see whether that was done and use the result.
asio::awaitable<Result<PelmModelMetadataBundle>> load_model_metadata_over(PreviousBundle& previous,
                                                                          Runtime runtime,
                                                                          bool catalog_force,
                                                                          bool contract_force) {
  auto catalog = co_await session_model_catalog(runtime, catalog_force);
  if (!catalog) co_return fail_from(catalog);
  const auto start = Stopwatch::now();
  sdk::SdkSession& session = *runtime->session;
  const PelmSessionState copy = sdk::session_state_snapshot(session);
  // Fails early when no credential is stored. The credential is also needed to make the client,
  // should any contract have to be fetched.
  auto credential = co_await net::run_blocking(runtime->blocking,
                                               [&] { return sdk::require_authenticated(session); });
  if (!credential) co_return fail_from(credential);

  ContractLookup lookup = co_await net::run_blocking(
      runtime->blocking, [&] { return look_up_contracts(session, *catalog, contract_force); });
  std::vector<std::string> unavailable;
  // With all contracts found locally no client is made, which spares a possible proxy probe and
  // the requests.
  if (!lookup.to_fetch.empty()) {
    auto client = co_await net::run_blocking(
        runtime->blocking, [&] { return runtime_client(*runtime, copy.base_url, *credential); });
    if (!client) co_return fail_from(client);
    // Repeated ids are fetched once. Each fetched contract is written once, by the session
    // while the fetches go on: the client leaves its files to it.
    const sdk::ContractFetched write_file = [&](const std::string& id,
                                                const PelmModelContract& contract) {
      (void)sdk::save_contracts_cache(session, id, contract, *runtime->clock);
    };
    // The call answers one outcome per id, so a contract that fails does not stop the others or
    // the load. Failed file writes are ignored as well, since the contract still reaches memory
    // and the bundle.
    auto outcomes = co_await sdk::fetch_contracts_concurrently(
        *client, std::move(lookup.to_fetch), contract_force, sdk::ContractCacheWrite::kCaller,
        write_file);
    std::vector<std::pair<std::string, SharedContract>> fetched;
    for (auto& [id, outcome] : outcomes) {
      if (outcome) {
        fetched.emplace_back(std::move(id),
                             std::make_shared<const PelmModelContract>(std::move(*outcome)));
      } else {
        unavailable.push_back(std::move(id));
      }
    }
    // Fetched contracts get no entry in lookup.texts; only those read from files have a prepared
    // text.
    for (auto& [id, contract] : fetched) {
      session.remember_contract(id, contract);
      lookup.contracts.insert_or_assign(std::move(id), std::move(contract));
    }
  }
  // std::unique drops only neighbouring repeats, hence the sort before it: b, a, b becomes a, b, b
  // and then a, b. The bundle's list is thereby in a stable order.
  std::sort(unavailable.begin(), unavailable.end());
  unavailable.erase(std::unique(unavailable.begin(), unavailable.end()), unavailable.end());

  // The sizes are unsigned and hits are counted per catalog entry. One id listed twice and found
  // locally gives 1 contract and 2 hits, and 1 - 2 would wrap to a huge number; the test makes it
  // 0.
  const std::size_t network_fetched =
      lookup.contracts.size() > lookup.cache_hits ? lookup.contracts.size() - lookup.cache_hits : 0;
  diag::debug_console_log(
      "SDK-BOOT", std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count(),
      "model_contracts total=" + std::to_string(lookup.total) +
          " cache_hits=" + std::to_string(lookup.cache_hits) + " network_fetched=" +
          std::to_string(network_fetched) + " unavailable=" + std::to_string(unavailable.size()));

  // The one place where the load needs the older bundle; when no contract is missing it is not
  // read.
  if (!unavailable.empty()) co_await read_previous(runtime, previous);
  if (previous.bundle) {
    // An older contract is better than none. Its id stays in the unavailable list, so a reader of
    // the bundle can tell that the contract was not confirmed by this load.
    for (const std::string& id : unavailable) {
      if (auto older = previous.bundle->contracts.find(id);
          older != previous.bundle->contracts.end()) {
        lookup.contracts.insert_or_assign(id, older->second);
      }
    }
  }
  const PelmSessionState now = sdk::session_state_snapshot(session);
  PelmModelMetadataBundle bundle;
  bundle.base_url = now.base_url;
  bundle.credential_hint = now.credential_hint;
  bundle.models = std::move(*catalog);
  // Moves the map but not the contracts, so the addresses that lookup.texts uses as keys still
  // hold when the bundle is written below. The older contracts added above have no entry there,
  // because ids answered from a file are never in the unavailable list.
  bundle.contracts = std::move(lookup.contracts);
  bundle.unavailable_contracts = std::move(unavailable);
  bundle.refreshed_at = now_text(*runtime);
  // Stored first and kept in memory only afterwards. If the write fails, the load fails and the
  // cache keeps what it had.
  auto stored = co_await net::run_blocking(
      runtime->blocking, [&] { return store_bundle(*runtime, bundle, lookup.texts); });
  if (!stored) co_return fail_from(stored);
  keep_bundle(*runtime, bundle);
  co_return bundle;
}

}  // namespace

asio::awaitable<Result<PelmModelMetadataBundle>> load_model_metadata(
    std::optional<PelmModelMetadataBundle> previous, Runtime runtime, bool catalog_force,
    bool contract_force) {
  // With stored_for unset the load uses just the bundle it was given. Passing none means that
  // missing contracts stay missing; workspace state is not searched for them.
  PreviousBundle given{std::move(previous), std::nullopt};
  co_return co_await load_model_metadata_over(given, std::move(runtime), catalog_force,
                                              contract_force);
}

asio::awaitable<Result<PelmModelMetadataBundle>> session_models_bootstrap(
    Runtime runtime, std::string client_id, ModelsBootstrapRequest request) {
  if (auto allowed = require_sdk_use(*runtime, client_id); !allowed) {
    co_return fail_from(allowed);
  }
  // Both flags pass over the kept bundle. Only force also asks the service again for catalog and
  // contracts; refresh alone builds a new bundle from what the session and its files hold, and
  // fetches the gaps.
  const bool reload = request.force || request.refresh;
  const auto answer_kept = [&] {
    return net::run_blocking(runtime->blocking, [&] { return session_bundle(*runtime, true); });
  };
  // Tried without the lock first, so the usual start, with a bundle already there, does not wait
  // for a refresh in progress.
  if (!reload) {
    if (auto kept = co_await answer_kept()) co_return std::move(*kept);
  }
  auto held = co_await runtime->session_lock.lock();
  if (!held) co_return fail_from(held);
  // Another bootstrap may have finished while this one waited.
  if (!reload) {
    if (auto kept = co_await answer_kept()) co_return std::move(*kept);
  }
  // The stored bundle of the session as it is now; read only if the load needs it.
  PreviousBundle previous{std::nullopt, sdk::session_state_snapshot(*runtime->session)};
  auto loaded = co_await load_model_metadata_over(previous, runtime, request.force, request.force);
  // Does nothing if the load already read the stored bundle before it failed.
  if (!loaded) co_await read_previous(runtime, previous);
  // Any failed load, even a forced one, is answered with the stored bundle of this session if
  // there is one. The error reaches the caller only when there is not.
  if (!loaded && previous.bundle) {
    keep_bundle(*runtime, previous.bundle);
    co_return std::move(*previous.bundle);
  }
  co_return loaded;
}

// ---- the bundle in workspace state ----

Result<std::optional<PelmModelMetadataBundle>> load_model_metadata_snapshot(
    const DesktopServiceRuntime& runtime) {
  // Has three outcomes: an error when the read or the decoding fails, an empty optional when there
  // is no entry or its value is JSON null, and otherwise the bundle. It does not check whose
  // bundle it is; callers compare it with the session through metadata_matches_session.
  auto entry = store::get_workspace_state(runtime.store, kModelMetadataStateKey);
  if (!entry) return fail_from(entry);
  if (!*entry || (*entry)->value.is_null()) return std::nullopt;
  auto bundle = records::decode_pelm_model_metadata_bundle((*entry)->value);
  if (!bundle) {
    // The decoding error is kept inside the new one, so its detail is not lost behind the general
    // code.
    return fail(Error(std::string(kModelMetadataSnapshotInvalid), std::move(bundle.error())));
  }
  return std::optional<PelmModelMetadataBundle>(std::move(*bundle));
}

Result<void> save_model_metadata_snapshot(const DesktopServiceRuntime& runtime,
                                          const PelmModelMetadataBundle& bundle) {
  // With no prepared texts, each contract is written out from the record itself.
  return store_bundle(runtime, bundle, {});
}

// Decides whether a kept bundle may serve a session: the same base URL, trailing slashes aside,
// and the same credential hint. "x/y//" is cut to "x/y/" and then "x/y", so it equals "x/y"; other
// differences, such as letter case, count as another service.
bool metadata_matches_session(const PelmModelMetadataBundle& bundle,
                              const PelmSessionState& state) {
  const auto without_trailing_slashes = [](std::string_view url) {
    while (url.ends_with('/'))
      url.remove_suffix(1);
    return url;
  };
  return without_trailing_slashes(bundle.base_url) == without_trailing_slashes(state.base_url) &&
         bundle.credential_hint == state.credential_hint;
}

}  // namespace pelm::service
