// sync.flush of 1,000 outbox rows to the loopback fake endpoint, against a plain libcurl loop
// posting the same 1,000 bodies with the same headers to the same endpoint in the same run.
//
// The flush side is the whole command: capability check, due-row reads (50 per flush, so 20
// flushes), one POST per row through pelm::net::Client, and one store update per row on a real
// workspace database (WAL, synchronous NORMAL). The baseline reuses one easy handle (and so one
// connection) and does nothing else.
//
// Two more figures show where the flush's time goes: the same flush with a transport that
// answers Delivered at once (the store's share), and pelm::net::Client posting the same rows
// one after another (the HTTP client's share), from a coroutine on an io_context as a flush
// posts them, and through a driver on the calling thread (no thread crossed per request). The
// last pair runs the flush and the loop against an endpoint that answers each request after
// 5 ms, as a remote one would: the rate a user sees.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/importer.hpp"
#include "base/ids.hpp"
#include "common/ratios.hpp"
#include "fakes/fake_http_server.hpp"
#include "json/json.hpp"
#include "net/http_driver.hpp"
#include "packages/registry.hpp"
#include "sdk/session_test_support.hpp"
#include "service/database.hpp"
#include "service/runtime.hpp"
#include "service/sync_ops.hpp"
#include "store/outbox.hpp"
#include "store/rows.hpp"
#include "sync/http_sync_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pelm::json::Value;

constexpr int kRows = 1000;
// Rows of a run against the endpoint that answers after 5 ms (a second of waiting a run).
constexpr int kSlowRows = 200;
constexpr auto kSlowAnswer = std::chrono::milliseconds(5);

pelm::fakes::FakeHttpServer& server() {
  static pelm::fakes::FakeHttpServer instance;
  static const bool routed = [] {
    auto ok = pelm::fakes::Reply::text(200, "{\"ok\":true}");
    instance.on("POST", "/v1/sync", ok);
    ok.head_delay = kSlowAnswer;
    instance.on("POST", "/v1/slow-sync", ok);
    return true;
  }();
  (void)routed;
  return instance;
}

// A project-saved envelope of about 600 bytes, different for every row.
Value envelope(int n) {
  Value document = {{"camera", {{"x", n}, {"y", -n}, {"zoom", 1.25}}},
                    {"nodes", Value::array()},
                    {"title", "Board " + std::to_string(n)}};
  for (int i = 0; i < 4; ++i) {
    document["nodes"].push_back({{"id", "node_" + std::to_string(n) + "_" + std::to_string(i)},
                                 {"type", "image"},
                                 {"position", {{"x", i * 120}, {"y", n % 97}}},
                                 {"size", {{"width", 512}, {"height", 512}}}});
  }
  return Value{{"payload", {{"document", document}, {"projectId", "project_bench"}}},
               {"protocolVersion", "pelm.sync.v1"}};
}

// A transport that delivers without any I/O (the store's share of a flush).
struct InstantTransport final : pelm::sync::SyncTransport {
  asio::awaitable<pelm::Result<pelm::sync::SyncOutcome>> send(
      const pelm::store::SyncOutboxItem&) const override {
    co_return pelm::sync::SyncOutcome{};
  }
};

struct Fixture {
  fs::path folder = fs::temp_directory_path() / ("pelm-bench-http-sync-" + pelm::ids::hex32());
  asio::thread_pool pool{2};  // the runtimes' blocking pool
  std::shared_ptr<const pelm::sync::SyncTransport> transport;
  std::shared_ptr<pelm::service::DesktopServiceRuntime> runtime;
  // The same store with InstantTransport as the sync endpoint.
  std::shared_ptr<pelm::service::DesktopServiceRuntime> instant;
  // The same store with the endpoint that answers after 5 ms.
  std::shared_ptr<pelm::service::DesktopServiceRuntime> slow;
  std::string client;
  std::string instant_client;
  std::string slow_client;
  std::shared_ptr<pelm::packages::PackageRegistry> registry;

