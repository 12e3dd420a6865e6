// Serving embedded web assets: looking a path up in the asset map and decompressing its Brotli
// data, against decompressing the same bytes with the Brotli library alone. Measured on the
// embedded table as built, and on a generated front-end build of the shipped shape (36 files,
// 27 of them JavaScript, about 10 MB uncompressed) packed the same way.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "common/ratios.hpp"
#include "shell/embedded_assets.hpp"

namespace {

using pelm::shell::EmbeddedAsset;

struct GeneratedBuild {
  std::deque<std::string> paths;
  std::deque<std::string> compressed;
  std::vector<EmbeddedAsset> table;  // sorted by path
  std::uint64_t total_size = 0;
};

// JavaScript-like text: repeated identifiers and literals with some variety, so that it
// compresses about as well as a bundler's output (5 to 6 times).
std::string module_text(std::size_t size, std::uint32_t seed) {
  std::string out;
  out.reserve(size + 128);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += "function f" + std::to_string(x % 5000) + "(e,t){const n=e.get(\"k" +
           std::to_string(x % 997) + "\");if(n&&t>" + std::to_string(x % 1000) +
           ")return n.render(t);return null}\n";
  }
  out.resize(size);
  return out;
}

const GeneratedBuild& generated_build() {
  static const GeneratedBuild build = [] {
    GeneratedBuild b;
    // 27 modules (one large entry module), 3 stylesheets, 3 pages, 1 model, 2 licence texts.
    std::vector<std::pair<std::string, std::size_t>> files;
    files.emplace_back("/assets/index-3f9a.js", 6'652'313);
    for (int i = 0; i < 26; ++i) {
      files.emplace_back("/assets/chunk-" + std::to_string(i) + ".js", 90'000 + i * 1'000);
    }
    for (int i = 0; i < 3; ++i)
      files.emplace_back("/assets/style-" + std::to_string(i) + ".css", 40'000);
    for (const char* page :
         {"/index.html", "/workbench-card-host.html", "/vendor/desk/index.html"}) {
      files.emplace_back(page, 2'000);
    }
    files.emplace_back("/vendor/desk/mannequin.glb", 750'464);
    files.emplace_back("/vendor/desk/LICENSE.txt", 1'100);
    files.emplace_back("/vendor/desk/THIRD_PARTY.txt", 12'000);
    std::sort(files.begin(), files.end());
    std::uint32_t seed = 1;
    for (const auto& [path, size] : files) {
      const std::string content = module_text(size, seed++);
      std::string packed(BrotliEncoderMaxCompressedSize(content.size()), '\0');
      std::size_t packed_size = packed.size();
      BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                            reinterpret_cast<const std::uint8_t*>(content.data()), &packed_size,
                            reinterpret_cast<std::uint8_t*>(packed.data()));
      packed.resize(packed_size);
      b.paths.push_back(path);
      b.compressed.push_back(std::move(packed));
      const std::string& bytes = b.compressed.back();
      b.table.push_back(
          EmbeddedAsset{b.paths.back(),
                        {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()},
                        content.size()});
      b.total_size += content.size();
    }
    return b;
  }();
  return build;
}

// Lookup and decompression of every asset of `table`, as the webview's asset handler serves it.
void serve_all(benchmark::State& state, std::span<const EmbeddedAsset> table) {
  for (auto _ : state) {
    for (const EmbeddedAsset& wanted : table) {
      const EmbeddedAsset* asset = pelm::shell::find_asset(table, wanted.path);
      auto content = pelm::shell::decompress_asset(*asset);
      benchmark::DoNotOptimize(content);
    }
  }
}

// The floor: the Brotli library decompressing the same bytes into a buffer of the known size.
void decompress_all(benchmark::State& state, std::span<const EmbeddedAsset> table) {
  for (auto _ : state) {
    for (const EmbeddedAsset& asset : table) {
      std::string out(asset.size, '\0');
      std::size_t size = out.size();
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
      benchmark::DoNotOptimize(out);
    }
  }
}

void ServeEmbedded(benchmark::State& state) {
  serve_all(state, pelm::shell::embedded_assets());
}
void BrotliEmbedded(benchmark::State& state) {
  decompress_all(state, pelm::shell::embedded_assets());
}
void ServeGenerated(benchmark::State& state) {
  serve_all(state, generated_build().table);
}
void BrotliGenerated(benchmark::State& state) {
  decompress_all(state, generated_build().table);
}

// Reaching the three tables: what start-up pays for them (they are constant data).
void OpenTables(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelm::shell::embedded_assets());
    benchmark::DoNotOptimize(pelm::shell::global_script_hashes());
    benchmark::DoNotOptimize(pelm::shell::page_script_hashes());
  }
}

BENCHMARK(ServeEmbedded)->MinTime(1.0);
BENCHMARK(BrotliEmbedded)->MinTime(1.0);
BENCHMARK(ServeGenerated)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BrotliGenerated)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenTables);

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const auto& build = generated_build();
  const double generate_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::uint64_t packed = 0;
  for (const auto& asset : build.table)
    packed += asset.brotli.size();
  std::uint64_t embedded_size = 0, embedded_packed = 0;
  for (const auto& asset : pelm::shell::embedded_assets()) {
    embedded_size += asset.size;
    embedded_packed += asset.brotli.size();
  }
  std::printf("embedded: %zu assets, %llu bytes (%llu compressed)\n",
              pelm::shell::embedded_assets().size(), static_cast<unsigned long long>(embedded_size),
              static_cast<unsigned long long>(embedded_packed));
  std::printf("generated: %zu assets, %llu bytes (%llu compressed, packed in %.0f ms)\n",
              build.table.size(), static_cast<unsigned long long>(build.total_size),
              static_cast<unsigned long long>(packed), generate_ms);
  return pelm::bench::run_with_ratios(
      argc, argv,
      {
          {"serving the embedded assets vs Brotli alone", "ServeEmbedded/min_time:1.000",
           "BrotliEmbedded/min_time:1.000", 1.1, true},
          {"serving a 36-file build vs Brotli alone", "ServeGenerated/min_time:2.000",
           "BrotliGenerated/min_time:2.000", 1.1, true},
      });
}
