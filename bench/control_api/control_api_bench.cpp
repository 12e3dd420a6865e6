// The control API against nginx on loopback, both driven by wrk in the same run:
// GET /v1/health and POST /v1/control/command (debug.status) with 16 and 64 connections, the
// one-connection median latency, and 10k progress frames through the stream route; then a
// token holder's commands during a flood of connections without the token.
//
// nginx runs with as many worker processes as the control API has worker threads and answers
// the same JSON bodies from memory. The commands are answered by a scripted dispatcher, so what
// is measured is the server (parse, checks, permits, answer), not the service router; one more
// case sends debug.status through the real service router of a runtime started over a scratch
// folder, as the program does.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "automation/startup.hpp"
#include "base/descriptor_limit.hpp"
#include "base/env.hpp"
#include "control_api/server.hpp"
#include "control_api/tokenless_flood.hpp"
#include "net/runtime.hpp"
#include "platform/secret_store_double.hpp"
#include "sdk/credential_store.hpp"
#include "service/config.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace pelm;

constexpr std::size_t kServerThreads = 4;
constexpr int kNginxPort = 48171;
const std::string kToken = "bench-token-0123456789abcdef012345";
const std::string kStatusBody =
    R"({"debugConsole":false,"logPath":"/tmp/pelm-debug.log","pid":4242,"version":"0.1.0"})";
const std::string kHealthBody =
    R"({"apiVersion":"pelm.control-api.v1","authentication":"bearer","status":"ok",)"
    R"("transport":"loopback-http"})";
constexpr int kStreamFrames = 10'000;

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe))
      out.append(chunk, n);
    ::pclose(pipe);
  }
  return out;
}

struct WrkFigures {
  double requests_per_second = 0;
  double requests = 0;
  double p50_us = 0;
  long non_2xx = 0;
};

double to_microseconds(double value, const std::string& unit) {
  if (unit == "us") return value;
  if (unit == "ms") return value * 1000;
  if (unit == "s") return value * 1e6;
  return value;
}

WrkFigures wrk(int port, const std::string& path, int connections, const fs::path& script,
               int seconds) {
  const int threads = std::min(connections, 4);
  const auto out = run_capture("wrk --latency -t" + std::to_string(threads) + " -c" +
                               std::to_string(connections) + " -d" + std::to_string(seconds) + "s" +
                               (script.empty() ? "" : " -s " + script.string()) +
                               " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1");
  WrkFigures figures;
  std::smatch match;
  if (std::regex_search(out, match, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    figures.requests_per_second = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(([0-9]+) requests in)"))) {
    figures.requests = std::stod(match[1]);
  }
  if (std::regex_search(out, match, std::regex(R"(50%\s+([0-9.]+)(us|ms|s))"))) {
    figures.p50_us = to_microseconds(std::stod(match[1]), match[2]);
  }
  if (std::regex_search(out, match, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    figures.non_2xx = std::stol(match[1]);
  }
  if (figures.requests_per_second == 0) std::cerr << "wrk said:\n" << out << "\n";
  return figures;
}

// CPU time (user and system) of this process so far: the server's threads, since wrk and nginx
// are processes of their own.
double process_cpu_microseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// nginx serving the same bodies on kNginxPort; stopped when destroyed.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "logs");
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes " << kServerThreads << ";\n"
        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "logs/error.log").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << kNginxPort << ";\n"
        << "    location = /v1/health { default_type application/json; return 200 '" << kHealthBody
        << "'; }\n"
        << "    location = /v1/control/command { default_type application/json; return 200 '"
        << kStatusBody << "'; }\n  }\n}\n";
    started_ = std::system(("nginx -p " + dir_.string() + " -c " + (dir_ / "nginx.conf").string() +
                            " 2>/dev/null")
                               .c_str()) == 0;
  }
  ~Nginx() {
    if (started_) {
      std::system(("nginx -p " + dir_.string() + " -c " + (dir_ / "nginx.conf").string() +
                   " -s stop 2>/dev/null")
                      .c_str());
    }
  }
  bool started() const { return started_; }

 private:
  fs::path dir_;
  bool started_ = false;
};

