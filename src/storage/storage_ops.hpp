#pragma once
// The storage operations of the service runtime. Each checks its capability for the calling
// client before it reads or writes anything; the answers that carry a storage summary take it
// from storage_get_summary, whose own check of AssetsRead applies. All of them block.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/operations.hpp"
#include "service/handle.hpp"
#include "storage/configuration.hpp"
#include "storage/legacy_import.hpp"
#include "storage/storage_parts.hpp"
#include "storage/text_records.hpp"

namespace pelm::storage {

// storage.getSummary and storage.clearCache take nothing.
struct StorageSummaryRequest {};
struct StorageClearCacheRequest {};

// storage.clearBucket: the bucket kinds `kind` selects (see selected_bucket_kinds).
struct StorageClearBucketRequest {
  std::optional<std::string> kind = {};
};

// storage.openDirectory: the folder `subpath` names (see storage_folder_for).
struct StorageOpenDirectoryRequest {
  std::optional<std::string> subpath = {};
};

// storage.setConfiguration takes a StorageConfigurationChange, storage.saveBucketText a
// TextRecordRequest.

// The runtime's store and asset importer.
StorageParts parts_of(const service::DesktopServiceRuntime& runtime);

// storage.getSummary (AssetsRead): runs the legacy import (its outcome ignored), makes sure the
// layout exists (its error is the answer) and answers the summary of the storage root.
Result<records::StorageSummary> storage_get_summary(const service::DesktopServiceRuntime& runtime,
                                                    std::string_view client_id,
                                                    const StorageSummaryRequest& request = {});

// storage.setConfiguration (AssetsWrite): see apply_storage_configuration, with the runtime's
// data directory; answers the summary after the change.
Result<records::StorageSummary> storage_set_configuration(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageConfigurationChange& change);

// storage.clearCache (AssetsWrite): what was freed and the summary after.
Result<records::StorageClearResult> storage_clear_cache(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageClearCacheRequest& request = {});

// storage.clearBucket (AssetsWrite): as clearCache, for the selected buckets.
Result<records::StorageClearResult> storage_clear_bucket(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageClearBucketRequest& request);

// storage.openDirectory (AssetsRead): makes the folder and hands it to the runtime's folder
// opener. The layout's or the folder's error is the answer; the opener never fails the call.
Result<records::OpenedDirectory> storage_open_directory(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const StorageOpenDirectoryRequest& request);

// storage.saveBucketText (AssetsWrite): the file written; the writer's error is the answer.
Result<records::WrittenTextRecord> storage_save_bucket_text(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const TextRecordRequest& request);

// The runtime forms of the text-record writer and of the legacy import, for the scheduler, the
// router's test invocation and the start-up. No capability is checked.
Result<WrittenTextRecord> write_bucket_text_record(const service::DesktopServiceRuntime& runtime,
                                                   const TextRecordRequest& request);
void migrate_legacy_frontend_storage(const service::DesktopServiceRuntime& runtime);
SyncedBucket sync_text_bucket_records(const service::DesktopServiceRuntime& runtime,
                                      json::Value value);
StartupInventory count_startup_inventory(const service::DesktopServiceRuntime& runtime);

}  // namespace pelm::storage
