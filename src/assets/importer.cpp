#include "assets/importer.hpp"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "assets/image_size.hpp"
#include "assets/layout.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"

namespace pelm::assets {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStreamBufferBytes = 1 << 20;

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The last component of a "/"- or "\"-separated path, trailing separators ignored.
std::string_view file_name_of(std::string_view path) {
  while (!path.empty() && is_separator(path.back()))
    path.remove_suffix(1);
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_separator(path[i - 1])) return path.substr(i);
  }
  return path;
}

// The components of a relative path without empty and "." ones.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

// A new, empty temporary file in `folder`, created exclusively: "<prefix>-<16 hex>.tmp".
Result<std::pair<fs::path, int>> create_temporary(const fs::path& folder, std::string_view prefix) {
  fs::path path;
  int error = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    path = folder / (std::string(prefix) + "-" + ids::hex32().substr(0, 16) + ".tmp");
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair{path, fd};
    error = errno;
    if (error != EEXIST) break;
  }
  return fail(Error("write_asset_temporary:" + path.string(), Error(system_text(error))));
}

// Flushes and closes a temporary; an errno or 0.
int finish_temporary(int fd) {
  int error = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Moves a finished temporary to its content name without replacing a file already there
// (same name, same bytes). True when the file is in place, whoever put it there; the
// temporary is gone either way.
bool move_into_place(const fs::path& temporary, const fs::path& target) {
  int rc = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
    // A file system without the flag: a plain rename, after the existence test.
    rc = path_exists(target) ? -1 : ::rename(temporary.c_str(), target.c_str());
  }
  if (rc == 0) {
    files::sync_folder(target.parent_path());
    return true;
  }
  ::unlink(temporary.c_str());
  return path_exists(target);
}

struct Placement {
  std::string mime;
  std::string category;
  std::string extension;
};

Placement place(std::string_view name, std::string_view mime) {
  Placement out;
  out.mime = effective_mime_type(name, mime);
  out.category = std::string(asset_category_for(name, out.mime));
  out.extension = std::string(asset_file_extension(out.mime, name));
  return out;
}

CommittedAssetFile describe(const Placement& placement, std::string hash, std::string relative,
                            fs::path absolute, std::uint64_t size) {
  CommittedAssetFile out;
  if (placement.mime.starts_with("image/")) {
    if (const auto dimensions = read_image_size(absolute)) {
      out.width = dimensions->width;
      out.height = dimensions->height;
    }
  }
  out.hash = std::move(hash);
  out.relative_path = std::move(relative);
  out.absolute_path = std::move(absolute);
  out.kind = placement.mime.substr(0, placement.mime.find('/'));
  out.size = size;
  return out;
}

std::string relative_path_of(const Placement& placement, std::string_view hash) {
  std::string out = placement.category;
  out += '/';
  out += hash.substr(0, 2);
  out += '/';
  out += hash;
  out += '.';
  out += placement.extension;
  return out;
}

