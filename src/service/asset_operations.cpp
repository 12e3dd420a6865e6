/*
 * Carries out the asset library's operations on top of the row store and the importer that owns
 * the stored files. Operations that take a client id check its capability before they touch
 * anything, then pass store errors on unchanged. Reads that need the file go through resolve_row,
 * which turns an asset id into a row and a path. Imports hand bytes or a chunk reader to the asset
 * store, and a delete removes the row first and the file only when no row names it any more.
 */
#include "service/asset_operations.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "assets/importer.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "service/asset_store.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;

struct ResolvedRow {
  records::AssetRecord row;
  fs::path path;
};

// The asset's row and the file its relative path resolves to.
Result<ResolvedRow> resolve_row(const DesktopServiceRuntime& runtime, std::string_view asset_id) {
  auto row = store::get_asset(runtime.store, asset_id);
  if (!row) return fail_from(row);
  // Two layers are told apart here: a failed query is an error of the store, while a query that
  // worked but found no row becomes "asset_not_found".
  if (!*row) return fail(std::string(kAssetNotFound));
  auto path = assets::resolve_stored_asset_path(*runtime.asset_importer, (*row)->relative_path);
  if (!path) return fail_from(path);
  return ResolvedRow{std::move(**row), std::move(*path)};
}

// The path as UTF-8 text, which is what answers carry.
Result<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  if (!utf8::is_valid(text)) return fail(std::string(kAssetPathMissing));
  return text;
}

// The name a file import is catalogued under.
std::string import_name(const fs::path& path, const std::optional<std::string>& given) {
  // A given name that is not blank is used as it stands, without trimming.
  if (given && !utf8::is_blank(*given)) return *given;
  const std::string file_name = path.filename().string();
  if (file_name != "." && file_name != ".." && !utf8::is_blank(file_name)) {
    // File names on this system are plain bytes and need not be UTF-8, so ill-formed ones are
    // replaced rather than refused.
    return utf8::decode_lossy(file_name);
  }
  return "dropped-media";
}

}  // namespace

Result<std::vector<records::AssetRecord>> assets_list(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      const AssetsListRequest&) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  return store::list_assets(runtime.store);
}

Result<records::AssetPage> assets_query(const DesktopServiceRuntime& runtime,
                                        std::string_view client_id,
                                        const records::AssetQuery& query) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  return store::query_assets(runtime.store, query);
}

Result<std::optional<records::AssetRecord>> assets_get(const DesktopServiceRuntime& runtime,
                                                       std::string_view client_id,
                                                       const AssetRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  // An unknown id is a success holding no row here, unlike in the operations built on resolve_row,
  // which fail with "asset_not_found".
  return store::get_asset(runtime.store, request.asset_id);
}

Result<records::ResolvedAssetPath> assets_resolve_path(const DesktopServiceRuntime& runtime,
                                                       std::string_view client_id,
                                                       const AssetRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  auto resolved = resolve_row(runtime, request.asset_id);
  if (!resolved) return fail_from(resolved);
  auto path = path_text(resolved->path);
  if (!path) return fail_from(path);
  return records::ResolvedAssetPath{std::move(resolved->row.mime), std::move(resolved->row.name),
                                    std::move(*path), resolved->row.size};
}

Result<records::AssetBase64> assets_read_base64(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const AssetRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsRead)) return *denied;
  auto resolved = resolve_row(runtime, request.asset_id);
  if (!resolved) return fail_from(resolved);
  // The text itself is not used; the check makes a path that is not UTF-8 fail with
  // "asset_path_missing", just as assets_resolve_path does.
  if (auto path = path_text(resolved->path); !path) return fail_from(path);
  // The cap equals the import limit, so a file of the largest importable size can still be read
  // back.
  auto bytes = files::read_file(resolved->path, kMaxAssetImportBytes);
  if (!bytes) return fail_from(bytes);
  return records::AssetBase64{base64::encode(*bytes), std::move(resolved->row.mime),
                              std::move(resolved->row.name)};
}

Result<records::AssetRecord> assets_import(const DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           const AssetsImportRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsWrite)) return *denied;
  const auto bytes = base64::decode(request.base64);
  // Undecodable text stops here, before anything reaches the store.
  if (!bytes) return fail(std::string(kAssetBase64Invalid));
  return store_asset_bytes(runtime, request.name, request.mime, *bytes, request.project_id);
}

