/*
 * Opens SDK sessions on a real scratch folder, over a scripted or a failing credential store, and
 * checks the outcome in memory, on disk and in the store. Tests that need a saved state write
 * session.json and the secret before opening, because opening is the step that weighs one against
 * the other. The opened session then goes through sign-in, late state changes, sign-out, cache
 * files and client creation, with a fake remote service answering the account and quota requests.
 * States are compared as encoded JSON, so a difference in any encoded member shows.
 */
#include "sdk/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "json/decode.hpp"
#include "platform/secret_store_double.hpp"
#include "sdk/cache.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;
using platform::ScriptedSecretStore;
using records::PelmSessionState;
using testing::J;

// Secrets seeded by the tests must go under this pair, since `stored_credential` in the support
// header looks up the same service and account.
const platform::SecretKey kEntry{std::string(kCredentialServiceName),
                                 std::string(kCredentialAccountName)};

PelmModel catalog_entry(std::string id) {
  PelmModel out;
  out.id = std::move(id);
  return out;
}

// `text` must decode as a contract: the result is unwrapped unchecked, so this is for literals the
// test controls.
PelmModelContract contract_of(std::string_view text) {
  return json::decode<PelmModelContract>(J(text)).value();
}

// Account, quota, models and refresh time are all filled in, so a test can tell which members a
// step clears and which it keeps. The hint is derived from the credential and here ends in 1234.
PelmSessionState configured_state(std::string base_url) {
  PelmSessionState state;
  state.configured = true;
  state.base_url = std::move(base_url);
  state.credential_kind = records::CredentialKind::ApiKey;
  state.credential_hint = credential_hint("sk-abcdef1234");
  state.account = J(R"({"id": "u1"})");
  state.quota = J(R"({"available": true})");
  state.models = {catalog_entry("m1")};
  state.refreshed_at = "2026-01-02T03:04:05+00:00";
  return state;
}

// A failed read becomes a visible marker, so the text expectations fail with a readable message
// instead of dereferencing an empty result.
std::string read_text(const fs::path& path) {
  auto text = files::read_file(path, 1 << 20);
  return text ? *text : "<missing>";
}

// A store whose every operation fails, as no platform store of ours does.
class BrokenStore final : public CredentialStore {
 public:
  // The three operations share one error text, which lets a test recognize the store's own failure
  // both in the line reported at opening and in the error of a refused logout.
  Result<std::optional<std::string>> read_stored_credential() override {
    return fail(std::string("keyring_gone"));
  }
  Result<void> write_stored_credential(std::string_view) override {
    return fail(std::string("keyring_gone"));
  }
  Result<void> delete_stored_credential() override { return fail(std::string("keyring_gone")); }
};

class SessionTest : public testing::TempFolderTest {
 protected:
  // Not created by the fixture: opening a session makes it, so a test that writes session.json
  // beforehand has to create the folder itself.
  fs::path folder() const { return root_ / "pelm-sdk"; }

