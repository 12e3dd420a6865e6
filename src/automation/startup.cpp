/*
 * Opens the parts of the desktop service one after another, assembles them into one runtime,
 * registers two clients on it and sets the auto-generation scheduler going. A step whose failure
 * ends the start returns its error at once, and the parts opened so far are released as their
 * locals go out of scope. Once all are open they are moved into the runtime and reached through
 * `start.runtime` from then on. The sweep for stale temporaries is posted to the blocking pool and
 * may still be running when the start returns.
 */
#include "automation/startup.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "assets/importer.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "diag/diagnostics.hpp"
#include "inference/inference_gateway.hpp"
#include "net/proxy.hpp"
#include "packages/registry.hpp"
#include "sdk/invoke.hpp"
#include "service/asset_store.hpp"
#include "service/database.hpp"
#include "service/runtime.hpp"
#include "service/sync_ops.hpp"
#include "storage/storage_ops.hpp"
#include "storage/summary.hpp"

namespace pelm::automation {

namespace {

// The remote generation service: the runtime's session, its blocking steps on the runtime's
// pool.
Invoker remote_invoker(std::function<void(std::string_view)> standard_error) {
  return [standard_error = std::move(standard_error)](
             std::shared_ptr<const service::DesktopServiceRuntime> runtime, InvokeRequest request,
             sdk::InvokeProgressSink progress) {
    sdk::InvokeSeams seams;
    seams.blocking = &runtime->blocking;
    seams.standard_error = standard_error;
    // The look the host attached to the request travels with it, so that the client can ask again
    // before a retry; without it, work turned off between two attempts would be sent once more.
    seams.before_send = std::move(request.before_send);
    return sdk::sdk_invoke(runtime->session, std::move(request.model), std::move(request.kind),
                           std::move(request.prompt), std::move(request.media),
                           std::move(request.parameters), std::move(progress), std::move(seams));
  };
}

// Takes group and other permissions off `folder` when it is the user's and grants any, and
// says so once (a later start finds it private and says nothing).
void make_private(const std::filesystem::path& folder, std::string_view code,
                  const std::function<void(std::string_view)>& standard_error) {
  // Holds the mode from before the change, and is empty when nothing was changed, which is what
  // keeps later starts quiet.
  const auto before = files::make_folder_private(folder);
  if (!before) return;
  // Fills four digits from the last to the first, three bits each: 0755 gives 5, 5, 7 and then the
  // leading 0.
  const auto octal = [](mode_t mode) {
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, mode >>= 3)
      text[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
    return text;
  };
  // The new mode is worked out rather than read back: clearing the low six bits of 0755 leaves
  // 0700.
  standard_error(std::string(code) + ":" + folder.string() + " (mode " + octal(*before) +
                 " is now " + octal(*before & ~mode_t{077}) + ")");
}

// The folders whose stale temporaries a start removes: the data folder and the storage root,
// the root only when it lies outside the data folder.
std::vector<std::filesystem::path> temporary_roots(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& storage_root) {
  std::vector<std::filesystem::path> roots{data_dir};
  // Compares the path text alone, without touching the disk. With /data as the data folder,
  // /data/assets gives "assets" and is inside, while /media/store gives "../media/store" and gets
  // a sweep of its own. An empty result means that no relative path exists, as between an absolute
  // and a relative one.
  const auto inside = storage_root.lexically_relative(data_dir);
  if (inside.empty() || *inside.begin() == "..") roots.push_back(storage_root);
  return roots;
}

}  // namespace

void DesktopServiceStart::stop() {
  // A start fills at most one of the two pointers, and neither when the thread could not be
  // started, so both are checked.
  if (scheduler_thread) scheduler_thread->stop();
  if (scheduler_task) scheduler_task->stop();
}

Result<DesktopServiceStart> start_desktop_service_runtime(service::DesktopServiceConfig config,
                                                          StartOptions options) {
  // Members are moved out of `options` and `config` as the start proceeds, so a moved one must not
  // be read further down; `environment`, `blocking` and `started` stay usable to the end.
  std::function<void(std::string_view)> standard_error = std::move(options.standard_error);
  if (!standard_error) {
    standard_error = [](std::string_view line) { std::cerr << line << '\n'; };
  }
  DesktopServiceStart start;
  start.control_api = std::move(config.control_api);

  // Comes before the database is opened, so that its files are created in a folder already closed
  // to others.
  make_private(config.data_dir, kDataFolderMadePrivate, standard_error);
  auto store = service::open_workspace_database(config);
  if (!store) return fail_from(store);
  auto importer = assets::open_asset_importer(config.asset_root);
  if (!importer) return fail_from(importer);
  auto registry =
      packages::load_package_registry(config.package_registry_path, store->clock(), standard_error);
  if (!registry) return fail_from(registry);

  sdk::SessionSeams seams = std::move(options.session_seams);
  // Seams set by the caller win; only the empty ones are filled in.
  if (!seams.standard_error) seams.standard_error = standard_error;
  if (!seams.resolve_proxy) {
    // The environment is copied into the resolver, which the session may call long after `options`
    // is gone.
    seams.resolve_proxy = [environment = options.environment] {
      return net::resolve_proxy(environment);
    };
  }
  auto session = sdk::open_sdk_session_with_store(config.sdk_dir, config.service_base_url,
                                                  options.credential_store
                                                      ? std::move(options.credential_store)
                                                      : sdk::credential_store_entry(),
                                                  std::move(seams));
  if (!session) return fail_from(session);

  auto gateway =
      inference::build_inference_gateway_client(config.inference_gateway_url, options.environment);
  if (!gateway) return fail_from(gateway);
  // None without an endpoint: outbox operations then report sync as disabled.
  auto outbox_sync = service::build_outbox_sync(config, *store, options.environment);
  // The result tells whether the settings were valid, the pointer inside it whether there is an
  // endpoint at all.
  if (!outbox_sync) return fail_from(outbox_sync);

  start.runtime = service::new_desktop_service_runtime(service::DesktopServiceParts{
      .data_dir = config.data_dir,
      .device_id = config.device_id,
      .session = std::move(*session),
      .blocking = options.blocking,
      .store = std::move(*store),
      .asset_importer = std::move(*importer),
      .package_registry = std::move(*registry),
      .inference_gateway =
          std::make_shared<const inference::InferenceGatewayClient>(std::move(*gateway)),
      .outbox_sync = std::move(*outbox_sync),
      .environment = options.environment,
  });
  const std::filesystem::path storage_root =
      assets::asset_storage_root(*start.runtime->asset_importer);
  if (storage_root != config.data_dir) {
    make_private(storage_root, kStorageRootMadePrivate, standard_error);
  }
  // Neither the storage folders nor the legacy import stop the start.
  if (auto layout = service::ensure_storage_layout(*start.runtime); !layout) {
    standard_error(diag::ignored_failure_line("storage layout", layout.error(),
                                              "the start goes on; each use makes its folders"));
  }
  storage::migrate_legacy_frontend_storage(*start.runtime);

  // What writes cut short by an earlier crash left: removed on the pool, so that a large tree
  // does not hold the start up. This process's own temporaries are all younger.
  boost::asio::post(
      options.blocking, [roots = temporary_roots(config.data_dir, storage_root),
                         older_than = options.started - kTemporaryClockMargin, standard_error] {
        // The task owns copies of what it uses, since this function may return first. With a
        // margin of two seconds, a start at 12:00:10 removes only temporaries last written before
        // 12:00:08.
        std::uint64_t removed = 0;
        for (const auto& root : roots)
          removed += storage::remove_stale_temporaries(root, older_than);
        if (removed > 0) {
          standard_error(std::string(kStaleTemporariesRemoved) + ":" + std::to_string(removed));
        }
      });

  start.handle =
      std::make_shared<const service::DesktopServiceHandle>(service::DesktopServiceHandle{
          .client_id = service::register_desktop_client(*start.runtime), .runtime = start.runtime});
  start.scheduler_client_id = service::register_desktop_client(*start.runtime);

  SchedulerOptions scheduler{.invoke = options.invoke ? std::move(options.invoke)
                                                      : remote_invoker(standard_error)};
  if (options.executor) {
    start.scheduler_task = std::make_unique<AutoGenerationScheduler>(
        *options.executor, start.runtime, start.scheduler_client_id, std::move(scheduler));
    start.scheduler_task->start();
  } else {
    // Unlike the task above, this call both creates and starts the scheduler. A thread that cannot
    // be started leaves the pointer null and the start still succeeds.
    start.scheduler_thread = AutoGenerationThread::start(start.runtime, start.scheduler_client_id,
                                                         std::move(scheduler), standard_error);
  }
  return start;
}

}  // namespace pelm::automation
