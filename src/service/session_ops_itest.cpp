/*
 * Runs the session operations end to end against a fake remote service, a scripted password store
 * and a data folder on disk. A typical test signs in, builds the metadata bundle, changes what the
 * service answers or reopens the session, and then calls an operation again. What came from
 * memory, a file or the network is told apart by counting the requests the fake received and by
 * the version inside a contract. Failure tests also compare the live state, the session file and
 * the stored credential with what they were before the call. The fixture's reopen() stands for a
 * restart: it drops the session's memory but keeps its folder and password store.
 */
#include "service/session_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "fakes/fake_remote_service.hpp"
#include "fakes/run_task.hpp"
#include "json/decode.hpp"
#include "net/runtime.hpp"
#include "platform/secret_store_double.hpp"
#include "sdk/cache.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/workspace_state.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;
using json::Value;
using records::PelmModelMetadataBundle;
using records::PelmSessionState;
using testing::kStranger;

// The hint of a credential keeps its prefix and last four characters, here "pelm_ut_…En77" and for
// the API key "sk-…Ey99". The leak tests search for the whole value, so a hint on disk is not a
// hit.
constexpr std::string_view kToken = "pelm_ut_Zq8sEcReTtOkEn77";
constexpr std::string_view kApiKey = "sk-VeRySeCrEtApIkEy99";
// The password store entry that holds the session's credential. Writing to it directly changes the
// credential while the session state stays as it was, which the quota test uses.
const platform::SecretKey kEntry{std::string(sdk::kCredentialServiceName),
                                 std::string(sdk::kCredentialAccountName)};

// Pads to two digits, so 5 gives "m05" and 50 gives "m50". Up to 99 the text order is then the
// numeric order.
std::string model_id(int i) {
  return (i < 10 ? "m0" : "m") + std::to_string(i);
}

// {"data": [{"id": ...}, ...]}
std::string catalog_of(const std::vector<std::string>& ids) {
  Value models = Value::array();
  // Ids are taken as given, duplicates included; the bootstrap test relies on that to list one
  // model twice.
  for (const std::string& id : ids)
    models.push_back(Value{{"id", id}, {"display_name", "Model " + id}});
  return json::write(Value{{"data", models}});
}

// The version marks when a contract was served: tests raise it to "2" after the first fetch, so a
// "1" seen later must come from a cache. The path repeats the id, so a contract filed under the
// wrong model shows.
std::string contract_body(const std::string& id, const std::string& version = "1") {
  return json::write(Value{{"id", id},
                           {"version", version},
                           {"operations", Value::array({Value{{"operation", "generate"},
                                                              {"path", "/v1/generate/" + id}}})}});
}

// The files under `folder` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& folder, std::string_view needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function. A file that cannot be opened yields no bytes and is therefore not
    // listed.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// Counts the whole-file writes of each file while installed: every such write fills a temporary
// ".<name>.tmp-<random>" of its own.
class FileWriteCounter final : public files::WriteSeam {
 public:
  // Remembers the seam installed before and puts it back on destruction, so the counter must not
  // outlive the scope it measures. Copying is deleted because a second destructor would restore
  // the seam again.
  FileWriteCounter() { previous_ = files::install_write_seam(this); }
  ~FileWriteCounter() override { files::install_write_seam(previous_); }
  FileWriteCounter(const FileWriteCounter&) = delete;
  FileWriteCounter& operator=(const FileWriteCounter&) = delete;