  // The callback captures the fixture and appends to `lines_`, so a session must not report
  // anything after the fixture is gone. The proxy resolver stays unset here; `open_test_session`
  // fills in one that names no proxy.
  SessionSeams seams() {
    SessionSeams seams;
    seams.standard_error = [this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    return seams;
  }

  // Takes whatever `secrets_` points to at the time of the call, so a case that swaps the store or
  // seeds a secret must do so first.
  std::shared_ptr<SdkSession> open() {
    return testing::open_test_session(folder(), secrets_, seams(), "https://default.example");
  }

  // Returns a copy made under the lock, so the caller can inspect it while a session may still be
  // reporting.
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  // Asks the double directly rather than the session, so it shows what was really stored and not
  // what the session believes.
  std::optional<std::string> stored() const { return sdk::testing::stored_credential(*secrets_); }

  std::shared_ptr<ScriptedSecretStore> secrets_ = std::make_shared<ScriptedSecretStore>();
  // Fixed so that the `fetchedAt` of a written cache document can be compared exactly, as
  // 1700000000.
  time::FixedClock clock_{time::TimePoint(std::chrono::seconds(1'700'000'000))};
  mutable std::mutex lines_mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(SessionTest, OpeningSignsOutWithoutAStoredCredential) {
  const PelmSessionState configured = configured_state("https://saved.example");
  PelmSessionState signed_out = configured;
  signed_out.configured = false;
  signed_out.credential_kind.reset();
  signed_out.credential_hint.reset();
  signed_out.account.reset();
  // Quota is not emptied like the credential and account members: it becomes an object with
  // `available` false and the reason for it.
  signed_out.quota = unavailable_quota("not_authenticated");

  struct Case {
    const char* name;
    // With no value the file is not written at all, which differs from a file that is present but
    // broken.
    std::optional<std::string> file;  // session.json, as written
    std::optional<std::string> secret;
    PelmSessionState expected;
  };
  // A saved state stays configured only with a credential that is more than blanks. The reverse
  // holds too: in the broken file case a secret is stored, yet the unreadable file leaves the
  // default, unconfigured state.
  const std::vector<Case> cases = {
      {"first start", std::nullopt, std::nullopt, default_session_state("https://default.example")},
      {"credential still stored", records::write_pelm_session_state_json(configured),
       "sk-abcdef1234", configured},
      // Base URL, models and refresh time survive.
      {"credential gone", records::write_pelm_session_state_json(configured), std::nullopt,
       signed_out},
      {"blank credential", records::write_pelm_session_state_json(configured), " \t", signed_out},
      {"broken file", "{\"configured\": true", "sk-abcdef1234",
       default_session_state("https://default.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    // A new store per case: otherwise the "credential gone" case would still find the secret that
    // "credential still stored" put there.
    secrets_ = std::make_shared<ScriptedSecretStore>();
    if (c.file) {
      fs::create_directories(folder());
      std::ofstream(folder() / "session.json") << *c.file;
    }
    if (c.secret) secrets_->put(kEntry, *c.secret);
    auto session = open();
    EXPECT_EQ(json::encode(session->state()), json::encode(c.expected));
    // Holds for the first start as well, where nothing but the opening could have made the folder.
    EXPECT_TRUE(fs::is_directory(folder()));
  }
}

TEST_F(SessionTest, AStoreThatFailsAtOpeningIsReportedAndCountsAsNoCredential) {
  fs::create_directories(folder());
  std::ofstream(folder() / "session.json")
      << records::write_pelm_session_state_json(configured_state("https://saved.example"));
  // Opened without `open_test_session`, which accepts only the scripted double. The store's
  // failure does not fail the opening: the session comes up signed out but keeps the base URL from
  // the saved file.
  auto session = open_sdk_session_with_store(folder(), "https://default.example",
                                             std::make_shared<BrokenStore>(), seams());
  ASSERT_TRUE(session);
  EXPECT_FALSE((*session)->state().configured);
  EXPECT_EQ((*session)->state().base_url, "https://saved.example");
  EXPECT_EQ(lines(), std::vector<std::string>{"pelm_credential_store_read_failed: keyring_gone"});
}

TEST_F(SessionTest, OpeningFailsOnlyWhenTheFolderCannotBeMade) {
  // A regular file in the parent's place makes creating the folder impossible whatever the
  // permissions are.
  std::ofstream(root_ / "blocker") << "a file";
  // This store would fail too, yet the error that comes back is the folder's.
  auto session = open_sdk_session_with_store(root_ / "blocker" / "pelm-sdk", "https://x.example",
                                             std::make_shared<BrokenStore>(), seams());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "pelm_sdk_directory_create_failed");
}

TEST_F(SessionTest, RequireAuthenticatedAnswersTheCredentialAsStored) {
  struct Case {
    std::optional<std::string> secret;
    std::string expected;  // the credential, or the error
  };
  // Blankness is judged on the whole text, but the answer is not trimmed: two blanks around a
  // credential come back with it, while blanks alone count as no credential.
  for (const Case& c : std::vector<Case>{{std::nullopt, "pelm_not_authenticated"},
                                         {" \t\n", "pelm_not_authenticated"},
                                         {" sk-padded ", " sk-padded "}}) {
    secrets_ = std::make_shared<ScriptedSecretStore>();
    if (c.secret) secrets_->put(kEntry, *c.secret);
    auto session = open();
    auto credential = require_authenticated(*session);
    EXPECT_EQ(credential ? *credential : credential.error().message(), c.expected);
  }
}

TEST_F(SessionTest, CacheDocumentsAreTheClientsOwnFilesWithAnEmptyTag) {
  auto session = open();
  // The tag stays empty because these documents are written from values, with no response at hand
  // to take one from.
  ASSERT_TRUE(save_models_cache(*session, {catalog_entry("m1"), catalog_entry("m2")}, clock_));
  const fs::path cache = folder() / "cache";
  const std::string text = read_text(cache / "models.json");
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(
      text.starts_with("{\n  \"etag\": \"\",\n  \"fetchedAt\": 1700000000,\n"
                       "  \"schemaVersion\": \"pelm.sdk.cache.v1\",\n  \"value\": {"))
      << text;
  // The client reads it as its catalog document; a stale one is fetched without a tag.
  auto document = read_models_cache(cache);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->etag, "");
  // Index 1 is the second model saved, so this also checks that the catalog keeps its order.
  EXPECT_EQ(document->value["models"][1]["id"], "m2");

  const PelmModelContract contract =
      contract_of(R"({"id": "m1", "operations": [{"operation": "run", "path": "/v1/run"}]})");
  ASSERT_TRUE(save_contracts_cache(*session, "m1", contract, clock_));
  // The file is read twice, by two functions whose names differ in one letter:
  // `read_contract_cache` takes the cache folder and gives the whole document,
  // `read_contracts_cache` takes the session and gives the contract alone.
  auto client_copy = read_contract_cache(cache, "m1");
  ASSERT_TRUE(client_copy);
  EXPECT_EQ(client_copy->fetched_at, 1'700'000'000u);
  auto read_back = read_contracts_cache(*session, "m1");
  ASSERT_TRUE(read_back);
  EXPECT_EQ(json::encode(*read_back), json::encode(contract));
}

TEST_F(SessionTest, ContractFilesAreReadWhateverTheirAgeAndShape) {
  auto session = open();
  const std::string bare = R"({"id": "m1", "operations": [{"operation": "run", "path": "/r"}]})";
  struct Case {
    const char* name;
    std::string file;
    bool read;
  };
  // Age plays no part, so a `fetchedAt` of 0 is still read, and the enclosing document may be
  // absent. What decides is whether a contract can be decoded: the last case has an id but no
  // operations and is rejected.
  const std::vector<Case> cases = {
      {"written years ago",
       R"({"etag": "\"e\"", "fetchedAt": 0, "schemaVersion": "pelm.sdk.cache.v1", "value": )" +
           bare + "}",
       true},
      {"a bare contract", bare, true},
      {"not JSON", "{\"value\": ", false},
      {"a value that is no contract", R"({"value": {"id": "m1"}})", false},
  };
  const fs::path file = contract_cache_path(folder() / "cache", "m1");
  // Nothing has been saved through the session here, so the folder for contract files does not
  // exist yet.
  fs::create_directories(file.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the read below.
    std::ofstream(file, std::ios::trunc) << c.file;
    auto contract = read_contracts_cache(*session, "m1");
    EXPECT_EQ(contract.has_value(), c.read);
    if (contract) {
      EXPECT_EQ(contract->operations.at(0).path, "/r");
    }
  }
  EXPECT_FALSE(read_contracts_cache(*session, "never-written"));
}

TEST_F(SessionTest, CacheWriteFailuresNameTheFileThatFailed) {
  const PelmModelContract contract =
      contract_of(R"({"id": "m1", "operations": [{"operation": "run", "path": "/v1/run"}]})");
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<Result<void>(const SdkSession&)> write;
    std::string expected;
  };
  const fs::path cache = folder() / "cache";
  const auto save_models = [&](const SdkSession& s) { return save_models_cache(s, {}, clock_); };
  const auto save_contract = [&](const SdkSession& s) {
    return save_contracts_cache(s, "m1", contract, clock_);
  };
  // Two kinds of obstruction: a file where a folder is needed makes the directory step fail, and a
  // folder where the file belongs makes the write fail. The child `x` keeps that folder from being
  // empty.
  const std::vector<Case> cases = {
      {"cache folder is a file", [&] { std::ofstream(cache) << "x"; }, save_models,
       "pelm_model_cache_directory_create_failed"},
      {"models.json is a folder", [&] { fs::create_directories(cache / "models.json" / "x"); },
       save_models, "pelm_model_cache_write_failed"},
      {"contracts folder is a file",
       [&] {
         fs::create_directories(cache);
         std::ofstream(cache / "contracts") << "x";
       },
       save_contract, "pelm_contract_cache_directory_create_failed"},
      {"contract file is a folder",
       [&] { fs::create_directories(contract_cache_path(cache, "m1") / "x"); }, save_contract,
       "pelm_contract_cache_write_failed"},
  };
  // Has to come before the loop: opening makes the SDK folder, in which the first case then writes
  // its `cache` file.
  auto session = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the obstruction of the previous case, whether it was a file or a folder tree.
    fs::remove_all(cache);
    c.break_it();
    auto written = c.write(*session);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), c.expected);
    // The message names only the step that failed; the underlying error must remain reachable as
    // its cause.
    EXPECT_NE(written.error().cause(), nullptr);
  }
}

TEST_F(SessionTest, AFailedSignInPutsBackTheCredentialStoredBefore) {
  struct Case {
    std::optional<std::string> before;
  };
  for (const Case& c : std::vector<Case>{{"sk-previous1234"}, {std::nullopt}}) {
    fs::remove_all(folder());
    secrets_ = std::make_shared<ScriptedSecretStore>();
    if (c.before) secrets_->put(kEntry, *c.before);
    auto session = open();
    // Taken before the attempt, as the state the session must still report after it fails.
    const PelmSessionState live = session->state();
    // A folder in the session file's place: the new file cannot be moved there.
    fs::create_directories(session->session_file / "occupied");

    // The failure comes while the session file is being replaced, so the credential must be back
    // as it was. With none stored before, that means no entry at all, not the new credential left
    // behind.
    auto signed_in = session->commit_sign_in("sk-newcredential", configured_state("https://n.x"));
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().message(), "pelm_session_snapshot_replace_failed");
    EXPECT_EQ(stored(), c.before);
    // Both sides fall back to the same word, so a refusal here matches a case that had no
    // credential.
    EXPECT_EQ(require_authenticated(*session).value_or("none"), c.before.value_or("none"));
    EXPECT_EQ(json::encode(session->state()), json::encode(live));
  }
}

