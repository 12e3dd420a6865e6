#pragma once
// The storage summary: usage of the storage root's folders by category against a quota, and the
// stored storage configuration the quota comes from.
//
// Thread safety: plain functions and values.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>

#include "assets/layout.hpp"
#include "json/value_fwd.hpp"
#include "records/operations.hpp"
#include "store/workspace_store.hpp"

namespace pelm::storage {

// a + b, or the largest value when the sum would not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// Workspace-state key of the storage configuration {quotaBytes, storageRoot, updatedAt}.
inline constexpr std::string_view kStorageConfigurationKey = "pelm.storage.configuration.v1";
// The quota when the configuration names none: 20 GiB.
inline constexpr std::uint64_t kDefaultQuotaBytes = 21474836480ull;

// Bucket kinds and asset folders, in the order they are measured and listed.
inline constexpr std::array<std::string_view, 5> kBucketKinds = {"image", "video", "tts", "music",
                                                                 "text"};
inline constexpr std::array<std::string_view, 6> kAssetFolders = {"image", "video", "tts",
                                                                  "music", "text",  "cards"};

// The configuration entry's value, when the store has one and it reads.
std::optional<json::Value> read_storage_configuration(const store::WorkspaceStore& store);

// The entry's quotaBytes when it is an unsigned integer, else the default quota.
std::uint64_t configured_quota(const std::optional<json::Value>& configuration);

// True when the entry has a storageRoot text that is not blank.
bool is_custom_root(const std::optional<json::Value>& configuration);

// Bytes and count of the regular files below `folder`, as assets::measure_directory_usage
// counts them (links neither followed nor counted, unreadable folders skipped, sums saturating),
// reading each file's size relative to its folder instead of by its whole path. The program's
// own temporaries (files::is_temporary_name) are not counted.
assets::DirectoryUsage measure_folder(const std::filesystem::path& folder);

// Removes the program's own temporaries (files::is_temporary_name) below `folder` that were
// last written before `older_than`: what a write cut short by a crash left behind. Walks as
// measure_folder does; answers how many it removed.
std::uint64_t remove_stale_temporaries(const std::filesystem::path& folder,
                                       std::chrono::system_clock::time_point older_than);

// Total size of the regular files directly in `root` whose lower-cased name contains ".sqlite"
// or ends with ".db", ".db-wal" or ".db-shm".
std::uint64_t measure_sqlite_bytes(const std::filesystem::path& root);

// Walks the storage root's folders and answers their summary.
records::StorageSummary build_storage_summary(const std::filesystem::path& root,
                                              std::uint64_t quota_bytes, bool custom_root);

}  // namespace pelm::storage
