/*
 * Keeps the SDK's sign-in session: the state in memory and in the session file, the credential in
 * its store, and the model contracts in memory and in cache files. Changes to the state run one at
 * a time under `commit_mutex_` and reach the file before memory, so a reader does not see a state
 * that failed to save. `state_mutex_` is taken inside `commit_mutex_`, never the other way round.
 * Operations fetch the credential with `require_authenticated` and hand it to
 * `session_sdk_client`, which builds a client for them.
 */
#include "sdk/session.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <system_error>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "json/decode.hpp"
#include "json/file.hpp"
#include "net/proxy.hpp"
#include "sdk/cache.hpp"
#include "sdk/requests.hpp"
#include "sdk/session_file.hpp"

namespace pelm::sdk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A contract file larger than this is not read.
constexpr std::size_t kMaxContractFileBytes = std::size_t{64} << 20;

// The code names the step that failed and the lower error stays attached as its cause, so a caller
// can match on the code while a log still shows the reason.
std::unexpected<Error> cache_write_failure(std::string_view code, Error cause) {
  return fail(Error(std::string(code), std::move(cause)));
}

// The session's own cache document: built as one JSON value, so every object in it, the
// document itself included, has its members in name order.
json::Value session_cache_document(json::Value value, const time::Clock& clock) {
  json::Value document = json::Value::object();
  document["etag"] = "";
  document["fetchedAt"] = time::unix_seconds(clock.now());
  document["schemaVersion"] = std::string(kCacheSchemaVersion);
  document["value"] = std::move(value);
  return document;
}

// Creates the folder first, since the file cannot be written without it. The two steps report
// different codes, which the caller supplies, so models and contracts fail under their own names.
Result<void> write_session_cache_document(const fs::path& folder, const fs::path& file,
                                          const json::Value& document,
                                          std::string_view folder_failed,
                                          std::string_view write_failed) {
  if (auto created = files::create_folders(folder); !created) {
    return cache_write_failure(folder_failed, std::move(created.error()));
  }
  // A cache file lost in a crash is only a miss: renamed into place whole, not flushed.
  if (auto written = json::write_pretty_file(file, document, files::Durability::kUnflushed);
      !written) {
    return cache_write_failure(write_failed, std::move(written.error()));
  }
  return {};
}

// Signs a loaded state out: what a start without a stored credential shows.
void sign_out_state(records::PelmSessionState& state) {
  // The fields not touched here, the base URL among them, stay as loaded, so a later sign-in goes
  // to the same service.
  state.configured = false;
  state.credential_kind.reset();
  state.credential_hint.reset();
  state.account.reset();
  state.quota = unavailable_quota(kNotAuthenticatedReason);
}

// Two requests raced against the first failure. A losing request is cancelled with the "total"
// kind, which the fresh coroutine that runs it ignores until it has turned off the throwing of
// cancellations (a cancelled coroutine that has not begun would otherwise throw twice inside
// Asio's spawn machinery, and the second throw escapes the runtime); one cancelled before that
// point sees `abandoned` and ends without sending anything.
struct Race {
  // Set by `FirstFailureCancels` and read by `racing`. Both hold it through a shared pointer, so
  // it lives as long as the slower of the two.
  std::atomic<bool> abandoned{false};
};

asio::awaitable<SdkResult<json::Value>> racing(
    std::shared_ptr<Race> race, std::function<asio::awaitable<SdkResult<json::Value>>()> request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // A spawned coroutine accepts only terminal cancellation by default, so without this the "total"
  // kind would be filtered out and the losing request would run on.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  // Read after the reset, not before: a cancellation arriving between an earlier read and the
  // reset would be noticed by neither.
  if (race->abandoned.load()) co_return sdk_fail(SdkError::transport("abandoned"));
  co_return co_await request();
}

struct FirstFailureCancels {
  std::shared_ptr<Race> race;

