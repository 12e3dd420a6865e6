#pragma once
// The content-addressed asset store: every file is kept once, under the SHA-256 digest of its
// bytes, at <asset root>/<category>/<first two digits>/<digest>.<extension>.
//
// A commit writes a temporary file of its own (created exclusively, flushed) and renames it to
// the content name without replacing an existing file, so concurrent writers of the same bytes
// never share a temporary and a crash never leaves a short file under a content name. The
// commit hands back the lock over the file's name; callers keep it while they catalogue the
// file, and deletion takes the same lock around "is it still catalogued? then remove", so a
// file is never removed under a row that was just registered.
//
// Thread safety: an AssetCasImporter is shared between threads. Its root sits behind a
// read-write lock; the name locks behind one mutex, held only to take or give back a name (a
// waiter for a name waits on that name's condition). A StoredFileLock is for one thread at a
// time. Lock order: a stored file's lock, then the store's mutex.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"

namespace pelm::assets {

// Failure codes of the store (system errors travel along as the cause).
inline constexpr std::string_view kAssetParentMissing = "asset_parent_missing";
inline constexpr std::string_view kWriteAssetTemporary = "write_asset_temporary";  // :<path>
inline constexpr std::string_view kCommitAssetCasFile = "commit_asset_cas_file";
inline constexpr std::string_view kDeleteAssetFile = "delete_asset_file";  // :<path>

// The outcome of one commit: a plain value.
struct CommittedAssetFile {
  std::optional<std::uint32_t> width;   // pixels, images only
  std::optional<std::uint32_t> height;  // pixels, images only
  std::string hash;                     // 64 lower-case hex digits
  std::string relative_path;            // "<category>/<shard>/<digest>.<ext>", "/"-separated
  std::filesystem::path absolute_path;
  std::string kind;  // the effective MIME type before its first "/"
  std::uint64_t size = 0;
};

class AssetCasImporter;

// The lock over one stored file's name, held from lock_stored_file until unlock() or the end
// of its life. It may be moved, and released on another thread than the one that took it (an
// asynchronous operation hops between pool threads). The importer outlives its locks. For one
// thread at a time.
class StoredFileLock {
 public:
  StoredFileLock() = default;
  StoredFileLock(StoredFileLock&& other) noexcept;
  StoredFileLock& operator=(StoredFileLock&& other) noexcept;
  StoredFileLock(const StoredFileLock&) = delete;
  StoredFileLock& operator=(const StoredFileLock&) = delete;
  ~StoredFileLock() { unlock(); }

  bool owns_lock() const { return importer_ != nullptr; }
  // Lets go of the name; nothing when the lock is not held.
  void unlock();

 private:
  friend class AssetCasImporter;
  StoredFileLock(const AssetCasImporter* importer, std::string name)
      : importer_(importer), name_(std::move(name)) {}

  const AssetCasImporter* importer_ = nullptr;
  std::string name_;
};

// Shared between threads: the root sits behind its own lock, and each stored file's name has
// a lock of its own.
class AssetCasImporter {
 public:
  explicit AssetCasImporter(std::filesystem::path root) : root_(std::move(root)) {}

  // A copy of the current root.
  std::filesystem::path root() const;
  // Replaces the root; commits that already read the old one finish there.
  void set_root(std::filesystem::path root);

  // The lock over one stored file, named by any relative path that ends in its file name;
  // waits while another holder has that name. Locks of different names never wait for each
  // other, so one holder may hold several. Not reentrant: a holder must not commit or lock the
  // same file name again. Lock order: take it before the workspace store's mutex, never while
  // holding that mutex.
  StoredFileLock lock_stored_file(std::string_view relative_path) const;

 private:
  friend class StoredFileLock;
  void release_stored_file(const std::string& name) const;

  // Guarded by names_mutex_ (beyond what the analysis can name from inside the entry).
  struct NameLock {
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters; the entry goes when none is left
    std::condition_variable_any released;
  };