TEST_F(SessionTest, AChangeOfAnEarlierSignInIsDropped) {
  secrets_->put(kEntry, "sk-abcdef1234");
  fs::create_directories(folder());
  std::ofstream(folder() / "session.json")
      << records::write_pelm_session_state_json(configured_state("https://s.example"));
  auto session = open();
  // Stands for the sign-in under which a request was sent. It has to be taken before the request's
  // answer is committed, since the commit compares it with the session's current one.
  const SessionIdentity before = session_identity(session->state());

  PelmSessionState requoted = session->state();
  requoted.quota = J(R"({"available": true, "credits": 3})");
  // A new quota does not change the identity, so the same `before` can be used again after this
  // commit.
  ASSERT_TRUE(session->commit_state(before, requoted));
  EXPECT_EQ(load_session_state(session->session_file)->quota["credits"], 3);

  // Signed out while a second request was out: its answer must not sign the user back in.
  auto cleared = clear_session(*session);
  ASSERT_TRUE(cleared);
  requoted.quota = J(R"({"available": true, "credits": 4})");
  // `requoted` still says configured, so accepting it would sign the user back in. Memory and file
  // are checked separately below because either could have taken the change.
  auto late = session->commit_state(before, requoted);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pelm_session_changed");
  EXPECT_FALSE(session->state().configured);
  EXPECT_FALSE(load_session_state(session->session_file)->configured);
}

