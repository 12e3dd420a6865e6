#pragma once
// The process's CPU time as a benchmark counter: a figure that scheduling delays on a loaded
// machine do not inflate as they do the real time.

#include <benchmark/benchmark.h>

#include <type_traits>

#include <sys/resource.h>

namespace pelm::bench {

// CPU time of the whole process (every thread: work handed to pools too), in nanoseconds.
inline long long process_cpu_ns() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 +
           static_cast<long long>(t.tv_usec) * 1'000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

struct NoPreparation {
  void operator()() const {}
};

// Runs `body` once per iteration, after `prepare` with the timing paused (when one is given),
// and reports the process's CPU time in `body` per iteration as "process_cpu_ms".
template <class Body, class Prepare = NoPreparation>
void with_process_cpu(benchmark::State& state, Body body, Prepare prepare = {}) {
  long long cpu = 0;
  for (auto _ : state) {
    if constexpr (!std::is_same_v<Prepare, NoPreparation>) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
    }
    const long long start = process_cpu_ns();
    body();
    cpu += process_cpu_ns() - start;
  }
  state.counters["process_cpu_ms"] =
      static_cast<double>(cpu) / 1e6 / static_cast<double>(state.iterations());
}

}  // namespace pelm::bench
