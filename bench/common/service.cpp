/*
 * Hosts the desktop service inside the calling process, over a temporary folder named after the
 * caller's label and the process id. Starting builds the configuration and then the service on a
 * small runtime; commands then go through the router one at a time, each blocking the caller until
 * answered. Secrets go to a scripted store, the proxy lookup answers none and the environment is
 * empty.
 */
#include "common/service.hpp"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "automation/startup.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "platform/secret_store_double.hpp"
#include "router/router.hpp"
#include "sdk/credential_store.hpp"
#include "service/config.hpp"

namespace pelm::bench {

namespace fs = std::filesystem;

struct ScratchService::Impl {
  fs::path folder;
  net::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<automation::DesktopServiceStart> start;

  // The service is stopped and destroyed while the threads it was given still run; only then does
  // the runtime stop, and the folder goes last. When startup failed, the optional is empty and the
  // rest is still cleaned up.
  ~Impl() {
    if (start) start->stop();
    start.reset();
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

ScratchService::ScratchService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because deleting Impl needs its complete type.
ScratchService::~ScratchService() = default;

std::unique_ptr<ScratchService> ScratchService::start(std::string_view name) {
  auto impl = std::make_unique<Impl>();
  impl->folder = fs::temp_directory_path() /
                 ("pelm-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  const env::Environment environment({});
  auto config = service::build_desktop_service_config(impl->folder, environment);
  if (!config) {
    std::cerr << "configuration: " << config.error().diagnostic() << '\n';
    return nullptr;
  }
  auto started = automation::start_desktop_service_runtime(
      std::move(*config),
      {.blocking = impl->runtime.blocking_pool(),
       .credential_store = std::make_shared<sdk::SystemCredentialStore>(
           std::make_shared<platform::ScriptedSecretStore>()),
       .session_seams = {.resolve_proxy = [] { return std::optional<std::string>(); }},
       .environment = environment,
       .standard_error = [](std::string_view) {}});
  if (!started) {
    std::cerr << "runtime: " << started.error().diagnostic() << '\n';
    return nullptr;
  }
  impl->start.emplace(std::move(*started));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<ScratchService>(new ScratchService(std::move(impl)));
}

// Dereferencing the started service holds because an object is handed out only after a successful
// start.
std::optional<json::Value> ScratchService::invoke(std::string_view command, json::Value payload) {
  auto answer = impl_->runtime.block_on(
      router::invoke_ipc_command(std::string(command), std::move(payload), *impl_->start->handle));
  if (!answer) {
    std::cerr << command << ": " << answer.error().diagnostic() << '\n';
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace pelm::bench
