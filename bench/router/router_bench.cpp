// The service router's cost: commands through invoke_ipc_command against the same operation
// called directly on the same kind of task, on a real runtime over a scratch data folder; and
// the render plan road from payload text to answer text (run_command_text) against
// parsing and writing the payload.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "automation/startup.hpp"
#include "common/ratios.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "platform/secret_store_double.hpp"
#include "router/command_table.hpp"
#include "router/own_commands.hpp"
#include "router/router.hpp"
#include "scene/document.hpp"
#include "scene/test_builders.hpp"
#include "sdk/credential_store.hpp"
#include "service/config.hpp"
#include "service/project_ops.hpp"

namespace {

// The render plan's row, looked up as the bridge looks a command up.
const pelm::router::CommandRow* plan_row() {
  return pelm::router::find_command("scene.buildRenderPlan");
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pelm::Result;
using pelm::json::Value;
namespace json = pelm::json;
namespace router = pelm::router;
namespace service = pelm::service;
namespace scene = pelm::scene;

constexpr int kProjects = 100;
constexpr int kNodes = 10'000;

// 10,000 nodes on a grid, each with a prompt-like data object; one edge per second node.
Value render_plan_payload(bool all_visible) {
  scene::SceneDocument document;
  document.id = "scene_main";
  document.revision = 42;
  const int columns = 100;
  for (int i = 0; i < kNodes; ++i) {
    auto node = scene::testing::node("node_" + std::to_string(i), (i % columns) * 400.0,
                                     (i / columns) * 300.0, 320, 240);
    node.data = {{"prompt", "A watercolour landscape, seed " + std::to_string(i * 7919)},
                 {"tags", {"canvas", "draft"}}};
    document.nodes.push_back(std::move(node));
    if (i % 2 == 1) {
      document.edges.push_back(scene::testing::edge("edge_" + std::to_string(i),
                                                    "node_" + std::to_string(i - 1),
                                                    "node_" + std::to_string(i)));
    }
  }
  // The whole grid is 40,000 by 30,000 units: a zoom of 0.02 on a 1000 by 800 viewport sees it.
  const double zoom = all_visible ? 0.02 : 1.0;
  return Value{{"document", scene::encode_scene_document(document)},
               {"camera", {{"x", 0.0}, {"y", 0.0}, {"zoom", zoom}}},
               {"viewport", {{"width", 1000.0}, {"height", 800.0}, {"devicePixelRatio", 1.0}}}};
}

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/pelm-router-bench-XXXXXX";
    folder = ::mkdtemp(pattern);
    auto config = service::build_desktop_service_config(folder, pelm::env::Environment({}));
    if (!config) std::abort();
    auto started = pelm::automation::start_desktop_service_runtime(
        std::move(*config), {.blocking = runtime.blocking_pool(),
                             .credential_store = std::make_shared<pelm::sdk::SystemCredentialStore>(
                                 std::make_shared<pelm::platform::ScriptedSecretStore>()),
                             .environment = pelm::env::Environment({}),
                             .standard_error = [](std::string_view) {}});
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().diagnostic().c_str());
      std::abort();
    }
    start = std::make_unique<pelm::automation::DesktopServiceStart>(std::move(*started));
    handle = *start->handle;
    for (int i = 0; i < kProjects; ++i) {
      const service::ProjectsCreateRequest request{
          "project_" + std::to_string(i), "Project " + std::to_string(i),
          Value{{"nodes", Value::array()}, {"title", "draft"}}};
      if (!service::projects_create(*handle.runtime, handle.client_id, request)) std::abort();
    }
    plan_payload = render_plan_payload(false);
    all_visible_text = json::write(render_plan_payload(true));
    // Both entries give the same bytes: the text road is measured, not a shortcut.
    auto text = runtime.block_on(
        router::run_command_text(plan_row(), "scene.buildRenderPlan", all_visible_text, handle));
    const Value value = run(router::invoke_ipc_command("scene.buildRenderPlan",
                                                       *json::parse(all_visible_text), handle));
    if (!text || *text != json::write(value)) {
      std::fprintf(stderr, "the text and value entries answer differently\n");
      std::abort();
    }
  }
  ~Fixture() {
    start->stop();
    start.reset();
    handle = {};
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  Value run(asio::awaitable<Result<Value>> task) {
    auto result = runtime.block_on(std::move(task));
    if (!result) {
      std::fprintf(stderr, "failed: %s\n", result.error().message().c_str());
      std::abort();
    }
    return std::move(*result);
  }

  fs::path folder;
  pelm::net::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<pelm::automation::DesktopServiceStart> start;
  service::DesktopServiceHandle handle;
  Value plan_payload;
  std::string all_visible_text;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();  // lives until the process ends
  return *f;
}