  // Called as each request finishes. A success returns `none` and lets the other go on, since both
  // answers are needed; an exception or an error result cancels it.
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                       const SdkResult<json::Value>& outcome) const {
    if (!thrown && outcome) return asio::cancellation_type::none;
    // Stored before the cancellation is returned, so a request that has not begun finds the flag
    // already set.
    race->abandoned.store(true);
    return asio::cancellation_type::total;
  }
};

}  // namespace

// The part of the state that says who is signed in and where. Account and quota are left out, so
// refreshing them does not make `commit_state` see a different session.
SessionIdentity session_identity(const records::PelmSessionState& state) {
  return SessionIdentity{
      .configured = state.configured,
      .credential_kind = state.credential_kind,
      .credential_hint = state.credential_hint,
      .base_url = state.base_url,
  };
}

// Seams that were left empty get working defaults. `session_file` is built from `sdk_folder`
// because `folder` has been moved from by then, which requires `sdk_folder` to be declared first
// in the class.
SdkSession::SdkSession(fs::path folder, std::shared_ptr<CredentialStore> store,
                       records::PelmSessionState state, SessionSeams seams)
    : sdk_folder(std::move(folder)),
      session_file(sdk_folder / kSessionFileName),
      credential_store(std::move(store)),
      resolve_proxy(seams.resolve_proxy ? std::move(seams.resolve_proxy) : ProxyResolverFn([] {
        // No value means no proxy, and `session_sdk_client` then leaves the configuration as it
        // is.
        return std::optional<std::string>();
      })),
      standard_error(seams.standard_error ? std::move(seams.standard_error)
                                          : StandardErrorLine(diag::write_standard_error_line)),
      state_(std::move(state)) {}

// Returns a copy made under the shared lock, so the caller can read it at leisure; it may be out
// of date by the time it is used.
records::PelmSessionState SdkSession::state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

// Returns null for a model not remembered. A caller's pointer keeps its contract alive even if
// `remember_contract` replaces the entry meanwhile.
std::shared_ptr<const PelmModelContract> SdkSession::contract(const std::string& model_id) const {
  std::shared_lock lock(contracts_mutex_);
  const auto found = contracts_.find(model_id);
  if (found == contracts_.end()) return nullptr;
  return found->second;
}

void SdkSession::remember_contract(const std::string& model_id,
                                   std::shared_ptr<const PelmModelContract> contract) {
  std::unique_lock lock(contracts_mutex_);
  contracts_.insert_or_assign(model_id, std::move(contract));
}

// Saves a new state only if the session is still the one the caller started from. If a sign-out
// happens while a caller waits for an answer, the identity no longer matches, and the late result
// is refused with `kSessionChanged` instead of signing the user back in.
Result<void> SdkSession::commit_state(const SessionIdentity& expected,
                                      records::PelmSessionState next) {
  std::lock_guard commit(commit_mutex_);
  // The comparison, the save and the assignment share one hold of `commit_mutex_`; otherwise
  // another commit could slip in after the check.
  if (session_identity(state()) != expected) return fail(std::string(kSessionChanged));
  if (auto saved = save_session_state(session_file, next); !saved) return saved;
  // Readers are shut out just for the assignment and not during the disk write above.
  std::unique_lock lock(state_mutex_);
  state_ = std::move(next);
  return {};
}

// Stores the credential, then the state file, then the state in memory. There is no identity
// check: a sign-in replaces whatever session was there.
Result<void> SdkSession::commit_sign_in(std::string_view credential,
                                        records::PelmSessionState next) {
  std::lock_guard commit(commit_mutex_);
  // Must come before the write below, which overwrites the value needed for undoing a failed
  // sign-in.
  auto previous = credential_store->read_stored_credential();
  if (auto stored = credential_store->write_stored_credential(credential); !stored) return stored;
  if (auto saved = save_session_state(session_file, next); !saved) {
    // The sign-in did not happen: whoever was signed in stays signed in.
    auto restored = previous && *previous && !utf8::is_blank(**previous)
                        ? credential_store->write_stored_credential(**previous)
                        : credential_store->delete_stored_credential();
    // A failed restore is only logged, because the caller is owed the error that made the sign-in
    // fail. Both the new and the previous credential are removed from the line, as the store's
    // error text could contain either.
    if (!restored) {
      std::string line =
          diag::redact_secret(diag::ignored_failure_line("credential restore", restored.error(),
                                                         "the failed sign-in is answered"),
                              credential);
      if (previous && *previous) line = diag::redact_secret(line, **previous);
      standard_error(line);
    }
    return saved;
  }
  std::unique_lock lock(state_mutex_);
  state_ = std::move(next);
  return {};
}

