/*
 * Measures the storage root's folders by walking the disk and folds the figures into one summary
 * set against a quota. The walk is shared: measure_folder and remove_stale_temporaries pass
 * different visitors to visit_regular_files, which hands each open folder to visit_open_folder.
 * The stored configuration is read separately, and the quota and custom-root flag derived from it
 * reach build_storage_summary as plain arguments. Nothing is kept between calls, and entries that
 * cannot be read are skipped, so figures for a tree in use are a best effort and not a snapshot.
 */
#include "storage/summary.hpp"

#include <array>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "assets/layout.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using assets::DirectoryUsage;

void add_to(DirectoryUsage& total, const DirectoryUsage& part) {
  total.bytes = saturating_add(total.bytes, part.bytes);
  total.files = saturating_add(total.files, part.files);
}

// Stops at 0 because an unsigned difference below zero would wrap to a huge count.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Calls `visit` with the open folder `fd` (which it closes), a name and its status for each
// regular file directly in it, and pushes its sub-folders (not links) onto `pending`.
template <class Visit>
void visit_open_folder(int fd, const fs::path& folder, std::vector<fs::path>& pending,
                       const Visit& visit) {
  // On success the listing takes over the descriptor and closedir closes it; only when fdopendir
  // fails must it be closed by hand.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat info {};
    bool have_info = false;
    // Regular files need the status for their size and time. DT_UNKNOWN needs it because some file
    // systems do not report a type in the listing. A known folder needs no status call, and a link
    // matches neither branch below, so it is passed over.
    if (type == DT_UNKNOWN || type == DT_REG) {
      // A file deleted since it was listed fails here and is left out.
      if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_info = true;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      pending.push_back(folder / name);
    } else if (type == DT_REG && have_info) {
      visit(fd, entry->d_name, info);
    }
  }
  ::closedir(listing);
}

// Every regular file below `folder`: the folder given is followed when it is a link (as a
// listing of it would be); the sub-folders found below it never are, and unreadable ones are
// skipped.
template <class Visit>
void visit_regular_files(const fs::path& folder, const Visit& visit) {
  // An explicit stack instead of recursion: each folder is closed before the next is opened, so a
  // deep tree holds only one descriptor at a time.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    // Moved out before the pop, since visit_open_folder pushes onto the same vector and a
    // reference into it would dangle.
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    // O_NOFOLLOW also covers a sub-folder replaced by a link between being listed and being
    // opened: the open fails and the walk goes on.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (current == folder ? 0 : O_NOFOLLOW);
    const int fd = ::open(current.c_str(), flags);
    if (fd < 0) continue;
    visit_open_folder(fd, current, pending, visit);
  }
}

records::StorageFolderUsage usage_entry(const DirectoryUsage& usage, const fs::path& path,
                                        std::string_view name = {}) {
  return records::StorageFolderUsage{std::string(name), path.string(), usage.bytes, usage.files};
}

// The asset tree measured in one walk: the whole folder, and each of its sub-folders by name.
// Gives the same figures as measuring the folder and then each sub-folder on its own.
struct AssetTreeUsage {
  DirectoryUsage total;
  std::map<std::string, DirectoryUsage, std::less<>> folders;  // real sub-folders only
};

// Files lying directly in the root count towards the total but belong to no named folder. A
// missing root gives zeros, and a listing that breaks off keeps what was added so far.
AssetTreeUsage measure_asset_tree(const fs::path& assets_root) {
  AssetTreeUsage usage;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(assets_root, ec))) return usage;
  fs::directory_iterator it(assets_root, ec);
  if (ec) return usage;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(status)) {
      const auto folder = measure_folder(it->path());
      add_to(usage.total, folder);
      usage.folders.emplace(it->path().filename().string(), folder);
    } else if (fs::is_regular_file(status)) {
      if (files::is_temporary_name(it->path().filename().string())) continue;
      const auto size = it->file_size(entry_ec);
      if (entry_ec) continue;
      add_to(usage.total, DirectoryUsage{size, 1});
    }
  }
  return usage;
}

}  // namespace

DirectoryUsage measure_folder(const fs::path& folder) {
  DirectoryUsage usage;
  visit_regular_files(folder, [&usage](int, const char* name, const struct stat& info) {
    // A temporary is a write under way or the leftover of one that never finished.
    if (files::is_temporary_name(name)) return;
    add_to(usage, DirectoryUsage{static_cast<std::uint64_t>(info.st_size), 1});
  });
  return usage;
}

std::uint64_t remove_stale_temporaries(const fs::path& folder,
                                       std::chrono::system_clock::time_point older_than) {
  std::uint64_t removed = 0;
  visit_regular_files(folder, [&](int fd, const char* name, const struct stat& info) {
    if (!files::is_temporary_name(name)) return;
    // The file's time is seconds plus nanoseconds since the epoch; the cast brings it to the
    // system clock's own tick, which may be coarser than a nanosecond.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A temporary written exactly at the cutoff stays, as it may belong to a write still under
    // way.
    if (modified >= older_than) return;
    // Unlinks relative to the open folder, so the path is not resolved again. A failed removal is
    // not counted and does not stop the walk.
    if (::unlinkat(fd, name, 0) == 0) ++removed;
  });
  return removed;
}

