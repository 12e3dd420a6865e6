#pragma once
// The asset library's operations. Each checks its capability for the calling client first;
// resolve_asset_file, behind the control API's file route, checks none. All of them block.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/assets.hpp"
#include "records/operations.hpp"
#include "service/handle.hpp"

namespace pelm::service {

inline constexpr std::string_view kAssetNotFound = "asset_not_found";
inline constexpr std::string_view kAssetPathMissing = "asset_path_missing";
inline constexpr std::string_view kAssetBase64Invalid = "asset_base64_invalid";
inline constexpr std::string_view kAssetPathNotFound = "asset_path_not_found";
inline constexpr std::string_view kAssetPathFileRequired = "asset_path_file_required";
inline constexpr std::string_view kAssetPathTooLarge = "asset_path_too_large";
inline constexpr std::string_view kAssetPathReadFailed = "asset_path_read_failed";

// The largest file an import takes (512 MiB); exactly this size is accepted.
inline constexpr std::uint64_t kMaxAssetImportBytes = 536'870'912;

// assets.list takes nothing.
struct AssetsListRequest {};

// assets.get, assets.resolvePath, assets.readBase64 (and assets.download) and assets.delete.
struct AssetRequest {
  std::string asset_id;
};

// assets.import.
struct AssetsImportRequest {
  std::string name;
  std::string mime;
  std::string base64;
  std::optional<std::string> project_id = {};
};

// assets.importPath.
struct AssetsImportPathRequest {
  std::filesystem::path path;
  std::optional<std::string> name = {};
  std::optional<std::string> mime = {};
  std::optional<std::string> project_id = {};
};

// assets.list (AssetsRead): every asset, newest first.
Result<std::vector<records::AssetRecord>> assets_list(const DesktopServiceRuntime& runtime,
                                                      std::string_view client_id,
                                                      const AssetsListRequest& request = {});

// assets.query (AssetsRead).
Result<records::AssetPage> assets_query(const DesktopServiceRuntime& runtime,
                                        std::string_view client_id,
                                        const records::AssetQuery& query);

// assets.get (AssetsRead): the row, or none.
Result<std::optional<records::AssetRecord>> assets_get(const DesktopServiceRuntime& runtime,
                                                       std::string_view client_id,
                                                       const AssetRequest& request);

// assets.resolvePath (AssetsRead): the stored file, which may be gone. "asset_not_found",
// "asset path escapes root", and "asset_path_missing" for a path that cannot be written as
// UTF-8 text.
Result<records::ResolvedAssetPath> assets_resolve_path(const DesktopServiceRuntime& runtime,
                                                       std::string_view client_id,
                                                       const AssetRequest& request);

// assets.readBase64 and assets.download (AssetsRead). A file that cannot be read fails with
// files::read_file's error: "read_file_failed:<path>" with the system's text as the cause, or
// "file_too_large:<path>" above kMaxAssetImportBytes.
Result<records::AssetBase64> assets_read_base64(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const AssetRequest& request);

// assets.import (AssetsWrite): strict standard base64 ("asset_base64_invalid"), then
// store_asset_bytes with the MIME text unchanged.
Result<records::AssetRecord> assets_import(const DesktopServiceRuntime& runtime,
                                           std::string_view client_id,
                                           const AssetsImportRequest& request);

// assets.importPath (AssetsWrite): a regular file of at most kMaxAssetImportBytes, streamed
// into the store. "asset_path_not_found", "asset_path_file_required", "asset_path_too_large"
// (before reading, or when the file grew), "asset_path_read_failed". The name is the given one
// when not blank, else the path's file name when not blank, else "dropped-media"; the MIME
// type the given one when not blank, else "application/octet-stream".
Result<records::AssetRecord> assets_import_path(const DesktopServiceRuntime& runtime,
                                                std::string_view client_id,
                                                const AssetsImportPathRequest& request);

// assets.delete (AssetsWrite): the deleted row, or none. The stored file goes too when no
// other row names it; failures of that step do not change the answer.
Result<std::optional<records::AssetRecord>> assets_delete(const DesktopServiceRuntime& runtime,
                                                          std::string_view client_id,
                                                          const AssetRequest& request);

struct ResolvedAssetFile {
  std::filesystem::path path;
  std::string mime;
  std::string name;
};

// The stored file of an asset, without a capability check. "asset_not_found".
Result<ResolvedAssetFile> resolve_asset_file(const DesktopServiceRuntime& runtime,
                                             std::string_view asset_id);

}  // namespace pelm::service
