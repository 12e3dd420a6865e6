// The auto-generation scheduler over a large workspace: 200 projects of 50 generation slots,
// each slot holding a result of about 1 MiB (a workspace database of about 10 GiB). With the
// package enabled and every slot done, one tick lists every project and every slot and runs
// nothing; it is measured against listing the same project summaries and slots straight from
// the store on the calling thread, and against the floor: listing only the projects' and the
// slots' ids.
//
// Then what a project's generation inputs cost a tick and the page's auto-generation view: a
// project of 50 slots that a tick weighs (each due on its own columns, then held back), with
// 20,000 inputs as real use leaves them, against the same project without any.
//
// Then the pages' turn-on question (autoGenerationView.stakes): a workspace of 200 projects, one
// of whose slots are held back by Run nows of their revisions, against that project alone.
//
// Then the scheduler's own cost while idle: its thread's CPU time (and the whole process's,
// which holds the blocking pool that the tick's reads run on) over an idle period, once with the
// package disabled over the large workspace and once enabled over an empty one.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/scheduler.hpp"
#include "base/allocator.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "common/process_cpu.hpp"
#include "common/ratios.hpp"
#include "common/runtime.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "packages/builtins.hpp"
#include "packages/operations.hpp"
#include "packages/registry.hpp"
#include "records/generation.hpp"
#include "records/invocation.hpp"
#include "sdk/session_test_support.hpp"
#include "service/package_ops.hpp"
#include "service/runtime.hpp"
#include "shell/page_views.hpp"
#include "store/generation.hpp"
#include "store/projects.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace pelm;
using bench::process_cpu_ns;
using bench::with_process_cpu;
using json::Value;

// PELM_BENCH_PROJECTS scales the workspace down for a quick look.
const int kProjects =
    std::getenv("PELM_BENCH_PROJECTS") ? std::atoi(std::getenv("PELM_BENCH_PROJECTS")) : 200;
constexpr int kSlotsPerProject = 50;
constexpr std::size_t kResultBytes = std::size_t{1} << 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

// PELM_BENCH_WORKSPACE names a folder that keeps the large workspace from one run to the next:
// filled by the first run, read as it is by the later ones, never removed.
const char* const kKeptWorkspace = std::getenv("PELM_BENCH_WORKSPACE");
constexpr std::string_view kFilledMarker = "filled";

// A runtime on a data folder of its own (or the kept one), with the auto-generation package
// enabled or not.
struct Workspace {
  const bool kept;
  fs::path root;
  asio::thread_pool pool{4};
  std::shared_ptr<service::DesktopServiceRuntime> runtime;
  std::string client;