  // The seam sees a descriptor and no name, so the name is read from the descriptor's link under
  // /proc. A file written in several pieces passes here several times, but the set keeps its
  // temporary name once.
  ssize_t write(int fd, const void* data, std::size_t size) override {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink does not end its result with a null byte, so the string below is built from the
    // returned length.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length > 0) {
      // Contract files may be written from several threads at once. The lock covers the set and is
      // released before the real write.
      std::lock_guard lock(mutex_);
      temporaries_.insert(
          fs::path(std::string(target, static_cast<std::size_t>(length))).filename().string());
    }
    // The bytes still reach the file, so the code under test behaves as it would without the
    // counter.
    return ::write(fd, data, size);
  }
  int fsync(int fd) override { return ::fsync(fd); }

  // How many times the file named `name` was written.
  std::size_t writes_of(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // The leading dot and the ".tmp-" part make the match exact: for "a.json" the name
    // ".a.json.tmp-x" counts and ".a.json2.tmp-x" does not.
    const std::string prefix = "." + name + ".tmp-";
    std::size_t count = 0;
    for (const std::string& temporary : temporaries_)
      count += temporary.starts_with(prefix) ? 1 : 0;
    return count;
  }

 private:
  files::WriteSeam* previous_ = nullptr;
  mutable std::mutex mutex_;           // guards temporaries_
  std::set<std::string> temporaries_;  // names of the temporary files written to
};

// Starts signed out, with a service that lists 30 models and answers what both kinds of credential
// need. The runtime, clock, client id and data folder come from the base fixture.
class SessionOpsTest : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    service_.set_current_user(R"({"id": "user-1", "email": "a@example.com"})");
    // The two quota sources answer with different fields, "credits" for a user token and "plan"
    // for an API key, so a test can tell which one was asked.
    service_.set_billing_overview(R"({"available": true, "credits": 120})");
    service_.set_overview(R"({"available": true, "plan": "pro"})");
    serve_models(30);
    reopen();
  }

  // The service lists m00..m<count-1>, each with a contract.
  void serve_models(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(model_id(i));
      // The contract is set for the id just added, so a model in the catalog has one unless a test
      // takes it away afterwards.
      service_.set_contract(ids.back(), {.body = contract_body(ids.back())});
    }
    service_.set_catalog(catalog_of(ids));
  }

  // A new session on the runtime's SDK folder and the same password store, as at a restart.
  void reopen() {
    sdk::SessionSeams seams;
    seams.standard_error = [this](std::string_view line) {
      // A line may be written from a runtime thread while the test thread reads, hence the lock.
      // Lines gather across reopen(), since nothing here clears them.
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    };
    // The same folder and the same store object are passed again, so the session file, the
    // contract files and the credential survive. Contracts the former session held in memory do
    // not.
    use_session(sdk::testing::open_test_session(data_.path() / "pelm-sdk", secrets_, seams,
                                                service_.base_url()));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // An empty result means the task did not finish. Throwing fails the test at once, where
    // reading the empty value would be undefined.
    auto done = fakes::run_task(std::move(task));
    if (!done) throw std::runtime_error("did not finish");
    return std::move(*done);
  }

  Result<PelmSessionState> login(std::string_view credential) {
    SessionLoginRequest request{std::string(credential)};
    // Must be set: a login without a base URL goes to the service's own endpoint instead of the
    // fake.
    request.base_url = service_.base_url();
    return run(session_login(runtime_, client_, std::move(request)));
  }
  Result<PelmModelMetadataBundle> bootstrap(bool force = false, bool refresh = false) {
    return run(session_models_bootstrap(runtime_, client_, ModelsBootstrapRequest(force, refresh)));
  }
  Result<PelmSessionState> logout() { return run(session_logout(runtime_, client_)); }
  Result<PelmSessionState> refresh() { return run(session_refresh(runtime_, client_)); }
  Result<Value> quota(bool force) {
    return run(session_quota(runtime_, client_, ForceRequest(force)));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  std::optional<std::string> stored() const { return sdk::testing::stored_credential(*secrets_); }
  std::optional<PelmModelMetadataBundle> stored_bundle() const {
    // A store or decoding error fails the test here, while a missing entry comes back as no
    // bundle, so callers can tell the two apart.
    auto stored = load_model_metadata_snapshot(*runtime_);
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  // Counts from the start of the test and includes requests the service answered with an error, so
  // a 404 contract adds one like any other.
  std::size_t contract_requests() const { return service_.contract_requests().size(); }

  fakes::FakeRemoteService service_;
  std::shared_ptr<platform::ScriptedSecretStore> secrets_ =
      std::make_shared<platform::ScriptedSecretStore>();
  mutable std::mutex lines_mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST_F(SessionOpsTest, LoginWithAUserTokenKeepsOnlyItsHintOnDisk) {
  auto state = login(kToken);
  ASSERT_TRUE(state) << state.error().diagnostic();
  EXPECT_TRUE(state->configured);
  EXPECT_EQ(state->base_url, service_.base_url());
  EXPECT_EQ(state->credential_kind, records::CredentialKind::UserToken);
  EXPECT_EQ(state->credential_hint, "pelm_ut_\u2026En77");
  EXPECT_EQ(state->account, Value::parse(R"({"id": "user-1", "email": "a@example.com"})"));
  EXPECT_EQ(state->quota, Value::parse(R"({"available": true, "credits": 120})"));
  EXPECT_EQ(state->models.size(), 30u);
  EXPECT_EQ(state->refreshed_at, time::format_rfc3339(clock_->now()));
  EXPECT_EQ(stored(), std::string(kToken));
  EXPECT_EQ(service_.requests_to("/api/users/me").size(), 1u);

  const fs::path sdk_folder = data_.path() / "pelm-sdk";
  // Both sides are encoded again before comparing, so the file must give back the same state and
  // not merely a similar one.
  EXPECT_EQ(json::encode(*sdk::load_session_state(sdk_folder / "session.json")),
            json::encode(*state));
  EXPECT_EQ(sdk::read_models_cache(sdk_folder / "cache")->etag, "");
  // The SDK folder lies under the searched one, so the session file and the cache files are
  // covered by the search.
  EXPECT_EQ(files_holding(data_.path(), kToken), std::vector<std::string>{});
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("[Pelm][Perf][sdk-session-login] elapsed_ms="));
  EXPECT_TRUE(lines()[0].ends_with(" configured=true ok=true")) << lines()[0];

  // A restart finds the session as it was, without asking the service.
  const std::size_t requests = service_.requests().size();
  reopen();
  auto again = pelm_session_get(*runtime_, client_);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::encode(*again), json::encode(*state));
  EXPECT_EQ(service_.requests().size(), requests);
}

