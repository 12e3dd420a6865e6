// The remote session's model metadata and its session file:
// - pelm.models.bootstrap (forced) of a catalog of 500 models against the loopback fake of the
//   remote service, which answers each contract after 50 ms: against the bound that the limit
//   of 12 requests in flight sets, ceil(500 / 12) x 50 ms;
// - the bundle rebuilt from warm contract files (a fresh session, so nothing in memory, the
//   catalog in the session state): against reading and decoding the same 500 files alone;
// - the session file written with 2,000 models: against the atomic writer writing the same
//   bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "assets/importer.hpp"
#include "base/allocator.hpp"
#include "base/files.hpp"
#include "common/process_cpu.hpp"
#include "common/ratios.hpp"
#include "fakes/fake_remote_service.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "packages/registry.hpp"
#include "records/session.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"
#include "service/database.hpp"
#include "service/runtime.hpp"
#include "service/session_ops.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelm;
using bench::with_process_cpu;
using json::Value;

// The fixture registers this many contracts and the checks expect exactly this many back. The
// ratio title in main spells out 500, so a change here has to be carried over there.
constexpr int kModels = 500;
constexpr int kSessionModels = 2'000;
// The fake's delay and ConcurrencyBound both read this value, which keeps the computed bound in
// step with the service.
constexpr auto kContractLatency = std::chrono::milliseconds(50);
constexpr std::string_view kApiKey = "sk-benchmarkcredential";

// Unlike assert, this still runs in builds with NDEBUG. It aborts at once because timings taken
// after a failed step would describe other work.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// The catalog, the registered contracts and the file reads all take their ids from here, so entry
// i means the same model in each.
std::string model_id(int i) {
  return "bench-model-" + std::to_string(i);
}

// A contract of the size the service answers: two operations with schemas.
std::string contract_body(const std::string& id) {
  Value properties = Value::object();
  for (int p = 0; p < 12; ++p) {
    properties["param_" + std::to_string(p)] =
        Value{{"type", "number"}, {"minimum", 0}, {"maximum", 100}, {"description", "a setting"}};
  }
  Value operations = Value::array();
  for (const char* name : {"generate", "edit"}) {
    // `properties` is copied into both operations. Moving it would leave the second operation with
    // an empty schema.
    operations.push_back(Value{{"operation", name},
                               {"path", "/v1/" + id + "/" + name},
                               {"output_types", Value::array({"image"})},
                               {"request_schema", Value{{"properties", properties}}}});
  }
  return json::write(Value{{"id", id}, {"version", "3"}, {"operations", operations}});
}

records::PelmModel catalog_model(int i) {
  records::PelmModel model;
  model.id = model_id(i);
  model.display_name = "Bench model " + std::to_string(i);
  model.model_type = "image";
  model.pricing = Value{{"unit", "image"}, {"price", 0.04}};
  return model;
}

// Members are destroyed in reverse order, so `async` outlives the service, the store and the
// runtime built on it. `store` and `importer` are optional because they can only be opened in the
// constructor's body, once the config holds its paths.
struct Fixture {
  // The process id keeps two runs at the same time out of each other's folder.
  fs::path folder = fs::temp_directory_path() / ("pelm-bench-sdk-" + std::to_string(::getpid()));
  net::Runtime async{{.worker_threads = 2, .blocking_threads = 4}};
  fakes::FakeRemoteService service;
  std::shared_ptr<platform::ScriptedSecretStore> secrets =
      std::make_shared<platform::ScriptedSecretStore>();
  std::optional<store::WorkspaceStore> store;
  std::optional<assets::AssetImporter> importer;
  std::shared_ptr<packages::PackageRegistry> registry;
  std::shared_ptr<service::DesktopServiceRuntime> runtime;
  std::string client;

  Fixture() {
    // A process id can be reused, so whatever an earlier run left under this name goes first.
    fs::remove_all(folder);
    Value catalog = Value::array();
    for (int i = 0; i < kModels; ++i) {
      catalog.push_back(json::encode(catalog_model(i)));
      service.set_contract(model_id(i),
                           {.body = contract_body(model_id(i)), .delay = kContractLatency});
    }
    service.set_catalog(json::write(Value{{"data", catalog}}));
    service.set_overview(R"({"available": true})");

    service::DesktopServiceConfig config;
    config.database_path = folder / "workspace.sqlite3";
    config.asset_root = folder / "assets";
    auto opened = service::open_workspace_database(config);
    check(opened.has_value(), "open database");
    store.emplace(std::move(*opened));
    auto assets = assets::open_asset_importer(config.asset_root);
    check(assets.has_value(), "open asset store");
    importer.emplace(std::move(*assets));
    auto loaded =
        packages::load_package_registry(folder / "packages" / "registry.json", store->clock());
    check(loaded.has_value(), "load package registry");
    registry = std::move(*loaded);
    // Builds the first runtime and client, which the login below needs. It dereferences `store`
    // and `importer`, so it must come after both are opened.
    restart();

    // Login happens once, against the loopback fake. Later restarts open their session on the same
    // folder and the same secret store and don't log in again.
    service::SessionLoginRequest login{std::string(kApiKey)};
    login.base_url = service.base_url();
    check(async.block_on(service::session_login(runtime, client, std::move(login))).has_value(),
          "login");
  }
  // The runtime is released before its folder is deleted. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  ~Fixture() {
    runtime.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // A new session on the same folder and a runtime around it: nothing kept in memory.
  void restart() {
    // Replaces the session's standard error with a sink that drops the text, so it doesn't mix
    // with the benchmark's report.
    sdk::SessionSeams quiet;
    quiet.standard_error = [](std::string_view) {};
    // The right side is evaluated first, so a previous runtime stays alive until the new one is
    // built.
    runtime = service::new_desktop_service_runtime(service::DesktopServiceParts{
        .data_dir = folder,
        .device_id = "bench",
        .session = sdk::testing::open_test_session(folder / "pelm-sdk", secrets, quiet,
                                                   service.base_url()),
        .blocking = async.blocking_pool(),
        .store = *store,
        .asset_importer = *importer,
        .package_registry = registry,
    });
    // The old client was registered with the previous runtime, so each new runtime needs a
    // registration of its own.
    client = service::register_desktop_client(*runtime);
  }
};

