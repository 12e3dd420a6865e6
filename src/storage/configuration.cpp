#include "storage/configuration.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "assets/importer.hpp"
#include "assets/layout.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "json/file.hpp"
#include "storage/summary.hpp"
#include "storage/tree_copy.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;

// More than any root name needs. A larger file names no root for the start either, so one
// that cannot be read back is removed rather than put back after a failed move.
constexpr std::size_t kMaxStorageConfigFileBytes = 1 << 20;

constexpr std::array<std::string_view, 4> kMigratedFolders = {"assets", "bucket", "projects",
                                                              "cache"};

// The path with links resolved as far as it exists; the normalised path when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::weakly_canonical(path, ec);
  return ec ? normalized_root(path) : normalized_root(out);
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// Puts back what the file held before (removes it when there was none). Best effort: the
// caller is already answering a failure.
void restore_file(const fs::path& path, const std::optional<std::string>& previous) {
  if (previous) {
    if (auto restored = files::write_file_atomic(path, *previous); !restored) {
      diag::report_ignored_failure("storage configuration restore", restored.error(),
                                   "the failure before it is answered");
    }
  } else {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// What a move of the root has made so far (the outermost new folder of each branch, each
// file copied into a folder that was there), so that a move that fails leaves nothing behind.
class MadeByMove {
 public:
  // Call before `folder` is made: notes the outermost of its folders that does not exist (none
  // below anything but a folder, where nothing can be made).
  void note_missing(const fs::path& folder) {
    fs::path prefix;
    for (const fs::path& part : folder) {
      prefix /= part;
      std::error_code ec;
      if (fs::symlink_status(prefix, ec).type() == fs::file_type::not_found) {
        paths_.push_back(prefix);
        return;
      }
      if (!fs::is_directory(fs::status(prefix, ec))) return;
    }
  }
  std::vector<fs::path>* paths() { return &paths_; }

  // Removes it all, the latest first. Best effort: the caller is already answering a failure.
  void undo() const {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      std::error_code ec;
      fs::remove_all(*it, ec);
      if (ec) {
        diag::report_ignored_failure("storage move undo", system_error("remove_failed", *it, ec),
                                     "the failure before it is answered; the new root keeps it");
      }
    }
  }

 private:
  std::vector<fs::path> paths_;
};

}  // namespace

fs::path normalized_root(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

Result<void> apply_storage_configuration(const StorageParts& parts, const fs::path& data_dir,
                                         const StorageConfigurationChange& change) {
  const fs::path current_root = normalized_root(assets::asset_storage_root(parts.importer));
  fs::path new_root = current_root;
  if (change.storage_root && !utf8::is_blank(*change.storage_root)) {
    const std::string_view text = utf8::trim(*change.storage_root);
    // A NUL would cut the path short wherever the system reads it: no folder of that name can
    // be made, and nothing may go on with a shortened one.
    if (text.find('\0') != std::string_view::npos) {
      std::string shown;  // the message is text: each NUL is shown as "\0"
      for (const char c : text) {
        if (c == '\0') {
          shown.append("\\0");
        } else {
          shown.push_back(c);
        }
      }
      return fail(system_error(files::kCreateFolderFailed, shown, EINVAL));
    }
    if (!fs::path(std::string(text)).is_absolute()) {
      return fail(kStorageRootNotAbsolute, text);
    }
    new_root = normalized_root(fs::path(std::string(text)));
  }
  const std::string now = time::format_rfc3339(parts.store.clock()->now());

  if (new_root != current_root) {
    if (change.migrate_existing) {
      const fs::path target = resolved(new_root);
      for (const auto folder : kMigratedFolders) {
        if (is_within(target, resolved(current_root / folder))) {
          return fail(std::string(kStorageRootInsideSource));
        }
      }
    }
    // A move that fails takes away what it made.
    MadeByMove made;
    made.note_missing(new_root);
    if (auto created = files::create_folders(new_root); !created) {
      made.undo();
      return created;
    }
    if (change.migrate_existing) {
      for (const auto folder : kMigratedFolders) {
        if (auto copied =
                copy_directory_tree(current_root / folder, new_root / folder, made.paths());
            !copied) {
          diag::report_ignored_failure("storage folder copy", copied.error(),
                                       "the move goes on; the old folder keeps its files");
        }
      }
    }
    // The next start must find the root that this call puts in force: the file is written
    // before the asset store moves, and a failed write leaves the old root in use.
    made.note_missing(new_root / "assets");
    for (const auto category : assets::kAssetCategories) {
      made.note_missing(new_root / "assets" / category);
    }
    if (auto prepared = assets::ensure_asset_folders(new_root / "assets"); !prepared) {
      made.undo();
      return prepared;
    }
    std::optional<std::string> previous_file;
    if (!data_dir.empty()) {
      const fs::path file_path = data_dir / kStorageConfigFileName;
      if (auto text = files::read_file(file_path, kMaxStorageConfigFileBytes)) {
        previous_file = std::move(*text);
      }
      json::OrderedValue file = json::OrderedValue::object();
      file["storageRoot"] = new_root.string();
      file["updatedAt"] = now;
      if (auto written = json::write_pretty_file(file_path, file); !written) {
        made.undo();
        return written;
      }
    }
    if (auto moved = assets::retarget_asset_importer(parts.importer, new_root / "assets"); !moved) {
      if (!data_dir.empty()) restore_file(data_dir / kStorageConfigFileName, previous_file);
      made.undo();
      return fail_from(moved);
    }
  }

  auto entry = store::get_workspace_state(parts.store, kStorageConfigurationKey);
  if (!entry) return fail_from(entry);
  const std::optional<json::Value> stored =
      *entry ? std::optional<json::Value>((*entry)->value) : std::nullopt;
  const std::uint64_t quota = change.quota_bytes.value_or(configured_quota(stored));
  json::Value value = json::Value::object();
  value["quotaBytes"] = quota;
  value["storageRoot"] = new_root.string();
  value["updatedAt"] = now;
  if (auto saved = store::save_workspace_state(parts.store, kStorageConfigurationKey,
                                               *entry ? (*entry)->revision : -1, value);
      !saved) {
    diag::report_ignored_failure("storage configuration state", saved.error(),
                                 "the configuration file holds the new root");
  }
  if (auto layout = assets::ensure_storage_layout(parts.importer); !layout) {
    diag::report_ignored_failure("storage layout", layout.error(), "each use makes its folders");
  }
  return {};
}

}  // namespace pelm::storage
