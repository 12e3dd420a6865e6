// Scene commands and render plans on documents of 10k and 100k nodes, against two baselines
// measured in the same run: copying and validating the decoded document (what every command
// has to do at least) and plainly parsing and writing the document's text.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ratios.hpp"
#include "json/json.hpp"
#include "scene/apply.hpp"
#include "scene/change.hpp"
#include "scene/command.hpp"
#include "scene/document.hpp"
#include "scene/kept.hpp"
#include "scene/render_plan.hpp"
#include "scene/validation.hpp"

namespace {

using pelm::json::Value;
namespace json = pelm::json;
namespace scene = pelm::scene;

constexpr double kColumnStep = 400;
constexpr double kRowStep = 300;

int columns(int nodes) {
  int c = 1;
  while (c * c < nodes)
    ++c;
  return c;
}

// Nodes on a grid (320 by 240 boxes, 400 by 300 apart) with a prompt-like payload and members
// of the client's own; one edge for every second node.
std::string make_document_text(int count) {
  const int cols = columns(count);
  Value nodes = Value::array();
  for (int i = 0; i < count; ++i) {
    Value node;
    node["id"] = "node_" + std::to_string(i);
    node["type"] = i % 3 == 0 ? "image" : (i % 3 == 1 ? "text" : "video");
    node["title"] = "Node " + std::to_string(i);
    node["position"] = {{"x", (i % cols) * kColumnStep}, {"y", (i / cols) * kRowStep}};
    node["size"] = {{"width", 320.0}, {"height", 240.0}};
    node["zIndex"] = i;
    node["locked"] = i % 11 == 0;
    node["data"] = {
        {"prompt",
         "A watercolour landscape, soft light, wide angle, seed " + std::to_string(i * 7919)},
        {"assetUrl", "pelm-asset://asset_" + std::to_string(100000 + i)},
        {"tags", {"canvas", "draft"}},
        {"generation", {{"model", "model-" + std::to_string(i % 9)}, {"steps", 30}}},
    };
    nodes.push_back(std::move(node));
  }
  Value edges = Value::array();
  for (int i = 1; i < count; i += 2) {
    edges.push_back({{"id", "edge_" + std::to_string(i)},
                     {"from", {{"nodeId", "node_" + std::to_string(i - 1)}, {"portId", "out"}}},
                     {"to", {{"nodeId", "node_" + std::to_string(i)}, {"portId", nullptr}}}});
  }
  Value doc = {{"version", "1"},
               {"id", "scene_main"},
               {"projectId", "project_1"},
               {"title", "Bench"},
               {"revision", 42},
               {"createdAt", "2026-01-02T03:04:05+00:00"},
               {"updatedAt", "2026-01-02T03:04:05+00:00"},
               {"camera", {{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}}},
               {"nodes", std::move(nodes)},
               {"edges", std::move(edges)},
               {"clientState", {{"panel", "left"}}}};
  return json::write(doc);
}

// Bytes of heap in use (glibc's count).
std::size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Fixture {
  std::string text;
  scene::SceneDocument document;
  scene::SceneCommand move_one;
  scene::SceneCommand update_one;
  scene::SceneCommand move_batch;
  std::string move_one_text;
  std::string all_visible_payload;  // {"camera":..,"document":..,"viewport":..}
  std::string one_percent_payload;
  scene::SceneCamera one_percent_camera;
  std::string centre_id;                 // a node in the middle of the 1% view
  scene::SceneCommand move_centre;       // moves it by (5, -5)
  scene::SceneCommand move_centre_back;  // and back
  std::size_t all_visible_count = 0;
  std::size_t one_percent_count = 0;
  std::size_t document_bytes = 0;  // heap taken by the decoded document
};

scene::SceneCommand command(const std::string& text) {
  return scene::decode_scene_command(json::parse(text).value()).value();
}

// The payload of a render plan request around the document text, as a client would send it.
std::string plan_payload(const std::string& document_text, const scene::SceneCamera& camera,
                         const scene::RenderViewport& viewport) {
  return R"({"camera":)" + json::write(json::encode(camera)) + R"(,"document":)" + document_text +
         R"(,"viewport":)" + json::write(json::encode(viewport)) + "}";
}

const Fixture& fixture(int count) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(count);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  f.text = make_document_text(count);
  {
    Value parsed = json::parse(f.text).value();
    const std::size_t before = allocated_bytes();
    f.document = scene::decode_scene_document(parsed).value();
    f.document_bytes = allocated_bytes() - before;
  }
  const std::string middle = "node_" + std::to_string(count / 2);
  f.move_one_text = R"({"type":"node.move","nodeIds":[")" + middle + R"("],"delta":[5,-5]})";
  f.move_one = command(f.move_one_text);
  f.update_one = command(R"({"type":"node.update","nodeId":")" + middle +
                         R"(","changes":{"title":"Renamed","data":{"prompt":"new"}}})");
  std::string batch = R"({"type":"scene.batch","commands":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) batch += ",";
    batch += R"(["node.move",["node_)" + std::to_string((i * 7919) % count) + R"("],[1,1]])";
  }
  f.move_batch = command(batch + "]}");

  const scene::RenderViewport viewport{1920, 1080, 1};
  // The smallest zoom sees the whole grid.
  f.all_visible_payload = plan_payload(f.text, {0, 0, 0.01}, viewport);
  f.all_visible_count =
      scene::build_scene_render_plan(f.document, {0, 0, 0.01}, viewport).nodes.size();
  // A zoom on the grid's centre that sees about 1% of the nodes.
  const int cols = columns(count);
  const double cx = cols * kColumnStep / 2;
  const double cy = (count / cols) * kRowStep / 2;
  scene::SceneCamera best{};
  std::size_t best_count = 0;
  for (double zoom = 2; zoom > 0.01; zoom *= 0.97) {
    const scene::SceneCamera camera{viewport.width / 2 - cx * zoom, viewport.height / 2 - cy * zoom,
                                    zoom};
    const auto visible = scene::build_scene_render_plan(f.document, camera, viewport).nodes.size();
    best = camera;
    best_count = visible;
    if (visible * 100 >= static_cast<std::size_t>(count)) break;
  }
  f.one_percent_payload = plan_payload(f.text, best, viewport);
  f.one_percent_camera = best;
  f.one_percent_count = best_count;
  const int rows = (count + cols - 1) / cols;
  f.centre_id = "node_" + std::to_string((rows / 2) * cols + cols / 2);
  f.move_centre =
      command(R"({"type":"node.move","nodeIds":[")" + f.centre_id + R"("],"delta":[5,-5]})");
  f.move_centre_back =
      command(R"({"type":"node.move","nodeIds":[")" + f.centre_id + R"("],"delta":[-5,5]})");
  return fixtures.emplace(count, std::move(f)).first->second;
}

