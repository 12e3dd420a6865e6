// The canvas's figures in the program's webview, each against a baseline measured in the same
// run: an edit (add, move, connect, delete) from its input to the frame that shows it against the
// same board's plain redraw; a save after ten edits against `scene.persistence.commitBatch` of
// the same edits through the router in this process; opening a project to its first frame
// against `projects.get` + `scene.buildRenderPlan` through the router in this process; the pan's
// frame interval against a minimal page drawing the same rectangles in the same webview; and,
// on a board ten times larger, an edit and the opening alone.
// The page side (web_bench.py) runs the real program under Xvfb through WebKitWebDriver.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/page_side.hpp"
#include "common/ratios.hpp"
#include "common/service.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelm::bench::percentile;
using pelm::bench::print_spread;
using pelm::bench::spread;
constexpr int kBaselineRuns = 7;
constexpr int kLargeNodes = 100'000;

// The large board's nodes: PELM_BENCH_WEB_LARGE=0 leaves it out (a quicker run while working on
// the first board's figures).
int large_nodes() {
  const char* chosen = std::getenv("PELM_BENCH_WEB_LARGE");
  return chosen != nullptr && std::string_view(chosen) == "0" ? 0 : kLargeNodes;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// The edits of the page's save, as the canvas sends them: twice a note added at a free place,
// moved, connected to the first node and deleted, then a note added and deleted; the snapshot is
// the board as it was, ten revisions on.
json save_edits() {
  json edits = json::array();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "node-bench-" + std::to_string(i);
    edits.push_back({{"type", "node.create"},
                     {"node",
                      {{"id", id},
                       {"type", "note"},
                       {"title", "Note"},
                       {"position", {{"x", -410}, {"y", -310}}},
                       {"size", {{"width", 220}, {"height", 120}}},
                       {"zIndex", 1},
                       {"data", {{"text", ""}}}}}});
    if (i < 2) {
      edits.push_back(
          {{"type", "node.move"}, {"nodeIds", {id}}, {"delta", {{"x", 0}, {"y", 230}}}});
      edits.push_back({{"type", "edge.create"},
                       {"edge",
                        {{"id", "edge-bench-" + std::to_string(i)},
                         {"from", {{"nodeId", id}, {"portId", nullptr}}},
                         {"to", {{"nodeId", "n0"}, {"portId", nullptr}}}}}});
    }
    edits.push_back({{"type", "node.delete"}, {"nodeId", id}});
  }
  return edits;
}

struct Baselines {
  std::vector<double> open_ms;  // projects.get + scene.buildRenderPlan
  std::vector<double> save_ms;  // scene.persistence.commitBatch
};

std::optional<Baselines> measure_baselines(json scene, const json& first_frame) {
  auto service = pelm::bench::ScratchService::start("web");
  if (!service) return std::nullopt;
  auto created =
      service->invoke("projects.create", {{"name", "Bench"}, {"document", {{"title", "Bench"}}}});
  if (!created) return std::nullopt;
  const std::string project = (*created)["id"];
  scene["projectId"] = project;
  if (!service->invoke(
          "projects.saveDocument",
          {{"projectId", project},
           {"expectedRevision", (*created)["revision"]},
           {"document", {{"id", project}, {"title", "Bench"}, {"canvasScene", scene}}}})) {
    return std::nullopt;
  }
  Baselines out;
  for (int run = 0; run < kBaselineRuns; ++run) {
    const auto began = std::chrono::steady_clock::now();
    auto record = service->invoke("projects.get", {{"projectId", project}});
    if (!record) return std::nullopt;
    json payload{{"document", std::move((*record)["document"]["canvasScene"])},
                 {"camera", first_frame["camera"]},
                 {"viewport", first_frame["viewport"]}};
    if (!service->invoke("scene.buildRenderPlan", std::move(payload))) return std::nullopt;
    out.open_ms.push_back(elapsed_ms(began));
  }
  const std::string scene_id = scene["id"];
  const std::int64_t base = scene["revision"];
  const json edits = save_edits();
  for (int run = 0; run < kBaselineRuns; ++run) {
    // Each save is a batch of its own: new operation ids, the revision moved on.
    const std::int64_t from = base + run * 10;
    scene["revision"] = from + 10;
    json operations = json::array();
    operations.push_back({{"operationId", "op-bench-" + std::to_string(run)},
                          {"sceneId", scene_id},
                          {"baseRevision", from},
                          {"nextRevision", from + 10},
                          {"operations", edits},
                          {"createdAt", "2026-01-01T00:00:00Z"}});
    json payload{{"projectId", project},
                 {"sceneId", scene_id},
                 {"snapshotRevision", from + 10},
                 {"scene", scene},
                 {"operations", std::move(operations)}};
    const auto began = std::chrono::steady_clock::now();
    if (!service->invoke("scene.persistence.commitBatch", std::move(payload))) return std::nullopt;
    out.save_ms.push_back(elapsed_ms(began));
  }
  return out;
}

std::vector<double> numbers(const json& values) {
  return values.get<std::vector<double>>();
}

// Every edit of a run, whatever its kind.
std::vector<double> all_edits(const json& edits) {
  std::vector<double> out;
  for (const auto& [kind, values] : edits.items()) {
    const auto these = numbers(values);
    out.insert(out.end(), these.begin(), these.end());
  }
  return out;
}

