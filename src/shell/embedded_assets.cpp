/*
 * Finds an embedded file by its path with a binary search and unpacks its Brotli data into a new
 * string on request.
 */
#include "shell/embedded_assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace pelm::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  const auto it = std::lower_bound(
      assets.begin(), assets.end(), path,
      [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  // The search stops at the first path not below the wanted one, which may be a different path, so
  // equality decides.
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  return find_asset(embedded_assets(), path);
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded_size = out.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded_size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  // Data that unpacks to fewer bytes than the buffer holds still counts as success for Brotli, so
  // the written count is compared too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.size) {
    return fail(kAssetDecompressFailed, asset.path);
  }
  return out;
}

}  // namespace pelm::shell
