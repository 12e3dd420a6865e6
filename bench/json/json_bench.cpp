// Reading and writing a scene-like document of about 5 MB (10k nodes with nested data), against
// nlohmann's own parse and dump of the same text, with simdjson's DOM parse as the ceiling.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "common/ratios.hpp"
#include "json/json.hpp"
#include "json/written_form.hpp"

namespace {

// Builds one scene text on the first call and hands the same read-only string to the benchmarks
// below. The parse and form-check functions work on that text directly, while the write functions
// parse it once before their loops, so only the writing is timed. main asks for the text before
// any benchmark runs, which keeps the cost of building it out of the figures. main then pairs the
// benchmarks by name to get the speed ratios.
const std::string& document_text() {
  static const std::string text = [] {
    using pelm::json::Value;
    Value nodes = Value::array();
    for (int i = 0; i < 10'000; ++i) {
      Value node;
      node["id"] = "node_" + std::to_string(i);
      node["type"] = i % 3 == 0 ? "image" : (i % 3 == 1 ? "text" : "video");
      // The minus applies to the int, so node 0 gets 0.0 and not -0.0; node 2 gets x 26.5 and y
      // -15.0.
      node["position"] = {{"x", i * 13.25}, {"y", -i * 7.5}};
      // Heights run from 240 to 256; node 20 gets 240 + 3 = 243.
      node["size"] = {{"width", 320.0}, {"height", 240.0 + i % 17}};
      node["zIndex"] = i;
      node["locked"] = i % 11 == 0;
      // The title brings quotes that need escaping and a non-ASCII letter, so string handling is
      // not measured on plain ASCII alone. The largest seed, 9999 * 7919 = 79182081, fits in an
      // int; a node count above about 271000 would overflow it.
      node["data"] = {
          {"title", "Node title number " + std::to_string(i) + " with \"quotes\" and é"},
          {"prompt",
           "A watercolour landscape, soft light, wide angle, seed " + std::to_string(i * 7919)},
          {"assetUrl", "pelm-asset://asset_" + std::to_string(100000 + i)},
          {"tags", {"canvas", "draft", "v" + std::to_string(i % 5)}},
          {"generation",
           {{"model", "model-" + std::to_string(i % 9)},
            {"steps", 30},
            {"guidance", 7.5},
            {"history",
             {{{"at", "2026-01-02T03:04:05.120+00:00"}, {"ok", true}},
              {{"at", "2026-01-02T03:05:06+00:00"}, {"ok", false}}}}}},
      };
      nodes.push_back(std::move(node));
    }
    Value edges = Value::array();
    // Odd steps join separate pairs, node_0 to node_1, then node_2 to node_3, which gives 5000
    // edges with each node in exactly one.
    for (int i = 1; i < 10'000; i += 2) {
      edges.push_back({{"id", "edge_" + std::to_string(i)},
                       {"source", {{"nodeId", "node_" + std::to_string(i - 1)}, {"port", "out"}}},
                       {"target", {{"nodeId", "node_" + std::to_string(i)}, {"port", "in"}}}});
    }
    Value doc = {{"id", "scene_main"},
                 {"revision", 42},
                 {"camera", {{"x", 0.0}, {"y", 0.0}, {"zoom", 1.0}}},
                 {"nodes", std::move(nodes)},
                 {"edges", std::move(edges)}};
    return pelm::json::write(doc);
  }();
  return text;
}

void OurParse(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so freeing the parsed tree is part of the
    // time, as it is in NlohmannParse.
    auto v = pelm::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OurParse)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

void SimdjsonParse(benchmark::State& state) {
  const auto& text = document_text();
  // simdjson reads past the end of its input, so it needs a padded copy; making it here keeps the
  // copy out of the timing.
  simdjson::padded_string padded(text);
  // The parser owns the memory behind each parsed document and reuses it on the next pass, so a
  // result is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SimdjsonParse)->Unit(benchmark::kMillisecond);

// What an opening pays to hand a stored text on as it stands: one check of its form.
void OurWrittenFormCheck(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    // The text is the output of write, so the check runs on what our own writer produces.
    bool written = pelm::json::is_written_form(text);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(OurWrittenFormCheck)->Unit(benchmark::kMillisecond);

void OurWrite(benchmark::State& state) {
  auto value = pelm::json::parse(document_text()).value();
  for (auto _ : state) {
    auto text = pelm::json::write(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(OurWrite)->Unit(benchmark::kMillisecond);

void NlohmannDump(benchmark::State& state) {
  auto value = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);

void OurWritePretty(benchmark::State& state) {
  auto value = pelm::json::parse(document_text()).value();
  for (auto _ : state) {
    auto text = pelm::json::write_pretty(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(OurWritePretty)->Unit(benchmark::kMillisecond);

void NlohmannDumpPretty(benchmark::State& state) {
  auto value = nlohmann::json::parse(document_text());
  for (auto _ : state) {
    // The argument is the indent width, two spaces per level.
    auto text = value.dump(2);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(NlohmannDumpPretty)->Unit(benchmark::kMillisecond);

}  // namespace

// The ratio names must equal the registered benchmark names. Adding MinTime or UseRealTime to a
// benchmark appends a suffix such as "/real_time" to its name, and the strings here must then
// change with it. As an example of the ratio, 30 ms for the baseline and 10 ms for ours gives 3.0.
int main(int argc, char** argv) {
  std::printf("document: %zu bytes\n", document_text().size());
  // Speed ratios: the baseline's time over ours (>= 1.0 means we are not slower).
  return pelm::bench::run_with_ratios(
      argc, argv,
      {
          {"reader speed vs nlohmann parse", "NlohmannParse", "OurParse", 1.0, false},
          {"reader speed vs simdjson DOM (ceiling)", "SimdjsonParse", "OurParse", 0, false},
          {"written-form check vs our parse", "OurParse", "OurWrittenFormCheck", 3.0, false},
          {"writer speed vs nlohmann dump", "NlohmannDump", "OurWrite", 1.0, false},
          {"pretty writer speed vs nlohmann dump(2)", "NlohmannDumpPretty", "OurWritePretty", 1.0,
           false},
      });
}
