#include "platform/app_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/files.hpp"

namespace pelm::platform {
namespace {

namespace fs = std::filesystem;

// Takes group's and others' permissions off `path` when it is this user's folder or file (the
// path itself: a link is left alone) and, for a folder, off everything below it.
void make_entry_private(const fs::path& path, bool follow, std::size_t& changed) {
  struct stat info {};
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return;
  const bool folder = S_ISDIR(info.st_mode);
  if (info.st_uid != ::geteuid() || (!folder && !S_ISREG(info.st_mode))) return;
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 07700) == 0) ++changed;
  if (!folder) return;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    make_entry_private(it->path(), false, changed);
}

std::optional<std::filesystem::path> absolute_folder(const env::Environment& environment,
                                                     std::string_view name) {
  const auto value = environment.get(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path folder(*value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> XdgAppFolders::local_app_data() const {
  if (auto data_home = absolute_folder(environment_, "XDG_DATA_HOME")) return data_home;
  if (auto home = absolute_folder(environment_, "HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

Result<std::size_t> make_folder_tree_private(const fs::path& folder) {
  if (auto made = files::create_folders(folder); !made) return fail_from(made);
  std::size_t changed = 0;
  make_entry_private(folder, true, changed);
  return changed;
}

}  // namespace pelm::platform
