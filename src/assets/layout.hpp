#pragma once
// The storage root's folder layout, the media categories of the asset tree, the MIME and
// file-extension tables and the guard that keeps stored relative paths inside their root.
//
// Thread safety: plain functions and values.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::assets {

// "/" and "\" both separate path components in stored names and relative paths.
inline bool is_path_separator(char c) {
  return c == '/' || c == '\\';
}

// Category folders directly below the asset root, in this order.
inline constexpr std::array<std::string_view, 5> kAssetCategories = {"image", "video", "tts",
                                                                     "music", "cards"};

// The error of every relative path that would leave its root.
inline constexpr std::string_view kAssetPathEscapesRoot = "asset path escapes root";
inline constexpr std::string_view kCreateAssetRoot = "create_asset_root";                 // :<root>
inline constexpr std::string_view kCreateAssetCategoryDir = "create_asset_category_dir";  // :<dir>

// The type a file is stored and catalogued under: the declared type (before any ";", trimmed,
// lower-cased) unless it is empty, a wildcard ".../*" or an octet-stream type; then the type
// of the name's extension when known; else the normalised declaration, else
// "application/octet-stream". Never empty.
std::string effective_mime_type(std::string_view name, std::string_view declared_mime);

// The MIME type of a lower-case file extension (without the dot); empty when unknown.
std::string_view mime_for_extension(std::string_view extension);

// The file extension of a MIME type (exact match); empty when the table has none.
std::string_view extension_for_mime(std::string_view mime);

// The extension a stored file gets: from the MIME table, else from the name's ending (.jpg,
// .jpeg, .png, .webp in any case), else "bin".
std::string_view asset_file_extension(std::string_view mime, std::string_view name);

// One of kAssetCategories: image/ and video/ types go to "image" and "video"; audio/ goes to
// "tts" when the hint (the asset's name) speaks of voice, else "music"; anything else "cards".
std::string_view asset_category_for(std::string_view hint, std::string_view mime);

// The bucket folder of a category: "video", "tts" and "music" keep their name, everything else
// goes to "image".
std::string_view bucket_kind_for_category(std::string_view category);

// `root` joined with `relative` ("\" counts as a separator). Refuses, with
// kAssetPathEscapesRoot, a relative path that is absolute, starts at a root ("/" or "\"),
// names a drive ("C:...") or holds a ".." component anywhere (or a NUL byte).
Result<std::filesystem::path> guard_relative_asset_path(const std::filesystem::path& root,
                                                        std::string_view relative);

// Creates the root and each category folder below it, with missing parents. Fails with
// "create_asset_root:<root>" or "create_asset_category_dir:<folder>", the system error as
// the cause.
Result<void> ensure_asset_folders(const std::filesystem::path& root);

// Creates every missing folder of the storage layout under `storage_root`: bucket/{image,
// video,tts,music,text}, assets/{image,video,tts,music,text,cards}, projects, cache/thumbs,
// cache/temp_media. Fails with the first "create_folder_failed:<folder>".
Result<void> create_storage_layout(const std::filesystem::path& storage_root);

struct DirectoryUsage {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  friend bool operator==(const DirectoryUsage&, const DirectoryUsage&) = default;
};

// Bytes and count of the regular files below `folder` (saturating). Symbolic links are neither
// followed nor counted; folders that cannot be listed are skipped; the program's own temporaries
// (files::is_temporary_name) are not counted. A missing folder is (0, 0).
DirectoryUsage measure_directory_usage(const std::filesystem::path& folder);

}  // namespace pelm::assets
