#include "storage/storage_ops.hpp"

#include <system_error>

#include <sqlite3.h>

#include "base/files.hpp"
#include "service/asset_store.hpp"
#include "storage/buckets.hpp"
#include "storage/summary.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using service::Capability;
using service::DesktopServiceRuntime;

json::Value freed_answer(const assets::DirectoryUsage& freed, json::Value summary) {
  json::Value answer = json::Value::object();
  answer["freedBytes"] = freed.bytes;
  answer["freedFiles"] = freed.files;
  answer["summary"] = std::move(summary);
  return answer;
}

}  // namespace

StorageParts parts_of(const DesktopServiceRuntime& runtime) {
  return StorageParts{runtime.store, *runtime.asset_importer, time::system_clock()};
}

fs::path data_directory_of(const DesktopServiceRuntime& runtime) {
  return runtime.store.locked([](store::sqlite::Connection& db) -> fs::path {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (file == nullptr || *file == '\0') return {};
    return fs::path(file).parent_path();
  });
}

Result<json::Value> storage_get_summary(const DesktopServiceRuntime& runtime,
                                        std::string_view client_id) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsRead);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  const auto parts = parts_of(runtime);
  migrate_legacy_frontend_storage(parts);
  auto root = service::ensure_storage_layout(runtime);
  if (!root) return fail(std::move(root.error()));
  const auto configuration = read_storage_configuration(runtime.store);
  return build_storage_summary(*root, configured_quota(configuration),
                               is_custom_root(configuration));
}

Result<json::Value> storage_set_configuration(const DesktopServiceRuntime& runtime,
                                              std::string_view client_id,
                                              const StorageConfigurationChange& change) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsWrite);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  if (auto applied =
          apply_storage_configuration(parts_of(runtime), data_directory_of(runtime), change);
      !applied) {
    return fail(std::move(applied.error()));
  }
  return storage_get_summary(runtime, client_id);
}

Result<json::Value> storage_clear_cache(const DesktopServiceRuntime& runtime,
                                        std::string_view client_id) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsWrite);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  const auto freed = clear_cache_folder(service::asset_storage_root(runtime));
  (void)service::ensure_storage_layout(runtime);
  auto summary = storage_get_summary(runtime, client_id);
  if (!summary) return fail(std::move(summary.error()));
  return freed_answer(freed, std::move(*summary));
}

Result<json::Value> storage_clear_bucket(const DesktopServiceRuntime& runtime,
                                         std::string_view client_id,
                                         std::optional<std::string_view> kind) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsWrite);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  const auto freed = clear_bucket_folders(service::asset_storage_root(runtime), kind);
  (void)service::ensure_storage_layout(runtime);
  auto summary = storage_get_summary(runtime, client_id);
  if (!summary) return fail(std::move(summary.error()));
  return freed_answer(freed, std::move(*summary));
}

Result<json::Value> storage_open_directory(const DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           std::optional<std::string_view> subpath,
                                           FolderOpener& opener) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsRead);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  auto root = service::ensure_storage_layout(runtime);
  if (!root) return fail(std::move(root.error()));
  const fs::path folder = storage_folder_for(*root, subpath);
  if (auto created = files::create_folders(folder); !created)
    return fail(std::move(created.error()));
  opener.open(folder);
  return json::Value{{"opened", true}, {"path", folder.string()}};
}

Result<json::Value> storage_open_directory(const DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           std::optional<std::string_view> subpath) {
  // One opener for the process, so that it can reap the file managers it started.
  static XdgFolderOpener desktop_opener;
  return storage_open_directory(runtime, client_id, subpath, desktop_opener);
}

Result<json::Value> storage_save_bucket_text(const DesktopServiceRuntime& runtime,
                                             std::string_view client_id,
                                             const TextRecordRequest& request) {
  if (auto allowed = service::require_capability(runtime, client_id, Capability::AssetsWrite);
      !allowed) {
    return fail(std::move(allowed.error()));
  }
  auto written = write_bucket_text_record(runtime, request);
  if (!written) return fail(std::move(written.error()));
  return json::Value{{"bytes", written->bytes},
                     {"fileName", written->file_name},
                     {"path", written->path.string()}};
}

Result<WrittenTextRecord> write_bucket_text_record(const DesktopServiceRuntime& runtime,
                                                   const TextRecordRequest& request) {
  return write_bucket_text_record(*runtime.asset_importer, time::system_clock(), request);
}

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
