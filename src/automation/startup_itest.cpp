/*
 * Runs whole service starts on a temporary data folder, with doubles for the credential store and
 * the remote service, and checks what came up: clients, files, permissions, threads and diagnostic
 * lines. The fixture builds the configuration and the options separately, so a test can alter
 * either before the start. Tests of the scheduler save a slot through the desktop's client and
 * then poll, because the scheduler acts on its own ticks. Starts within one test share the data
 * folder, which is how repeated starts and the leftovers of a killed process are covered.
 */
#include "automation/startup.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "assets/importer.hpp"
#include "automation/scheduler_test_support.hpp"
#include "base/files.hpp"
#include "fakes/fake_remote_service.hpp"
#include "inference/inference_gateway.hpp"
#include "platform/secret_store_double.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "service/asset_store.hpp"
#include "service/capabilities.hpp"
#include "service/generation_ops.hpp"
#include "service/package_ops.hpp"
#include "service/paid_requests.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "storage/storage_ops.hpp"
#include "store/store_test_support.hpp"
#include "store/workbench_runs.hpp"
#include "sync/http_sync_transport.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::automation {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::Contains;
using ::testing::Not;
using testing::ScriptedInvoker;
using testing::thread_names;

// The folder and the pool are members, so they outlive the starts held as locals in the test
// bodies; the runtime needs that of its pool.
class StartupTest : public ::testing::Test {
 protected:
  // The variables given here shape the configuration only. The environment the start itself
  // receives comes from options() and is empty unless a test replaces it.
  Result<service::DesktopServiceConfig> config(env::Environment::Variables variables = {}) {
    return service::build_desktop_service_config(data_.path(),
                                                 env::Environment(std::move(variables)));
  }

  // Keeps the machine's own settings out of the tests: no proxy, an empty environment and a
  // scripted secret store. The store is new on each call, so a sign-in in one start is not found
  // by the next.
  StartOptions options() {
    return StartOptions{
        .blocking = pool_,
        .invoke = invoker_.invoker(),
        .credential_store = std::make_shared<sdk::SystemCredentialStore>(
            std::make_shared<platform::ScriptedSecretStore>()),
        .session_seams = {.resolve_proxy = [] { return std::optional<std::string>(); }},
        .environment = env::Environment({}),
        .standard_error =
            [this](std::string_view line) {
              // The scheduler and the sweep on the blocking pool can write lines while the test
              // thread is reading them.
              std::lock_guard lock(errors_mutex_);
              errors_.emplace_back(line);
            },
    };
  }

  // A configuration error is returned as if the start had failed with it, so a test of bad
  // settings need not care which of the two steps refused them.
  Result<DesktopServiceStart> start(env::Environment::Variables variables = {}) {
    auto configured = config(std::move(variables));
    if (!configured) return fail(std::move(configured.error()));
    return start_desktop_service_runtime(std::move(*configured), options());
  }

  store::testing::TempDir data_;
  boost::asio::thread_pool pool_{2};
  ScriptedInvoker invoker_;
  // The lines written so far; some come from the blocking pool.
  std::vector<std::string> errors() {
    // Returns a copy taken under the lock, so the caller can search it while more lines arrive.
    std::lock_guard lock(errors_mutex_);
    return errors_;
  }

  std::mutex errors_mutex_;
  std::vector<std::string> errors_;  // guarded by errors_mutex_
};

