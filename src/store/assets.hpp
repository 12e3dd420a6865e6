#pragma once
// The asset catalogue: one row per stored file and project (or none), found again instead of
// duplicated, and queried in pages.
//
// Thread safety: NewAssetRecord is a plain value; the functions may run on any thread (the
// store's mutex serialises them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "records/assets.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kAssetRegisterReadbackMissing = "asset_register_readback_missing";
inline constexpr std::string_view kAssetRegisterExistingMissing = "asset_register_existing_missing";
inline constexpr std::string_view kAssetLimitOutOfRange = "ipc_asset_limit_out_of_range";

// The argument of register_asset: an AssetRecord without its creation time.
struct NewAssetRecord {
  std::optional<std::string> id;  // "asset_<uuid>" when absent
  std::optional<std::string> project_id;
  std::string name;
  std::string kind;
  std::string hash;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration_ms;
  std::string relative_path;
};

// Limits of query_assets.
inline constexpr std::uint64_t kDefaultAssetPageLimit = 50;
inline constexpr std::uint64_t kMaxAssetPageLimit = 200;

// The row of the same project (or none), hash and relative path when there is one, unchanged;
// else the new row. A new row whose insert is ignored (its id is taken) fails with
// "asset_register_existing_missing"; a project id that names no project fails with "FOREIGN KEY
// constraint failed".
Result<records::AssetRecord> register_asset(const WorkspaceStore& store,
                                            const NewAssetRecord& asset);

Result<std::optional<records::AssetRecord>> get_asset(const WorkspaceStore& store,
                                                      std::string_view id);

// Newest created_at first.
Result<std::vector<records::AssetRecord>> list_assets(const WorkspaceStore& store);

// One page of the assets matching the query's name filter (a case-insensitive LIKE pattern:
// "%" and "_" in it act as wildcards), kind and scope ("project": the given project;
// "global": no project), newest first. A limit outside 1..200 fails with
// "ipc_asset_limit_out_of_range".
Result<records::AssetPage> query_assets(const WorkspaceStore& store,
                                        const records::AssetQuery& query);

// Deletes the row and returns it as it was; none when no row has that id.
Result<std::optional<records::AssetRecord>> delete_asset(const WorkspaceStore& store,
                                                         std::string_view id);

// Rows cataloguing the file at `relative_path`, whatever their project.
Result<std::uint64_t> count_assets_by_relative_path(const WorkspaceStore& store,
                                                    std::string_view relative_path);

}  // namespace pelm::store