  explicit Workspace(bool enabled, bool keep = false)
      : kept(keep && kKeptWorkspace != nullptr),
        root(kept ? fs::path(kKeptWorkspace)
                  : fs::temp_directory_path() / ("pelm-scheduler-bench-" + ids::hex32())) {
    auto opened = bench::open_bench_runtime(root, pool);
    runtime = std::move(opened.runtime);
    client = std::move(opened.client);
    check(
        service::plugins_set_enabled(*runtime, client, packages::kAutoGenerationPackageId, enabled)
            .has_value(),
        "enable package");
  }
  ~Workspace() {
    runtime.reset();
    pool.join();
    if (kept) return;
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // kProjects projects of kSlotsPerProject ready slots, each with a result of kResultBytes; a
  // kept workspace is filled once.
  void fill() {
    if (kept && fs::exists(root / kFilledMarker)) {
      std::printf("workspace: kept in %s\n", root.c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    records::PelmInvokeResult result;
    result.model = "bench-model";
    result.kind = "text";
    result.operation.operation = "generate";
    result.operation.path = "/v1/generate";
    result.response = Value{{"id", "task-1"}, {"outputText", std::string(kResultBytes, 'x')}};
    const Value value = records::encode_pelm_invoke_result(result);
    for (int p = 0; p < kProjects; ++p) {
      const std::string project = "project-" + std::to_string(p);
      check(store::create_project(runtime->store, project, project, 1, Value{{"title", project}})
                .has_value(),
            "create project");
      for (int s = 0; s < kSlotsPerProject; ++s) {
        records::GenerationSlotSave save;
        save.id = project + "-slot-" + std::to_string(s);
        save.project_id = project;
        save.definition_id = "definition";
        save.instance_key = *save.id;
        save.capability = "text";
        save.object_binding = Value::object();
        save.input = Value{{"prompt", "a prompt"}};
        save.prompt = Value::object();
        save.references = Value::array();
        save.readiness_status = "ready";
        auto saved = store::save_generation_slot(runtime->store, save);
        check(saved.has_value(), "save slot");
        check(store::set_generation_slot_result(runtime->store, saved->id, saved->revision, value)
                  .has_value(),
              "store result");
      }
    }
    ::sync();
    if (kept) std::ofstream(root / kFilledMarker) << kProjects << " projects\n";
    std::printf("workspace: %d projects x %d slots, database %.1f GB, filled in %lld s\n",
                kProjects, kSlotsPerProject,
                static_cast<double>(fs::file_size(root / "workspace.sqlite3")) / 1e9,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
  }
};

automation::SchedulerOptions options() {
  return automation::SchedulerOptions{
      .invoke = [](std::shared_ptr<const service::DesktopServiceRuntime>, automation::InvokeRequest,
                   sdk::InvokeProgressSink) -> asio::awaitable<Result<records::PelmInvokeResult>> {
        co_return pelm::fail("bench_invocation_unexpected");
      },
  };
}

struct Large {
  Workspace workspace{true, true};
  net::Runtime io{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  automation::AutoGenerationScheduler scheduler{io.executor(), workspace.runtime, workspace.client,
                                                options()};

  Large() {
    workspace.fill();
    tick();  // the first enabled tick also writes "scheduler.enabled"
  }
  void tick() { asio::co_spawn(scheduler.executor(), scheduler.tick(), asio::use_future).get(); }
};

Large& large() {
  static Large l;
  return l;
}

// Every project's summary, then each project's slots, listed by `run` (which calls what it is
// given and waits for it).
template <class Run>
void list_everything(const store::WorkspaceStore& db, Run run) {
  auto projects = store::list_project_summaries(db);
  check(projects.has_value(), "list projects");
  std::size_t slots = 0;
  for (const auto& project : *projects) {
    run([&] {
      const records::GenerationSlotQuery query{
          .project_id = project.id, .definition_id = std::nullopt, .limit = 500};
      auto listed = store::list_generation_slots(db, query);
      check(listed.has_value(), "list slots");
      slots += listed->size();
    });
  }
  check(slots == std::size_t(kProjects) * kSlotsPerProject, "every slot listed");
}

void ListStraightFromStore(benchmark::State& state) {
  auto& l = large();
  for (auto _ : state) {
    list_everything(l.workspace.runtime->store, [](const auto& list) { list(); });
  }
}

// The same listing, each project's on the runtime's blocking pool as the tick does it.
void ListOnBlockingPool(benchmark::State& state) {
  auto& l = large();
  for (auto _ : state) {
    list_everything(l.workspace.runtime->store, [&](const auto& list) {
      std::promise<void> done;
      asio::post(l.workspace.pool, [&] {
        list();
        done.set_value();
      });
      done.get_future().get();
    });
  }
}

// The floor of any tick: every project's id, then the ids of its slots in the listing's order,
// with plain prepared statements on the calling thread.
void ListSlotIdsAlone(benchmark::State& state) {
  auto& l = large();
  with_process_cpu(state, [&] {
    std::size_t slots = 0;
    auto listed = l.workspace.runtime->store.locked([&](store::sqlite::Connection& db)
                                                        -> Result<void> {
      auto projects = db.prepare("SELECT id FROM projects ORDER BY updated_at DESC");
      if (!projects) return fail(std::move(projects.error()));
      auto ids = db.prepare(
          "SELECT id FROM generation_slots WHERE project_id=?1 ORDER BY updated_at DESC LIMIT 500");
      if (!ids) return fail(std::move(ids.error()));
      for (;;) {
        auto row = projects->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        auto project = projects->text(0);
        if (!project) return fail(std::move(project.error()));
        ids->reset();
        if (auto bound = store::sqlite::bind(*ids, *project); !bound)
          return fail(std::move(bound.error()));
        for (;;) {
          auto slot = ids->step();
          if (!slot) return fail(std::move(slot.error()));
          if (!*slot) break;
          benchmark::DoNotOptimize(ids->text(0));
          ++slots;
        }
      }
      return {};
    });
    check(listed.has_value(), "list ids");
    check(slots == std::size_t(kProjects) * kSlotsPerProject, "every slot id listed");
  });
}

void SchedulerTick(benchmark::State& state) {
  auto& l = large();
  with_process_cpu(state, [&] { l.tick(); });
}

BENCHMARK(ListStraightFromStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ListOnBlockingPool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ListSlotIdsAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(SchedulerTick)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A project that a person has worked in for a while: kBusyNodes nodes on its canvas, the first
// kBusySlots of them each bound to a generation slot saved kBusyRevisions times, and its history
// of generation inputs. Every slot is ready, committed, of a capability the defaults run and
// without a result, so a tick takes each on its own columns and weighs it: it reads the slot's
// Run now rows, finds its revision neither running nor paid, and then finds its node gone: the
// person deleted the slots' nodes and saved the canvas after their last save. So a tick weighs
// every slot all the way and runs none, with inputs or without.
constexpr int kBusyNodes = 200;
constexpr int kBusySlots = 50;
constexpr int kBusyRevisions = 20;
constexpr int kBusyInputs = 20'000;
const std::string kBusyProject = "busy";
const std::string kBusyScene = "scene-busy";

std::string node_id(int n) {
  return "node-" + std::to_string(n);
}

// A canvas node as the editor saves it.
Value canvas_node(int n) {
  return Value{{"data",
                {{"prompt", "a lighthouse on a cliff at dusk, number " + std::to_string(n)},
                 {"title", "Shot " + std::to_string(n)}}},
               {"height", 240},
               {"id", node_id(n)},
               {"type", n % 3 == 0 ? "text" : "image"},
               {"width", 320},
               {"x", 40 * (n % 20)},
               {"y", 300 * (n / 20)}};
}

Value canvas_scene(int first_node, std::int64_t revision) {
  Value scene{{"edges", Value::array()},
              {"id", kBusyScene},
              {"nodes", Value::array()},
              {"projectId", kBusyProject},
              {"revision", revision}};
  for (int n = first_node; n < kBusyNodes; ++n)
    scene["nodes"].push_back(canvas_node(n));
  return scene;
}

// The pages' time form ("2026-11-02T08:00:07.000Z"): `seconds` after the project's first input.
std::string requested_at(long long seconds) {
  const auto at = std::chrono::sys_days(std::chrono::year{2026} / 11 / 2) + std::chrono::hours(8) +
                  std::chrono::seconds(seconds);
  const std::string text = time::format_rfc3339(at);  // "...:SS+00:00"
  return text.substr(0, text.size() - 6) + ".000Z";
}

// The project's inputs in the order they were made, `count` of them. Of the requests, half are
// Run nows of its slots (a trace with "sent": true, then its end: its result's summary, mostly,
// or an error, a cancel or a dismissal), over each slot's revisions as they were saved; 30% are
// requests of no slot from its other nodes (road "prompt": a trace and its result); the rest
// are plain inputs of the Generate panel on any node. So some 55% of the rows are Run now rows,
// about 220 a slot. Each slot's Run nows of its current revision all ended without a result,
// the latest of them with an error, so none holds the revision back.
std::vector<records::GenerationInputRecord> busy_inputs(
    int count, const std::vector<std::int64_t>& revisions) {
  std::vector<records::GenerationInputRecord> out;
  out.reserve(static_cast<std::size_t>(count));
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % below;
  };
  long long seconds = 0;
  int requests = 0;
  const auto add = [&](int node, Value input) {
    seconds += 1 + static_cast<long long>(next(40));
    out.push_back(records::GenerationInputRecord{
        .id = "input-" + std::to_string(out.size()),
        .project_id = kBusyProject,
        .scene_id = kBusyScene,
        .node_id = node_id(node),
        .input = std::move(input),
        .requested_at = requested_at(seconds),
    });
  };
  while (static_cast<int>(out.size()) < count) {
    const std::uint64_t kind = next(10);
    const std::string request_id = "gen-" + std::to_string(requests++);
    if (kind < 5 && static_cast<int>(out.size()) + 2 <= count) {
      // A Run now; the slots' revisions advance with the project's history.
      const int slot = static_cast<int>(next(kBusySlots));
      const int phase = static_cast<int>(out.size()) * kBusyRevisions / count;
      const std::int64_t revision = revisions[slot] - (kBusyRevisions - 1 - phase);
      const bool current = revision == revisions[slot];
      Value record{{"kind", slot % 3 == 0 ? "text" : "image"},
                   {"model", slot % 3 == 0 ? "chat-model" : "image-model"},
                   {"prompt", canvas_node(slot)["data"]["prompt"]},
                   {"requestId", request_id},
                   {"revision", revision},
                   {"road", "run"},
                   {"slotId", kBusyProject + "-slot-" + std::to_string(slot)}};
      Value trace = record;
      trace["run"] = "run-" + std::to_string(seconds / 86400);
      trace["sent"] = true;
      add(slot, std::move(trace));
      Value end = std::move(record);
      const std::uint64_t how = next(10);
      if (current || how == 0) {
        if (how < 4) {
          end["error"] = "The service answered 503: busy, try again later.";
        } else if (how < 7) {
          end["cancelled"] = true;
          end["paid"] = true;
        } else {
          end["dismissed"] = true;
        }
      } else if (slot % 3 == 0) {
        end["result"] = Value{{"text", std::string(180, 'w')}};
      } else {
        end["result"] = Value{{"assetId", "asset-" + request_id},
                              {"mime", "image/webp"},
                              {"name", "generated-" + request_id + ".webp"}};
      }
      add(slot, std::move(end));
    } else if (kind < 8 && static_cast<int>(out.size()) + 2 <= count) {
      const int node = kBusySlots + static_cast<int>(next(kBusyNodes - kBusySlots));
      Value record{{"kind", "image"},
                   {"model", "image-model"},
                   {"prompt", canvas_node(node)["data"]["prompt"]},
                   {"requestId", request_id},
                   {"road", "prompt"}};
      Value trace = record;
      trace["run"] = "run-" + std::to_string(seconds / 86400);
      trace["sent"] = true;
      add(node, std::move(trace));
      record["result"] = Value{{"assetId", "asset-" + request_id},
                               {"mime", "image/webp"},
                               {"name", "generated-" + request_id + ".webp"}};
      add(node, std::move(record));
    } else {
      const int node = static_cast<int>(next(kBusyNodes));
      add(node, Value{{"kind", "image"},
                      {"model", "image-model"},
                      {"parameters", {{"quality", "high"}, {"size", "1024x1024"}}},
                      {"prompt", canvas_node(node)["data"]["prompt"]}});
    }
  }
  // A cancelled or dismissed latest Run now holds its revision back: each slot's latest Run now
  // of its current revision failed (a failure leaves the scheduler its tries).
  const std::string slot_prefix = kBusyProject + "-slot-";
  std::vector<bool> settled(kBusySlots, false);
  for (auto row = out.rbegin(); row != out.rend(); ++row) {
    const std::string* slot_id = json::find_text(row->input, "slotId");
    if (slot_id == nullptr || row->input.contains("sent")) continue;
    const int slot = std::stoi(slot_id->substr(slot_prefix.size()));
    if (settled[slot] || row->input["revision"] != revisions[slot]) continue;
    settled[slot] = true;
    row->input.erase("cancelled");
    row->input.erase("dismissed");
    row->input.erase("paid");
    row->input["error"] = "The service answered 503: busy, try again later.";
  }
  return out;
}

// A workspace of the one busy project, with `inputs` generation inputs, and a scheduler over
// it.
struct Busy {
  Workspace workspace{true};
  automation::AutoGenerationScheduler scheduler;

  Busy(net::Runtime& io, int inputs)
      : scheduler(io.executor(), workspace.runtime, workspace.client, options()) {
    const store::WorkspaceStore& db = workspace.runtime->store;
    auto project =
        store::create_project(db, kBusyProject, kBusyProject, 1,
                              Value{{"canvasScene", canvas_scene(0, 0)}, {"title", kBusyProject}});
    check(project.has_value(), "create the busy project");
    std::vector<std::int64_t> revisions;
    for (int s = 0; s < kBusySlots; ++s) {
      records::GenerationSlotSave save;
      save.id = kBusyProject + "-slot-" + std::to_string(s);
      save.project_id = kBusyProject;
      save.definition_id = "definition";
      save.instance_key = *save.id;
      save.capability = s % 3 == 0 ? "text" : "image";
      save.object_binding = Value{{"kind", "scene.node"},
                                  {"nodeId", node_id(s)},
                                  {"projectId", kBusyProject},
                                  {"sceneId", kBusyScene}};
      save.input = Value{{"prompt", canvas_node(s)["data"]["prompt"]}};
      save.prompt = Value::object();
      save.references = Value::array();
      save.readiness_status = "ready";
      for (int r = 0; r < kBusyRevisions; ++r) {
        auto saved = store::save_generation_slot(db, save);
        check(saved.has_value(), "save a busy slot");
        save.base_revision = saved->revision;
      }
      revisions.push_back(*save.base_revision);
    }
    // The person deleted the slots' nodes and saved the canvas.
    Value document = project->document;
    document["canvasScene"] = canvas_scene(kBusySlots, 1);
    check(store::save_project(db, kBusyProject, project->revision, document).has_value(),
          "save the canvas");
    for (const records::GenerationInputRecord& input : busy_inputs(inputs, revisions))
      check(store::append_generation_input(db, input).has_value(), "append an input");

    // Every slot is weighed, held back by its gone node alone, and none is run.
    const auto status = service::plugins_auto_generation_status(*workspace.runtime);
    const records::AutomationConfiguration configuration =
        packages::automation_in_force(status.configuration);
    auto heads = automation::weighed_slot_heads(*workspace.runtime, workspace.client,
                                                std::span(&kBusyProject, 1), configuration);
    check(heads[0].has_value() && heads[0]->size() == std::size_t{kBusySlots}, "busy heads");
    for (const store::GenerationSlotHead& head : *heads[0]) {
      check(head.bound_node_missing && !head.run_now_open && !head.run_now_paid &&
                !automation::is_due(head, configuration),
            "every busy slot weighed and held back by its gone node");
    }
    tick();  // the first enabled tick also writes "scheduler.enabled"
  }
  void tick() { asio::co_spawn(scheduler.executor(), scheduler.tick(), asio::use_future).get(); }
  Result<Value> view() const {
    return shell::auto_generation_view(
        service::DesktopServiceHandle{workspace.client, workspace.runtime},
        Value{{"projectId", kBusyProject}});
  }
};

// The busy project with its inputs and without, each in a workspace of its own.
struct BusyPair {
  net::Runtime io{net::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Busy with_inputs{io, kBusyInputs};
  Busy without_inputs{io, 0};
};

BusyPair& busy() {
  static BusyPair pair;
  return pair;
}

void TickOverInputs(benchmark::State& state) {
  auto& b = busy().with_inputs;
  with_process_cpu(state, [&] { b.tick(); });
}

void TickWithoutInputs(benchmark::State& state) {
  auto& b = busy().without_inputs;
  with_process_cpu(state, [&] { b.tick(); });
}

void ViewOverInputs(benchmark::State& state) {
  const auto& b = busy().with_inputs;
  with_process_cpu(state, [&] { check(b.view().has_value(), "view"); });
}

void ViewWithoutInputs(benchmark::State& state) {
  const auto& b = busy().without_inputs;
  with_process_cpu(state, [&] { check(b.view().has_value(), "view"); });
}

BENCHMARK(TickWithoutInputs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TickOverInputs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ViewWithoutInputs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ViewOverInputs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The turn-on question (autoGenerationView.stakes): every slot of the workspace that a tick
// would take but a paid request of its revision holds back. A workspace of kStakesProjects
// projects, one of them at stake, against a workspace of that project alone. The project at
// stake has kStakeSlots canvas slots, each saved twice: a Run now of its first revision failed,
// and one of its current revision holds it, cut off by an earlier process (a trace without an
// end) for the even slots, ended with its result (paid) for the odd. Each other project has
// kQuietSlots slots on its canvas that a tick does not take on their own columns: the first
// three hold a small result, the last is blocked (an input has no media yet).
constexpr int kStakesProjects = 200;
constexpr int kStakeSlots = 50;
constexpr int kQuietSlots = 4;
const std::string kStakeProject = "at-stake";

// A project's canvas of `nodes` nodes, as the editor saves it.
Value project_document(const std::string& project, int nodes) {
  Value scene{{"edges", Value::array()},
              {"id", "scene-" + project},
              {"nodes", Value::array()},
              {"projectId", project},
              {"revision", 0}};
  for (int n = 0; n < nodes; ++n)
    scene["nodes"].push_back(canvas_node(n));
  return Value{{"canvasScene", std::move(scene)}, {"title", project}};
}

// A node's slot as the pages save it (workbench.slots.save), new: the store names it.
records::GenerationSlotSave canvas_slot(const std::string& project, int node,
                                        std::string readiness) {
  const std::string capability = node % 3 == 0 ? "text" : "image";
  const Value prompt = canvas_node(node)["data"]["prompt"];
  records::GenerationSlotSave save;
  save.project_id = project;
  save.definition_id = "canvas.node";
  save.instance_key = node_id(node);
  save.capability = capability;
  save.object_binding = Value{{"kind", "scene.node"},
                              {"nodeId", node_id(node)},
                              {"projectId", project},
                              {"sceneId", "scene-" + project}};
  save.input = Value{{"kind", capability},
                     {"media", Value::array()},
                     {"model", ""},
                     {"parameters", Value::object()},
                     {"prompt", prompt}};
  save.prompt = Value{{"text", prompt}};
  save.references = Value::array();
  save.readiness_status = std::move(readiness);
  return save;
}

// What a slot that auto-generation ran holds: a short text.
Value small_result() {
  records::PelmInvokeResult result;
  result.model = "chat-model";
  result.kind = "text";
  result.operation.operation = "generate";
  result.operation.path = "/v1/generate";
  result.response = Value{{"id", "task-1"}, {"outputText", std::string(600, 'w')}};
  return records::encode_pelm_invoke_result(result);
}

// One slot at stake, as the answer must list it.
struct Stake {
  std::string slot_id;
  std::int64_t revision = 0;
  std::string node_id;
  std::string request_id;
  bool paid_result = false;
};

// A workspace of `projects` projects, one of them at stake, with auto-generation off (the
// question is asked before turning it on).
struct Stakes {
  Workspace workspace{false};
  std::vector<Stake> expected;

  explicit Stakes(int projects) {
    const store::WorkspaceStore& db = workspace.runtime->store;
    check(store::create_project(db, kStakeProject, kStakeProject, 1,
                                project_document(kStakeProject, kStakeSlots + 10))
              .has_value(),
          "create the project at stake");
    long long seconds = 0;
    int requests = 0;
    // A Run now's trace as the host writes it when the request leaves, and its end (none: cut
    // off).
    const auto run_now = [&](const records::GenerationSlotRecord& slot, int node,
                             std::optional<Value> end) {
      const std::string request_id = "gen-" + std::to_string(requests++);
      Value record{{"kind", slot.capability},
                   {"model", slot.capability == "text" ? "chat-model" : "image-model"},
                   {"prompt", canvas_node(node)["data"]["prompt"]},
                   {"requestId", request_id},
                   {"revision", slot.revision},
                   {"road", "run"},
                   {"slotId", slot.id}};
      const auto append = [&](Value input) {
        seconds += 20;
        check(store::append_generation_input(
                  db, records::GenerationInputRecord{.id = "input-" + std::to_string(seconds),
                                                     .project_id = kStakeProject,
                                                     .scene_id = "scene-" + kStakeProject,
                                                     .node_id = node_id(node),
                                                     .input = std::move(input),
                                                     .requested_at = requested_at(seconds)})
                  .has_value(),
              "append a Run now row");
      };
      Value trace = record;
      trace["run"] = "run-0";
      trace["sent"] = true;
      append(std::move(trace));
      if (end) {
        for (auto& [key, value] : end->items())
          record[key] = value;
        append(std::move(record));
      }
      return request_id;
    };
    for (int s = 0; s < kStakeSlots; ++s) {
      records::GenerationSlotSave save = canvas_slot(kStakeProject, s, "ready");
      auto first = store::save_generation_slot(db, save);
      check(first.has_value(), "save a slot at stake");
      run_now(*first, s, Value{{"error", "The service answered 503: busy, try again later."}});
      save.id = first->id;
      save.base_revision = first->revision;
      save.input["parameters"] = Value{{"size", "1024x1024"}};
      auto slot = store::save_generation_slot(db, save);
      check(slot.has_value(), "save a slot at stake again");
      const bool paid = s % 2 == 1;
      std::optional<Value> end;
      if (paid && slot->capability == "text") {
        end = Value{{"result", {{"text", std::string(180, 'w')}}}};
      } else if (paid) {
        end = Value{{"result",
                     {{"assetId", "asset-" + std::to_string(requests)},
                      {"mime", "image/webp"},
                      {"name", "generated-" + std::to_string(requests) + ".webp"}}}};
      }
      const std::string request_id = run_now(*slot, s, std::move(end));
      expected.push_back(Stake{.slot_id = slot->id,
                               .revision = slot->revision,
                               .node_id = node_id(s),
                               .request_id = request_id,
                               .paid_result = paid});
    }
    const Value result = small_result();
    for (int p = 1; p < projects; ++p) {
      const std::string project = "project-" + std::to_string(p);
      check(
          store::create_project(db, project, project, 1, project_document(project, 8)).has_value(),
          "create a quiet project");
      for (int s = 0; s < kQuietSlots; ++s) {
        auto slot = store::save_generation_slot(
            db, canvas_slot(project, s, s + 1 < kQuietSlots ? "ready" : "blocked"));
        check(slot.has_value(), "save a quiet slot");
        if (s + 1 < kQuietSlots) {
          check(store::set_generation_slot_result(db, slot->id, slot->revision, result).has_value(),
                "store a quiet slot's result");
        }
      }
    }
    check_answer();
  }

  Result<Value> answer() const {
    return shell::auto_generation_stakes(
        service::DesktopServiceHandle{workspace.client, workspace.runtime}, Value::object());
  }

  // The answer lists exactly the slots at stake, each with its revision, node and the Run now
  // that holds it.
  void check_answer() const {
    auto got = answer();
    check(got.has_value(), "stakes answer");
    const Value& slots = (*got)["slots"];
    check(slots.is_array() && slots.size() == expected.size(), "one entry per slot at stake");
    for (const Stake& stake : expected) {
      const auto entry = std::find_if(slots.begin(), slots.end(), [&](const Value& slot) {
        return slot["slotId"] == stake.slot_id;
      });
      check(entry != slots.end(), "every slot at stake listed");
      const Value& request = (*entry)["request"];
      check((*entry)["projectId"] == kStakeProject && (*entry)["revision"] == stake.revision &&
                (*entry)["nodeId"] == stake.node_id &&
                (*entry)["paidResult"] == stake.paid_result && request.is_object() &&
                request["requestId"] == stake.request_id && request["road"] == "run" &&
                request["nodeId"] == stake.node_id &&
                request["state"] == (stake.paid_result ? "done" : "interrupted"),
            "each slot at stake with its revision, node and the Run now that holds it");
    }
  }
};

// The workspace of 200 projects and that of the project at stake alone.
struct StakesPair {
  Stakes many{kStakesProjects};
  Stakes alone{1};
};

StakesPair& stakes() {
  static StakesPair pair;
  return pair;
}

void StakesAmongProjects(benchmark::State& state) {
  const auto& s = stakes().many;
  with_process_cpu(state, [&] { check(s.answer().has_value(), "stakes"); });
}

void StakesOfProjectAlone(benchmark::State& state) {
  const auto& s = stakes().alone;
  with_process_cpu(state, [&] { check(s.answer().has_value(), "stakes"); });
}

BENCHMARK(StakesOfProjectAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StakesAmongProjects)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nanoseconds the thread named `name` has run on a CPU (the first field of its schedstat).
long long thread_cpu_ns(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    long long ns = -1;
    schedstat >> ns;
    return ns;
  }
  return -1;
}

// The scheduler on its own thread for `seconds`, ticking every 500 ms: CPU time as a percentage
// of one core, of its thread and of the whole process.
void measure_idle(const char* label, const std::shared_ptr<service::DesktopServiceRuntime>& runtime,
                  const std::string& client, int seconds) {
  auto thread = automation::AutoGenerationThread::start(runtime, client, options());
  check(thread != nullptr, "start scheduler thread");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the first tick
  const std::string name(automation::kSchedulerThreadName);
  const long long thread_start = thread_cpu_ns(name);
  const long long process_start = process_cpu_ns();
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long thread_used = thread_cpu_ns(name) - thread_start;
  const long long process_used = process_cpu_ns() - process_start;
  const double wall_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - wall_start)
                                                 .count());
  thread->stop();
  std::printf(
      "idle %s over %d s: scheduler thread %.4f%% of one core (%.2f ms), process %.4f%% "
      "(%.2f ms) (target < 1%%) %s\n",
      label, seconds, 100.0 * static_cast<double>(thread_used) / wall_ns,
      static_cast<double>(thread_used) / 1e6, 100.0 * static_cast<double>(process_used) / wall_ns,
      static_cast<double>(process_used) / 1e6,
      static_cast<double>(process_used) / wall_ns < 0.01 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings, as the desktop process applies them at start.
  (void)pelm::allocator::configure_process_allocator();
  using pelm::bench::Ratio;
  const int status = pelm::bench::run_with_ratios(
      argc, argv,
      {Ratio{"scheduler tick vs listing the summaries and slots from the store",
             "SchedulerTick/iterations:5/real_time", "ListStraightFromStore/iterations:3/real_time",
             1.5, true},
       Ratio{"scheduler tick vs listing the projects' and slots' ids alone",
             "SchedulerTick/iterations:5/real_time", "ListSlotIdsAlone/iterations:5/real_time", 2.0,
             true},
       Ratio{"scheduler tick over a project of 20,000 generation inputs vs none",
             "TickOverInputs/real_time", "TickWithoutInputs/real_time", 1.2, true},
       Ratio{"auto-generation view of a project of 20,000 generation inputs vs none",
             "ViewOverInputs/real_time", "ViewWithoutInputs/real_time", 1.2, true},
       Ratio{"auto-generation stakes over 200 projects, one at stake, vs that project alone",
             "StakesAmongProjects/real_time", "StakesOfProjectAlone/real_time", 1.5, true}});

  const int seconds = std::getenv("PELM_BENCH_IDLE_SECONDS")
                          ? std::atoi(std::getenv("PELM_BENCH_IDLE_SECONDS"))
                          : 10;
  {
    auto& l = large();
    check(service::plugins_set_enabled(*l.workspace.runtime, l.workspace.client,
                                       packages::kAutoGenerationPackageId, false)
              .has_value(),
          "disable package");
    measure_idle("(package disabled, large workspace)", l.workspace.runtime, l.workspace.client,
                 seconds);
  }
  {
    Workspace empty(true);
    measure_idle("(package enabled, empty workspace)", empty.runtime, empty.client, seconds);
  }
  return status;
}