TEST_F(SessionTest, SignOutKeepsTheBaseUrlAndForgetsTheCredential) {
  secrets_->put(kEntry, "sk-abcdef1234");
  fs::create_directories(folder());
  std::ofstream(folder() / "session.json")
      << records::write_pelm_session_state_json(configured_state("https://s.example"));
  auto session = open();
  for (int round = 0; round < 2; ++round) {  // the second time the store has no entry
    auto cleared = clear_session(*session);
    ASSERT_TRUE(cleared) << cleared.error().message();
    // Goes further than opening without a credential, which keeps the models and refresh time:
    // here the base URL is all that survives.
    EXPECT_EQ(json::encode(*cleared), json::encode(default_session_state("https://s.example")));
    EXPECT_EQ(json::encode(*load_session_state(session->session_file)), json::encode(*cleared));
    EXPECT_EQ(stored(), std::nullopt);
  }
  // A store that refuses to delete stops the logout before anything is written.
  auto broken = open_sdk_session_with_store(folder(), "https://x.example",
                                            std::make_shared<BrokenStore>(), seams());
  ASSERT_TRUE(broken);
  auto refused = clear_session(**broken);
  ASSERT_FALSE(refused);
  // The store's error arrives unchanged, without the prefix that the line reported at opening
  // carries.
  EXPECT_EQ(refused.error().message(), "keyring_gone");
}

