#pragma once
// The storage operations of the service runtime. Each checks its capability for the calling
// client before it reads or writes anything; the answers that carry a storage summary take it
// from storage_get_summary, whose own check of AssetsRead applies.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "service/runtime.hpp"
#include "storage/configuration.hpp"
#include "storage/folder_opener.hpp"
#include "storage/legacy_import.hpp"
#include "storage/storage_parts.hpp"
#include "storage/text_records.hpp"

namespace pelm::storage {

// The runtime's store, asset importer and the system clock.
StorageParts parts_of(const service::DesktopServiceRuntime& runtime);

// The data directory: the folder of the workspace database file (empty for a database that has
// no file).
std::filesystem::path data_directory_of(const service::DesktopServiceRuntime& runtime);

// storage.getSummary (AssetsRead): runs the legacy import (its outcome ignored), makes sure the
// layout exists (its error is the answer) and answers the summary of the storage root.
Result<json::Value> storage_get_summary(const service::DesktopServiceRuntime& runtime,
                                        std::string_view client_id);

// storage.setConfiguration (AssetsWrite): see apply_storage_configuration; answers the summary
// after the change.
Result<json::Value> storage_set_configuration(const service::DesktopServiceRuntime& runtime,
                                              std::string_view client_id,
                                              const StorageConfigurationChange& change);

// storage.clearCache (AssetsWrite): {"freedBytes", "freedFiles", "summary"}.
Result<json::Value> storage_clear_cache(const service::DesktopServiceRuntime& runtime,
                                        std::string_view client_id);

// storage.clearBucket (AssetsWrite): as clearCache, for the buckets `kind` selects (see
// selected_bucket_kinds).
Result<json::Value> storage_clear_bucket(const service::DesktopServiceRuntime& runtime,
                                         std::string_view client_id,
                                         std::optional<std::string_view> kind);

// storage.openDirectory (AssetsRead): makes the folder `subpath` names (see storage_folder_for)
// and hands it to the opener; {"opened": true, "path"}. The layout's or the folder's error is
// the answer; the opener never fails the call.
Result<json::Value> storage_open_directory(const service::DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           std::optional<std::string_view> subpath,
                                           FolderOpener& opener);
// The same with the desktop's file manager (xdg-open).
Result<json::Value> storage_open_directory(const service::DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           std::optional<std::string_view> subpath);

// storage.saveBucketText (AssetsWrite): {"bytes", "fileName", "path"}; the writer's error is the
// answer.
Result<json::Value> storage_save_bucket_text(const service::DesktopServiceRuntime& runtime,
                                             std::string_view client_id,
                                             const TextRecordRequest& request);

// The runtime forms of the text-record writer and of the legacy import, for the scheduler, the
// router's test invocation and the start-up.
Result<WrittenTextRecord> write_bucket_text_record(const service::DesktopServiceRuntime& runtime,
                                                   const TextRecordRequest& request);
void migrate_legacy_frontend_storage(const service::DesktopServiceRuntime& runtime);
SyncedBucket sync_text_bucket_records(const service::DesktopServiceRuntime& runtime,
                                      json::Value value);
StartupInventory count_startup_inventory(const service::DesktopServiceRuntime& runtime);

}  // namespace pelm::storage
