#pragma once
// The plain folders of the storage root that the user browses: emptying the cache and the
// buckets, and finding the folder that "open" names.
//
// Thread safety: plain functions.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "assets/layout.hpp"

namespace pelm::storage {

// The bucket kinds a clear selects: "image", "video", "tts", "music" that bucket; "text" or
// "script" the text bucket; anything else (also absent or blank) all five. Trimmed, case kept.
std::vector<std::string_view> selected_bucket_kinds(std::optional<std::string_view> kind);

// Measures, then removes <root>/cache; the usage measured (also when the removal failed).
assets::DirectoryUsage clear_cache_folder(const std::filesystem::path& storage_root);

// Measures, then removes the selected bucket folders; the summed usage.
assets::DirectoryUsage clear_bucket_folders(const std::filesystem::path& storage_root,
                                            std::optional<std::string_view> kind);

// The folder an "open" names: "bucket", "bucket/text" ("bucket_text", "text"), "assets",
// "projects", "cache" below the root; anything else the root itself. Trimmed first.
std::filesystem::path storage_folder_for(const std::filesystem::path& storage_root,
                                         std::optional<std::string_view> subpath);

}  // namespace pelm::storage