Result<void> create_parent(const fs::path& absolute) {
  if (!absolute.has_parent_path()) return fail("asset_parent_missing");
  std::error_code ec;
  fs::create_directories(absolute.parent_path(), ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

fs::path AssetCasImporter::root() const {
  std::shared_lock lock(root_mutex_);
  return root_;
}

void AssetCasImporter::set_root(fs::path root) {
  std::unique_lock lock(root_mutex_);
  root_ = std::move(root);
}

std::unique_lock<std::mutex> AssetCasImporter::lock_stored_file(
    std::string_view relative_path) const {
  const auto stripe =
      std::hash<std::string_view>{}(file_name_of(relative_path)) % file_locks_.size();
  return std::unique_lock(file_locks_[stripe]);
}

Result<AssetImporter> open_asset_importer(const fs::path& root) {
  if (auto created = ensure_asset_folders(root); !created) return fail(std::move(created.error()));
  return std::make_shared<AssetCasImporter>(root);
}

Result<fs::path> retarget_asset_importer(AssetCasImporter& importer, const fs::path& new_root) {
  if (auto created = ensure_asset_folders(new_root); !created) {
    return fail(std::move(created.error()));
  }
  importer.set_root(new_root);
  return new_root;
}

fs::path asset_importer_root(const AssetCasImporter& importer) {
  return importer.root();
}

fs::path asset_storage_root(const AssetCasImporter& importer) {
  fs::path root = importer.root();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (!root.has_relative_path()) return root;
  return root.parent_path();
}

Result<fs::path> ensure_storage_layout(const AssetCasImporter& importer) {
  fs::path storage_root = asset_storage_root(importer);
  if (auto created = create_storage_layout(storage_root); !created) {
    return fail(std::move(created.error()));
  }
  return storage_root;
}

Result<LockedCommit> commit_asset_cas_file_locked(const AssetCasImporter& importer,
                                                  std::string_view name, std::string_view mime,
                                                  std::string_view bytes) {
  const fs::path root = importer.root();
  const Placement placement = place(name, mime);
  std::string hash = digest::sha256_hex(bytes);
  std::string relative = relative_path_of(placement, hash);
  auto absolute = guard_relative_asset_path(root, relative);
  if (!absolute) return fail(std::move(absolute.error()));

  auto lock = importer.lock_stored_file(relative);
  if (!path_exists(*absolute)) {
    if (auto created = create_parent(*absolute); !created) return fail(std::move(created.error()));
    auto temporary = create_temporary(absolute->parent_path(), "." + hash);
    if (!temporary) return fail(std::move(temporary.error()));
    const auto& [temporary_path, fd] = *temporary;
    int error = files::write_all(fd, bytes);
    const int finished = finish_temporary(fd);
    if (error == 0) error = finished;
    if (error != 0) {
      ::unlink(temporary_path.c_str());
      return fail(
          Error("write_asset_temporary:" + temporary_path.string(), Error(system_text(error))));
    }
    if (!move_into_place(temporary_path, *absolute)) return fail("commit_asset_cas_file");
  }
  return LockedCommit{
      describe(placement, std::move(hash), std::move(relative), std::move(*absolute), bytes.size()),
      std::move(lock)};
}

Result<CommittedAssetFile> commit_asset_cas_file(const AssetCasImporter& importer,
                                                 std::string_view name, std::string_view mime,
                                                 std::string_view bytes) {
  auto committed = commit_asset_cas_file_locked(importer, name, mime, bytes);
  if (!committed) return fail(std::move(committed.error()));
  return std::move(committed->file);
}

Result<LockedCommit> commit_asset_cas_stream_locked(const AssetCasImporter& importer,
                                                    std::string_view name, std::string_view mime,
                                                    const ChunkReader& read) {
  const fs::path root = importer.root();
  const Placement placement = place(name, mime);
  const fs::path category_folder = root / placement.category;
  {
    std::error_code ec;
    fs::create_directories(category_folder, ec);
    if (ec) return fail(ec.message());
  }
  auto temporary = create_temporary(category_folder, ".incoming");
  if (!temporary) return fail(std::move(temporary.error()));
  const auto [temporary_path, fd] = *temporary;
  const auto discard = [&temporary_path] { ::unlink(temporary_path.c_str()); };

  digest::Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> buffer(kStreamBufferBytes);
  int write_error = 0;
  while (true) {
    auto got = read(std::span<char>(buffer));
    if (!got) {
      ::close(fd);
      discard();
      return fail(std::move(got.error()));
    }
    if (*got == 0) break;
    const std::string_view piece(buffer.data(), *got);
    sha.update(piece);
    size += *got;
    if ((write_error = files::write_all(fd, piece)) != 0) break;
  }
  const int finished = finish_temporary(fd);
  if (write_error == 0) write_error = finished;
  if (write_error != 0) {
    discard();
    return fail(
        Error("write_asset_temporary:" + temporary_path.string(), Error(system_text(write_error))));
  }

  std::string hash = sha.finish_hex();
  std::string relative = relative_path_of(placement, hash);
  auto absolute = guard_relative_asset_path(root, relative);
  if (!absolute) {
    discard();
    return fail(std::move(absolute.error()));
  }
  if (auto created = create_parent(*absolute); !created) {
    discard();
    return fail(std::move(created.error()));
  }
  auto lock = importer.lock_stored_file(relative);
  if (path_exists(*absolute)) {
    discard();  // the same content is already stored
  } else if (!move_into_place(temporary_path, *absolute)) {
    return fail("commit_asset_cas_file");
  }
  return LockedCommit{
      describe(placement, std::move(hash), std::move(relative), std::move(*absolute), size),
      std::move(lock)};
}

Result<fs::path> resolve_stored_asset_path(const AssetCasImporter& importer,
                                           std::string_view relative_path) {
  const fs::path root = importer.root();
  auto absolute = guard_relative_asset_path(root, relative_path);
  if (!absolute) return fail(std::move(absolute.error()));
  if (path_exists(*absolute)) return absolute;

  const auto parts = components_of(relative_path);
  if (parts.size() >= 2) {
    const fs::path file(parts[parts.size() - 1]);
    const fs::path parent(parts[parts.size() - 2]);
    if (fs::path candidate = root / parent / file; path_exists(candidate)) return candidate;
    for (const auto category : kAssetCategories) {
      if (fs::path candidate = root / category / parent / file; path_exists(candidate))
        return candidate;
    }
  }
  return absolute;
}

Result<bool> delete_stored_asset_file(const AssetCasImporter& importer,
                                      std::string_view relative_path) {
  auto path = resolve_stored_asset_path(importer, relative_path);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return false;
  if (!fs::remove(*path, ec) || ec) {
    if (!ec) return false;  // gone meanwhile
    return fail(Error("delete_asset_file:" + path->string(), Error(ec.message())));
  }
  return true;
}

}  // namespace pelm::assets