// ---- roads, shared by the timings and the memory figures

std::string parse_write_road(const std::string& text) {
  return json::write(json::parse(text).value());
}

// A command request: document and command read from text, the command applied, the new
// document written.
std::string command_road(const std::string& document_text, const std::string& command_text) {
  auto doc = scene::decode_scene_document(json::parse(document_text).value()).value();
  auto cmd = scene::decode_scene_command(json::parse(command_text).value()).value();
  auto next = scene::apply_scene_command(doc, cmd).value();
  // The answer is about as long as the request.
  std::string out;
  out.reserve(document_text.size() + 64);
  scene::append_scene_document(out, next);
  return out;
}

// A render plan request: the payload's text read, its members decoded (the document moved out
// of the payload), the plan of the document written in one pass.
std::string plan_road(const std::string& payload_text) {
  std::optional<scene::SceneDocument> doc;
  std::optional<scene::SceneCamera> camera;
  std::optional<scene::RenderViewport> viewport;
  {
    Value payload = json::parse(payload_text).value();
    doc = scene::decode_scene_document(std::move(payload["document"])).value();
    camera = scene::decode_scene_camera(payload["camera"]).value();
    viewport = scene::decode_render_viewport(payload["viewport"]).value();
  }
  // The answer is at most about the request plus the wrapper of each planned node.
  std::string out;
  out.reserve(payload_text.size() + 64 * doc->nodes.size());
  scene::append_scene_render_plan(out, *doc, *camera, *viewport);
  return out;
}

// ---- baselines

void CopyValidate(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    scene::SceneDocument copy = f.document;
    auto r = scene::validate_scene_document(copy);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(copy);
  }
}