TEST_F(SessionOpsTest, AFailedLoginLeavesTheSessionAsItWas) {
  ASSERT_TRUE(login(kApiKey));
  // The session is signed in with the API key first. The third case then tries a different
  // credential, so finding the API key in the store afterwards shows it was not replaced.
  const PelmSessionState before = *pelm_session_get(*runtime_, client_);
  struct Case {
    const char* name;
    std::string credential;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases stop the login at successively later points: before any request, after the catalog
  // when the quota source is chosen, and while the account and the quota are fetched.
  const std::vector<Case> cases = {
      {"blank credential", " \t ", [] {}, "pelm_credential_required"},
      {"credential of no known kind", "plainkey-1234", [] {}, "api_key_required"},
      {"billing overview refused", std::string(kToken),
       [&] {
         service_.script("GET", "/api/users/billing/overview",
                         {fakes::json_reply(403, R"({"error": {"message": "billing closed"}})")});
       },
       "PelmAPI HTTP 403: billing closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Without this the count of two lines below would include those of earlier logins.
    lines_.clear();
    auto failed = login(c.credential);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(json::encode(*pelm_session_get(*runtime_, client_)), json::encode(before));
    EXPECT_EQ(json::encode(*sdk::load_session_state(session_->session_file)), json::encode(before));
    EXPECT_EQ(stored(), std::string(kApiKey));
    ASSERT_EQ(lines().size(), 2u);
    // The line describes the failed attempt, so it says configured=false although the earlier
    // sign-in is still live.
    EXPECT_TRUE(lines()[0].ends_with(" configured=false ok=false")) << lines()[0];
    EXPECT_EQ(lines()[1], "[Pelm][sdk-session-login-error] " + c.error);
  }
}

TEST_F(SessionOpsTest, NoErrorLineOrFileEverHoldsTheCredential) {
  // A 401 answer is tried in three body forms, because the error message is built from the body
  // and could carry the credential along from any of them.
  for (const auto form :
       {fakes::EchoForm::error_object, fakes::EchoForm::detail, fakes::EchoForm::plain_text}) {
    service_.on("GET", "/v1/key/models", fakes::echo_credential(401, form));
    lines_.clear();
    ::testing::internal::CaptureStderr();
    auto failed = login(kApiKey);
    // Taken before the first ASSERT: a failing one returns from the test, and the process's
    // standard error would stay redirected.
    const std::string standard_error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(standard_error.find(kApiKey), std::string::npos) << standard_error;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("PelmAPI HTTP 401: "))
        << failed.error().message();
    EXPECT_EQ(failed.error().diagnostic().find(kApiKey), std::string::npos)
        << failed.error().diagnostic();
    for (const std::string& line : lines())
      EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
  }
  EXPECT_EQ(files_holding(data_.path(), kApiKey), std::vector<std::string>{});
}

TEST_F(SessionOpsTest, BootstrapFetchesTheContractsTwelveAtATime) {
  // One model has no contract (404), and the catalog lists it twice.
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(model_id(i));
    // The delay keeps requests open long enough to overlap; with instant answers the check for
    // more than one in flight could fail by chance.
    service_.set_contract(
        ids.back(), {.body = contract_body(ids.back()), .delay = std::chrono::milliseconds(20)});
  }
  service_.set_contract("m13", {.body = "", .failure_status = 404});
  ids.push_back("m13");
  service_.set_catalog(catalog_of(ids));
  ASSERT_TRUE(login(kApiKey));

  auto bundle = bootstrap();
  ASSERT_TRUE(bundle) << bundle.error().diagnostic();
  EXPECT_EQ(bundle->models.size(), 31u);
  // The catalog has 31 entries for 30 different ids. Without m13 that leaves 29 contracts, and m13
  // is reported once although it is listed twice.
  EXPECT_EQ(bundle->contracts.size(), 29u);
  EXPECT_EQ(bundle->unavailable_contracts, std::vector<std::string>{"m13"});
  EXPECT_EQ(bundle->base_url, service_.base_url());
  EXPECT_EQ(bundle->credential_hint, "sk-\u2026Ey99");
  EXPECT_EQ(contract_requests(), 30u);  // m13 once
  // Twelve is the upper limit on requests at once. The second check makes sure they do not simply
  // run one after another.
  EXPECT_LE(service_.max_contracts_in_flight(), 12u);
  EXPECT_GT(service_.max_contracts_in_flight(), 1u);
  EXPECT_EQ(json::encode(*stored_bundle()), json::encode(*bundle));
  EXPECT_TRUE(sdk::read_contracts_cache(*session_, "m29"));

  // Answered from memory, then after a restart from workspace state: no request.
  ASSERT_TRUE(bootstrap());
  reopen();
  auto kept = bootstrap();
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::encode(*kept), json::encode(*bundle));
  EXPECT_EQ(contract_requests(), 30u);

  // Rebuilt: every contract comes from its file but the missing one.
  auto rebuilt = bootstrap(false, true);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->contracts.size(), 29u);
  // A failed contract leaves no file behind, so a rebuild asks for it again: 30 requests before
  // and one now make 31.
  EXPECT_EQ(service_.contract_requests().back(), "m13");
  EXPECT_EQ(contract_requests(), 31u);
}