void report_edits(const std::string& board, const json& runs, double target_ms,
                  double target_ratio) {
  std::vector<double> p95s, redraws, ratios;
  std::vector<std::string> kinds;
  for (const auto& run : runs) {
    const double edit = percentile(all_edits(run["edit_ms"]), 0.95);
    const double redraw = percentile(numbers(run["redraw_ms"]), 0.95);
    p95s.push_back(edit);
    redraws.push_back(redraw);
    ratios.push_back(edit / redraw);
  }
  print_spread("an edit on " + board + ", input to the frame that shows it, p95", spread(p95s),
               " ms", target_ms);
  for (const auto& [kind, values] : runs[0]["edit_ms"].items()) {
    std::vector<double> kind_p95;
    for (const auto& run : runs)
      kind_p95.push_back(percentile(numbers(run["edit_ms"][kind]), 0.95));
    print_spread("  " + kind + ", p95", spread(kind_p95), " ms");
  }
  print_spread("  the same board's plain redraw, input to the frame, p95", spread(redraws), " ms");
  if (target_ratio > 0) {
    print_spread("  an edit vs the plain redraw (p95 / p95)", spread(ratios), "x", target_ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --open-only: the openings alone (no pans, edits or saves), for work on the opening's road.
  const bool open_only =
      std::any_of(argv + 1, argv + argc, [](std::string_view arg) { return arg == "--open-only"; });
  const fs::path board =
      fs::temp_directory_path() / ("pelm-bench-web-board-" + std::to_string(::getpid()) + ".json");
  std::vector<std::string> page_args = {
      "--binary",    PELM_DESKTOP_BINARY, "--minimal-page", PELM_MINIMAL_PAGE_DIR,
      "--board-out", board.string(),      "--large-nodes",  std::to_string(large_nodes())};
  if (open_only) page_args.emplace_back("--open-only");
  auto page = pelm::bench::run_page_side(PELM_BENCH_WEB_DIR "/web_bench.py", page_args);
  if (!page) return 1;
  json scene;
  {
    std::ifstream in(board);
    scene = json::parse(in, nullptr, false);
  }
  fs::remove(board);
  if (scene.is_discarded()) {
    std::cerr << "the board was not written\n";
    return 1;
  }
  const auto baselines = measure_baselines(std::move(scene), (*page)["first_frame"]);
  if (!baselines) {
    std::cerr << "the in-process baselines failed\n";
    return 1;
  }
  const json& runs = (*page)["runs"];
  const int nodes = (*page)["nodes"];
  std::printf("%d nodes on the board, %zu runs\n", nodes, runs.size());
  if (!open_only) report_edits(std::to_string(nodes) + " nodes", runs, 50, 2);

  std::vector<double> saves, opens, pans, minimal_pans, pan_ratios, draws;
  for (const auto& run : runs) {
    opens.push_back(run["open_ms"]);
    if (open_only) continue;
    saves.push_back(run["save_ms"]);
    pans.push_back(percentile(numbers(run["pan_intervals_ms"]), 0.95));
    minimal_pans.push_back(percentile(numbers(run["minimal_pan_intervals_ms"]), 0.95));
    pan_ratios.push_back(pans.back() / minimal_pans.back());
    draws.push_back(percentile(numbers(run["draw_ms"]), 0.95));
  }
  const auto ratios_to = [](const std::vector<double>& values, double baseline) {
    std::vector<double> out;
    for (double value : values)
      out.push_back(value / baseline);
    return spread(out);
  };
  if (!open_only) {
    const auto commit = spread(baselines->save_ms);
    print_spread("save after 10 edits, click to saved", spread(saves), " ms");
    print_spread("  scene.persistence.commitBatch of the same edits in-process", commit, " ms");
    print_spread("  save vs commitBatch", ratios_to(saves, commit.median), "x", 1.5);
  }
  const auto open = spread(baselines->open_ms);
  print_spread("opening the project to its first frame", spread(opens), " ms");
  print_spread("  projects.get + scene.buildRenderPlan in-process", open, " ms");
  print_spread("  opening vs the commands", ratios_to(opens, open.median), "x", 1.5);
  if (!open_only) {
    print_spread("pan frame interval, p95", spread(pans), " ms");
    print_spread("  the minimal page drawing the same rectangles, p95", spread(minimal_pans),
                 " ms");
    print_spread("  pan vs the minimal page (p95 / p95)", spread(pan_ratios), "x", 1.2);
    print_spread("  the canvas's drawing time per panned frame, p95", spread(draws), " ms");
  }

  const json& large = (*page)["large"];
  if (large.contains("error")) {
    std::printf("the board of %d nodes could not be measured: %s\n", large["nodes"].get<int>(),
                large["error"].get<std::string>().c_str());
  } else if (large.is_object()) {
    const std::string nodes_text = std::to_string(large["nodes"].get<int>()) + " nodes";
    if (!open_only) report_edits(nodes_text, json::array({large}), 100, 0);
    print_spread("opening a project of " + nodes_text + " to its first frame",
                 spread(large["open_ms"].get<std::vector<double>>()), " ms", 2000);
  }
  std::printf("peak resident memory of the bench process: %ld KiB\n", pelm::bench::peak_rss_kib());
  return 0;
}
