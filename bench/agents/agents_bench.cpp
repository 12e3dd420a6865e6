// agents.list over a 40-folder PATH and 500 editor-extension folders, against a plain walk of
// the same folders that stats every entry; agents.invoke of a fake agent that prints 100 MB,
// against `cat` of the same file read through a pipe, and the peak memory of the invocation.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "agents/invoke.hpp"
#include "agents/list.hpp"
#include "base/ids.hpp"
#include "common/ratios.hpp"
#include "net/runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelm;

constexpr int kPathFolders = 40;
constexpr int kFilesPerPathFolder = 50;
constexpr int kExtensionFolders = 500;
constexpr std::size_t kOutputBytes = std::size_t{100} << 20;
// The output is larger than the agents' default cap of 32 MiB per stream.
const agents::AgentInvokeLimits kLimits{agents::kAgentTimeLimit, std::size_t{128} << 20};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench setup failed: %s\n", what);
    std::abort();
  }
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, perms);
}

struct Machine {
  fs::path root = fs::temp_directory_path() / ("pelm-agents-bench-" + ids::uuid_v4());
  agents::AgentContext context;
  std::vector<std::string> walked;  // the folders the plain walk lists
  fs::path output = root / "output.txt";

  Machine() {
    const fs::path home = root / "home";
    std::string path;
    for (int i = 0; i < kPathFolders; ++i) {
      const fs::path folder = root / ("bin" + std::to_string(i));
      for (int f = 0; f < kFilesPerPathFolder; ++f) {
        write_file(folder / ("tool-" + std::to_string(f)), "#!/bin/sh\n", fs::perms(0755));
      }
      path += (i ? ":" : "") + folder.string();
      walked.push_back(folder.string());
    }
    // The last folder holds the agent that prints the output.
    write_file(root / "bin39" / "opencode", "#!/bin/sh\nexec /bin/cat '" + output.string() + "'\n",
               fs::perms(0755));

    const char* roots[] = {".vscode/extensions", ".vscode-insiders/extensions",
                           ".cursor/extensions"};
    for (int i = 0; i < kExtensionFolders; ++i) {
      // One in ten belongs to codex or claude, whose executables are looked for inside.
      const std::string name = i % 10 == 0   ? "openai.chatgpt-0." + std::to_string(i)
                               : i % 10 == 5 ? "anthropic.claude-code-1." + std::to_string(i)
                                             : "publisher.extension-" + std::to_string(i);
      fs::create_directories(home / roots[i % 3] / name / "out");
    }
    for (const char* r : roots)
      walked.push_back((home / r).string());
    write_file(home / ".codex/config.toml", "model = \"gpt-5\"\nwire_api = \"responses\"\n",
               fs::perms(0644));
    write_file(home / ".claude/settings.json",
               R"({"model": "sonnet", "env": {"ANTHROPIC_BASE_URL": "https://x"}})",
               fs::perms(0644));

    std::string text;
    text.reserve(kOutputBytes);
    while (text.size() < kOutputBytes)
      text += "The quick brown fox jumps over the lazy dog. 0123\n";
    text.resize(kOutputBytes);
    write_file(output, text, fs::perms(0644));

    fs::create_directories(root / "work");
    context.environment = env::Environment({{"PATH", path}, {"HOME", home.string()}});
    context.home = home.string();
    context.current_folder = (root / "work").string();
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void AgentsList(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) {
    auto answer = agents::agents_list(m.context);
    check(answer.agents.size() == 11 && answer.agents[7].installed, "opencode found");
    benchmark::DoNotOptimize(answer);
  }
}

// Lists each folder and stats each entry, relative to the open folder.
void PlainWalk(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) {
    std::size_t seen = 0;
    for (const auto& folder : m.walked) {
      DIR* dir = ::opendir(folder.c_str());
      check(dir != nullptr, "opendir");
      while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0) ++seen;
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(seen);
  }
}

void AgentsInvoke(benchmark::State& state) {
  auto& m = machine();
  net::Runtime runtime;
  for (auto _ : state) {
    agents::AgentInvokeRequest request{"opencode", "print it"};
    auto answer = runtime.block_on(
        agents::agents_invoke(runtime.blocking_executor(), m.context, std::move(request), kLimits));
    if (!answer) std::fprintf(stderr, "%s\n", answer.error().diagnostic().c_str());
    check(answer.has_value() && answer->content.size() == kOutputBytes - 1, "invoke output");
  }
}

// `cat` of the same file, its output read whole from a pipe into memory.
void CatThroughPipe(benchmark::State& state) {
  auto& m = machine();
  std::string program = "/bin/cat";
  std::string path = m.output.string();
  char* argv[] = {program.data(), path.data(), nullptr};
  for (auto _ : state) {
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t child = 0;
    check(posix_spawn(&child, argv[0], &actions, nullptr, argv, environ) == 0, "spawn cat");
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string out;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    check(::waitpid(child, &status, 0) == child && out.size() == kOutputBytes, "cat");
  }
}

BENCHMARK(PlainWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(AgentsList)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(CatThroughPipe)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(AgentsInvoke)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The peak resident memory of the process during one invocation, measured first thing, while
// the process holds little else: the whole peak, and its growth over the memory held before,
// each over the size of the output.
struct InvokeMemory {
  long before_kib = 0;
  long peak_kib = 0;
};

InvokeMemory measure_invoke_memory() {
  auto& m = machine();
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
  InvokeMemory out{bench::peak_rss_kib(), 0};
  {
    net::Runtime runtime;
    agents::AgentInvokeRequest request{"opencode", "print it"};
    auto answer = runtime.block_on(
        agents::agents_invoke(runtime.blocking_executor(), m.context, std::move(request), kLimits));
    check(answer.has_value(), "invoke");
  }
  out.peak_kib = bench::peak_rss_kib();
  return out;
}

void print_invoke_memory(const InvokeMemory& memory) {
  const auto over_output = [](long kib) {
    return static_cast<double>(kib) * 1024 / static_cast<double>(kOutputBytes);
  };
  const double whole = over_output(memory.peak_kib);
  std::printf("agents.invoke peak memory vs output: %.3fx (target <= 2.00x) %s\n", whole,
              whole <= 2.0 ? "ok" : "MISSED");
  std::printf("agents.invoke peak memory growth vs output: %.3fx (%ld KiB before, %ld KiB peak)\n",
              over_output(memory.peak_kib - memory.before_kib), memory.before_kib, memory.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  using pelm::bench::Ratio;
  const InvokeMemory memory = measure_invoke_memory();
  const int rc = pelm::bench::run_with_ratios(
      argc, argv,
      {Ratio{"agents.list vs a plain walk with stat, 40 PATH folders and 500 extension folders",
             "AgentsList/min_time:2.000/real_time", "PlainWalk/min_time:2.000/real_time", 1.5,
             true},
       Ratio{"agents.invoke of 100 MB vs cat through a pipe",
             "AgentsInvoke/min_time:3.000/real_time", "CatThroughPipe/min_time:3.000/real_time",
             1.5, true}});
  print_invoke_memory(memory);
  return rc;
}