// ---- Through the router ----

void run_invoke(benchmark::State& state, std::string command, const Value& payload) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.run(router::invoke_ipc_command(command, payload, f.handle)));
  }
}

void BM_DebugStatusInvoke(benchmark::State& state) {
  run_invoke(state, "debug.status", {});
}
void BM_ProjectsListInvoke(benchmark::State& state) {
  run_invoke(state, "projects.list", {});
}
void BM_RenderPlanInvoke(benchmark::State& state) {
  run_invoke(state, "scene.buildRenderPlan", fixture().plan_payload);
}

// ---- The operation called directly, on the same runtime ----

// As an asynchronous caller has to call a blocking operation: on the blocking pool.
template <class F>
void run_direct(benchmark::State& state, F operation) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.run([](Fixture& f, F op) -> asio::awaitable<Result<Value>> {
      co_return co_await pelm::net::run_blocking(f.runtime.blocking_pool(), op);
    }(f, operation)));
  }
}

void BM_DebugStatusDirect(benchmark::State& state) {
  run_direct(state, [] { return router::debug_status(Value(), fixture().handle); });
}
void BM_ProjectsListDirect(benchmark::State& state) {
  run_direct(state, []() -> Result<Value> {
    auto list = service::projects_list(*fixture().handle.runtime, fixture().handle.client_id);
    if (!list) return pelm::fail(list.error());
    return json::encode(*list);
  });
}
void BM_RenderPlanDirect(benchmark::State& state) {
  // The payload copy stands for the one the caller hands over by value.
  run_direct(state, []() -> Result<Value> {
    Value payload = fixture().plan_payload;
    return router::scene_build_render_plan_command(std::move(payload));
  });
}

// ---- The all-visible render plan road, text to text ----

void BM_ParseWritePayload(benchmark::State& state) {
  const std::string& text = fixture().all_visible_text;
  for (auto _ : state) {
    auto value = json::parse(text);
    benchmark::DoNotOptimize(json::write(*value));
  }
}

// The payload's text handed over as a caller holding a request body does, the answer's text
// back.
void BM_AllVisibleRoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto answer = f.runtime.block_on(router::run_command_text(plan_row(), "scene.buildRenderPlan",
                                                              f.all_visible_text, f.handle));
    if (!answer) std::abort();
    benchmark::DoNotOptimize(*answer);
  }
}

// The same through the value entry: the caller parses the payload and writes the answer.
void BM_AllVisibleValueRoad(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto value = json::parse(f.all_visible_text);
    Value answer =
        f.run(router::invoke_ipc_command("scene.buildRenderPlan", std::move(*value), f.handle));
    benchmark::DoNotOptimize(json::write(answer));
  }
}

BENCHMARK(BM_DebugStatusDirect);
BENCHMARK(BM_DebugStatusInvoke);
BENCHMARK(BM_ProjectsListDirect);
BENCHMARK(BM_ProjectsListInvoke);
BENCHMARK(BM_RenderPlanDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderPlanInvoke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWritePayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllVisibleRoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllVisibleValueRoad)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture();  // built before the timing starts
  return pelm::bench::run_with_ratios(
      argc, argv,
      {
          {"debug.status through the router vs direct", "BM_DebugStatusInvoke",
           "BM_DebugStatusDirect", 1.2},
          {"projects.list (100 projects) through the router vs direct", "BM_ProjectsListInvoke",
           "BM_ProjectsListDirect", 1.2},
          {"scene.buildRenderPlan (10k nodes) through the router vs direct", "BM_RenderPlanInvoke",
           "BM_RenderPlanDirect", 1.2},
          {"all-visible render plan road vs parse + write of the payload", "BM_AllVisibleRoad",
           "BM_ParseWritePayload", 1.5},
          {"the same road through the value entry vs parse + write", "BM_AllVisibleValueRoad",
           "BM_ParseWritePayload", 0},
      });
}