void ParseWrite(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = parse_write_road(f.text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}

// ---- commands on decoded documents

template <scene::SceneCommand Fixture::*kCommand>
void Apply(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = scene::apply_scene_command(f.document, f.*kCommand);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void MoveOne(benchmark::State& state) {
  Apply<&Fixture::move_one>(state);
}
void UpdateOne(benchmark::State& state) {
  Apply<&Fixture::update_one>(state);
}
void MoveBatch1000(benchmark::State& state) {
  Apply<&Fixture::move_batch>(state);
}

// ---- from JSON text to JSON text

void MoveOneText(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = command_road(f.text, f.move_one_text);
    benchmark::DoNotOptimize(text);
  }
}

void Plan(benchmark::State& state, const std::string& payload_text) {
  for (auto _ : state) {
    auto text = plan_road(payload_text);
    benchmark::DoNotOptimize(text);
  }
}

// The resident memory a road needs beyond what the process holds when it starts.
template <class F>
long extra_peak_kib(F&& road) {
  malloc_trim(0);
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return -1;
  std::fputs("5", clear);  // resets the peak to the current resident size
  std::fclose(clear);
  const long before = pelm::bench::rss_kib();
  auto text = road();
  benchmark::DoNotOptimize(text);
  return pelm::bench::peak_rss_kib() - before;
}

void PlanAllVisibleText(benchmark::State& state) {
  Plan(state, fixture(static_cast<int>(state.range(0))).all_visible_payload);
}
void PlanOnePercentText(benchmark::State& state) {
  Plan(state, fixture(static_cast<int>(state.range(0))).one_percent_payload);
}

// ---- one edit on a kept scene, as the desktop host serves a canvas page: the command, what
// changed, then the plan of the same view and what changed in it, each answer written as text.
// The edit moves the node in the middle of the view there and back, turn by turn.

const scene::RenderViewport kView{1920, 1080, 1};

scene::SceneCamera edit_camera(const Fixture& f, bool all_visible) {
  return all_visible ? scene::SceneCamera{0, 0, 0.01} : f.one_percent_camera;
}

// Baselines: copying the ids of every node, and finding one node by id with a plain scan.
void CopyNodeIds(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::string> ids;
    ids.reserve(f.document.nodes.size());
    for (const auto& node : f.document.nodes)
      ids.push_back(node.id);
    benchmark::DoNotOptimize(ids);
  }
}

void FindOne(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto it = std::find_if(f.document.nodes.begin(), f.document.nodes.end(),
                           [&](const scene::SceneNode& n) { return n.id == f.centre_id; });
    benchmark::DoNotOptimize(it);
  }
}

// The kept road: the command carried out in place, the plan brought up to date.
void KeptEdit(benchmark::State& state, bool all_visible) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  const scene::SceneCamera camera = edit_camera(f, all_visible);
  scene::SceneDocument kept = f.document;
  scene::SceneTrack track = scene::track_scene(kept);
  scene::SceneRenderPlan sent = scene::build_scene_render_plan(kept, camera, kView);
  scene::scene_planned(track, kept);
  bool back = false;
  for (auto _ : state) {
    auto change =
        scene::apply_kept_scene_command(kept, track, back ? f.move_centre_back : f.move_centre);
    if (!change) state.SkipWithError(change.error().text().c_str());
    std::string answer = json::write(*change);
    auto next = scene::next_scene_render_plan(kept, track, std::move(sent), camera, kView);
    std::string plan_answer = json::write(next.change);
    sent = std::move(next.plan);
    back = !back;
    benchmark::DoNotOptimize(answer);
    benchmark::DoNotOptimize(plan_answer);
  }
}

// The whole-document road the host took before: the command on a copy, the two documents
// compared, the whole plan built and compared with the last one.
void WholeEdit(benchmark::State& state, bool all_visible) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  const scene::SceneCamera camera = edit_camera(f, all_visible);
  auto kept = std::make_shared<const scene::SceneDocument>(f.document);
  scene::SceneRenderPlan sent = scene::build_scene_render_plan(*kept, camera, kView);
  bool back = false;
  for (auto _ : state) {
    auto applied = scene::apply_scene_command(*kept, back ? f.move_centre_back : f.move_centre);
    if (!applied) state.SkipWithError(applied.error().text().c_str());
    auto next = std::make_shared<const scene::SceneDocument>(std::move(*applied));
    std::string answer = json::write(scene::scene_change(*kept, *next));
    kept = std::move(next);
    scene::SceneRenderPlan plan = scene::build_scene_render_plan(*kept, camera, kView);
    std::string plan_answer = json::write(scene::render_plan_change(sent, plan));
    sent = std::move(plan);
    back = !back;
    benchmark::DoNotOptimize(answer);
    benchmark::DoNotOptimize(plan_answer);
  }
}

void KeptEditView(benchmark::State& state) {
  KeptEdit(state, false);
}
void KeptEditAllVisible(benchmark::State& state) {
  KeptEdit(state, true);
}
void WholeEditView(benchmark::State& state) {
  WholeEdit(state, false);
}
void WholeEditAllVisible(benchmark::State& state) {
  WholeEdit(state, true);
}