  std::shared_ptr<pelm::service::DesktopServiceRuntime> assemble(
      const pelm::store::WorkspaceStore& store, const pelm::assets::AssetImporter& importer,
      std::shared_ptr<const pelm::sync::SyncTransport> sender) {
    auto adapter =
        std::make_shared<const pelm::sync::OutboxSyncAdapter>(pelm::sync::OutboxSyncAdapter{
            .transport = std::move(sender), .store = store, .config = {}});
    return pelm::service::new_desktop_service_runtime(pelm::service::DesktopServiceParts{
        .data_dir = folder,
        .device_id = "desktop_bench",
        .session = pelm::sdk::testing::open_test_session(folder / "pelm-sdk"),
        .blocking = pool,
        .store = store,
        .asset_importer = importer,
        .package_registry = registry,
        .outbox_sync = std::move(adapter),
    });
  }

  Fixture() {
    pelm::service::DesktopServiceConfig config;
    config.database_path = folder / "workspace.sqlite3";
    config.asset_root = folder / "assets";
    auto store = pelm::service::open_workspace_database(config).value();
    auto importer = pelm::assets::open_asset_importer(config.asset_root).value();
    registry =
        pelm::packages::load_package_registry(folder / "packages" / "registry.json", store.clock())
            .value();
    auto http = pelm::sync::build_http_sync_transport(
        server().url("/v1/sync"), {{"authorization", "Bearer bench"}, {"x-api-key", "bench"}},
        pelm::env::Environment({}));
    transport = std::make_shared<pelm::sync::HttpSyncTransport>(std::move(http.value()));
    runtime = assemble(store, importer, transport);
    client = pelm::service::register_desktop_client(*runtime);
    auto slow_http = pelm::sync::build_http_sync_transport(
        server().url("/v1/slow-sync"), {{"authorization", "Bearer bench"}, {"x-api-key", "bench"}},
        pelm::env::Environment({}));
    slow = assemble(store, importer,
                    std::make_shared<pelm::sync::HttpSyncTransport>(std::move(slow_http.value())));
    slow_client = pelm::service::register_desktop_client(*slow);
    instant = assemble(store, importer, std::make_shared<InstantTransport>());
    instant_client = pelm::service::register_desktop_client(*instant);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Empties the outbox and appends `count` fresh rows; answers them.
  std::vector<pelm::store::SyncOutboxItem> refill(int count = kRows) const {
    runtime->store.locked(
        [](pelm::store::sqlite::Connection& db) { return db.execute("DELETE FROM sync_outbox"); });
    std::vector<pelm::store::SyncOutboxItem> rows;
    rows.reserve(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
      rows.push_back(pelm::store::append_outbox_item(runtime->store, std::nullopt, "desktop_bench",
                                                     "project.saved", envelope(n), std::nullopt)
                         .value());
    }
    return rows;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Flushes until nothing is due; answers the rows delivered (-1 on a failed flush).
std::int64_t flush_all(std::shared_ptr<pelm::service::DesktopServiceRuntime> runtime,
                       const std::string& client) {
  asio::io_context io;
  std::int64_t delivered = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto answer = co_await pelm::service::sync_flush(runtime, client);
          if (!answer) {
            delivered = -1;
            co_return;
          }
          delivered += static_cast<std::int64_t>(answer->delivered);
          if (answer->pending == 0) co_return;
        }
      },
      asio::detached);
  io.run();
  return delivered;
}