TEST_F(SessionTest, ClientsGoThroughTheProxyTheResolverNames) {
  SessionSeams with_proxy = seams();
  with_proxy.resolve_proxy = [] {
    return std::optional<std::string>("http://user:pw@127.0.0.1:3128");
  };
  // `open()` would not do, as its seams have no resolver; the one set above is kept because
  // `open_test_session` replaces only a missing one.
  auto session = testing::open_test_session(folder(), secrets_, with_proxy);
  auto client = session_sdk_client(*session, "https://api.example/api", "sk-abcdef1234");
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->config.proxy, "http://user:pw@127.0.0.1:3128");
  EXPECT_EQ(client->config.cache_dir, folder() / "cache");
  // The `/api` at the end of the given address is not part of the base URL the client answers.
  EXPECT_EQ(sdk_client_base_url(*client), "https://api.example");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("pelm_network_proxy_selected:http://")) << lines()[0];
  // The client's configuration needs the proxy's user and password, but the reported line must not
  // show them.
  EXPECT_EQ(lines()[0].find("pw@"), std::string::npos) << lines()[0];

  auto refused = session_sdk_client(*session, "http://api.example", "sk-abcdef1234");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "insecure_remote_http_not_allowed");
}

TEST_F(SessionTest, AccountAndQuotaComeTogetherOrNotAtAll) {
  fakes::FakeRemoteService service;
  service.set_current_user(R"({"id": "u1"})");
  service.set_billing_overview(R"({"available": true})");
  auto session = open();
  // A user token, because fetching the account and quota with an API key is refused, as the end of
  // this test shows.
  auto client = session_sdk_client(*session, service.base_url(), "pelm_ut_token1234");
  ASSERT_TRUE(client);

  auto both = fakes::run_task(fetch_account_and_quota(*client));
  // Two layers are checked: the outer result comes from running the task, the inner one from the
  // fetch itself.
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->account, J(R"({"id": "u1"})"));
  EXPECT_EQ((*both)->quota, J(R"({"available": true})"));

  // The billing overview fails while the current user is still unanswered: the failure is the
  // answer at once, and the other request is abandoned.
  fakes::Gate user_answer;
  fakes::Reply held = fakes::json_reply(200, R"({"id": "u1"})");
  held.head_gate = user_answer;
  service.script("GET", "/api/users/me", {held});
  service.script("GET", "/api/users/billing/overview",
                 {fakes::json_reply(403, R"({"error": {"message": "no billing"}})")});
  auto failed = fakes::run_task(fetch_account_and_quota(*client));
  // Opened only after the fetch has answered. Opening it earlier would let the user request
  // finish, and the test could no longer tell an immediate failure from one that waited for both.
  user_answer.open();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().display(), "PelmAPI HTTP 403: no billing");

  auto api_key = session_sdk_client(*session, service.base_url(), "sk-abcdef1234");
  ASSERT_TRUE(api_key);
  auto refused = fakes::run_task(fetch_account_and_quota(*api_key));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().display(), "user_token_required");
}

}  // namespace
}  // namespace pelm::sdk
