// Downloading a 256 MiB body from the loopback fake server through pelm::net::Client (body
// streamed and dropped piece by piece), against the curl command line writing the same body to
// /dev/null. Both read from the same in-process server in the same run.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/command.hpp"
#include "common/ratios.hpp"
#include "fakes/fake_http_server.hpp"
#include "net/http.hpp"

namespace {

namespace asio = boost::asio;
// 256 * 1,048,576 = 268,435,456 bytes.
constexpr std::uint64_t kBodyBytes = 256ull << 20;

// Both benchmarks share this one server; the route is added once, on the first call.
pelm::fakes::FakeHttpServer& server() {
  static pelm::fakes::FakeHttpServer instance;
  static const bool routed = [] {
    pelm::fakes::Reply reply;
    reply.generated_size = kBodyBytes;
    instance.on("GET", "/body", reply);
    return true;
  }();
  (void)routed;
  return instance;
}

void ClientDownload(benchmark::State& state) {
  const std::string url = server().url("/body");
  // Made outside the timed loop, so its setup is not counted, while each iteration gets a fresh
  // io_context.
  const auto client = pelm::net::Client::create({}).value();
  for (auto _ : state) {
    asio::io_context io;
    std::uint64_t received = 0;
    bool ok = false;
    // The coroutine captures locals by reference, which holds because io.run() returns only once
    // it has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto response = co_await client.send(pelm::net::Request("GET", url));
          if (!response) co_return;
          for (;;) {
            auto piece = co_await response->next_chunk();
            // Two layers: an outer failure leaves ok false, while an empty inner value marks the
            // end of the body.
            if (!piece) co_return;
            if (!*piece) break;
            received += (*piece)->size();
          }
          ok = true;
        },
        asio::detached);
    io.run();
    // The count also catches a body that ends normally but short.
    if (!ok || received != kBodyBytes) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
  state.counters["peak_rss_kib"] = static_cast<double>(pelm::bench::peak_rss_kib());
}
// Wall time, since work on other threads or in a curl process would be missing from this thread's
// CPU time.
BENCHMARK(ClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Each iteration runs the whole command, so curl's own startup is part of its time.
void CurlCommandLine(benchmark::State& state) {
  // -f makes an HTTP error status a failed run, and --noproxy "*" keeps proxy settings out of the
  // way.
  const std::vector<std::string> argv = {"curl", "-s", "-f",        "--noproxy",
                                         "*",    "-o", "/dev/null", server().url("/body")};
  for (auto _ : state) {
    if (!pelm::bench::run_command(argv)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// The names looked up below include the MinTime and UseRealTime suffixes, so changing either on a
// benchmark means changing them here. With curl at 100 ms and the client at 125 ms, the ratio is
// 0.8.
int main(int argc, char** argv) {
  std::printf("body: %llu bytes from 127.0.0.1\n", static_cast<unsigned long long>(kBodyBytes));
  // Rate ratio: curl's time over ours (>= 0.8 means at least 80% of curl's rate).
  return pelm::bench::run_with_ratios(
      argc, argv,
      {{"download rate vs curl command line", "CurlCommandLine/min_time:2.000/real_time",
        "ClientDownload/min_time:2.000/real_time", 0.8, false}});
}