std::optional<json::Value> read_storage_configuration(const store::WorkspaceStore& store) {
  auto entry = store::get_workspace_state(store, kStorageConfigurationKey);
  // A failed read and an absent entry both become nullopt, which configured_quota turns into the
  // default quota.
  if (!entry || !*entry) return std::nullopt;
  return std::move((*entry)->value);
}

std::uint64_t configured_quota(const std::optional<json::Value>& configuration) {
  if (!configuration || !configuration->is_object()) return kDefaultQuotaBytes;
  const auto it = configuration->find("quotaBytes");
  if (it == configuration->end()) return kDefaultQuotaBytes;
  // Unsigned is tested first so that values above the signed 64-bit maximum are not read through a
  // signed type. A signed integer is accepted from 0 up; -1, 1.5 or "100" gives the default. A
  // stored 0 is kept as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return kDefaultQuotaBytes;
}

bool is_custom_root(const std::optional<json::Value>& configuration) {
  if (!configuration || !configuration->is_object()) return false;
  const auto it = configuration->find("storageRoot");
  return it != configuration->end() && it->is_string() &&
         !utf8::is_blank(it->get_ref<const std::string&>());
}

std::uint64_t measure_sqlite_bytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    const std::string name = ascii::to_lower(it->path().filename().string());
    // The substring test also catches companion files: "Main.SQLite-WAL" is lowered to
    // "main.sqlite-wal" and matches.
    if (name.find(".sqlite") == std::string::npos && !name.ends_with(".db") &&
        !name.ends_with(".db-wal") && !name.ends_with(".db-shm")) {
      continue;
    }
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) bytes = saturating_add(bytes, size);
  }
  return bytes;
}

records::StorageSummary build_storage_summary(const fs::path& root, std::uint64_t quota_bytes,
                                              bool custom_root) {
  records::StorageSummary summary;
  const fs::path assets_root = root / "assets";
  const fs::path bucket_root = root / "bucket";
  const fs::path cache_root = root / "cache";
  const fs::path projects_root = root / "projects";

  DirectoryUsage bucket;
  // The bucket figure is the sum of the listed kinds alone, so anything else under the bucket
  // folder is not counted, unlike the assets total.
  for (const auto kind : kBucketKinds) {
    const auto usage = measure_folder(bucket_root / kind);
    add_to(bucket, usage);
    summary.bucket_kinds.push_back(usage_entry(usage, bucket_root / kind, kind));
  }

  const auto tree = measure_asset_tree(assets_root);
  DirectoryUsage asset_folders;
  for (const auto name : kAssetFolders) {
    const auto found = tree.folders.find(name);
    // A sub-folder that is not a real folder (a link, a file) is measured on its own.
    const auto usage =
        found != tree.folders.end() ? found->second : measure_folder(assets_root / name);
    add_to(asset_folders, usage);
    summary.asset_folders.push_back(usage_entry(usage, assets_root / name, name));
  }
  const DirectoryUsage all_assets = tree.total;
  const auto projects = measure_folder(projects_root);
  const auto cache = measure_folder(cache_root);

  summary.bucket = usage_entry(bucket, bucket_root);
  summary.assets = usage_entry(all_assets, assets_root);
  // Legacy is what lies under assets outside the listed folders: 1000 bytes in all with 700 in
  // those folders leaves 300. A listed folder that is a link is measured through the link but is
  // absent from the tree total, so the difference can fall below zero and is held at 0.
  summary.legacy_bytes = saturating_sub(all_assets.bytes, asset_folders.bytes);
  summary.legacy_files = saturating_sub(all_assets.files, asset_folders.files);
  summary.projects = usage_entry(projects, projects_root);
  summary.cache = usage_entry(cache, cache_root);

  const std::uint64_t sqlite_bytes = measure_sqlite_bytes(root);
  std::uint64_t total_files = 0;
  // Database files sit directly in the root, outside the four folders, so their bytes are added
  // here; they do not enter the file count.
  std::uint64_t total_bytes = sqlite_bytes;
  for (const DirectoryUsage* usage :
       std::array<const DirectoryUsage*, 4>{&bucket, &all_assets, &projects, &cache}) {
    total_files = saturating_add(total_files, usage->files);
    total_bytes = saturating_add(total_bytes, usage->bytes);
  }

  summary.storage_root = root.string();
  summary.assets_root = assets_root.string();
  summary.bucket_root = bucket_root.string();
  summary.cache_root = cache_root.string();
  summary.projects_root = projects_root.string();
  summary.is_custom_root = custom_root;
  summary.quota_bytes = quota_bytes;
  summary.sqlite_bytes = sqlite_bytes;
  summary.total_bytes = total_bytes;
  summary.total_files = total_files;
  // The ratio is not capped: 30 GiB against 20 GiB gives 1.5. A quota of 0 gives 0.0 instead of a
  // division by zero.
  summary.usage_ratio =
      quota_bytes == 0 ? 0.0 : static_cast<double>(total_bytes) / static_cast<double>(quota_bytes);
  return summary;
}

}  // namespace pelm::storage
