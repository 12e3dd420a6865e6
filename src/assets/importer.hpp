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

#include <array>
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

#include "base/error.hpp"

namespace pelm::assets {

// Failure codes of the store (system errors travel along as the cause).
inline constexpr std::string_view kAssetParentMissing = "asset_parent_missing";
inline constexpr std::string_view kWriteAssetTemporary = "write_asset_temporary";  // :<path>
inline constexpr std::string_view kCommitAssetCasFile = "commit_asset_cas_file";
inline constexpr std::string_view kDeleteAssetFile = "delete_asset_file";  // :<path>

// The outcome of one commit.
struct CommittedAssetFile {
  std::optional<std::uint32_t> width;   // pixels, images only
  std::optional<std::uint32_t> height;  // pixels, images only
  std::string hash;                     // 64 lower-case hex digits
  std::string relative_path;            // "<category>/<shard>/<digest>.<ext>", "/"-separated
  std::filesystem::path absolute_path;
  std::string kind;  // the effective MIME type before its first "/"
  std::uint64_t size = 0;
};

class AssetCasImporter {
 public:
  explicit AssetCasImporter(std::filesystem::path root) : root_(std::move(root)) {}

  // A copy of the current root.
  std::filesystem::path root() const;
  // Replaces the root; commits that already read the old one finish there.
  void set_root(std::filesystem::path root);

  // The lock over one stored file, named by any relative path that ends in its file name. Not
  // reentrant: a holder must not commit or lock the same file name again.
  std::unique_lock<std::mutex> lock_stored_file(std::string_view relative_path) const;

 private:
  mutable std::shared_mutex root_mutex_;  // guards root_
  std::filesystem::path root_;
  // Striped by file name; each guards the steps that decide whether one stored file exists.
  mutable std::array<std::mutex, 64> file_locks_;
};

using AssetImporter = std::shared_ptr<AssetCasImporter>;

// A commit together with the lock over its file, held until the caller lets go.
struct LockedCommit {
  CommittedAssetFile file;
  std::unique_lock<std::mutex> lock;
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

// As commit_asset_cas_file_locked for data read piece by piece: the digest is computed while
// the pieces are written to a temporary file in the category folder, so memory stays at
// one buffer whatever the size. The temporary is removed whenever the commit fails.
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