// Deletes the credential first and stops if that fails, so the session is not shown as signed out
// while its credential is still stored.
Result<records::PelmSessionState> SdkSession::sign_out() {
  std::lock_guard commit(commit_mutex_);
  if (auto deleted = credential_store->delete_stored_credential(); !deleted) {
    return fail_from(deleted);
  }
  // Everything goes back to defaults except the base URL.
  records::PelmSessionState next = default_session_state(state().base_url);
  if (auto saved = save_session_state(session_file, next); !saved) {
    return fail_from(saved);
  }
  std::unique_lock lock(state_mutex_);
  // Copied rather than moved, because the same state is also the return value.
  state_ = next;
  return next;
}

// Opens the session from disk. Failing to create the folder is the one error returned: an
// unreadable state file gives the default state, and an unreadable credential store gives a
// signed-out session and a line on standard error.
Result<std::shared_ptr<SdkSession>> open_sdk_session_with_store(
    const fs::path& sdk_folder, std::string default_base_url,
    std::shared_ptr<CredentialStore> credential_store, SessionSeams seams) {
  if (auto created = create_sdk_folder(sdk_folder); !created) return fail_from(created);
  auto state = load_session_state(sdk_folder / kSessionFileName);
  if (!state) state = default_session_state(std::move(default_base_url));

  // The constructor has the same fallback, but the line may be needed below, before the session
  // exists.
  if (!seams.standard_error) seams.standard_error = diag::write_standard_error_line;
  auto stored = credential_store->read_stored_credential();
  if (!stored) {
    seams.standard_error(std::string(kCredentialStoreReadFailed) + ": " +
                         stored.error().diagnostic());
  }
  // The credential itself is not kept: every operation reads it from the store.
  if (!stored || !*stored || utf8::is_blank(**stored)) sign_out_state(*state);
  // The signing out above changes the state in memory; the session file is not rewritten here.
  return std::make_shared<SdkSession>(sdk_folder, std::move(credential_store), std::move(*state),
                                      std::move(seams));
}

records::PelmSessionState session_state_snapshot(const SdkSession& session) {
  return session.state();
}

// Asks the store on each call instead of trusting the state's `configured` flag. A store that
// cannot be read returns its own error, while a missing or blank credential returns
// `kNotAuthenticated`.
Result<std::string> require_authenticated(const SdkSession& session) {
  auto stored = session.credential_store->read_stored_credential();
  if (!stored) return fail_from(stored);
  if (!*stored || utf8::is_blank(**stored)) return fail(std::string(kNotAuthenticated));
  return std::move(**stored);
}

fs::path session_cache_folder(const SdkSession& session) {
  return session.sdk_folder / kSessionCacheFolder;
}

// Builds a client for one credential and base URL. The proxy is resolved anew each time, so a
// changed proxy setting applies from the next client on.
Result<SdkClient> session_sdk_client(const SdkSession& session, std::string base_url,
                                     std::string credential) {
  SdkClientConfig config = default_sdk_client_config(std::move(credential), std::move(base_url),
                                                     session_cache_folder(session));
  if (auto proxy = session.resolve_proxy()) {
    session.standard_error("pelm_network_proxy_selected:" + net::proxy_for_log(proxy));
    config = apply_sdk_proxy(std::move(config), *proxy);
  }
  // Copied before the configuration is moved away, because a failure below still needs it to
  // redact the error text.
  const std::string secret = config.credential;
  auto client = new_sdk_client(std::move(config));
  if (!client) return fail(redact_credential(client.error().display(), secret));
  return std::move(*client);
}

