/*
 * Turns the results of service operations into JSON values. Flat records go straight through
 * json::encode, while the storage answers are built by hand because their JSON repeats and nests
 * data that the structs hold once. For a summary, usage_entry makes the entry of one folder,
 * breakdown collects the sub-folders, and encode_storage_summary joins them with the roots and
 * totals. encode_storage_clear_result then embeds that whole summary.
 */
#include "records/operations.hpp"

#include <utility>

#include "json/decode.hpp"

namespace pelm::records {
namespace {

// The file count goes out under both fileCount and files, so the two must stay equal. The folder's
// name is left out because callers use it, or a fixed word, as the key of the entry.
Value usage_entry(const StorageFolderUsage& usage) {
  Value entry = Value::object();
  entry["bytes"] = usage.bytes;
  entry["fileCount"] = usage.files;
  entry["files"] = usage.files;
  entry["path"] = usage.path;
  return entry;
}

// The sub-folders' entries by name, each also entered in `categories` as prefix + name.
Value breakdown(const std::vector<StorageFolderUsage>& folders, std::string_view prefix,
                Value& categories) {
  // Starting from an object makes an empty folder list encode as {} and not as null.
  Value out = Value::object();
  for (const auto& folder : folders) {
    Value entry = usage_entry(folder);
    // With the prefix "bucket_", a folder named "images" is entered here as "bucket_images" and
    // below as plain "images". This copy must come before the move, which gives the entry away.
    // Two folders with the same name would leave only the later one.
    categories[std::string(prefix) + folder.name] = entry;
    out[folder.name] = std::move(entry);
  }
  return out;
}

}  // namespace

Value encode_sync_enqueue_result(const SyncEnqueueResult& record) {
  return json::encode(record);
}
Value encode_sync_flush_result(const SyncFlushResult& record) {
  return json::encode(record);
}

Value encode_storage_summary(const StorageSummary& summary) {
  // Both breakdown calls add to this object, so it must exist before them and may be moved into
  // the answer only after the last category is set.
  Value categories = Value::object();
  Value bucket = usage_entry(summary.bucket);
  bucket["breakdown"] = breakdown(summary.bucket_kinds, "bucket_", categories);
  Value assets = usage_entry(summary.assets);
  assets["breakdown"] = breakdown(summary.asset_folders, "assets_", categories);
  // Only assets carries the legacy counts. They are part of the asset tree's own totals, so adding
  // them to bytes or files would count them twice.
  assets["legacyBytes"] = summary.legacy_bytes;
  assets["legacyFiles"] = summary.legacy_files;
  // The plain keys cannot collide with sub-folder entries, since those all start with "bucket_" or
  // "assets_", underscore included.
  categories["bucket"] = std::move(bucket);
  categories["assets"] = std::move(assets);
  categories["projects"] = usage_entry(summary.projects);
  categories["cache"] = usage_entry(summary.cache);

  Value out = Value::object();
  out["assetsRoot"] = summary.assets_root;
  out["bucketRoot"] = summary.bucket_root;
  out["cacheRoot"] = summary.cache_root;
  out["categories"] = std::move(categories);
  out["defaultStorageRoot"] = summary.storage_root;
  // Repeats the five roots under short keys; a root added to the summary needs an entry both here
  // and at the top level.
  out["directories"] = Value{{"assets", summary.assets_root},
                             {"bucket", summary.bucket_root},
                             {"cache", summary.cache_root},
                             {"projects", summary.projects_root},
                             {"root", summary.storage_root}};
  out["isCustomRoot"] = summary.is_custom_root;
  out["projectsRoot"] = summary.projects_root;
  out["quotaBytes"] = summary.quota_bytes;
  out["sqliteBytes"] = summary.sqlite_bytes;
  out["storageRoot"] = summary.storage_root;
  out["totalBytes"] = summary.total_bytes;
  out["totalFiles"] = summary.total_files;
  // The same number as totalBytes under a second name, so both keys must keep one source.
  out["totalUsedBytes"] = summary.total_bytes;
  out["usageRatio"] = summary.usage_ratio;
  return out;
}

Value encode_storage_clear_result(const StorageClearResult& result) {
  Value out = Value::object();
  out["freedBytes"] = result.freed_bytes;
  out["freedFiles"] = result.freed_files;
  out["summary"] = encode_storage_summary(result.summary);
  return out;
}

// The value of opened is constant, so this answer has no form for a failure.
Value encode_opened_directory(const OpenedDirectory& opened) {
  return Value{{"opened", true}, {"path", opened.path.string()}};
}

Value encode_written_text_record(const WrittenTextRecord& record) {
  return Value{
      {"bytes", record.bytes}, {"fileName", record.file_name}, {"path", record.path.string()}};
}

Value encode(const ResolvedAssetPath& record) {
  return json::encode(record);
}
Value encode(const AssetBase64& record) {
  return json::encode(record);
}

}  // namespace pelm::records
