#pragma once
// The generation history an earlier front end kept in workspace-state lists, kept alive and in
// step with the text record files: old task entries, text record files and stored assets are
// imported into the lists, every text result found (in the lists and in the projects' canvas
// scenes) gets a text record file, and the files are linked back into the list entries. All of
// it is best effort: no failure reaches a caller.
//
// Thread safety: the records are plain values. Runs may overlap (lists are saved at the revision
// they were read at, and a lost race is redone by the next run).

#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "storage/storage_parts.hpp"

namespace pelm::storage {

inline constexpr std::string_view kGlobalBucketKey = "pelm.next.original-react.global-bucket.v1";
inline constexpr std::string_view kAssetLibraryKey = "pelm.next.original-react.asset-library.v1";
inline constexpr std::string_view kLegacyTasksKey = "tasks";

// The counts of the start-up log line; whatever cannot be counted counts 0.
struct StartupInventory {
  std::uint64_t projects = 0;
  std::uint64_t asset_library_entries = 0;  // the larger of the list and the asset rows
  std::uint64_t global_bucket_entries = 0;
  std::uint64_t bucket_files = 0;
  friend bool operator==(const StartupInventory&, const StartupInventory&) = default;
};

StartupInventory count_startup_inventory(const StorageParts& parts);

// Imports tasks, text record files and asset rows into the global bucket and asset library
// lists and syncs the text records. Lists are saved with the revision read at the start, so a
// save that lost a race is dropped and redone by the next run; entries are matched by id, so a
// run never appends an entry twice.
void migrate_legacy_frontend_storage(const StorageParts& parts);

struct SyncedBucket {
  json::Value value;
  bool changed = false;
};

// Writes a text record for every text result of the projects' canvas scenes and of the global
// bucket list `value` (entries of kind or type "text" or "script"), and links each entry to its
// file. A value that is not an array comes back unchanged.
SyncedBucket sync_text_bucket_records(const StorageParts& parts, json::Value value);

}  // namespace pelm::storage