Result<void> save_models_cache(const SdkSession& session, const std::vector<PelmModel>& models,
                               const time::Clock& clock) {
  json::Value value = json::Value::object();
  // The list sits one level down, so the file reads {"value":{"models":[...]}} beside the
  // document's other members.
  value["models"] = json::encode(models);
  const fs::path folder = session_cache_folder(session);
  return write_session_cache_document(folder, folder / kModelsCacheFile,
                                      session_cache_document(std::move(value), clock),
                                      kModelCacheDirectoryCreateFailed, kModelCacheWriteFailed);
}

// A missing, oversized, malformed or undecodable file counts as a miss and returns nothing, so the
// caller cannot tell these apart.
std::optional<PelmModelContract> read_contracts_cache(const SdkSession& session,
                                                      std::string_view model_id) {
  auto text = files::read_file(contract_cache_path(session_cache_folder(session), model_id),
                               kMaxContractFileBytes);
  if (!text) return std::nullopt;
  auto document = json::parse(*text);
  if (!document) return std::nullopt;
  // Accepts both {"value":{...}} and a bare contract. A contract with a top-level member named
  // "value" would be taken for the wrapped form.
  const bool wrapped = document->is_object() && document->contains("value");
  auto contract = json::decode<PelmModelContract>(wrapped ? (*document)["value"] : *document);
  if (!contract) return std::nullopt;
  return std::move(*contract);
}

Result<void> save_contracts_cache(const SdkSession& session, std::string_view model_id,
                                  const PelmModelContract& contract, const time::Clock& clock) {
  const fs::path file = contract_cache_path(session_cache_folder(session), model_id);
  // The folder is derived from the file's own path, so it stays right however
  // `contract_cache_path` arranges the files.
  return write_session_cache_document(
      file.parent_path(), file, session_cache_document(json::encode(contract), clock),
      kContractCacheDirectoryCreateFailed, kContractCacheWriteFailed);
}

Result<records::PelmSessionState> clear_session(SdkSession& session) {
  return session.sign_out();
}

// Fetches the user and the billing overview at the same time and returns both or the first
// failure. An exception thrown by a request is passed on to the caller.
asio::awaitable<SdkResult<AccountAndQuota>> fetch_account_and_quota(const SdkClient& client) {
  // Both requests run on this one strand, so their code does not execute at the same time even if
  // the executor has several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = std::make_shared<Race>();
  // Built before the co_await: g++ 12 miscompiles a braced temporary inside one.
  FirstFailureCancels condition{race};
  // The group completes only when both requests have ended, the cancelled one included, so the
  // lambdas may hold `client` by reference.
  auto [order, user_thrown, user, billing_thrown, billing] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, racing(race, [&] { return get_current_user(client); }),
                         asio::deferred),
          asio::co_spawn(strand, racing(race, [&] { return get_billing_overview(client); }),
                         asio::deferred))
          .async_wait(std::move(condition), asio::use_awaitable);
  // The first to finish decides when it failed; the other was cancelled and says nothing.
  const bool user_first = order[0] == 0;
  // `order` lists the requests by when they finished, with 0 for the user and 1 for billing. If
  // billing ends first, `order[0]` is 1 and both arrays put billing at index 0.
  const std::exception_ptr thrown[2] = {user_first ? user_thrown : billing_thrown,
                                        user_first ? billing_thrown : user_thrown};
  SdkResult<json::Value>* outcome[2] = {user_first ? &user : &billing,
                                        user_first ? &billing : &user};
  // Checks in finishing order. If billing fails first, its error is returned at index 0 and the
  // cancelled user request's own error is not looked at.
  for (int i = 0; i < 2; ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    if (!*outcome[i]) co_return sdk_fail(std::move(outcome[i]->error()));
  }
  co_return AccountAndQuota{std::move(*user), std::move(*billing)};
}

}  // namespace pelm::sdk