// Flushes `rows` fresh rows until nothing is due, each run.
void flush_runs(benchmark::State& state,
                const std::shared_ptr<pelm::service::DesktopServiceRuntime>& runtime,
                const std::string& client, int rows) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.refill(rows);
    state.ResumeTiming();
    if (flush_all(runtime, client) != rows) {
      state.SkipWithError("flush did not deliver every row");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void SyncFlush(benchmark::State& state) {
  flush_runs(state, fixture().runtime, fixture().client, kRows);
}
BENCHMARK(SyncFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

// The baseline: one easy handle posting `count` rows' bodies to `path`, nothing else.
void curl_runs(benchmark::State& state, const std::string& path, int count) {
  auto& f = fixture();
  const std::string url = server().url(path);
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = f.refill(count);
    std::vector<std::string> bodies;
    std::vector<std::string> keys;
    for (const auto& row : rows) {
      bodies.push_back(pelm::sync::sync_request_body(row));
      keys.push_back("idempotency-key: " + row.idempotency_key);
    }
    state.ResumeTiming();
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    bool ok = true;
    for (int n = 0; n < count && ok; ++n) {
      curl_slist* headers = nullptr;
      headers = curl_slist_append(headers, "authorization: Bearer bench");
      headers = curl_slist_append(headers, "x-api-key: bench");
      headers = curl_slist_append(headers, keys[n].c_str());
      headers = curl_slist_append(headers, "content-type: application/json");
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[n].data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodies[n].size()));
      long status = 0;
      ok = curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
      curl_slist_free_all(headers);
    }
    curl_easy_cleanup(easy);
    if (!ok) {
      state.SkipWithError("a post failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void CurlLoop(benchmark::State& state) {
  curl_runs(state, "/v1/sync", kRows);
}
BENCHMARK(CurlLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void SyncFlushWithoutHttp(benchmark::State& state) {
  flush_runs(state, fixture().instant, fixture().instant_client, kRows);
}
BENCHMARK(SyncFlushWithoutHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The HTTP client's share: the transport posting the same rows, nothing recorded.
void ClientPosts(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = f.refill();
    state.ResumeTiming();
    asio::io_context io;
    bool ok = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& row : rows) {
            auto outcome = co_await f.transport->send(row);
            ok = ok && outcome && outcome->kind == pelm::sync::SyncOutcomeKind::Delivered;
          }
        },
        asio::detached);
    io.run();
    if (!ok) {
      state.SkipWithError("a post failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(ClientPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same posts through a driver on the calling thread: the client without its thread
// crossings.
void DrivenPosts(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = f.refill();
    state.ResumeTiming();
    pelm::net::HttpDriver driver;
    bool ok = true;
    for (const auto& row : rows) {
      auto outcome = driver.run(f.transport->send(row));
      ok = ok && outcome && *outcome && (*outcome)->kind == pelm::sync::SyncOutcomeKind::Delivered;
    }
    if (!ok) {
      state.SkipWithError("a post failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(DrivenPosts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Against the endpoint that answers after 5 ms.
void SlowSyncFlush(benchmark::State& state) {
  flush_runs(state, fixture().slow, fixture().slow_client, kSlowRows);
}
BENCHMARK(SlowSyncFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void SlowCurlLoop(benchmark::State& state) {
  curl_runs(state, "/v1/slow-sync", kSlowRows);
}
BENCHMARK(SlowCurlLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf(
      "rows per flush run: %d, endpoint %s; against the endpoint answering after %lld ms: "
      "%d\n",
      kRows, server().url("/v1/sync").c_str(), static_cast<long long>(kSlowAnswer.count()),
      kSlowRows);
  // Rate ratio: the curl loop's time over the flush's (>= 0.8 means at least 80% of its rate).
  const int status = pelm::bench::run_with_ratios(
      argc, argv,
      {{"sync.flush rate vs plain libcurl loop", "CurlLoop/min_time:3.000/real_time",
        "SyncFlush/min_time:3.000/real_time", 0.8, false},
       {"net::Client posting rate vs plain libcurl loop", "CurlLoop/min_time:3.000/real_time",
        "ClientPosts/min_time:3.000/real_time"},
       {"net::Client posting rate through a driver vs plain libcurl loop",
        "CurlLoop/min_time:3.000/real_time", "DrivenPosts/min_time:3.000/real_time"},
       {"store share of the flush (flush without HTTP / flush)",
        "SyncFlushWithoutHttp/min_time:3.000/real_time", "SyncFlush/min_time:3.000/real_time"},
       {"sync.flush rate vs plain libcurl loop, endpoint answering after 5 ms",
        "SlowCurlLoop/min_time:3.000/real_time", "SlowSyncFlush/min_time:3.000/real_time", 0.95,
        false}});
  curl_global_cleanup();
  return status;
}
