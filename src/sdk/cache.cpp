/*
 * Stores answers on disk as JSON documents, one file each. The catalog and contract functions only
 * work out a path and hand on to one shared reader and one shared writer, so the size limit,
 * decoding and replacement are the same for both. A failed read is an empty optional, while a
 * failed write is a Cache error.
 */
#include "sdk/cache.hpp"

#include <system_error>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "json/file.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;

// A cache file larger than this is not read (a catalog answer is far smaller).
constexpr std::size_t kMaxCacheFileBytes = std::size_t{64} << 20;

}  // namespace

std::optional<PelmCacheDocument> read_cache_document(const fs::path& path) {
  auto text = files::read_file(path, kMaxCacheFileBytes);
  if (!text) return std::nullopt;
  // The schema version comes back as stored; it is not compared with kCacheSchemaVersion here.
  auto document = json::decode_text<PelmCacheDocument>(*text);
  if (!document) return std::nullopt;
  // Moved, since the JSON value may be a large tree.
  return std::move(*document);
}

SdkResult<void> write_cache_document(const fs::path& path, const PelmCacheDocument& document) {
  const fs::path parent = path.parent_path();
  // A bare name such as "models.json" has an empty parent path; it is refused before the disk is
  // touched.
  if (parent.empty()) return sdk_fail(SdkError::cache(std::string(kCacheParentMissing)));
  std::error_code ec;
  files::create_folders(parent, ec);
  if (ec) {
    return sdk_fail(
        SdkError::cache(system_error(kCacheFolderCreateFailed, parent, ec).diagnostic()));
  }
  // A cache file lost in a crash is only a miss: renamed into place whole, not flushed.
  auto written =
      json::write_pretty_file(path, json::encode_ordered(document), files::Durability::kUnflushed);
  if (!written) return sdk_fail(SdkError::cache(written.error().diagnostic()));
  return {};
}

std::optional<PelmCacheDocument> read_models_cache(const fs::path& cache_dir) {
  return read_cache_document(cache_dir / kModelsCacheFile);
}

SdkResult<void> write_models_cache(const fs::path& cache_dir, const PelmCacheDocument& document) {
  return write_cache_document(cache_dir / kModelsCacheFile, document);
}

fs::path contract_cache_path(const fs::path& cache_dir, std::string_view model_id) {
  // An id may hold characters such as "/", which would split the path; the hex digits cannot.
  std::string name = digest::sha256_hex(model_id);
  name.append(".json");
  return cache_dir / kContractsCacheFolder / name;
}

std::optional<PelmCacheDocument> read_contract_cache(const fs::path& cache_dir,
                                                     std::string_view model_id) {
  return read_cache_document(contract_cache_path(cache_dir, model_id));
}

SdkResult<void> write_contract_cache(const fs::path& cache_dir, std::string_view model_id,
                                     const PelmCacheDocument& document) {
  return write_cache_document(contract_cache_path(cache_dir, model_id), document);
}

}  // namespace pelm::sdk