// A catalog of a hundred models: each contract file is written while the other contracts are
// fetched, and read back under its own model.
TEST_F(SessionOpsTest, ManyContractFilesAreWrittenAndReadEachUnderItsModel) {
  serve_models(100);
  ASSERT_TRUE(login(kApiKey));
  ASSERT_TRUE(bootstrap());
  const fs::path cache = sdk::session_cache_folder(*session_);
  for (int i = 0; i < 100; ++i) {
    auto written = sdk::read_contracts_cache(*session_, model_id(i));
    ASSERT_TRUE(written) << model_id(i);
    EXPECT_EQ(written->id, model_id(i));
    // From here on the service would answer version "2" for all models, so a "1" in the rebuilt
    // bundle proves that the contract came from its file.
    service_.set_contract(model_id(i), {.body = contract_body(model_id(i), "2")});
  }
  // Three files gone: only those contracts are asked again, the rest come from their files.
  const std::set<std::string> removed{"m05", "m50", "m99"};
  for (const std::string& id : removed)
    ASSERT_TRUE(fs::remove(sdk::contract_cache_path(cache, id)));
  // Needed before the rebuild: the session still holds all 100 contracts in memory and would
  // answer the removed ones from there.
  reopen();
  const std::size_t before = contract_requests();

  auto rebuilt = bootstrap(false, true);
  ASSERT_TRUE(rebuilt) << rebuilt.error().diagnostic();
  ASSERT_EQ(rebuilt->contracts.size(), 100u);
  for (const auto& [id, contract] : rebuilt->contracts) {
    EXPECT_EQ(contract->id, id);
    EXPECT_EQ(contract->operations.at(0).path, "/v1/generate/" + id);
    EXPECT_EQ(contract->version, removed.contains(id) ? "2" : "1") << id;
  }
  const auto requests = service_.contract_requests();
  // Fetches run at once and may arrive in any order, so the new requests are compared as a set.
  // The count after it catches an id asked twice, which a set would hide.
  EXPECT_EQ(
      std::set<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
      removed);
  EXPECT_EQ(requests.size(), before + removed.size());
  EXPECT_EQ(json::encode(*stored_bundle()), json::encode(*rebuilt));
}

