#pragma once
// The web UI, embedded at build time (tools/embed_assets): every file Brotli-compressed, a
// SHA-256 script hash for every JavaScript file (for the content security policy) and the
// per-page hash lists. All three tables are static read-only data: nothing is parsed, copied
// or hashed at start-up, and the assets stay compressed until served.
//
// Thread safety: the tables are immutable; every function may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace pelm::shell {

inline constexpr std::string_view kAssetDecompressFailed = "asset_decompress_failed";

struct EmbeddedAsset {
  std::string_view path;                  // "/" + the path in the web UI's folder
  std::span<const unsigned char> brotli;  // the file compressed with Brotli
  std::uint64_t size = 0;                 // the file's size uncompressed
};

enum class ScriptHashKind { kScript };

struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::kScript;
  std::string_view value;  // "'sha256-" + base64 of the digest of the uncompressed file + "'"
};

struct PageHashes {
  std::string_view page;               // an HTML page's path
  std::span<const ScriptHash> hashes;  // always empty: the pages carry no inline scripts
};

// The asset map, sorted by path in byte order.
std::span<const EmbeddedAsset> embedded_assets();
// One hash for every JavaScript asset, in path order.
std::span<const ScriptHash> global_script_hashes();
// Every HTML page, in path order.
std::span<const PageHashes> page_script_hashes();

// The asset at exactly `path` in `table` (sorted by path), or null. No allocation.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);
// find_asset in the embedded asset map.
const EmbeddedAsset* find_embedded_asset(std::string_view path);

// The asset's content, decompressed. Fails with "asset_decompress_failed:<path>" when the data
// does not decompress to exactly its recorded size.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace pelm::shell
