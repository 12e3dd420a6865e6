#include "storage/tree_copy.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/ids.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;

bool exists_unfollowed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Copies one file under a temporary name beside the target, then moves it into place unless
// something of that name appeared meanwhile. Failures leave nothing behind.
void copy_file_once(const fs::path& source, const fs::path& target) {
  std::string name = ".";
  name.append(target.filename().string());
  name.append(".tmp-");
  name.append(ids::hex32(), 0, 16);
  const fs::path temporary = target.parent_path() / name;
  std::error_code ec;
  if (!fs::copy_file(source, temporary, fs::copy_options::none, ec) || ec) {
    fs::remove(temporary, ec);
    return;
  }
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without no-replace renames: test, then move.
    if (!exists_unfollowed(target) && ::rename(temporary.c_str(), target.c_str()) == 0) return;
  }
  fs::remove(temporary, ec);
}

}  // namespace

Result<void> copy_directory_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return {};
  fs::create_directories(target, ec);
  if (ec) return fail(ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const auto status = it->symlink_status(ec);
    if (ec) return fail(ec.message());
    const fs::path destination = target / it->path().filename();
    if (fs::is_directory(status)) {
      if (auto copied = copy_directory_tree(it->path(), destination); !copied) return copied;
    } else if (fs::is_regular_file(status) && !exists_unfollowed(destination)) {
      copy_file_once(it->path(), destination);
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace pelm::storage
