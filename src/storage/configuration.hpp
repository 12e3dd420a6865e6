#pragma once
// Moving the storage root and setting the quota: the stored configuration entry, the
// "storage-config.json" that the next start reads, and the copy of the old tree.
//
// Thread safety: StorageConfigurationChange is a plain value. Two changes should not run at
// once: each step is safe, but two moves of the root may interleave their copies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "storage/storage_parts.hpp"

namespace pelm::storage {

// The file in the data directory that names the storage root for the next start.
inline constexpr std::string_view kStorageConfigFileName = "storage-config.json";

// A storage root that is not an absolute path (it would depend on the working folder).
inline constexpr std::string_view kStorageRootNotAbsolute = "storage_root_not_absolute";

// A migrating move into a folder inside one of the folders it would copy.
inline constexpr std::string_view kStorageRootInsideSource = "storage_root_inside_source";

struct StorageConfigurationChange {
  std::optional<std::string> storage_root = {};   // absent or blank: keep the current root
  std::optional<std::uint64_t> quota_bytes = {};  // absent: the stored quota (or the default)
  bool migrate_existing = true;                   // copy assets, bucket, projects, cache over
};

// `path` made absolute and lexically normal, without a trailing separator.
std::filesystem::path normalized_root(const std::filesystem::path& path);

// Applies a change. A storage root given that is not absolute is refused
// ("storage_root_not_absolute:<root>") before anything changes. When the root moves: refuses a new
// root inside one of the folders that a migration would copy ("storage_root_inside_source"),
// creates the new root (its failure is the answer), copies the four folders when asked (without
// replacing or deleting anything), creates the new asset folders, writes "storage-config.json" in
// `data_dir` atomically and then re-targets the asset store. A failure of any of these last three
// is the answer and leaves the old root in force, with the file as it was. Then saves the
// configuration entry with the quota, the root and the time (a failure is ignored; a failure to
// read it is the answer) and re-creates the layout.
Result<void> apply_storage_configuration(const StorageParts& parts,
                                         const std::filesystem::path& data_dir,
                                         const StorageConfigurationChange& change);

}  // namespace pelm::storage
