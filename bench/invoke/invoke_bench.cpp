// The two heavy roads of an invocation against the loopback fake service:
// - a binary answer of 256 MiB read by sdk_invoke (the body encoded to base64 as it arrives),
//   measured for memory: a child process (this program with --binary-answer-child) runs one
//   invocation and reports its resident memory just before it and its peak (VmHWM) after it,
//   with the result still held; the figure is (peak - before) / body;
// - upload_media of a 256 MiB file (presign, then a raw PUT of the shared bytes) against the
//   curl command line sending the same file with --data-binary to the same upload target of the
//   same in-process fake, process start and file read included; and the same upload as a
//   multipart form, for comparison.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/allocator.hpp"
#include "base/base64.hpp"
#include "common/command.hpp"
#include "common/ratios.hpp"
#include "fakes/fake_remote_service.hpp"
#include "json/json.hpp"
#include "sdk/invoke.hpp"
#include "sdk/media_upload.hpp"
#include "sdk/session.hpp"
#include "sdk/session_file.hpp"
#include "sdk/session_test_support.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pelm::fakes::FakeRemoteService;
using pelm::fakes::Reply;

constexpr std::uint64_t kBodyBytes = 256ull << 20;
constexpr const char* kChildFlag = "--binary-answer-child";

// A scratch folder removed at exit.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "pelm-invoke-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

ScratchFolder& scratch() {
  static ScratchFolder folder;
  return folder;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
  }
  return -1;
}

template <class T>
std::optional<T> run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) out.emplace(std::move(value));
  });
  io.run();
  return out;
}

// ---- the binary answer, in a child process ----

int binary_answer_child() {
  FakeRemoteService service;
  service.set_contract(
      "m-bin",
      {R"({"id":"m-bin","operations":[{"operation":"speech","path":"/v1/speech","output_types":["audio"]}]})"});
  Reply audio;
  audio.headers.emplace_back("Content-Type", "audio/wav");
  audio.generated_size = kBodyBytes;
  service.server().on("POST", "/v1/speech", audio);
  ScratchFolder folder;
  auto session =
      pelm::sdk::testing::open_test_session(folder.path / "sdk", nullptr, {}, service.base_url());
  pelm::records::PelmSessionState state = pelm::sdk::default_session_state(service.base_url());
  state.configured = true;
  if (!session->commit_sign_in("sk-bench", state)) return 2;
  pelm::sdk::InvokeSeams seams;
  seams.standard_error = [](std::string_view) {};
  seams.generation_log = [](std::string_view) {};

  const long before = status_kib("VmRSS:");
  auto result = run(pelm::sdk::sdk_invoke(session, "m-bin", "audio", "say it", {},
                                          pelm::json::Value::object(), {}, seams));
  const long peak = status_kib("VmHWM:");
  if (!result || !*result) return 3;
  const auto& data = (*result)->response["dataBase64"].get_ref<const std::string&>();
  if (data.size() != pelm::base64::encoded_size(kBodyBytes)) return 4;
  std::printf("%ld %ld\n", before, peak);
  return 0;
}

// Runs this program as the child and answers (resident before, peak) in KiB.
std::optional<std::pair<long, long>> measure_binary_answer() {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* argv[] = {self.c_str(), kChildFlag, nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long before = 0;
  long peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld", &before, &peak) != 2) {
    return std::nullopt;
  }
  return std::pair{before, peak};
}

// ---- the upload ----