// Sends a token holder's POST of `body` to `path` on a connection of its own and reads the
// answer to its end; empty when the connection failed.
std::string post_and_read(std::uint16_t port, std::string_view path, const std::string& body) {
  const std::string request =
      "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (!error) asio::write(socket, asio::buffer(request), error);
  std::string answer;
  char chunk[65536];
  while (!error) {
    const auto n = socket.read_some(asio::buffer(chunk), error);
    answer.append(chunk, n);
  }
  return answer;
}

// One run of the stream route with kStreamFrames progress frames, read to the end: the frames
// counted and the seconds it took from the request to the last byte.
std::pair<int, double> read_stream(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const auto all = post_and_read(port, "/v1/control/stream",
                                 R"({"command":"agents.invoke","payload":{"requestId":"b"}})");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int frames = 0;
  for (auto at = all.find("data: "); at != std::string::npos; at = all.find("data: ", at + 6)) {
    ++frames;
  }
  return {frames, seconds};
}

// The times a token holder waits for `count` commands, each on a connection of its own, sorted.
std::vector<double> command_times_ms(std::uint16_t port, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto answer =
        post_and_read(port, "/v1/control/command", R"({"command":"debug.status","payload":{}})");
    if (!answer.starts_with("HTTP/1.1 200")) continue;
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times;
}

control_api::ControlApiConfig bench_config() {
  control_api::ControlApiConfig config;
  config.enabled = true;
  config.bind.port = 0;
  config.bearer_token = kToken;
  return config;
}

// Starts the control API on `runtime`; the port it listens on.
std::uint16_t start_server(net::Runtime& runtime, const control_api::ControlApiConfig& config,
                           control_api::ServerOptions options) {
  std::promise<std::uint16_t> listening;
  auto bound = listening.get_future();
  options.on_listening = [&](const control_api::IpSocketAddress& address) {
    listening.set_value(address.port);
  };
  asio::co_spawn(runtime.context(), control_api::serve_control_api(config, std::move(options)),
                 asio::detached);
  return bound.get();
}

void line(const std::string& label, double value, const std::string& unit, double target,
          bool at_least) {
  const bool ok = at_least ? value >= target : value <= target;
  std::printf("%s: %.3g%s (target %s %.3g%s) %s\n", label.c_str(), value, unit.c_str(),
              at_least ? ">=" : "<=", target, unit.c_str(), ok ? "ok" : "MISSED");
}

// 2,000 connections without the token, each announcing a body of the largest limit (8 MiB)
// and sending its first 256 KiB, against a server of its own; a token holder's commands before
// and during the flood, and the process's resident memory.
void flood_case(const control_api::ServerOptions& options) {
  constexpr int kConnections = 2000;
  if (limits::raise_descriptor_limit() < 2 * kConnections + 400) {
    std::printf("flood: skipped, too few descriptors\n");
    return;
  }
  auto config = bench_config();
  config.max_body_bytes = 8u << 20;
  net::Runtime runtime(
      net::RuntimeOptions{.worker_threads = kServerThreads, .blocking_threads = 1});
  const auto port = start_server(runtime, config, options);
  const auto before = command_times_ms(port, 200);
  const auto memory_before = control_api::testing::resident_bytes();
  std::uint64_t memory_peak = memory_before;
  std::vector<double> during;
  {
    control_api::testing::TokenlessFlood flood(port, "127.0.0.1:" + std::to_string(port),
                                               kConnections, config.max_body_bytes, 256 * 1024);
    const auto started = std::chrono::steady_clock::now();
    // Commands while the connections are still being made, then once they all are.
    while (!flood.wait_connected(std::chrono::milliseconds(1))) {
      for (const double t : command_times_ms(port, 1))
        during.push_back(t);
      memory_peak = std::max(memory_peak, control_api::testing::resident_bytes());
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) break;
    }
    const double connect_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const double t : command_times_ms(port, 200))
      during.push_back(t);
    memory_peak = std::max(memory_peak, control_api::testing::resident_bytes());
    std::printf("flood: %d connections made in %.2f s\n", flood.connected(), connect_seconds);
  }
  std::sort(during.begin(), during.end());
  if (before.empty() || during.empty()) {
    std::printf("flood: no command answered\n");
    return;
  }
  const auto p50 = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  std::printf(
      "flood: token holder's command p50 %.2f ms before, %.2f ms during (max %.2f ms, %zu "
      "answered)\n",
      p50(before), p50(during), during.back(), during.size());
  line("flood of 2,000 tokenless connections, resident growth",
       static_cast<double>(memory_peak - memory_before) / (1 << 20), " MiB", 64, false);
  line("flood, token holder's command p50", p50(during), " ms", 100, false);
  line("flood, token holder's command p50 / without the flood", p50(during) / p50(before), "x", 10,
       false);
}

