#pragma once
// The lower half of every import: commit the bytes to the content-addressed store, catalogue
// them in the workspace store, and drop a copy into the storage root's bucket folder. Every
// call here blocks (files, digests, SQLite).
//
// Thread safety: may run on any thread, concurrently (the file locks and the store's mutex
// order the steps).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "assets/importer.hpp"
#include "base/error.hpp"
#include "records/assets.hpp"
#include "service/handle.hpp"

namespace pelm::service {

// The storage root: the parent folder of the asset importer's current root.
std::filesystem::path asset_storage_root(const DesktopServiceRuntime& runtime);

// Creates the storage layout under the storage root and answers that root.
Result<std::filesystem::path> ensure_storage_layout(const DesktopServiceRuntime& runtime);

// Commits `bytes` (under the effective MIME type of `name` and `mime`), registers the file
// for `project_id` and answers the row the store holds for it, which may be an older row of
// the same project and file. The bucket copy is best effort and never fails the call.
Result<records::AssetRecord> store_asset_bytes(const DesktopServiceRuntime& runtime,
                                               std::string_view name, std::string_view mime,
                                               std::string_view bytes,
                                               const std::optional<std::string>& project_id);

// The same for data read piece by piece (see commit_asset_cas_stream_locked); the reader's
// errors are returned unchanged.
Result<records::AssetRecord> store_asset_stream(const DesktopServiceRuntime& runtime,
                                                std::string_view name, std::string_view mime,
                                                const assets::ChunkReader& read,
                                                const std::optional<std::string>& project_id);

// The same for a stream that holds the whole file already (name: the one it is catalogued
// under); finishes it first.
Result<records::AssetRecord> store_asset_written(const DesktopServiceRuntime& runtime,
                                                 std::string_view name,
                                                 assets::AssetCasStream& written,
                                                 const std::optional<std::string>& project_id);

}  // namespace pelm::service