TEST_F(StartupTest, EmptyDataFolderStartsWithTwoClientsAndASchedulerThread) {
  // An endpoint of blanks alone must count as unset, not end the start as an invalid one.
  auto started = start({{"PELM_SYNC_ENDPOINT", "   "}});
  ASSERT_TRUE(started) << started.error().diagnostic();
  const service::DesktopServiceRuntime& runtime = *started->runtime;

  // The first configuration was moved into the start, so a second one from the same folder gives
  // the value to compare with.
  EXPECT_EQ(started->control_api, config()->control_api);
  EXPECT_EQ(started->handle->runtime, started->runtime);
  EXPECT_EQ(runtime.outbox_sync, nullptr) << "a blank endpoint is no endpoint";
  EXPECT_NE(runtime.inference_gateway, nullptr);
  EXPECT_NE(started->handle->client_id, started->scheduler_client_id);
  // Both clients must hold the full set: the scheduler goes through the same capability checks as
  // the desktop.
  for (const std::string& client : {started->handle->client_id, started->scheduler_client_id}) {
    for (service::Capability capability : service::kAllCapabilities) {
      EXPECT_TRUE(service::require_capability(runtime, client, capability))
          << client << " " << service::capability_name(capability);
    }
  }
  EXPECT_TRUE(fs::is_regular_file(data_.path() / "workspace.sqlite3"));
  EXPECT_TRUE(fs::is_regular_file(data_.path() / "packages" / "registry.json"));
  EXPECT_TRUE(fs::is_directory(data_.path() / "assets"));
  EXPECT_TRUE(errors_.empty());

  ASSERT_TRUE(started->scheduler_thread);
  EXPECT_FALSE(started->scheduler_task);
  EXPECT_THAT(thread_names(), Contains(std::string(kSchedulerThreadName)));
  started->stop();
  // The name must be gone as soon as stop() returns, which shows that it waits for the thread and
  // does not merely signal it.
  EXPECT_THAT(thread_names(), Not(Contains(std::string(kSchedulerThreadName))));
}

TEST_F(StartupTest, EachStartGrantsNewClients) {
  auto first = start();
  ASSERT_TRUE(first);
  const std::string desktop = first->handle->client_id;
  first->stop();
  // Drops the first start with its runtime and handle before the same data folder is opened again.
  first = {};
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_NE(second->handle->client_id, desktop);
  // Grants belong to one runtime: the earlier client id must mean nothing to the second, although
  // both use the same database file.
  EXPECT_FALSE(
      service::require_capability(*second->runtime, desktop, service::Capability::ProjectsRead));
}

TEST_F(StartupTest, TheClientsTakeTheirProxyFromTheEnvironmentTheStartIsGiven) {
  auto configured = config({{"PELM_SYNC_ENDPOINT", "https://sync.example.test/v1/ops"}});
  ASSERT_TRUE(configured) << configured.error().diagnostic();
  StartOptions given = options();
  // Removes the fixture's resolver, so that the start installs its own, which reads the
  // environment given below.
  given.session_seams.resolve_proxy = {};
  given.environment =
      env::Environment(env::Environment::Variables{{"https_proxy", "proxy.corp:3128"}});
  auto started = start_desktop_service_runtime(std::move(*configured), std::move(given));
  ASSERT_TRUE(started) << started.error().diagnostic();
  const service::DesktopServiceRuntime& runtime = *started->runtime;
  const std::optional<std::string> proxy = "http://proxy.corp:3128";
  EXPECT_EQ(runtime.session->resolve_proxy(), proxy);
  EXPECT_EQ(runtime.inference_gateway->http.options().proxy, proxy);
  ASSERT_TRUE(runtime.outbox_sync);
  // The outbox sync holds its transport through a base type; the cast reaches the HTTP client
  // whose proxy is to be checked.
  const auto* sync =
      dynamic_cast<const sync::HttpSyncTransport*>(runtime.outbox_sync->transport.get());
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->client().options().proxy, proxy);
  EXPECT_EQ(runtime.environment.get("https_proxy"), "proxy.corp:3128");
  started->stop();
}

TEST_F(StartupTest, BadSettingsOrAnUnopenableDatabaseEndTheStart) {
  // One way to make a start fail: the variables for the configuration, whether a folder takes the
  // database's place, and the error code expected.
  struct Case {
    env::Environment::Variables variables;
    bool database_is_a_folder;
    std::string error;
  };
  // Plain http to a remote host and text that is no URL have separate codes, and each setting has
  // its own pair.
  const std::vector<Case> cases = {
      {{{"PELM_SYNC_ENDPOINT", "http://sync.example.test/outbox"}},
       false,
       "sync_insecure_http_not_allowed"},
      {{{"PELM_SYNC_ENDPOINT", "not a url"}}, false, "sync_endpoint_invalid"},
      {{{"PELM_INFERENCE_GATEWAY_URL", "http://gateway.example.test/"}},
       false,
       "inference_insecure_http_not_allowed"},
      {{{"PELM_INFERENCE_GATEWAY_URL", "::"}}, false, "inference_gateway_url_invalid"},
      {{}, true, "open_database"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // The cases share one data folder, so whatever stands at the database's path, file or folder,
    // is cleared before the next case.
    fs::remove_all(data_.path() / "workspace.sqlite3", ignored);
    // A folder at this path cannot be opened as a database file, which fails the start without any
    // bad setting.
    if (c.database_is_a_folder) fs::create_directories(data_.path() / "workspace.sqlite3");
    auto started = start(c.variables);
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().code(), c.error);
    // The scheduler comes last in a start, so a failure in an earlier step must leave no thread
    // behind.
    EXPECT_THAT(thread_names(), Not(Contains(std::string(kSchedulerThreadName)))) << c.error;
  }
}