TEST_F(SessionOpsTest, RefreshFetchesEveryContractAgainAndKeepsOldOnesThatFail) {
  ASSERT_TRUE(login(kToken));
  ASSERT_TRUE(bootstrap());
  ASSERT_EQ(contract_requests(), 30u);
  const std::size_t catalogs = service_.requests_to("/v1/key/models").size();
  // The contract fetched a moment ago stays in the bundle held in memory, and the reload can fall
  // back on that one.
  service_.set_contract("m05", {.body = "", .failure_status = 404});
  service_.set_current_user(R"({"id": "user-1", "email": "new@example.com"})");
  // Moves time on so that refreshedAt must differ from the value the login wrote.
  clock_->advance(std::chrono::minutes(5));

  auto refreshed = refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().diagnostic();
  EXPECT_EQ(refreshed->account, Value::parse(R"({"id": "user-1", "email": "new@example.com"})"));
  EXPECT_EQ(refreshed->refreshed_at, time::format_rfc3339(clock_->now()));
  // 30 from the bootstrap and 30 from the refresh, the failing m05 included.
  EXPECT_EQ(contract_requests(), 60u);
  // The catalog is asked once, by the refresh; the reload takes it from the new state.
  EXPECT_EQ(service_.requests_to("/v1/key/models").size(), catalogs + 1);
  auto bundle = bootstrap();
  ASSERT_TRUE(bundle);
  // A model can be listed as unavailable and still have a contract: the list tells that the latest
  // fetch failed, the contract is the older one kept.
  EXPECT_EQ(bundle->unavailable_contracts, std::vector<std::string>{"m05"});
  EXPECT_EQ(bundle->contracts.at("m05")->operations.at(0).path, "/v1/generate/m05");
  EXPECT_TRUE(lines().back().starts_with("[Pelm][Perf][sdk-session-refresh] elapsed_ms="));
  EXPECT_TRUE(lines().back().ends_with(" configured=true"));
}

