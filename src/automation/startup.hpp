#pragma once
// Starting the service runtime: the workspace database, the asset tree, the package registry,
// the remote session, the inference gateway client and the outbox sync are opened in that order
// and assembled into the runtime; the desktop and the auto-generation scheduler each get a client
// holding every capability, and the scheduler starts on a thread of its own, or as a task of the
// given executor when the start runs inside the asynchronous runtime.
//
// Thread safety: start_desktop_service_runtime blocks its caller (files, the database, the
// credential store). A DesktopServiceStart is owned by one thread; the runtime and the handle it
// holds are shared.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/scheduler.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "control_api_config/config.hpp"
#include "net/blocking.hpp"
#include "sdk/credential_store.hpp"
#include "sdk/session.hpp"
#include "service/config.hpp"
#include "service/handle.hpp"

namespace pelm::automation {

struct StartOptions {
  // The process runtime's blocking pool; it outlives the runtime.
  net::BlockingPool& blocking;
  // How the scheduler's slot runs invoke their models; empty: the remote generation service
  // through the runtime's session (sdk::sdk_invoke), its lines on `standard_error`.
  Invoker invoke = {};
  // Set when the start runs inside the asynchronous runtime: the scheduler runs as a task of
  // this executor and no thread is started.
  std::optional<boost::asio::io_context::executor_type> executor = std::nullopt;
  // The session's credential store; null: the system's password store.
  std::shared_ptr<sdk::CredentialStore> credential_store = nullptr;
  sdk::SessionSeams session_seams = {};
  // The process environment as the program read it at start: where the gateway and sync clients
  // find their proxy and the folder opener its program; the runtime keeps it for agent
  // detection.
  env::Environment environment;
  // Diagnostic lines (an unreadable registry file, a scheduler that cannot start, a folder made
  // private, stale temporaries removed, this one from the blocking pool); default: standard
  // error.
  std::function<void(std::string_view line)> standard_error = {};
  // Temporaries last written before this are stale: left by an earlier process.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

// What a start hands to the shell. Destroying it (or stop()) stops the scheduler; the runtime
// lives on as long as someone holds it.
struct DesktopServiceStart {
  control_api::ControlApiConfig control_api;  // unchanged from the configuration
  std::shared_ptr<service::DesktopServiceRuntime> runtime;
  std::shared_ptr<const service::DesktopServiceHandle> handle;  // the desktop's client
  std::string scheduler_client_id;
  // The scheduler, on its thread or as a task of the given executor; neither when its thread
  // could not be started.
  std::unique_ptr<AutoGenerationThread> scheduler_thread;
  std::unique_ptr<AutoGenerationScheduler> scheduler_task;

  // Stops the scheduler and waits for it; on an executor, never from one of its threads.
  void stop();
};

// Start-up lines on standard_error: "<code>:<folder> (mode 0755 is now 0700)" when a data folder
// or storage root of the user's let others in, "<code>:<count>" once stale temporaries are gone.
inline constexpr std::string_view kDataFolderMadePrivate = "data_folder_made_private";
inline constexpr std::string_view kStorageRootMadePrivate = "storage_root_made_private";
inline constexpr std::string_view kStaleTemporariesRemoved = "stale_temporaries_removed";

// File times come from a coarser clock than `started`: a temporary counts as stale only when
// it was last written this long before the start, so that none of this process's is taken.
inline constexpr std::chrono::seconds kTemporaryClockMargin{2};

// Before anything is opened, the data folder is made private (files::make_folder_private), and
// so is the storage root once the asset store has found it; the folders and files the start
// creates are private. The stale temporaries below both (storage::remove_stale_temporaries,
// older than `started` less kTemporaryClockMargin) are removed on the blocking pool after the
// start.
// Any failure ends the start with that step's error ("inference_gateway_url_invalid",
// "sync_endpoint_invalid", the database's, the registry's, the session's...) and releases what
// was built. A storage folder that cannot be made and the legacy import do not stop it.
Result<DesktopServiceStart> start_desktop_service_runtime(service::DesktopServiceConfig config,
                                                          StartOptions options);

}  // namespace pelm::automation
