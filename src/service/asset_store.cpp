/*
 * Turns bytes, a chunk reader or an already written stream into a stored file and a catalogue row.
 * The three store functions differ in how they commit the file; they then hand the commit, with
 * its lock still held, to register_committed. That function inserts the row, releases the lock and
 * tries to place the bucket copy. A failed commit or registration is returned to the caller, while
 * a bucket failure is at most reported, since the asset is already stored by then.
 */
#include "service/asset_store.hpp"

#include <system_error>

#include "assets/layout.hpp"
#include "base/files.hpp"
#include "diag/diagnostics.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;

// The text after the last "." of the last "/"-separated component; "bin" without one.
std::string extension_of_relative_path(std::string_view relative) {
  // A backslash also ends a component. A leading or a final dot gives no extension:
  // "image/ab/x.png" gives "png", but ".png" and "x." both give "bin".
  const auto slash = relative.find_last_of("/\\");
  const auto name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "bin";
  return std::string(name.substr(dot + 1));
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The storage root's bucket copy of a registered asset: bucket/<kind>/<16 digits>.<ext>, a
// hard link to the stored file where the file system allows, else a copy. Best effort.
void place_bucket_copy(const DesktopServiceRuntime& runtime, const records::AssetRecord& row) {
  // Makes sure the folders exist before anything is linked into them, and gives up quietly if that
  // fails.
  const auto storage_root = ensure_storage_layout(runtime);
  if (!storage_root) return;
  const auto category = assets::asset_category_for(row.name, row.mime);
  const auto kind = assets::bucket_kind_for_category(category);
  const fs::path target =
      *storage_root / "bucket" / kind /
      (row.hash.substr(0, 16) + "." + extension_of_relative_path(row.relative_path));
  // The name comes from the content's digest, so a file already there is taken to be this asset's
  // copy and is left as it is.
  if (path_exists(target)) return;
  const auto source = assets::resolve_stored_asset_path(*runtime.asset_importer, row.relative_path);
  if (!source) return;
  std::error_code ec;
  fs::create_hard_link(*source, target, ec);
  // A concurrent import of the same content may have created the target after the check above;
  // that counts as done. Otherwise linking is not possible here, and a real copy is tried.
  if (!ec || path_exists(target)) return;
  if (auto copied = files::copy_file_new(*source, target); !copied) {
    diag::report_ignored_failure("bucket copy", copied.error(),
                                 "the asset is stored; the bucket holds a convenience copy");
  }
}

Result<records::AssetRecord> register_committed(const DesktopServiceRuntime& runtime,
                                                assets::LockedCommit committed,
                                                std::string_view name, std::string mime,
                                                const std::optional<std::string>& project_id) {
  const auto& file = committed.file;
  store::NewAssetRecord asset;
  asset.project_id = project_id;
  asset.name = std::string(name);
  asset.kind = file.kind;
  asset.hash = file.hash;
  asset.mime = std::move(mime);
  asset.size = static_cast<std::int64_t>(file.size);
  // Files without known dimensions leave these fields unset instead of storing zero.
  if (file.width) asset.width = *file.width;
  if (file.height) asset.height = *file.height;
  asset.relative_path = file.relative_path;
  // Registered under the file's lock: a deletion of the last row that names this file waits,
  // and then counts this row. (Lock order: the file's lock, then the store's mutex.)
  auto row = store::register_asset(runtime.store, asset);
  // Released before the result is looked at, so success and failure both let go of it, and the
  // slower bucket work does not hold up others waiting for this file.
  committed.lock.unlock();
  if (!row) return fail_from(row);
  // Uses the row from the store, which may be an older one with another name, so the bucket kind
  // follows the catalogued name and not necessarily the one just passed in.
  place_bucket_copy(runtime, *row);
  return row;
}

}  // namespace

fs::path asset_storage_root(const DesktopServiceRuntime& runtime) {
  return assets::asset_storage_root(*runtime.asset_importer);
}

Result<fs::path> ensure_storage_layout(const DesktopServiceRuntime& runtime) {
  return assets::ensure_storage_layout(*runtime.asset_importer);
}

Result<records::AssetRecord> store_asset_bytes(const DesktopServiceRuntime& runtime,
                                               std::string_view name, std::string_view mime,
                                               std::string_view bytes,
                                               const std::optional<std::string>& project_id) {
  // Worked out once, so the file is committed and catalogued under the same type. It may be moved
  // away only in the last call, after the commit has used it.
  std::string effective = assets::effective_mime_type(name, mime);
  auto committed =
      assets::commit_asset_cas_file_locked(*runtime.asset_importer, name, effective, bytes);
  if (!committed) return fail_from(committed);
  return register_committed(runtime, std::move(*committed), name, std::move(effective), project_id);
}

Result<records::AssetRecord> store_asset_stream(const DesktopServiceRuntime& runtime,
                                                std::string_view name, std::string_view mime,
                                                const assets::ChunkReader& read,
                                                const std::optional<std::string>& project_id) {
  std::string effective = assets::effective_mime_type(name, mime);
  auto committed =
      assets::commit_asset_cas_stream_locked(*runtime.asset_importer, name, effective, read);
  if (!committed) return fail_from(committed);
  return register_committed(runtime, std::move(*committed), name, std::move(effective), project_id);
}

Result<records::AssetRecord> store_asset_written(const DesktopServiceRuntime& runtime,
                                                 std::string_view name,
                                                 assets::AssetCasStream& written,
                                                 const std::optional<std::string>& project_id) {
  // The type comes from the stream, not from `name`, and is copied before finish() ends the
  // stream.
  std::string effective = written.mime();
  auto committed = written.finish();
  if (!committed) return fail_from(committed);
  return register_committed(runtime, std::move(*committed), name, std::move(effective), project_id);
}

}  // namespace pelm::service
