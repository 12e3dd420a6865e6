/*
 * Walks a source folder depth first and recreates it under the target, adding only what is missing
 * there. Each level makes its own target folder, then goes through its entries, recursing into
 * folders and copying regular files whose name is still free. Failing to create or list a folder
 * ends the whole walk, while a failed file copy does not.
 */
#include "storage/tree_copy.hpp"

#include <system_error>

#include "base/files.hpp"
#include "diag/diagnostics.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;

bool exists_unfollowed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<void> copy_directory_tree(const fs::path& source, const fs::path& target,
                                 std::vector<fs::path>* made) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return {};
  // This has to be asked before create_folders, after which the folder exists either way.
  if (made != nullptr && !exists_unfollowed(target)) {
    made->push_back(target);
    made = nullptr;  // all that comes inside is the copy's
  }
  if (auto created = files::create_folders(target); !created) return created;
  fs::directory_iterator it(source, ec);
  if (ec) return fail(system_error(kReadFolderFailed, source, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(system_error(kReadFolderFailed, source, ec));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(system_error(kReadFolderFailed, it->path(), ec));
    const fs::path destination = target / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_directory_tree(it->path(), destination, made); !copied) {
        return copied;
      }
    } else if (fs::is_regular_file(status) && !exists_unfollowed(destination)) {
      // A failed file copy is skipped: the rest of the tree is still copied.
      if (auto copied = files::copy_file_new(it->path(), destination); !copied) {
        diag::report_ignored_failure("file copy", copied.error(),
                                     "the file is skipped; the source keeps it");
      } else if (made != nullptr) {
        made->push_back(destination);
      }
    }
  }
  // A failed increment makes the iterator equal to the end iterator, so the loop stops as if the
  // folder were finished. Only this check tells the two apart.
  if (ec) return fail(system_error(kReadFolderFailed, source, ec));
  return {};
}

}  // namespace pelm::storage