// A forced bootstrap after a restart: each fetched contract is written once, as the session's
// document, and a contract that fails now comes from the stored bundle of the session.
TEST_F(SessionOpsTest, AForcedBootstrapWritesEachContractOnceAndKeepsStoredOnesThatFail) {
  ASSERT_TRUE(login(kApiKey));
  ASSERT_TRUE(bootstrap());
  reopen();  // the first bundle is now only in workspace state
  for (int i = 0; i < 30; ++i) {
    // The service now sends an ETag as well, which the stored document must not take over; see the
    // check at the end.
    service_.set_contract(model_id(i), {.body = contract_body(model_id(i), "2"), .etag = "\"v2\""});
  }
  service_.set_contract("m05", {.body = "", .failure_status = 404});
  const fs::path cache = sdk::session_cache_folder(*session_);

  // Declared outside the block so that the results outlive the counter, whose scope is kept to the
  // one bootstrap.
  Result<PelmModelMetadataBundle> bundle;
  std::map<std::string, std::size_t> writes;
  {
    const FileWriteCounter counter;
    bundle = bootstrap(true);
    for (int i = 0; i < 30; ++i) {
      // Asks the cache code for the file name, so the count follows the naming in use there.
      const std::string name = sdk::contract_cache_path(cache, model_id(i)).filename().string();
      writes[model_id(i)] = counter.writes_of(name);
    }
  }
  ASSERT_TRUE(bundle) << bundle.error().diagnostic();
  EXPECT_EQ(bundle->unavailable_contracts, std::vector<std::string>{"m05"});
  EXPECT_EQ(bundle->contracts.at("m05")->version, "1");
  EXPECT_EQ(bundle->contracts.at("m06")->version, "2");
  for (const auto& [id, count] : writes) {
    // A count of two would mean that the contract was written again after its fetch. The failing
    // m05 must not touch its file at all.
    EXPECT_EQ(count, id == "m05" ? 0u : 1u) << id;
  }
  const auto document = sdk::read_contract_cache(cache, "m06");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->etag, "");
  EXPECT_EQ(document->value.at("version"), "2");
}

TEST_F(SessionOpsTest, LogoutSignsOutAndTheOldBundleIsNoLongerAnswered) {
  ASSERT_TRUE(login(kToken));
  ASSERT_TRUE(bootstrap());
  auto signed_out = logout();
  ASSERT_TRUE(signed_out) << signed_out.error().diagnostic();
  EXPECT_EQ(json::encode(*signed_out),
            json::encode(sdk::default_session_state(service_.base_url())));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_FALSE(runtime_->model_metadata.bundle.has_value());
  EXPECT_TRUE(stored_bundle());  // left in workspace state, but of another session now

  // Both ways must fail: without refresh the stored bundle must not be answered, and with refresh
  // it must not serve as the fallback when the load fails.
  for (const bool refresh : {false, true}) {
    auto bundle = bootstrap(false, refresh);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().message(), "pelm_not_authenticated");
  }
  // Without force the signed-out state has a quota value of its own to answer with, so this is no
  // error. Forced, a credential is needed and there is none.
  EXPECT_EQ(*quota(false), Value::parse(R"({"available": false, "reason": "not_authenticated"})"));
  EXPECT_EQ(quota(true).error().message(), "pelm_not_authenticated");
}

