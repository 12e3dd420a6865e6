/*
 * Stores bytes as files named by their SHA-256 digest, and finds and deletes them again. A commit
 * derives category and extension from name and MIME type, builds the relative path from the
 * digest, checks it against the root, takes the lock on the file name, and then either finds the
 * file present or moves a finished temporary into place. The whole-buffer form knows the digest
 * first and can skip writing; the streamed form learns it last, so it writes before it knows the
 * target. Locks are counted entries in a map shared by lock_stored_file and release_stored_file,
 * and StoredFileLock ties one entry to an object's life.
 */
#include "assets/importer.hpp"

#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "assets/image_size.hpp"
#include "assets/layout.hpp"
#include "base/digest.hpp"
#include "base/files.hpp"

namespace pelm::assets {
namespace {

namespace fs = std::filesystem;

// 1 MiB, allocated once per streamed commit; it caps the size of one piece asked of the reader.
constexpr std::size_t kStreamBufferBytes = 1 << 20;

// The last component of a "/"- or "\"-separated path, trailing separators ignored.
std::string_view file_name_of(std::string_view path) {
  while (!path.empty() && is_path_separator(path.back()))
    path.remove_suffix(1);
  // `i` stays one past the tested character, so the unsigned index cannot wrap below zero. For
  // "image/ab/x.png" the loop stops at i = 9 and returns "x.png".
  for (std::size_t i = path.size(); i > 0; --i) {
    if (is_path_separator(path[i - 1])) return path.substr(i);
  }
  return path;
}

// The components of a relative path without empty and "." ones.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `<=` is harmless for a path that ends in a separator: "a/" gives "a", then an empty part at
  // start = 2 that is dropped. The views point into `path`, which must outlive the result. ".." is
  // kept.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_path_separator(path[end]))
      ++end;
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

// An error while looking counts as "not there", because the error_code overload then returns false
// instead of throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A new, empty temporary file in `folder`, created exclusively: "<prefix>-<16 hex>.tmp".
Result<files::TemporaryFile> create_temporary(const fs::path& folder, std::string_view prefix) {
  auto temporary = files::TemporaryFile::create(folder, std::string(prefix) + "-", ".tmp");
  if (!temporary) {
    // The new error takes over the path as its detail and the inner reason as its direct cause, so
    // callers see "write_asset_temporary:<path>" with the system's text one level down, as they do
    // for a failed write.
    const Error& created = temporary.error();  // "create_file_failed:<path>", the reason below
    return fail(Error(Error::with_detail(kWriteAssetTemporary, created.detail()).message(),
                      created.cause() != nullptr ? *created.cause() : created));
  }
  return temporary;
}

// Writes `bytes` to the temporary, then flushes and closes it.
Result<void> fill_temporary(files::TemporaryFile& temporary, std::string_view bytes) {
  // Zero means success in both calls. finish() is skipped after a failed write, so the first error
  // is the one reported.
  int error = temporary.write(bytes);
  if (error == 0) error = temporary.finish();
  if (error != 0) return fail(system_error(kWriteAssetTemporary, temporary.path(), error));
  return {};
}

// Moves a finished temporary to its content name without replacing a file already there
// (same name, same bytes). True when the file is in place, whoever put it there; the
// temporary is gone either way.
bool move_into_place(files::TemporaryFile& temporary, const fs::path& target) {
  // The error code of place_new is not examined: a lost race and a real failure are told apart
  // only by whether the target exists afterwards.
  if (temporary.place_new(target) == 0) return true;
  temporary.discard();
  return path_exists(target);
}

// Where a file goes and what it is taken for. `mime` is the effective type, not the one the caller
// passed.
struct Placement {
  std::string mime;
  std::string category;
  std::string extension;
};

Placement place(std::string_view name, std::string_view mime) {
  Placement out;
  // Must come first: category and extension are both derived from the effective type, so an empty
  // declared type can still be settled by the name.
  out.mime = effective_mime_type(name, mime);
  out.category = std::string(asset_category_for(name, out.mime));
  out.extension = std::string(asset_file_extension(out.mime, name));
  return out;
}

// The file must already be in place under `absolute`, because image sizes are read back from disk.
// Sizes that cannot be read stay empty and do not fail the commit.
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
  // "audio/mpeg" gives "audio"; a type without "/" is kept whole, since find then returns npos.
  out.kind = placement.mime.substr(0, placement.mime.find('/'));
  out.size = size;
  return out;
}

// A digest starting "3fa9" in category "music" with extension "mp3" gives "music/3f/3fa9….mp3".
// The two-digit folder spreads a category over at most 256 subfolders.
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

// Creates the two-digit folder on demand; opening the store only sets up the folders above it.
Result<void> create_parent(const fs::path& absolute) {
  if (!absolute.has_parent_path()) return fail(std::string(kAssetParentMissing));
  return files::create_folders(absolute.parent_path());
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

// The key is the bare file name, so two paths to the same digest in different folders share one
// lock.
StoredFileLock AssetCasImporter::lock_stored_file(std::string_view relative_path) const {
  std::string name(file_name_of(relative_path));
  std::unique_lock lock(names_mutex_);
  NameLock& entry = names_[name];  // nodes stay put while other names come and go
  // Counted before waiting: a release that sees users above zero keeps the entry, so the condition
  // this thread sleeps on is not destroyed under it.
  ++entry.users;
  // The wait gives up names_mutex_ while it sleeps, so other names can be locked and this one
  // released.
  entry.released.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
  return StoredFileLock(this, std::move(name));
}

// With one holder and two waiters, users drops from 3 to 2 and one waiter is woken; the waiters
// are interchangeable, so one is enough. The notification happens under the mutex because the
// entry could be erased by another thread once the mutex is free.
void AssetCasImporter::release_stored_file(const std::string& name) const {
  std::lock_guard lock(names_mutex_);
  const auto found = names_.find(name);
  if (found == names_.end()) return;
  found->second.held = false;
  if (--found->second.users == 0) {
    names_.erase(found);
  } else {
    found->second.released.notify_one();
  }
}

// Clearing the source's importer is what keeps its destructor from releasing the name a second
// time.
StoredFileLock::StoredFileLock(StoredFileLock&& other) noexcept
    : importer_(std::exchange(other.importer_, nullptr)), name_(std::move(other.name_)) {}

StoredFileLock& StoredFileLock::operator=(StoredFileLock&& other) noexcept {
  if (this != &other) {
    // Releases the name held so far before name_ is overwritten; otherwise that name would stay
    // locked for good.
    unlock();
    importer_ = std::exchange(other.importer_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

void StoredFileLock::unlock() {
  // Clearing the pointer first makes a second unlock, or the destructor after an unlock, do
  // nothing.
  if (const auto* importer = std::exchange(importer_, nullptr)) {
    importer->release_stored_file(name_);
  }
}

Result<AssetImporter> open_asset_importer(const fs::path& root) {
  if (auto created = ensure_asset_folders(root); !created) return fail_from(created);
  return std::make_shared<AssetCasImporter>(root);
}

Result<fs::path> retarget_asset_importer(AssetCasImporter& importer, const fs::path& new_root) {
  if (auto created = ensure_asset_folders(new_root); !created) {
    return fail_from(created);
  }
  // Switched only after the folders exist, so a concurrent commit cannot read a root that is not
  // set up yet.
  importer.set_root(new_root);
  return new_root;
}

fs::path asset_importer_root(const AssetCasImporter& importer) {
  return importer.root();
}

fs::path asset_storage_root(const AssetCasImporter& importer) {
  fs::path root = importer.root();
  // "/data/assets/" has an empty file name, and its parent_path is only "/data/assets". This step
  // drops the trailing separator so that the last line yields "/data".
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (!root.has_relative_path()) return root;
  return root.parent_path();
}

Result<fs::path> ensure_storage_layout(const AssetCasImporter& importer) {
  fs::path storage_root = asset_storage_root(importer);
  if (auto created = create_storage_layout(storage_root); !created) {
    return fail_from(created);
  }
  return storage_root;
}

Result<LockedCommit> commit_asset_cas_file_locked(const AssetCasImporter& importer,
                                                  std::string_view name, std::string_view mime,
                                                  std::string_view bytes) {
  // Read once: a set_root during the commit cannot make the path check and the write use different
  // roots.
  const fs::path root = importer.root();
  const Placement placement = place(name, mime);
  std::string hash = digest::sha256_hex(bytes);
  std::string relative = relative_path_of(placement, hash);
  auto absolute = guard_relative_asset_path(root, relative);
  if (!absolute) return fail_from(absolute);

  // Taken before the existence check and passed on to the caller, so a deletion under the same
  // lock cannot slip in between finding the file and cataloguing it.
  auto lock = importer.lock_stored_file(relative);
  // Existence alone is enough, since the name is the digest of the content; the stored bytes are
  // not compared.
  if (!path_exists(*absolute)) {
    if (auto created = create_parent(*absolute); !created) return fail_from(created);
    // Made in the target's own folder, so that the later move is a rename within one folder.
    auto temporary = create_temporary(absolute->parent_path(), "." + hash);
    if (!temporary) return fail_from(temporary);
    if (auto filled = fill_temporary(*temporary, bytes); !filled) {
      return fail_from(filled);
    }
    if (!move_into_place(*temporary, *absolute)) return fail(std::string(kCommitAssetCasFile));
  }
  // describe runs before the lock is moved into the result, so the header is read while the name
  // is still held.
  return LockedCommit{
      describe(placement, std::move(hash), std::move(relative), std::move(*absolute), bytes.size()),
      std::move(lock)};
}

Result<CommittedAssetFile> commit_asset_cas_file(const AssetCasImporter& importer,
                                                 std::string_view name, std::string_view mime,
                                                 std::string_view bytes) {
  auto committed = commit_asset_cas_file_locked(importer, name, mime, bytes);
  if (!committed) return fail_from(committed);
  // The lock goes with `committed` on return, so the caller gets no protection against a deletion
  // that follows.
  return std::move(committed->file);
}

// A stream is live exactly while `temporary` has a value. `importer` is not owned and must outlive
// the stream; `root` is fixed when the stream begins, so later retargeting does not affect it.
struct AssetCasStream::State {
  const AssetCasImporter* importer = nullptr;
  fs::path root;
  Placement placement;
  std::optional<files::TemporaryFile> temporary;  // none once the stream is spent
  digest::Sha256 sha;
  std::uint64_t size = 0;

  // Removes the temporary (when still there) and answers `error`; the stream is spent.
  std::unexpected<Error> spend(Error error) {
    temporary.reset();
    return fail(std::move(error));
  }
};

AssetCasStream::AssetCasStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting through the unique_ptr needs the complete State.
AssetCasStream::AssetCasStream(AssetCasStream&& other) noexcept = default;
AssetCasStream& AssetCasStream::operator=(AssetCasStream&& other) noexcept = default;
AssetCasStream::~AssetCasStream() = default;

// Needs a stream that was not moved from: state_ is null afterwards, and only discard() checks for
// that.
const std::string& AssetCasStream::mime() const {
  return state_->placement.mime;
}

std::uint64_t AssetCasStream::size() const {
  return state_->size;
}

void AssetCasStream::discard() {
  if (state_) state_->temporary.reset();
}

Result<void> AssetCasStream::write(std::string_view piece) {
  State& state = *state_;
  if (!state.temporary) return fail(std::string(kCommitAssetCasFile));
  // Digest and size may run ahead of the disk, because a failed write spends the stream and they
  // are not used to commit.
  state.sha.update(piece);
  state.size += piece.size();
  if (const int error = state.temporary->write(piece); error != 0) {
    // The error is built, path included, before spend() destroys the temporary that owns the path.
    return state.spend(system_error(kWriteAssetTemporary, state.temporary->path(), error));
  }
  return {};
}

Result<LockedCommit> AssetCasStream::finish() {
  State& state = *state_;
  if (!state.temporary) return fail(std::string(kCommitAssetCasFile));
  if (const int error = state.temporary->finish(); error != 0) {
    return state.spend(system_error(kWriteAssetTemporary, state.temporary->path(), error));
  }
  std::string hash = state.sha.finish_hex();
  std::string relative = relative_path_of(state.placement, hash);
  auto absolute = guard_relative_asset_path(state.root, relative);
  if (!absolute) return state.spend(std::move(absolute.error()));
  if (auto created = create_parent(*absolute); !created) {
    return state.spend(std::move(created.error()));
  }
  // Possible only now, since the file name depends on the digest of the last piece.
  auto lock = state.importer->lock_stored_file(relative);
  // Already there: the same content is stored, and the temporary goes.
  const bool placed = path_exists(*absolute) || move_into_place(*state.temporary, *absolute);
  // Spends the stream on success and failure alike, so a second finish() is refused.
  state.temporary.reset();
  if (!placed) return fail(std::string(kCommitAssetCasFile));
  return LockedCommit{describe(state.placement, std::move(hash), std::move(relative),
                               std::move(*absolute), state.size),
                      std::move(lock)};
}

Result<AssetCasStream> begin_asset_cas_stream(const AssetCasImporter& importer,
                                              std::string_view name, std::string_view mime) {
  auto state = std::make_unique<AssetCasStream::State>();
  state->importer = &importer;
  state->root = importer.root();
  state->placement = place(name, mime);
  // The digest, and with it the two-digit folder, is still unknown, so the temporary waits one
  // level above its final folder.
  const fs::path category_folder = state->root / state->placement.category;
  if (auto created = files::create_folders(category_folder); !created) {
    return fail_from(created);
  }
  auto temporary = create_temporary(category_folder, ".incoming");
  if (!temporary) return fail_from(temporary);
  state->temporary.emplace(std::move(*temporary));
  return AssetCasStream(std::move(state));
}

Result<LockedCommit> commit_asset_cas_stream_locked(const AssetCasImporter& importer,
                                                    std::string_view name, std::string_view mime,
                                                    const ChunkReader& read) {
  auto stream = begin_asset_cas_stream(importer, name, mime);
  if (!stream) return fail_from(stream);
  std::vector<char> buffer(kStreamBufferBytes);
  while (true) {
    auto got = read(std::span<char>(buffer));
    if (!got) return fail_from(got);  // the stream removes its temporary
    // Data that ends at once still commits, as an empty file.
    if (*got == 0) break;
    // Relies on the reader reporting no more than the buffer's size.
    if (auto written = stream->write(std::string_view(buffer.data(), *got)); !written) {
      return fail_from(written);
    }
  }
  return stream->finish();
}

Result<fs::path> resolve_stored_asset_path(const AssetCasImporter& importer,
                                           std::string_view relative_path) {
  const fs::path root = importer.root();
  auto absolute = guard_relative_asset_path(root, relative_path);
  if (!absolute) return fail_from(absolute);
  if (path_exists(*absolute)) return absolute;

  const auto parts = components_of(relative_path);
  // The fallback needs a file and its parent: "cards/ab/abc.png" is tried as ab/abc.png, then as
  // <category>/ab/abc.png in the order of kAssetCategories, and the first hit wins.
  if (parts.size() >= 2) {
    const fs::path file(parts[parts.size() - 1]);
    const fs::path parent(parts[parts.size() - 2]);
    if (fs::path candidate = root / parent / file; path_exists(candidate)) return candidate;
    for (const auto category : kAssetCategories) {
      if (fs::path candidate = root / category / parent / file; path_exists(candidate))
        return candidate;
    }
  }
  // Success therefore does not mean that the file exists; callers must check, as deletion does.
  return absolute;
}

Result<bool> delete_stored_asset_file(const AssetCasImporter& importer,
                                      std::string_view relative_path) {
  auto path = resolve_stored_asset_path(importer, relative_path);
  if (!path) return fail_from(path);
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return false;
  // remove() answers false both for a missing file and for an error; `ec` tells them apart.
  if (!fs::remove(*path, ec) || ec) {
    if (!ec) return false;  // gone meanwhile
    return fail(system_error(kDeleteAssetFile, *path, ec));
  }
  return true;
}

}  // namespace pelm::assets
