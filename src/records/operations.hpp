#pragma once
// The answers of the service operations that no store row stands behind (asset paths and
// bytes, capabilities, sync, storage usage and folders, text record files), with their JSON
// forms for the router. Plain values: copies may be used from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record_fields.hpp"
#include "json/value_fwd.hpp"

namespace pelm::records {

using json::Value;

// assets.resolvePath: the stored file of an asset, which may be gone.
struct ResolvedAssetPath {
  std::string mime;
  std::string name;
  std::string path;  // UTF-8 text
  std::int64_t size = 0;

  static constexpr std::string_view kJsonName = "ResolvedAssetPath";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("mime", &ResolvedAssetPath::mime), field("name", &ResolvedAssetPath::name),
        field("path", &ResolvedAssetPath::path), field("size", &ResolvedAssetPath::size)};
  }
};

// assets.readBase64 and assets.download: an asset's bytes in standard base64.
struct AssetBase64 {
  std::string base64;
  std::string mime;
  std::string name;

  static constexpr std::string_view kJsonName = "AssetBase64";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{field("base64", &AssetBase64::base64), field("mime", &AssetBase64::mime),
                      field("name", &AssetBase64::name)};
  }
};

// capabilities.get.
struct DesktopCapabilities {
  std::string backend_mode;
  std::vector<std::string> capabilities;  // the feature areas the web UI may show
  std::string protocol_version;

  static constexpr std::string_view kJsonName = "DesktopCapabilities";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{field("backendMode", &DesktopCapabilities::backend_mode),
                      field("capabilities", &DesktopCapabilities::capabilities),
                      field("protocolVersion", &DesktopCapabilities::protocol_version)};
  }
};

// sync.enqueue.
struct SyncEnqueueResult {
  bool enqueued = false;

  static constexpr std::string_view kJsonName = "SyncEnqueueResult";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{field("enqueued", &SyncEnqueueResult::enqueued)};
  }
};

// sync.flush; every count 0 while sync is disabled.
struct SyncFlushResult {
  std::uint64_t delivered = 0;
  bool enabled = false;
  std::uint64_t frozen = 0;
  std::uint64_t pending = 0;
  std::uint64_t retried = 0;

  static constexpr std::string_view kJsonName = "SyncFlushResult";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("delivered", &SyncFlushResult::delivered),
        field("enabled", &SyncFlushResult::enabled), field("frozen", &SyncFlushResult::frozen),
        field("pending", &SyncFlushResult::pending), field("retried", &SyncFlushResult::retried)};
  }
};

// The usage of one folder of the storage root: its regular files below it.
struct StorageFolderUsage {
  std::string name;  // a sub-folder's name inside its parent; empty for a top folder
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// storage.getSummary and storage.setConfiguration: usage of the storage root by folder.
struct StorageSummary {
  std::string storage_root;
  std::string assets_root;
  std::string bucket_root;
  std::string cache_root;
  std::string projects_root;
  std::vector<StorageFolderUsage> bucket_kinds;   // the bucket's sub-folders, in measured order
  std::vector<StorageFolderUsage> asset_folders;  // the asset tree's sub-folders
  StorageFolderUsage bucket;                      // the sums over bucket_kinds
  StorageFolderUsage assets;                      // the whole asset tree
  std::uint64_t legacy_bytes = 0;                 // the asset tree outside asset_folders
  std::uint64_t legacy_files = 0;
  StorageFolderUsage projects;
  StorageFolderUsage cache;
  bool is_custom_root = false;
  std::uint64_t quota_bytes = 0;
  std::uint64_t sqlite_bytes = 0;
  std::uint64_t total_bytes = 0;  // the four top folders and sqlite_bytes
  std::uint64_t total_files = 0;
  double usage_ratio = 0;
};

// storage.clearCache and storage.clearBucket.
struct StorageClearResult {
  std::uint64_t freed_bytes = 0;
  std::uint64_t freed_files = 0;
  StorageSummary summary;
};

// storage.openDirectory: the folder handed to the file manager.
struct OpenedDirectory {
  std::filesystem::path path;
};

// A text record file as written (storage.saveBucketText).
struct WrittenTextRecord {
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t bytes = 0;  // the body's length
};

// ---------------------------------------------------------------------------------------------
// Encoders: JSON values with members in name order.

Value encode_sync_enqueue_result(const SyncEnqueueResult& record);
Value encode_sync_flush_result(const SyncFlushResult& record);
// {"assetsRoot", "bucketRoot", "cacheRoot", "categories" ("bucket_<kind>", "assets_<folder>",
// "assets" with "breakdown", "legacyBytes", "legacyFiles", "bucket" with "breakdown",
// "cache", "projects"), "defaultStorageRoot", "directories", "isCustomRoot", "projectsRoot",
// "quotaBytes", "sqliteBytes", "storageRoot", "totalBytes", "totalFiles", "totalUsedBytes",
// "usageRatio"}; a usage entry is {"bytes", "fileCount", "files", "path"}.
Value encode_storage_summary(const StorageSummary& summary);
// {"freedBytes", "freedFiles", "summary"}.
Value encode_storage_clear_result(const StorageClearResult& result);
// {"opened": true, "path"}.
Value encode_opened_directory(const OpenedDirectory& opened);
// {"bytes", "fileName", "path"}.
Value encode_written_text_record(const WrittenTextRecord& record);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const ResolvedAssetPath& record);
Value encode(const AssetBase64& record);

}  // namespace pelm::records