TEST_F(SessionOpsTest, AQuotaAnswerThatLandsAfterALogoutDoesNotSignTheUserBackIn) {
  ASSERT_TRUE(login(kToken));
  fakes::Gate answer;
  fakes::Reply held = fakes::json_reply(200, R"({"available": true, "credits": 1})");
  // Holds the answer back until the gate is opened, so the logout can be placed between the
  // request and its reply.
  held.head_gate = answer;
  service_.script("GET", "/api/users/billing/overview", {held});
  // The login has already asked this address once, so the wait below looks for a change of the
  // count and not for a first request.
  const std::size_t before = service_.requests_to("/api/users/billing/overview").size();

  std::future<Result<Value>> late;
  {
    // The quota call needs a runtime with threads of its own, because run() would block the test
    // thread that has to log out in the meantime.
    net::Runtime async(fakes::kThreadedRuntime);
    late = boost::asio::co_spawn(async.executor(),
                                 session_quota(runtime_, client_, ForceRequest(true)),
                                 boost::asio::use_future);
    // Waits up to 10 seconds (2000 times 5 ms) for the request to arrive. Logging out earlier
    // could make the call fail for want of a credential instead of for the changed session.
    for (int i = 0;
         i < 2000 && service_.requests_to("/api/users/billing/overview").size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Can finish while the quota request is open, because the quota operation does not hold the
    // session lock.
    ASSERT_TRUE(logout());
    answer.open();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  auto quota = late.get();
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().message(), "pelm_session_changed");
  EXPECT_FALSE(pelm_session_get(*runtime_, client_)->configured);
  // The late answer must not reach the file either, or the next start would find the user signed
  // in.
  EXPECT_FALSE(sdk::load_session_state(session_->session_file)->configured);
}

TEST_F(SessionOpsTest, QuotaAndCatalogAnswerFromTheSessionUnlessForced) {
  ASSERT_TRUE(login(kApiKey));
  const std::size_t requests = service_.requests().size();
  // The password store is watched too: an answer from the session must not read the credential.
  const std::size_t store_calls = secrets_->calls().size();
  EXPECT_EQ(*quota(false), Value::parse(R"({"available": true, "plan": "pro"})"));
  auto models = run(session_models_list(runtime_, client_, ForceRequest(false)));
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 30u);
  EXPECT_EQ(service_.requests().size(), requests);
  EXPECT_EQ(secrets_->calls().size(), store_calls);
  EXPECT_TRUE(lines().back().ends_with(" force=false ok=true available=true")) << lines().back();

  service_.set_overview(R"({"available": false, "plan": "none"})");
  clock_->advance(std::chrono::seconds(30));
  auto forced = quota(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, Value::parse(R"({"available": false, "plan": "none"})"));
  const PelmSessionState state = *pelm_session_get(*runtime_, client_);
  EXPECT_EQ(state.quota, *forced);
  EXPECT_EQ(state.refreshed_at, time::format_rfc3339(clock_->now()));
  EXPECT_EQ(sdk::load_session_state(session_->session_file)->quota, *forced);
  // "ok" tells whether the call succeeded and "available" repeats the service's answer, so the two
  // can differ.
  EXPECT_TRUE(lines().back().ends_with(" force=true ok=true available=false")) << lines().back();

  // A stored credential of no known kind cannot ask for a quota.
  secrets_->put(kEntry, "plainkey-1234");
  // The kind is judged from the stored credential, so the call fails although the session state
  // still describes an API key.
  auto unknown = quota(true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "pelm_credential_kind_unknown");
  EXPECT_TRUE(lines().back().ends_with(" force=true ok=false available=false")) << lines().back();
  // Put back because the forced catalog below needs a credential the service accepts.
  secrets_->put(kEntry, std::string(kApiKey));

  serve_models(3);
  models = run(session_models_list(runtime_, client_, ForceRequest(true)));
  ASSERT_TRUE(models);
  // A forced catalog replaces the session's list of 30 models and is not merged into it.
  EXPECT_EQ(models->size(), 3u);
  EXPECT_EQ(pelm_session_get(*runtime_, client_)->models.size(), 3u);
}

TEST_F(SessionOpsTest, AContractComesFromMemoryThenItsFileThenTheService) {
  ASSERT_TRUE(login(kApiKey));
  // Asks for the same model each time, so the request count alone shows where an answer came from.
  const auto contract = [&](bool force) {
    return run(session_model_contract(runtime_, client_, ModelsContractRequest("m07", force)));
  };
  ASSERT_TRUE(contract(false));
  EXPECT_EQ(contract_requests(), 1u);
  EXPECT_TRUE(sdk::read_contracts_cache(*session_, "m07"));
  ASSERT_TRUE(contract(false));  // memory
  reopen();
  ASSERT_TRUE(contract(false));  // file
  EXPECT_EQ(contract_requests(), 1u);
  service_.set_contract("m07", {.body = contract_body("m07", "2")});
  auto forced = contract(true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->version, "2");
  EXPECT_EQ(contract_requests(), 2u);
}

TEST_F(SessionOpsTest, ABundleOfAnEarlierSignInIsNotAnswered) {
  ASSERT_TRUE(login(kApiKey));
  auto first = bootstrap();
  ASSERT_TRUE(first);
  // Signed in again with another credential, without a logout: the bundle kept in memory and
  // in workspace state belongs to the earlier sign-in.
  ASSERT_TRUE(login(kToken));
  auto second = bootstrap();
  ASSERT_TRUE(second) << second.error().diagnostic();
  EXPECT_EQ(second->credential_hint, "pelm_ut_\u2026En77");
  // The new bundle has also replaced the earlier one in workspace state, so a restart would not
  // bring the old one back.
  EXPECT_EQ(stored_bundle()->credential_hint, second->credential_hint);
}