TEST_F(StartupTest, InsideAnAsyncRuntimeTheSchedulerRunsThereAndRunsSlots) {
  // Declared before the start, so that the executor is still there when the scheduler's task is
  // stopped and destroyed.
  net::Runtime io(net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto configured = config();
  ASSERT_TRUE(configured);
  StartOptions inside = options();
  inside.executor = io.executor();
  auto started = start_desktop_service_runtime(std::move(*configured), std::move(inside));
  ASSERT_TRUE(started) << started.error().diagnostic();
  EXPECT_FALSE(started->scheduler_thread);
  ASSERT_TRUE(started->scheduler_task);
  EXPECT_THAT(thread_names(), Not(Contains(std::string(kSchedulerThreadName))));

  const service::DesktopServiceRuntime& runtime = *started->runtime;
  const std::string& desktop = started->handle->client_id;
  // The scheduler is ticking already. Saving the slot last, after the package is enabled and the
  // project exists, lets it find everything a run needs.
  ASSERT_TRUE(
      service::plugins_set_enabled(runtime, desktop, packages::kAutoGenerationPackageId, true));
  ASSERT_TRUE(service::projects_create(runtime, desktop, {"p1", "name", Value::object()}));
  ASSERT_TRUE(service::workbench_slots_save(
      runtime, desktop, testing::ready_slot("p1", "image", Value{{"model", "image-model"}})));

  // The loop's ticks find the slot and run it (a minute at most, so that a broken loop fails).
  for (int i = 0; i < 600 && invoker_.calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One slot saved once gives one call, carrying the model named in the slot's parameters.
  ASSERT_EQ(invoker_.calls().size(), 1u);
  EXPECT_EQ(invoker_.calls()[0].model, "image-model");
  started->stop();
}

TEST_F(StartupTest, WithoutAnInvokerSlotRunsCallTheRemoteServiceThroughTheSession) {
  fakes::FakeRemoteService remote;
  // The contract names the path and the default operation for the model, so the client knows where
  // to send a generate request.
  remote.set_contract("m-remote", {R"({"id":"m-remote","version":"v1","operations":[
      {"operation":"generate","path":"/v1/generate","output_types":["image"],"default":true}]})"});
  remote.script("POST", "/v1/generate", {fakes::json_reply(200, R"({"created":1})")});
  auto configured = config({{"PELM_API_BASE_URL", remote.base_url()}});
  ASSERT_TRUE(configured);
  StartOptions without = options();
  // An empty invoker makes the start fall back to the one that goes through the runtime's session.
  without.invoke = {};
  auto started = start_desktop_service_runtime(std::move(*configured), std::move(without));
  ASSERT_TRUE(started) << started.error().diagnostic();

  const service::DesktopServiceRuntime& runtime = *started->runtime;
  records::PelmSessionState signed_in = sdk::default_session_state(remote.base_url());
  signed_in.configured = true;
  // Signs in on the running session, since the fresh credential store held no key when it was
  // opened. The same key is looked for on the request below.
  ASSERT_TRUE(runtime.session->commit_sign_in("sk-start-key", signed_in));
  const std::string& desktop = started->handle->client_id;
  ASSERT_TRUE(
      service::plugins_set_enabled(runtime, desktop, packages::kAutoGenerationPackageId, true));
  ASSERT_TRUE(service::projects_create(runtime, desktop, {"p1", "name", Value::object()}));
  ASSERT_TRUE(service::workbench_slots_save(
      runtime, desktop,
      testing::ready_slot("p1", "image", Value{{"model", "m-remote"}, {"prompt", "a cat"}})));

  // The loop's ticks find the slot and run it (a minute at most, so that a broken loop fails).
  const auto stored_result = [&] {
    // Gives a value only when the listing succeeds, holds exactly one slot and that slot has a
    // result; anything else reads as not finished yet, so the loop goes on.
    auto slots =
        service::workbench_slots_list(runtime, desktop, {"p1", std::nullopt, std::nullopt});
    return slots && slots->size() == 1 ? (*slots)[0].current_result : std::nullopt;
  };
  for (int i = 0; i < 600 && !stored_result(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Stopped before the final reading, so that no later tick can change the slot or write more
  // lines during the checks.
  started->stop();
  const auto result = stored_result();
  ASSERT_TRUE(result) << ::testing::PrintToString(errors_);
  EXPECT_EQ((*result)["model"], "m-remote");
  EXPECT_EQ((*result)["response"], (Value{{"created", 1}}));
  const auto calls = remote.requests_to("/v1/generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fakes::bearer_credential(calls[0]), "sk-start-key");
  // The line comes from the invoke itself and shows that the start passed its reporter on to the
  // fallback invoker.
  EXPECT_THAT(errors_, Contains(::testing::HasSubstr("[Pelm][Perf][sdk-invoke] ")));
}

// The scheduler's request through the real client: its first attempt answered 503 after Turn off
// came; the client's retry asks the host's look, which stops it. One request reaches the service,
// and the revision reads cancelled by Turn off, paid (its first attempt left), not failed.
TEST_F(StartupTest, TurnOffBetweenTheAttemptsOfASchedulerRequestSendsNothingMore) {
  fakes::FakeRemoteService remote;
  remote.set_contract("m-remote", {R"({"id":"m-remote","version":"v1","operations":[
      {"operation":"generate","path":"/v1/generate","output_types":["image"],"default":true}]})"});
  // Holds back the head of the reply, which keeps the first attempt unanswered until the test has
  // turned the package off.
  fakes::Gate gate;
  // Atomic because the handler counts on the fake service's side while the test thread polls.
  std::atomic<int> arrived{0};
  remote.on("POST", "/v1/generate", [&](const fakes::RecordedRequest&) {
    ++arrived;
    fakes::Reply busy = fakes::json_reply(503, R"({"message":"busy"})");
    busy.head_gate = gate;
    return busy;
  });
  auto configured = config({{"PELM_API_BASE_URL", remote.base_url()}});
  ASSERT_TRUE(configured);
  StartOptions without = options();
  without.invoke = {};
  auto started = start_desktop_service_runtime(std::move(*configured), std::move(without));
  ASSERT_TRUE(started) << started.error().diagnostic();

  const service::DesktopServiceRuntime& runtime = *started->runtime;
  records::PelmSessionState signed_in = sdk::default_session_state(remote.base_url());
  signed_in.configured = true;
  ASSERT_TRUE(runtime.session->commit_sign_in("sk-start-key", signed_in));
  const std::string& desktop = started->handle->client_id;
  ASSERT_TRUE(
      service::plugins_set_enabled(runtime, desktop, packages::kAutoGenerationPackageId, true));
  ASSERT_TRUE(service::projects_create(runtime, desktop, {"p1", "name", Value::object()}));
  auto slot = service::workbench_slots_save(
      runtime, desktop,
      testing::ready_slot("p1", "image", Value{{"model", "m-remote"}, {"prompt", "a cat"}}));
  ASSERT_TRUE(slot);

  // Up to 60000 waits of 1 ms, a minute in all. Going on only once the request has arrived fixes
  // the order: sent, turned off, answered 503.
  for (int i = 0; i < 60000 && arrived == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(arrived, 1);
  ASSERT_TRUE(
      service::plugins_set_enabled(runtime, desktop, packages::kAutoGenerationPackageId, false));
  // Lets the 503 out. The client would now retry, and the look before that send finds the package
  // off.
  gate.open();

  // Rebuilds the run's key from the project, the slot and its revision with the service's own
  // functions, so the run can be looked up without knowing its id.
  const std::string key =
      service::scheduler_run_key(service::scheduler_attempt_key("p1", slot->id, slot->revision), 0);
  const auto ended = [&] {
    auto run = store::find_workbench_run_by_idempotency_key(runtime.store, key);
    // The stored run ends as "failed", while the paid request's state, read further down, tells
    // that it was cancelled. The two are separate records and differ here on purpose.
    return run && *run && (*run)->status == "failed";
  };
  for (int i = 0; i < 600 && !ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ended());
  const store::SlotRevision revision{slot->id, slot->revision};
  auto states = runtime.paid_requests.read_revisions(runtime.store, "p1", std::span(&revision, 1));
  started->stop();
  EXPECT_EQ(remote.requests_to("/v1/generate").size(), 1u);
  ASSERT_TRUE(states);
  ASSERT_TRUE((*states)[0].latest);
  const service::PaidRequestState& latest = *(*states)[0].latest;
  EXPECT_EQ(latest.state, "cancelled");
  EXPECT_EQ(latest.cancelled_by, "turnedOff");
  EXPECT_TRUE(latest.paid);
  // The attempt answered 503 counts as the one send, and having left is what makes the request
  // paid even though it brought no result.
  EXPECT_EQ(latest.sends, 1u);
  EXPECT_FALSE((*states)[0].held);
}

// Every folder and file the start and the first writes make below the data folder is the user's
// alone; a data folder that let others in is made private and said so, once.
TEST_F(StartupTest, TheDataFolderAndAllBelowItArePrivate) {
  // Opens the folder to others, so that the start has something to take away and to report.
  ASSERT_EQ(::chmod(data_.path().c_str(), 0755), 0);
  // With this mask, files made with default modes would come out as 0644 and folders as 0755, so
  // only modes the program sets itself can pass. The mask belongs to the whole process and is put
  // back afterwards.
  const mode_t umask_before = ::umask(022);
  auto started = start();
  ASSERT_TRUE(started) << started.error().diagnostic();
  const service::DesktopServiceRuntime& runtime = *started->runtime;
  ASSERT_TRUE(
      service::projects_create(runtime, started->handle->client_id,
                               {.project_id = "p1", .name = "P", .document = Value::object()}));
  ASSERT_TRUE(service::store_asset_bytes(runtime, "a.png", "image/png", "png bytes", "p1"));
  started->stop();
  // Lets go of the runtime before the tree is walked.
  started = {};
  ::umask(umask_before);

  EXPECT_EQ(errors_, std::vector<std::string>{"data_folder_made_private:" + data_.path().string() +
                                              " (mode 0755 is now 0700)"});
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(data_.path());
       it != fs::recursive_directory_iterator(); ++it) {
    // Reads the mode of the entry itself; a symbolic link would not be followed to its target.
    const auto mode = static_cast<mode_t>(it->symlink_status().permissions());
    if (it->is_directory()) {
      EXPECT_EQ(mode, 0700u) << it->path();
    } else {
      EXPECT_EQ(mode, 0600u) << it->path();
      ++files;
    }
  }
  // A lower bound on the count keeps the loop from passing merely because few files were written.
  EXPECT_GE(files, 5u) << "the database, the registry, the asset, its bucket copy, project files";
  EXPECT_EQ(fs::status(data_.path() / "workspace.sqlite3").permissions(), fs::perms(0600));

  errors_.clear();
  // The returned start is a temporary, so its scheduler is stopped at the end of this statement.
  ASSERT_TRUE(start());
  EXPECT_EQ(errors_, std::vector<std::string>{}) << "said once: the folder is private now";
}

// A process killed in the middle of an import leaves its temporary; so does one killed while
// saving a project. The next start removes them (and only the stale ones of this program), and
// the storage summary counts the stored assets alone.
TEST_F(StartupTest, AStartRemovesTheTemporariesOfAKilledImportAndTheSummaryCountsAssetsOnly) {
  const fs::path image_folder = data_.path() / "assets" / "image";
  // A process of its own can be killed outright, with no destructor run to tidy up its temporary.
  // The child leaves only through _exit or the signal, so it never runs the fixture's teardown,
  // which would work on the parent's data folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto importer = assets::open_asset_importer(data_.path() / "assets");
    if (!importer) ::_exit(1);
    auto stream = assets::begin_asset_cas_stream(**importer, "big.png", "image/png");
    // Writes 1 MiB and leaves the stream unfinished, so the bytes stay under the temporary name.
    if (!stream || !stream->write(std::string(std::size_t{1} << 20, 'x'))) ::_exit(1);
    for (;;)
      ::pause();
  }
  // Looks for the child's temporary at its full size of 1 MiB; the name alone could appear before
  // the bytes do, and the child would be killed too early. The folder may not exist yet, in which
  // case the error code is set, the loop has no entries and nothing is found.
  const auto incoming = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(image_folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".incoming-") && entry.file_size(ec) == (std::size_t{1} << 20))
        return entry.path();
    }
    return std::nullopt;
  };
  std::optional<fs::path> left;
  // Waits up to ten seconds, 1000 times 10 ms. The child is killed and reaped even when nothing
  // was found, and only then does the test fail.
  for (int i = 0; i < 1000 && !left; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = incoming();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(left) << "the child never wrote its piece";

  const fs::path project = data_.path() / "projects" / "p0";
  fs::create_directories(project);
  // Two names follow the program's own pattern for temporaries, a dot, the file's name and .tmp-
  // with hex digits; the third merely ends in .tmp and must be left alone.
  const fs::path saved = project / ".workbench.json.tmp-0123456789abcdef";
  const fs::path fresh = project / ".canvas_scene.json.tmp-fedcba9876543210";
  const fs::path foreign = project / "notes.tmp";
  for (const fs::path& file : {saved, fresh, foreign})
    ASSERT_TRUE(files::write_file_atomic(file, "left"));

  StartOptions later = options();
  // The start subtracts the margin again, so the limit falls at the present moment and the files
  // just written count as stale. With the default start time they would lie within the two seconds
  // and be kept.
  later.started = std::chrono::system_clock::now() + kTemporaryClockMargin;
  // Written after this start began: a write of the running program, not a leftover.
  const auto hour_later = std::chrono::duration_cast<std::chrono::seconds>(
                              later.started.time_since_epoch() + std::chrono::hours(1))
                              .count();
  // The two entries are the access time and the modification time; both put this file an hour past
  // the start, well beyond the limit.
  const timespec future[2] = {{hour_later, 0}, {hour_later, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), future, 0), 0);
  auto configured = config();
  ASSERT_TRUE(configured);
  auto started = start_desktop_service_runtime(std::move(*configured), std::move(later));
  ASSERT_TRUE(started) << started.error().diagnostic();
  // Two: the killed import's temporary and the one beside the project's workbench file.
  const std::string removed = "stale_temporaries_removed:2";
  const auto written = [&] {
    const auto lines = errors();
    return std::find(lines.begin(), lines.end(), removed) != lines.end();
  };
  // The sweep runs on the blocking pool and writes its line after the last removal, so once the
  // line is there the files can be checked.
  for (int i = 0; i < 1000 && !written(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(foreign));

  const std::string bytes = "stored asset bytes";
  ASSERT_TRUE(
      service::store_asset_bytes(*started->runtime, "a.png", "image/png", bytes, std::nullopt));
  // A write under way when the summary is taken is not counted either.
  ASSERT_TRUE(files::write_file_atomic(image_folder / ".incoming-00000000000000aa.tmp", "busy"));
  auto summary = storage::storage_get_summary(*started->runtime, started->handle->client_id);
  ASSERT_TRUE(summary) << summary.error().diagnostic();
  // The 18 bytes of the one stored asset. The 1 MiB leftover is gone by now, and the 4 bytes of
  // "busy" under an incoming name must not be added.
  EXPECT_EQ(summary->assets.bytes, bytes.size());
  EXPECT_EQ(summary->assets.files, 1u);
  EXPECT_THAT(errors(), Contains(removed));
}

}  // namespace
}  // namespace pelm::automation
