/*
 * Empties the cache and bucket folders and finds the folder a name stands for. A clear turns the
 * kind into a list of folders, measures and removes each, and sums the usage. Names are compared
 * with fixed lists, so a text outside them, such as "../x", never becomes part of a path.
 */
#include "storage/buckets.hpp"

#include <limits>
#include <system_error>

#include "base/utf8.hpp"
#include "storage/summary.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;

assets::DirectoryUsage measure_and_remove(const fs::path& folder) {
  const auto usage = measure_folder(folder);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and is removed
  // itself, not its target.
  if (fs::exists(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
  return usage;
}

}  // namespace

std::vector<std::string_view> selected_bucket_kinds(std::optional<std::string_view> kind) {
  const std::string_view trimmed = kind ? utf8::trim(*kind) : std::string_view();
  if (trimmed == "text" || trimmed == "script") return {"text"};
  for (const auto known : kBucketKinds) {
    // "text" was answered above, together with "script", which shares its folder.
    if (known != "text" && trimmed == known) return {known};
  }
  return {kBucketKinds.begin(), kBucketKinds.end()};
}

assets::DirectoryUsage clear_cache_folder(const fs::path& storage_root) {
  return measure_and_remove(storage_root / "cache");
}

assets::DirectoryUsage clear_bucket_folders(const fs::path& storage_root,
                                            std::optional<std::string_view> kind) {
  assets::DirectoryUsage freed;
  for (const auto selected : selected_bucket_kinds(kind)) {
    const auto usage = measure_and_remove(storage_root / "bucket" / selected);
    // Saturating, so a huge total stops at the limit instead of wrapping round.
    freed.bytes = saturating_add(freed.bytes, usage.bytes);
    freed.files = saturating_add(freed.files, usage.files);
  }
  return freed;
}

fs::path storage_folder_for(const fs::path& storage_root, std::optional<std::string_view> subpath) {
  const std::string_view name = subpath ? utf8::trim(*subpath) : std::string_view();
  if (name == "bucket") return storage_root / "bucket";
  if (name == "bucket/text" || name == "bucket_text" || name == "text") {
    return storage_root / "bucket" / "text";
  }
  if (name == "assets" || name == "projects" || name == "cache") return storage_root / name;
  return storage_root;
}

}  // namespace pelm::storage