// Repeated, so that the ratios can use the fastest repetition of each: the figures are meant to
// show the work done, not the other loads of a shared machine.
#define SCENE_BENCH(name) \
  BENCHMARK(name)->Arg(10'000)->Arg(100'000)->Repetitions(5)->Unit(benchmark::kMillisecond)
SCENE_BENCH(CopyValidate);
SCENE_BENCH(ParseWrite);
SCENE_BENCH(MoveOne);
SCENE_BENCH(UpdateOne);
SCENE_BENCH(MoveBatch1000);
SCENE_BENCH(MoveOneText);
SCENE_BENCH(PlanAllVisibleText);
SCENE_BENCH(PlanOnePercentText);
SCENE_BENCH(CopyNodeIds);
SCENE_BENCH(FindOne);
SCENE_BENCH(KeptEditView);
SCENE_BENCH(KeptEditAllVisible);
SCENE_BENCH(WholeEditView);
SCENE_BENCH(WholeEditAllVisible);

// Keeps the fastest real time per iteration of each benchmark over its repetitions.
class FastestRuns : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double t = run.GetAdjustedRealTime();
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/repeats:"));
      auto [it, fresh] = fastest.emplace(std::move(name), t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> fastest;
};

}  // namespace

int main(int argc, char** argv) {
  for (int count : {10'000, 100'000}) {
    const auto& f = fixture(count);
    std::printf(
        "%d nodes: document text %zu KiB, decoded %zu KiB; the views see %zu and %zu nodes\n",
        count, f.text.size() / 1024, f.document_bytes / 1024, f.all_visible_count,
        f.one_percent_count);
    std::printf(
        "%d nodes: resident memory needed beyond the fixtures: parse + write %ld KiB, node.move "
        "text to text %ld KiB, render plan (all visible) text to text %ld KiB\n",
        count, extra_peak_kib([&] { return parse_write_road(f.text); }),
        extra_peak_kib([&] { return command_road(f.text, f.move_one_text); }),
        extra_peak_kib([&] { return plan_road(f.all_visible_payload); }));
  }
  const long fixtures_kib = pelm::bench::rss_kib();

  std::vector<pelm::bench::Ratio> ratios;
  for (const char* n : {"10000", "100000"}) {
    const std::string s = n;
    const std::string floor = "CopyValidate/" + s;
    const std::string text = "ParseWrite/" + s;
    ratios.push_back(
        {s + " nodes: node.move (1 node) vs copy + validate", "MoveOne/" + s, floor, 2});
    ratios.push_back(
        {s + " nodes: node.update (1 node) vs copy + validate", "UpdateOne/" + s, floor, 2});
    ratios.push_back(
        {s + " nodes: batch of 1000 moves vs copy + validate", "MoveBatch1000/" + s, floor, 0});
    ratios.push_back(
        {s + " nodes: node.move text to text vs parse + write", "MoveOneText/" + s, text, 0});
    ratios.push_back({s + " nodes: render plan, all visible, vs parse + write",
                      "PlanAllVisibleText/" + s, text, 1.5});
    ratios.push_back({s + " nodes: render plan, 1% visible, vs parse + write",
                      "PlanOnePercentText/" + s, text, 1.5});
    const std::string ids = "CopyNodeIds/" + s;
    ratios.push_back(
        {s + " nodes: kept edit, 1% view, vs copying the node ids", "KeptEditView/" + s, ids, 8});
    ratios.push_back({s + " nodes: kept edit, 1% view, vs finding one node", "KeptEditView/" + s,
                      "FindOne/" + s, 0});
    ratios.push_back({s + " nodes: kept edit, all visible, vs copying the node ids",
                      "KeptEditAllVisible/" + s, ids, 0});
    ratios.push_back({s + " nodes: whole-document edit vs kept edit, 1% view", "WholeEditView/" + s,
                      "KeptEditView/" + s, 0});
    ratios.push_back({s + " nodes: whole-document edit vs kept edit, all visible",
                      "WholeEditAllVisible/" + s, "KeptEditAllVisible/" + s, 0});
  }

  // Repetitions of all benchmarks run in a random order, so that a load that comes and goes
  // weighs on the baselines as much as on what they are compared with.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int arg_count = static_cast<int>(args.size());
  benchmark::Initialize(&arg_count, args.data());
  FastestRuns reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios of the fastest repetitions:\n");
  pelm::bench::print_ratios(reporter.fastest, ratios);
  std::printf("resident memory with the fixtures built: %ld KiB\n", fixtures_kib);
  std::printf("peak resident memory: %ld KiB\n", pelm::bench::peak_rss_kib());
  benchmark::Shutdown();
  return 0;
}