TEST_F(SessionOpsTest, BootstrapFallsBackToTheStoredBundleOfTheSession) {
  ASSERT_TRUE(login(kApiKey));
  auto first = bootstrap();
  ASSERT_TRUE(first);
  // The forced bootstrap starts with the catalog, so this reply makes the whole load fail before
  // any contract is asked.
  service_.script("GET", "/v1/key/models", {fakes::json_reply(404, R"({"message": "gone"})")});
  auto fallback = bootstrap(true);
  ASSERT_TRUE(fallback) << fallback.error().diagnostic();
  // The caller sees a success with the earlier bundle; the 404 does not show in the answer.
  EXPECT_EQ(json::encode(*fallback), json::encode(*first));
}

TEST_F(SessionOpsTest, EveryOperationNeedsPelmSdkUse) {
  using Op = std::function<Result<void>(std::string)>;
  // The operations return different types. Dropping the value and keeping the error gives them one
  // type, so they fit in one table.
  const auto outcome = [](const auto& result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<std::pair<const char*, Op>> ops = {
      {"session.get", [&](std::string c) { return outcome(pelm_session_get(*runtime_, c)); }},
      {"login",
       [&](std::string c) {
         return outcome(run(session_login(runtime_, c, SessionLoginRequest(std::string(kToken)))));
       }},
      {"refresh", [&](std::string c) { return outcome(run(session_refresh(runtime_, c))); }},
      {"logout", [&](std::string c) { return outcome(run(session_logout(runtime_, c))); }},
      {"quota",
       [&](std::string c) { return outcome(run(session_quota(runtime_, c, ForceRequest(true)))); }},
      {"models.list",
       [&](std::string c) {
         return outcome(run(session_models_list(runtime_, c, ForceRequest(true))));
       }},
      {"models.contract",
       [&](std::string c) {
         return outcome(run(session_model_contract(runtime_, c, ModelsContractRequest("m01"))));
       }},
      {"models.bootstrap",
       [&](std::string c) {
         return outcome(run(session_models_bootstrap(runtime_, c, ModelsBootstrapRequest())));
       }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto refused = op(kStranger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "capability_denied:PelmSdkUse");
  }
  // Refused before any work: no request leaves, and not even the timing line of the login or the
  // quota is written.
  EXPECT_EQ(service_.requests().size(), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// Needs no fixture, as the answer depends on the two arguments alone.
TEST(MetadataMatchesSessionTest, SameBaseUrlAndSameHint) {
  struct Case {
    std::string bundle_url;
    std::optional<std::string> bundle_hint;
    std::string session_url;
    std::optional<std::string> session_hint;
    bool matches;
  };
  // One or more slashes at the end of either URL are ignored, and two absent hints match. A hint
  // on one side alone does not, so a signed-out session never matches a bundle that carries one.
  const std::vector<Case> cases = {
      {"https://a.example/", "sk-\u2026abcd", "https://a.example", "sk-\u2026abcd", true},
      {"https://a.example", std::nullopt, "https://a.example//", std::nullopt, true},
      {"https://a.example", "sk-\u2026abcd", "https://b.example", "sk-\u2026abcd", false},
      {"https://a.example", "sk-\u2026abcd", "https://a.example", "sk-\u2026wxyz", false},
      {"https://a.example", "sk-\u2026abcd", "https://a.example", std::nullopt, false},
  };
  for (const Case& c : cases) {
    PelmModelMetadataBundle bundle;
    bundle.base_url = c.bundle_url;
    bundle.credential_hint = c.bundle_hint;
    PelmSessionState state;
    state.base_url = c.session_url;
    state.credential_hint = c.session_hint;
    EXPECT_EQ(metadata_matches_session(bundle, state), c.matches)
        << c.bundle_url << " " << c.session_url;
  }
}

}  // namespace
}  // namespace pelm::service
