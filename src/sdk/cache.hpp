#pragma once
// The client's cache folder: the last model catalog ("models.json") and each model's last
// contract ("contracts/<sha-256 of the model id>.json"), each kept as one cache document with
// the answer's entity tag and the time it was fetched. Reading never fails: a file that is
// missing, unreadable or not a whole document is no cached copy. Writing is atomic: a unique
// temporary file beside the target, renamed over it; a failed write leaves no temporary. The
// write is not flushed to disk (a document lost in a crash is only a miss).
//
// Thread safety: the functions share no state; two writers of one file race only on the final
// rename, and readers see the old document or the new one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "sdk/error.hpp"

namespace pelm::sdk {

inline constexpr std::string_view kCacheSchemaVersion = "pelm.sdk.cache.v1";
inline constexpr std::string_view kModelsCacheFile = "models.json";
inline constexpr std::string_view kContractsCacheFolder = "contracts";
// A cache folder that could not be created.
inline constexpr std::string_view kCacheFolderCreateFailed = "sdk_cache_folder_create_failed";

// One cache file. Written in this member order; every member is required when read, others
// are ignored.
struct PelmCacheDocument {
  std::string schema_version{kCacheSchemaVersion};
  std::string etag;              // entity tag of the answer `value` came from
  std::uint64_t fetched_at = 0;  // seconds since the Unix epoch, fetched or last revalidated
  json::Value value;             // the answer body

  static constexpr std::string_view kJsonName = "PelmCacheDocument";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("schemaVersion", &PelmCacheDocument::schema_version),
        field("etag", &PelmCacheDocument::etag),
        field("fetchedAt", &PelmCacheDocument::fetched_at),
        field("value", &PelmCacheDocument::value),
    };
  }
};

std::optional<PelmCacheDocument> read_cache_document(const std::filesystem::path& path);
// Writes the document two-space indented, its members in the order above and `value`'s in
// name order, no trailing newline. Creates the parent folder; fails with a Cache error
// ("cache_parent_missing" for a path without a parent, else the failure's text).
SdkResult<void> write_cache_document(const std::filesystem::path& path,
                                     const PelmCacheDocument& document);

std::optional<PelmCacheDocument> read_models_cache(const std::filesystem::path& cache_dir);
SdkResult<void> write_models_cache(const std::filesystem::path& cache_dir,
                                   const PelmCacheDocument& document);

// <cache_dir>/contracts/<64 lower-case hex digits of SHA-256 over the id's exact bytes>.json
std::filesystem::path contract_cache_path(const std::filesystem::path& cache_dir,
                                          std::string_view model_id);
std::optional<PelmCacheDocument> read_contract_cache(const std::filesystem::path& cache_dir,
                                                     std::string_view model_id);
SdkResult<void> write_contract_cache(const std::filesystem::path& cache_dir,
                                     std::string_view model_id, const PelmCacheDocument& document);

}  // namespace pelm::sdk