Result<records::AssetRecord> assets_import_path(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const AssetsImportPathRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsWrite)) return *denied;
  const fs::path& path = request.path;
  struct stat info {};
  // A NUL would cut the path short: the file named is not the one the system would open.
  if (path.native().find('\0') != std::string::npos) return fail(std::string(kAssetPathNotFound));
  // stat follows symbolic links, so a link to a regular file is accepted and the size is that of
  // its target. The system's reason is kept as the cause of the error.
  if (::stat(path.c_str(), &info) != 0) {
    return fail(Error(std::string(kAssetPathNotFound), Error(system_error_text(errno))));
  }
  // Directories, devices and FIFOs are refused before any open; the size checked next is only
  // meaningful for a regular file.
  if (!S_ISREG(info.st_mode)) return fail(std::string(kAssetPathFileRequired));
  // An early refusal that spares reading a file already known to be too large. The size may still
  // change afterwards, so the reader below counts for itself.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAssetImportBytes) {
    return fail(std::string(kAssetPathTooLarge));
  }
  const std::string file_name = import_name(path, request.name);
  const std::string file_mime = request.mime && !utf8::is_blank(*request.mime)
                                    ? *request.mime
                                    : std::string("application/octet-stream");

  // Opened without blocking: a path swapped for a FIFO since it was checked cannot hang here.
  auto opened = files::open_regular_file(path);
  if (!opened) return fail(std::move(opened.error()).wrap(std::string(kAssetPathReadFailed)));
  // Owns the descriptor until the function returns. The reader below captures it and `total` by
  // reference, so the reader must not be kept beyond this call.
  const files::FileDescriptor fd = std::move(opened->fd);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // Reads at most one byte past the cap: that byte is enough to know the file grew.
  std::uint64_t total = 0;
  const assets::ChunkReader read = [&](std::span<char> buffer) -> Result<std::size_t> {
    // With exactly 536870912 bytes read, room is 1: a read of 0 then means the file ended at the
    // limit and is accepted, while a read of 1 takes the total over it and fails.
    const std::uint64_t room = kMaxAssetImportBytes + 1 - total;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), room));
    // Reached when the reader is called again after the cap was passed. Returning 0 instead would
    // look like the end of the file. An empty buffer ends here too, so callers must offer at least
    // one byte.
    if (wanted == 0) return fail(std::string(kAssetPathTooLarge));
    const ssize_t n = files::read_some(fd.get(), buffer.data(), wanted);
    // Tested before the count is added, since a negative result cast to unsigned would become a
    // huge total.
    if (n < 0) {
      return fail(
          system_error(files::kReadFailed, path, errno).wrap(std::string(kAssetPathReadFailed)));
    }
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxAssetImportBytes) return fail(std::string(kAssetPathTooLarge));
    return static_cast<std::size_t>(n);
  };
  // Bytes are pulled through the reader chunk by chunk, so the import does not load the whole file
  // in this function.
  return store_asset_stream(runtime, file_name, file_mime, read, request.project_id);
}

Result<std::optional<records::AssetRecord>> assets_delete(const DesktopServiceRuntime& runtime,
                                                          std::string_view client_id,
                                                          const AssetRequest& request) {
  if (auto denied = capability_denial(runtime, client_id, Capability::AssetsWrite)) return *denied;
  // The row goes before the count below, so that the count covers only other rows that share the
  // file.
  auto deleted = store::delete_asset(runtime.store, request.asset_id);
  // A store error and an unknown id are both returned as they are, and no file is touched.
  if (!deleted || !*deleted) return deleted;
  // Refers into `deleted`, which must therefore stay unmoved until the file has been dealt with.
  const auto& row = **deleted;
  // Under the file's lock, so that an import of the same content either registers its row
  // before the count (and the file stays) or commits after the removal (and writes it again).
  const auto lock = runtime.asset_importer->lock_stored_file(row.relative_path);
  const auto remaining = store::count_assets_by_relative_path(runtime.store, row.relative_path);
  // A failed count keeps the file: a leftover file costs only space, while removing one that
  // another row still names would break that asset.
  if (remaining && *remaining == 0) {
    if (auto removed = assets::delete_stored_asset_file(*runtime.asset_importer, row.relative_path);
        !removed) {
      // Reported and not returned, because the row is already gone and an error would suggest that
      // the delete had not happened.
      diag::report_ignored_failure("stored asset file removal", removed.error(),
                                   "the asset is deleted; its file is left behind");
    }
  }
  return deleted;
}

Result<ResolvedAssetFile> resolve_asset_file(const DesktopServiceRuntime& runtime,
                                             std::string_view asset_id) {
  auto resolved = resolve_row(runtime, asset_id);
  if (!resolved) return fail_from(resolved);
  // The path is handed over in its native form, so a name that is not UTF-8 passes here although
  // assets_resolve_path refuses it.
  return ResolvedAssetFile{std::move(resolved->path), std::move(resolved->row.mime),
                           std::move(resolved->row.name)};
}

}  // namespace pelm::service