// Built on first use and shared by the benchmarks. Callers fetch it before their loop, which keeps
// the setup out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void ConcurrencyBound(benchmark::State& state) {
  // Adding 11 before the integer division rounds up: (500 + 11) / 12 = 42 rounds of 0.05 s give
  // 2.1 s.
  const double bound =
      std::chrono::duration<double>(kContractLatency).count() * ((kModels + 11) / 12);
  for (auto _ : state)
    state.SetIterationTime(bound);
}

// Every iteration asks for a forced bootstrap, so a bundle kept from the iteration before can't
// shorten the next one.
void ForcedBootstrap(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto bundle = f.async.block_on(service::session_models_bootstrap(
        f.runtime, f.client, service::ModelsBootstrapRequest(true, false)));
    check(bundle.has_value() && bundle->contracts.size() == kModels, "bootstrap");
  }
  // The fake's peak of contract requests at one time, shown beside the timing. A peak below 12
  // would mean that the limit was never filled, and the bound assumes full rounds.
  state.counters["max_in_flight"] = static_cast<double>(f.service.max_contracts_in_flight());
}

// Nothing here fetches a contract: all 500 files must already be on disk for the shared fixture's
// session. The count is checked so that missing files stop the run instead of making the baseline
// look fast.
void ReadContractFiles(benchmark::State& state) {
  auto& f = fixture();
  with_process_cpu(state, [&] {
    std::size_t read = 0;
    for (int i = 0; i < kModels; ++i)
      read += sdk::read_contracts_cache(*f.runtime->session, model_id(i)).has_value() ? 1 : 0;
    check(read == kModels, "contract files");
  });
}

// The restart is passed as a callable of its own, apart from the bootstrap. Without it the session
// would still hold what the previous bootstrap loaded, and the files would not be what is
// measured.
void WarmBootstrap(benchmark::State& state) {
  auto& f = fixture();
  with_process_cpu(
      state,
      [&] {
        auto bundle = f.async.block_on(service::session_models_bootstrap(
            f.runtime, f.client, service::ModelsBootstrapRequest(false, true)));
        check(bundle.has_value() && bundle->contracts.size() == kModels, "warm bootstrap");
      },
      [&] { f.restart(); });
}

// All values are fixed, the timestamp included, so the two write benchmarks start from equal
// states.
records::PelmSessionState big_session() {
  records::PelmSessionState state = sdk::default_session_state("https://api.pelm.app");
  state.configured = true;
  state.credential_kind = records::CredentialKind::ApiKey;
  state.credential_hint = sdk::credential_hint(kApiKey);
  state.quota = Value{{"available", true}, {"credits", 1200}};
  for (int i = 0; i < kSessionModels; ++i)
    state.models.push_back(catalog_model(i));
  state.refreshed_at = "2026-12-14T10:00:00+00:00";
  return state;
}

// The JSON text is made before the loop, so this side pays for the file write alone.
// SaveSessionState hands over the state itself, and turning it into text counts in its ratio.
void AtomicWriteBaseline(benchmark::State& state) {
  auto& f = fixture();
  const std::string text = records::write_pelm_session_state_json(big_session());
  with_process_cpu(state, [&] {
    check(files::write_file_atomic(f.folder / "baseline.json", text).has_value(), "write");
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void SaveSessionState(benchmark::State& state) {
  auto& f = fixture();
  const records::PelmSessionState session = big_session();
  with_process_cpu(state, [&] {
    // Written beside the fixture's own session folder, not into it, so the live session's state is
    // not overwritten.
    check(sdk::save_session_state(f.folder / "session-bench.json", session).has_value(), "save");
  });
}

// Manual time makes the library report the value set in the loop. One iteration is enough, since
// that value is a constant.
BENCHMARK(ConcurrencyBound)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
// By the bound, one iteration takes about 2.1 s, hence a fixed small count. Real time is used
// because the work is spread over other threads and much of it is waiting.
BENCHMARK(ForcedBootstrap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ReadContractFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(WarmBootstrap)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(AtomicWriteBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(SaveSessionState)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings, as the desktop process applies them at start.
  (void)pelm::allocator::configure_process_allocator();
  using pelm::bench::Ratio;
  // The names must match what the library derives from the registrations above, suffixes such as
  // "/iterations:3/real_time" included. With a target of 1.2, the 2.1 s bound allows a forced
  // bootstrap 2.52 s.
  return pelm::bench::run_with_ratios(
      argc, argv,
      {Ratio{"forced bootstrap of 500 models vs ceil(500/12) x 50 ms",
             "ForcedBootstrap/iterations:3/real_time", "ConcurrencyBound/iterations:1/manual_time",
             1.2, true},
       Ratio{"bootstrap from warm contract files vs reading the files alone",
             "WarmBootstrap/min_time:2.000/real_time", "ReadContractFiles/min_time:2.000/real_time",
             1.5, true},
       Ratio{"session file with 2,000 models vs atomic write of the same bytes",
             "SaveSessionState/min_time:2.000/real_time",
             "AtomicWriteBaseline/min_time:2.000/real_time", 1.5, true}});
}
