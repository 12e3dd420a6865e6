// Reading a server-sent event stream piece by piece: 100k small events and one event of 8 MB,
// each delivered in 16 KiB pieces and in 1-byte pieces. The per-byte cost of 1-byte pieces
// against 16 KiB pieces shows the cost of a piece; one 8 MB event against eight 1 MB events of
// the same bytes, both in 1-byte pieces, shows that the reader's work follows the bytes and not
// the number of pieces times the unfinished event (as a reader that rescans its buffer would);
// a plain scan of the same bytes for "\n\n" is the floor of any reader.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ratios.hpp"
#include "sdk/event_stream.hpp"

namespace {

constexpr std::size_t kSmallEvents = 100'000;
constexpr std::size_t kLargeEventBytes = std::size_t{8} << 20;
constexpr std::size_t kPiece = std::size_t{16} << 10;

// Chat-completion deltas, about 60 bytes each, with a final "[DONE]".
const std::string& small_events() {
  static const std::string body = [] {
    std::string out;
    for (std::size_t i = 0; i < kSmallEvents; ++i) {
      out += R"(data: {"choices":[{"delta":{"content":"tok)";
      out += std::to_string(i % 1000);
      out += " \"}}]}\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return body;
}

// `count` events whose deltas share `bytes` of text with a few multi-byte characters.
std::string events_of_text(std::size_t bytes, std::size_t count) {
  std::string text;
  text.reserve(bytes / count);
  while (text.size() < bytes / count)
    text += "lorem ipsum dolor sit amet \xC3\xA9\xE2\x82\xAC ";
  std::string body;
  for (std::size_t i = 0; i < count; ++i)
    body += "data: {\"token\":\"" + text + "\"}\n\n";
  return body;
}

// One event of 8 MB.
const std::string& large_event() {
  static const std::string body = events_of_text(kLargeEventBytes, 1);
  return body;
}

// The same bytes as eight events of 1 MB: a reader that rescanned its unfinished event for every
// piece would take eight times longer over the one large event.
const std::string& eight_events() {
  static const std::string body = events_of_text(kLargeEventBytes, 8);
  return body;
}

void read_in_pieces(benchmark::State& state, const std::string& body, std::size_t piece) {
  std::size_t tokens = 0;
  for (auto _ : state) {
    pelm::sdk::EventStreamReader reader(
        [&tokens](const pelm::records::PelmInvokeProgress&) { ++tokens; });
    const std::string_view all = body;
    for (std::size_t at = 0; at < all.size(); at += piece) {
      auto fed = reader.feed(all.substr(at, piece));
      if (!fed) state.SkipWithError("feed failed");
    }
    auto answer = reader.finish();
    benchmark::DoNotOptimize(answer);
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void SmallEvents16KiB(benchmark::State& state) {
  read_in_pieces(state, small_events(), kPiece);
}
BENCHMARK(SmallEvents16KiB)->Unit(benchmark::kMillisecond);

void SmallEvents1Byte(benchmark::State& state) {
  read_in_pieces(state, small_events(), 1);
}
BENCHMARK(SmallEvents1Byte)->Unit(benchmark::kMillisecond);

void LargeEvent16KiB(benchmark::State& state) {
  read_in_pieces(state, large_event(), kPiece);
}
BENCHMARK(LargeEvent16KiB)->Unit(benchmark::kMillisecond);

void LargeEvent1Byte(benchmark::State& state) {
  read_in_pieces(state, large_event(), 1);
}
BENCHMARK(LargeEvent1Byte)->Unit(benchmark::kMillisecond);

void EightEvents1Byte(benchmark::State& state) {
  read_in_pieces(state, eight_events(), 1);
}
BENCHMARK(EightEvents1Byte)->Unit(benchmark::kMillisecond);

// The floor: finding every "\n\n" of the small events' bytes, nothing else.
void PlainScanSmallEvents(benchmark::State& state) {
  const std::string_view body = small_events();
  for (auto _ : state) {
    std::size_t separators = 0;
    for (auto at = body.find("\n\n"); at != std::string_view::npos; at = body.find("\n\n", at + 2))
      ++separators;
    benchmark::DoNotOptimize(separators);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(PlainScanSmallEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return pelm::bench::run_with_ratios(
      argc, argv,
      {
          {"100k events: 1-byte pieces vs 16 KiB pieces, per byte", "SmallEvents1Byte",
           "SmallEvents16KiB", 1.5, true},
          {"one 8 MB event: 1-byte pieces vs 16 KiB pieces, per byte", "LargeEvent1Byte",
           "LargeEvent16KiB", 1.5, true},
          {"1-byte pieces: one 8 MB event vs eight 1 MB events", "LargeEvent1Byte",
           "EightEvents1Byte", 1.5, true},
          {"100k events in 16 KiB pieces vs a plain scan for \"\\n\\n\"", "SmallEvents16KiB",
           "PlainScanSmallEvents", 0, true},
      });
}
