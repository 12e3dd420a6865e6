/*
 * Checks the embedded tables against the web folder at PELM_WEB_DIR and against each other. The
 * first test compares the folder's files with the unpacked assets, so a folder changed after
 * embedding makes it fail. The second recomputes the script hashes from the unpacked scripts, and
 * the last two cover near-miss paths and damaged copies of an asset.
 */
#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/digest.hpp"

namespace pelm::shell {
namespace {

namespace fs = std::filesystem;

std::string embedded_file_text(const fs::path& path) {
  // Binary mode keeps line endings as they are stored, so the comparison is byte for byte.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string expected_script_hash(std::string_view content) {
  digest::Sha256 sha;
  sha.update(content);
  const auto digest = sha.finish();
  return "'sha256-" +
         base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) + "'";
}

TEST(EmbeddedAssets, HoldEveryFileOfTheWebFolderUnchanged) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(PELM_WEB_DIR)) {
    if (!entry.is_regular_file()) continue;
    // generic_string joins with forward slashes on every platform, which gives the form of the
    // table's paths.
    const std::string path = "/" + entry.path().lexically_relative(PELM_WEB_DIR).generic_string();
    on_disk.insert(path);
    const EmbeddedAsset* asset = find_embedded_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(asset->path, path);
    const auto content = decompress_asset(*asset);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, embedded_file_text(entry.path())) << path;
  }
  std::set<std::string> embedded;
  for (const EmbeddedAsset& asset : embedded_assets())
    embedded.emplace(asset.path);
  // The loop above shows that each file on disk is embedded; comparing the sets also catches an
  // asset with no file on disk.
  EXPECT_EQ(embedded, on_disk);
  EXPECT_TRUE(on_disk.contains("/index.html"));
}

TEST(EmbeddedAssets, EveryScriptHashIsTheDigestOfItsDecompressedScript) {
  // A multiset, because two scripts with equal content give equal hashes and both must be counted.
  std::multiset<std::string> expected;
  std::set<std::string> pages;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path.ends_with(".html")) pages.emplace(asset.path);
    if (!asset.path.ends_with(".js") && !asset.path.ends_with(".mjs")) continue;
    const auto content = decompress_asset(asset);
    ASSERT_TRUE(content);
    expected.insert(expected_script_hash(*content));
  }
  ASSERT_FALSE(expected.empty());
  std::multiset<std::string> actual;
  for (const ScriptHash& hash : global_script_hashes()) {
    EXPECT_EQ(hash.kind, ScriptHashKind::kScript);
    // 8 characters of "'sha256-", 44 of base64 for 32 bytes and the closing quote make 53.
    EXPECT_EQ(hash.value.size(), 53u);
    actual.emplace(hash.value);
  }
  EXPECT_EQ(actual, expected);

  std::set<std::string> listed;
  for (const PageHashes& page : page_script_hashes()) {
    EXPECT_TRUE(page.hashes.empty()) << page.page;
    listed.emplace(page.page);
  }
  EXPECT_EQ(listed, pages);
}

TEST(EmbeddedAssets, LookupIsByExactPath) {
  for (const std::string_view missing :
       {"/missing.js", "index.html", "/INDEX.HTML", "/index.html/", "", "/", "//index.html"}) {
    EXPECT_EQ(find_embedded_asset(missing), nullptr) << missing;
  }
  const auto assets = embedded_assets();
  // find_asset searches by halving, so a table out of order could hide assets that are present.
  EXPECT_TRUE(std::is_sorted(assets.begin(), assets.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(EmbeddedAssets, CorruptDataFailsToDecompress) {
  const EmbeddedAsset* real = find_embedded_asset("/index.html");
  ASSERT_NE(real, nullptr);
  EmbeddedAsset truncated = *real;
  // Only the span in the copy gets shorter; the embedded bytes stay as they are.
  truncated.brotli = truncated.brotli.first(truncated.brotli.size() / 2);
  EXPECT_EQ(decompress_asset(truncated).error().message(), "asset_decompress_failed:/index.html");
  EmbeddedAsset wrong_size = *real;
  // The data still unpacks in full, but to one byte less than recorded, so the size comparison is
  // what fails here.
  wrong_size.size += 1;
  EXPECT_FALSE(decompress_asset(wrong_size));
}

}  // namespace
}  // namespace pelm::shell