struct UploadPeer {
  explicit UploadPeer(bool multipart) {
    service.set_upload_target("/bucket/put", pelm::fakes::json_reply(200, "{}"), false);
    service.set_presign(R"({"upload_url":")" + target() + R"(",)" +
                        (multipart ? R"("fields":{"policy":"p"},)" : "") +
                        R"("public_url":"https://cdn.example.com/big.bin"})");
  }
  std::string target() const { return service.base_url() + "/bucket/put"; }
  FakeRemoteService service;
};

UploadPeer& raw_peer() {
  static UploadPeer peer(false);
  return peer;
}

UploadPeer& form_peer() {
  static UploadPeer peer(true);
  return peer;
}

const std::shared_ptr<const std::string>& file_bytes() {
  static const auto bytes = [] {
    auto out = std::make_shared<std::string>(kBodyBytes, '\0');
    for (std::size_t i = 0; i < out->size(); ++i)
      (*out)[i] = static_cast<char>(i * 131 % 251);
    return std::shared_ptr<const std::string>(std::move(out));
  }();
  return bytes;
}

const fs::path& file_on_disk() {
  static const fs::path path = [] {
    fs::path out = scratch().path / "big.bin";
    std::ofstream(out, std::ios::binary).write(file_bytes()->data(), file_bytes()->size());
    return out;
  }();
  return path;
}

void upload_through(benchmark::State& state, UploadPeer& peer) {
  auto client = pelm::sdk::new_sdk_client(pelm::sdk::default_sdk_client_config(
      "sk-bench", peer.service.base_url(), scratch().path / "cache"));
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    auto url = run(pelm::sdk::upload_media(*client, file_bytes(), "big.bin",
                                           "application/octet-stream", "asset"));
    if (!url || !*url) {
      state.SkipWithError("upload failed");
      return;
    }
  }
  const auto uploads = peer.service.uploads();
  if (uploads.empty() || uploads.back().size < kBodyBytes) state.SkipWithError("bytes lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

void UploadMediaRaw(benchmark::State& state) {
  upload_through(state, raw_peer());
}
BENCHMARK(UploadMediaRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void UploadMediaMultipart(benchmark::State& state) {
  upload_through(state, form_peer());
}
BENCHMARK(UploadMediaMultipart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// curl sending the file (`option` "--data-binary" with "@<file>", or "-T" with the file) to the
// raw peer's upload target.
void curl_upload(benchmark::State& state, const std::string& option, const std::string& file) {
  const std::vector<std::string> argv = {"curl",
                                         "-s",
                                         "-f",
                                         "--noproxy",
                                         "*",
                                         "-X",
                                         "PUT",
                                         "-H",
                                         "Content-Type: application/octet-stream",
                                         "-H",
                                         "Expect:",
                                         option,
                                         file,
                                         "-o",
                                         "/dev/null",
                                         raw_peer().target()};
  for (auto _ : state) {
    if (!pelm::bench::run_command(argv)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}

// curl loading the whole file first, then sending it.
void CurlDataBinary(benchmark::State& state) {
  curl_upload(state, "--data-binary", "@" + file_on_disk().string());
}
BENCHMARK(CurlDataBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// curl streaming the file from disk.
void CurlUploadFile(benchmark::State& state) {
  curl_upload(state, "-T", file_on_disk().string());
}
BENCHMARK(CurlUploadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings, as the desktop process applies them at start.
  (void)pelm::allocator::configure_process_allocator();
  if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) return binary_answer_child();

  std::printf("body: %llu bytes over 127.0.0.1\n", static_cast<unsigned long long>(kBodyBytes));
  if (const auto measured = measure_binary_answer()) {
    const double body_kib = static_cast<double>(kBodyBytes) / 1024.0;
    const double ratio = static_cast<double>(measured->second - measured->first) / body_kib;
    std::printf(
        "binary answer of 256 MiB: resident %ld KiB before, peak %ld KiB with the result held\n",
        measured->first, measured->second);
    std::printf("binary answer: peak growth vs body: %.3fx (target <= 2.50x) %s\n", ratio,
                ratio <= 2.5 ? "ok" : "MISSED");
    std::printf("binary answer: whole process peak vs body: %.3fx\n",
                static_cast<double>(measured->second) / body_kib);
  } else {
    std::printf("binary answer: the child failed\n");
  }
  (void)file_on_disk();
  // Rate ratios: curl's time over ours (>= 0.8 means at least 80% of curl's rate).
  return pelm::bench::run_with_ratios(
      argc, argv,
      {{"raw upload rate vs curl --data-binary", "CurlDataBinary/min_time:3.000/real_time",
        "UploadMediaRaw/min_time:3.000/real_time", 0.8, false},
       {"raw upload rate vs curl -T (streamed from the file)",
        "CurlUploadFile/min_time:3.000/real_time", "UploadMediaRaw/min_time:3.000/real_time", 0.8,
        false},
       {"multipart upload rate vs curl --data-binary", "CurlDataBinary/min_time:3.000/real_time",
        "UploadMediaMultipart/min_time:3.000/real_time", 0, false}});
}
