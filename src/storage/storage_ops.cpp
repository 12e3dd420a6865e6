/*
 * Connects client calls to the storage functions. A client-facing operation passes its capability
 * check, takes what it needs from the runtime (store, importer, storage root, data directory,
 * clock) and hands the work on. Changes to the configuration and clears end in
 * storage_get_summary, so they also run the legacy import and need AssetsRead besides AssetsWrite.
 * The overloads at the end only unpack the runtime for callers inside the program.
 */
#include "storage/storage_ops.hpp"

#include <system_error>

#include "base/files.hpp"
#include "diag/diagnostics.hpp"
#include "platform/folder_opener.hpp"
#include "service/asset_store.hpp"
#include "service/runtime.hpp"
#include "storage/buckets.hpp"
#include "storage/summary.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using service::Capability;
using service::DesktopServiceRuntime;

Result<void> require(const DesktopServiceRuntime& runtime, std::string_view client_id,
                     Capability capability) {
  return service::require_capability(runtime, client_id, capability);
}

// The cleared folders' usage with the summary after the clear.
Result<records::StorageClearResult> cleared(const DesktopServiceRuntime& runtime,
                                            std::string_view client_id,
                                            const assets::DirectoryUsage& freed) {
  if (auto layout = service::ensure_storage_layout(runtime); !layout) {
    diag::report_ignored_failure("storage layout", layout.error(),
                                 "the summary reads what is there");
  }
  // The files are already deleted when this runs, so an error from here, such as a missing
  // AssetsRead, does not mean that nothing was cleared.
  auto summary = storage_get_summary(runtime, client_id);
  if (!summary) return fail_from(summary);
  return records::StorageClearResult{freed.bytes, freed.files, std::move(*summary)};
}

}  // namespace

// The runtime's asset_importer must not be null, since it is dereferenced here.
StorageParts parts_of(const DesktopServiceRuntime& runtime) {
  return StorageParts{runtime.store, *runtime.asset_importer};
}

Result<records::StorageSummary> storage_get_summary(const DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    const StorageSummaryRequest&) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsRead); !allowed) {
    return fail_from(allowed);
  }
  const auto parts = parts_of(runtime);
  // Runs before the folders are measured, so that the record files it writes are part of the
  // totals in this same answer.
  migrate_legacy_frontend_storage(parts);
  auto root = service::ensure_storage_layout(runtime);
  if (!root) return fail_from(root);
  // One reading serves both the quota and the custom-root flag, so the two cannot come from
  // different saves.
  const auto configuration = read_storage_configuration(runtime.store);
  return build_storage_summary(*root, configured_quota(configuration),
                               is_custom_root(configuration));
}

Result<records::StorageSummary> storage_set_configuration(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageConfigurationChange& change) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsWrite); !allowed) {
    return fail_from(allowed);
  }
  // The data directory goes in beside the parts because storage-config.json, which names the root,
  // is written there and not in the new root. The summary below then describes the root now in
  // use.
  if (auto applied = apply_storage_configuration(parts_of(runtime), runtime.data_dir, change);
      !applied) {
    return fail_from(applied);
  }
  return storage_get_summary(runtime, client_id);
}

Result<records::StorageClearResult> storage_clear_cache(const DesktopServiceRuntime& runtime,
                                                        std::string_view client_id,
                                                        const StorageClearCacheRequest&) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsWrite); !allowed) {
    return fail_from(allowed);
  }
  // The clear is an argument, so it has finished before cleared() starts to remake the layout and
  // take the summary.
  return cleared(runtime, client_id, clear_cache_folder(service::asset_storage_root(runtime)));
}

Result<records::StorageClearResult> storage_clear_bucket(const DesktopServiceRuntime& runtime,
                                                         std::string_view client_id,
                                                         const StorageClearBucketRequest& request) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsWrite); !allowed) {
    return fail_from(allowed);
  }
  return cleared(runtime, client_id,
                 clear_bucket_folders(service::asset_storage_root(runtime), request.kind));
}

Result<records::OpenedDirectory> storage_open_directory(
    const DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageOpenDirectoryRequest& request) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsRead); !allowed) {
    return fail_from(allowed);
  }
  auto root = service::ensure_storage_layout(runtime);
  if (!root) return fail_from(root);
  fs::path folder = storage_folder_for(*root, request.subpath);
  // The folder must exist before the opener gets it. A subpath that names no known folder has
  // already become the root itself.
  if (auto created = files::create_folders(folder); !created) {
    return fail_from(created);
  }
  runtime.folder_opener->open(folder);
  return records::OpenedDirectory{std::move(folder)};
}

Result<records::WrittenTextRecord> storage_save_bucket_text(const DesktopServiceRuntime& runtime,
                                                            std::string_view client_id,
                                                            const TextRecordRequest& request) {
  if (auto allowed = require(runtime, client_id, Capability::AssetsWrite); !allowed) {
    return fail_from(allowed);
  }
  return write_bucket_text_record(runtime, request);
}

// Passing the runtime's clock lets a fallback file name, built from the current time, follow a
// test clock.
Result<WrittenTextRecord> write_bucket_text_record(const DesktopServiceRuntime& runtime,
                                                   const TextRecordRequest& request) {
  return write_bucket_text_record(*runtime.asset_importer, *runtime.clock, request);
}

// The argument type picks the overload: StorageParts leads to the import itself, so this is no
// recursion. The same holds for the two functions below.
void migrate_legacy_frontend_storage(const DesktopServiceRuntime& runtime) {
  migrate_legacy_frontend_storage(parts_of(runtime));
}

SyncedBucket sync_text_bucket_records(const DesktopServiceRuntime& runtime, json::Value value) {
  return sync_text_bucket_records(parts_of(runtime), std::move(value));
}

StartupInventory count_startup_inventory(const DesktopServiceRuntime& runtime) {
  return count_startup_inventory(parts_of(runtime));
}

}  // namespace pelm::storage