// The service runtime of the program, started over `folder` on `runtime`'s blocking pool.
std::unique_ptr<automation::DesktopServiceStart> start_service(net::Runtime& runtime,
                                                               const fs::path& folder) {
  auto config = service::build_desktop_service_config(folder, env::Environment({}));
  if (!config) return nullptr;
  auto started = automation::start_desktop_service_runtime(
      std::move(*config), {.blocking = runtime.blocking_pool(),
                           .credential_store = std::make_shared<sdk::SystemCredentialStore>(
                               std::make_shared<platform::ScriptedSecretStore>()),
                           .environment = env::Environment({}),
                           .standard_error = [](std::string_view) {}});
  if (!started) return nullptr;
  return std::make_unique<automation::DesktopServiceStart>(std::move(*started));
}

}  // namespace

int main(int argc, char** argv) {
  // --benchmark_filter=<regex> runs only the cases whose name it finds ("POST debug.status, 16
  // conn", "via router", "stream", "flood"...): for profiling one case.
  std::optional<std::regex> filter;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    constexpr std::string_view kFilter = "--benchmark_filter=";
    if (argument.starts_with(kFilter)) filter.emplace(std::string(argument.substr(kFilter.size())));
  }
  const auto selected = [&](const std::string& name) {
    return !filter || std::regex_search(name, *filter);
  };
  const auto dir =
      fs::temp_directory_path() / ("pelm-bench-control-api-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int seconds =
      std::getenv("PELM_BENCH_SECONDS") ? std::atoi(std::getenv("PELM_BENCH_SECONDS")) : 5;

  const auto config = bench_config();
  control_api::ServerOptions options;
  options.dispatcher =
      [](records::DesktopIpcRequest /*request*/,
         std::optional<control_api::StreamTarget> stream) -> asio::awaitable<Result<json::Value>> {
    if (stream) {
      for (int i = 0; i < kStreamFrames; ++i) {
        stream->frames.send(json::Value{
            {"data", {{"delta", "tok"}, {"requestId", stream->request_id}, {"state", "token"}}},
            {"type", "progress"}});
      }
      co_return json::Value{{"ok", true}};
    }
    co_return json::parse(kStatusBody).value();
  };
  // debug.status is answered at once, as the program's router answers it (a direct arm).
  options.direct = [](records::DesktopIpcRequest& request) -> std::optional<Result<json::Value>> {
    if (request.command != "debug.status") return std::nullopt;
    return json::parse(kStatusBody);
  };
  options.debug_log = [](std::string_view, std::optional<double>, std::string_view) {};
  net::Runtime runtime(
      net::RuntimeOptions{.worker_threads = kServerThreads, .blocking_threads = 1});
  const auto port = start_server(runtime, config, options);

  auto nginx = std::make_optional<Nginx>(dir / "nginx");
  if (!nginx->started()) {
    std::cerr << "nginx did not start\n";
    return 1;
  }
  std::ofstream(dir / "command.lua")
      << "wrk.method = \"POST\"\n"
      << "wrk.body = '{\"command\":\"debug.status\",\"payload\":{}}'\n"
      << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
      << "wrk.headers[\"Authorization\"] = \"Bearer " << kToken << "\"\n";
  std::ofstream(dir / "host.lua") << "wrk.headers[\"Host\"] = \"127.0.0.1:" << port << "\"\n";

  // CPU per request is the steadier figure on a loaded machine: the ratios move with whatever
  // else runs, the server's own cost much less.
  std::printf("%-34s %14s %14s %8s %10s %12s\n", "case", "pelm req/s", "nginx req/s", "ratio",
              "pelm p50", "pelm CPU/req");
  for (const auto& [name, path] : {std::pair{"GET /v1/health", "/v1/health"},
                                   std::pair{"POST debug.status", "/v1/control/command"}}) {
    const bool post = std::string(path) == "/v1/control/command";
    for (const int connections : {1, 16, 64}) {
      const auto label = std::string(name) + ", " + std::to_string(connections) + " conn";
      if (!selected(label)) continue;
      const double cpu_before = process_cpu_microseconds();
      const auto ours =
          wrk(port, path, connections, dir / (post ? "command.lua" : "host.lua"), seconds);
      const double cpu_per_request =
          (process_cpu_microseconds() - cpu_before) / std::max(ours.requests, 1.0);
      const auto theirs =
          wrk(kNginxPort, path, connections, post ? dir / "command.lua" : fs::path(), seconds);
      const double ratio = ours.requests_per_second / theirs.requests_per_second;
      std::printf("%-34s %14.0f %14.0f %7.2fx %8.0fus %10.1fus%s\n", label.c_str(),
                  ours.requests_per_second, theirs.requests_per_second, ratio, ours.p50_us,
                  cpu_per_request, ours.non_2xx ? " (non-2xx answers!)" : "");
      if (connections == 1) {
        line(std::string(name) + " one-connection p50", ours.p50_us, "us", 200, false);
      } else {
        line(std::string(name) + " vs nginx, " + std::to_string(connections) + " connections",
             ratio, "x", 0.5, true);
      }
    }
  }

  // debug.status through the service router, on a server of its own with the program's runtime
  // shape (the bench's worker threads, one blocking thread).
  if (selected("debug.status via router, 1 conn") || selected("debug.status via router, 16 conn")) {
    net::Runtime service_runtime(
        net::RuntimeOptions{.worker_threads = kServerThreads, .blocking_threads = 1});
    auto service = start_service(service_runtime, dir / "service");
    if (!service) {
      std::cerr << "the service runtime did not start\n";
      return 1;
    }
    control_api::ServerOptions routed;
    routed.dispatcher = control_api::service_router_dispatcher(*service->handle);
    routed.direct = control_api::service_router_direct(*service->handle);
    routed.debug_log = options.debug_log;
    const auto routed_port = start_server(service_runtime, config, routed);
    for (const int connections : {1, 16}) {
      const auto label = "debug.status via router, " + std::to_string(connections) + " conn";
      if (!selected(label)) continue;
      const double cpu_before = process_cpu_microseconds();
      const auto ours =
          wrk(routed_port, "/v1/control/command", connections, dir / "command.lua", seconds);
      const double cpu_per_request =
          (process_cpu_microseconds() - cpu_before) / std::max(ours.requests, 1.0);
      const auto theirs =
          wrk(kNginxPort, "/v1/control/command", connections, dir / "command.lua", seconds);
      const double ratio = ours.requests_per_second / theirs.requests_per_second;
      std::printf("%-34s %14.0f %14.0f %7.2fx %8.0fus %10.1fus%s\n", label.c_str(),
                  ours.requests_per_second, theirs.requests_per_second, ratio, ours.p50_us,
                  cpu_per_request, ours.non_2xx ? " (non-2xx answers!)" : "");
    }
    service->stop();
    service_runtime.stop();
  }

  if (selected("stream")) {
    read_stream(port);  // warm-up
    double best = 0;
    for (int round = 0; round < 5; ++round) {
      const auto [frames, took] = read_stream(port);
      if (frames != kStreamFrames + 1) {
        std::printf("stream: %d frames arrived\n", frames);
        continue;
      }
      best = std::max(best, kStreamFrames / took);
    }
    line("stream route, 10k progress frames", best, " frames/s", 100'000, true);
  }

  if (selected("flood")) flood_case(options);

  nginx.reset();  // stopped while its folder (and pid file) is still there
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