  mutable SharedMutex root_mutex_;
  std::filesystem::path root_ GUARDED_BY(root_mutex_);
  mutable Mutex names_mutex_;  // guards names_ and every entry's members
  mutable std::unordered_map<std::string, NameLock> names_ GUARDED_BY(names_mutex_);
};

using AssetImporter = std::shared_ptr<AssetCasImporter>;

// A commit together with the lock over its file, held until the caller lets go. For one thread
// at a time (see StoredFileLock).
struct LockedCommit {
  CommittedAssetFile file;
  StoredFileLock lock;
};

// Creates the asset folders under `root` and opens the store there.
Result<AssetImporter> open_asset_importer(const std::filesystem::path& root);

// Creates the asset folders under `new_root`, then moves the store there and answers the new
// root. On failure the store keeps its old root.
Result<std::filesystem::path> retarget_asset_importer(AssetCasImporter& importer,
                                                      const std::filesystem::path& new_root);

std::filesystem::path asset_importer_root(const AssetCasImporter& importer);

// The storage root: the parent folder of the asset root (the root itself when it has none).
std::filesystem::path asset_storage_root(const AssetCasImporter& importer);

// Creates the storage layout under the storage root (see create_storage_layout) and answers
// that root.
Result<std::filesystem::path> ensure_storage_layout(const AssetCasImporter& importer);

// Stores `bytes` under their digest. `mime` goes through effective_mime_type with `name`.
// Bytes already stored are not written again, and a failed commit leaves no temporary behind.
// Errors: "asset path escapes root", "asset_parent_missing", "create_folder_failed:<folder>"
// when the folder cannot be created, "write_asset_temporary:<temporary>",
// "commit_asset_cas_file".
Result<LockedCommit> commit_asset_cas_file_locked(const AssetCasImporter& importer,
                                                  std::string_view name, std::string_view mime,
                                                  std::string_view bytes);
Result<CommittedAssetFile> commit_asset_cas_file(const AssetCasImporter& importer,
                                                 std::string_view name, std::string_view mime,
                                                 std::string_view bytes);

// Fills `buffer` from the start; answers how many bytes it wrote there, 0 at the end of the
// data. An error ends the commit and is returned unchanged.
using ChunkReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// A commit fed piece by piece: the digest is computed while the pieces are written to a
// temporary file in the category folder, so memory stays at one piece whatever the size.
// Opened by begin_asset_cas_stream, then write() for each piece and finish() once. Every call
// is blocking file work. A stream whose write fails, or that is dropped or discarded before
// finish(), removes its temporary. For one thread at a time; it may pass between threads
// between calls.
class AssetCasStream {
 public:
  AssetCasStream(AssetCasStream&& other) noexcept;
  AssetCasStream& operator=(AssetCasStream&& other) noexcept;
  ~AssetCasStream();

  // The effective MIME type the file is placed under.
  const std::string& mime() const;
  // Bytes written so far.
  std::uint64_t size() const;

  // Appends `piece`. "write_asset_temporary:<temporary>" (the system's text as the cause)
  // ends the stream.
  Result<void> write(std::string_view piece);
  // Flushes the temporary and moves it to its content name, or drops it when the same bytes
  // are stored already; answers the commit under its file's lock. Errors: those of write(),
  // "asset path escapes root", "asset_parent_missing", "create_folder_failed:<folder>",
  // "commit_asset_cas_file".
  Result<LockedCommit> finish();
  // Removes the temporary now; the stream is then spent.
  void discard();

 private:
  struct State;
  friend Result<AssetCasStream> begin_asset_cas_stream(const AssetCasImporter& importer,
                                                       std::string_view name,
                                                       std::string_view mime);
  explicit AssetCasStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Creates the category folder of `name` and `mime` (through effective_mime_type) under the
// current root and a temporary file of its own there. "create_folder_failed:<folder>",
// "write_asset_temporary:<temporary>".
Result<AssetCasStream> begin_asset_cas_stream(const AssetCasImporter& importer,
                                              std::string_view name, std::string_view mime);

// As commit_asset_cas_file_locked for data read piece by piece through an AssetCasStream.
// The reader's errors are returned unchanged.
Result<LockedCommit> commit_asset_cas_stream_locked(const AssetCasImporter& importer,
                                                    std::string_view name, std::string_view mime,
                                                    const ChunkReader& read);

// The file a stored relative path names: the guarded path when anything exists there; else,
// for a file that lies in another category folder, root/<parent>/<file> and then
// root/<category>/<parent>/<file> for each category; else the guarded path anyway.
Result<std::filesystem::path> resolve_stored_asset_path(const AssetCasImporter& importer,
                                                        std::string_view relative_path);

// Removes the regular file that `relative_path` resolves to; false when there is none. Fails
// with "delete_asset_file:<path>". Callers that also consult the catalogue hold
// lock_stored_file(relative_path) around both.
Result<bool> delete_stored_asset_file(const AssetCasImporter& importer,
                                      std::string_view relative_path);

}  // namespace pelm::assets
