/*
 * Runs the cache functions on real files below root_, the fixture's folder. Documents are written
 * and read back through the public functions, while put plants the contents and obstacles that
 * those functions would not produce themselves. After a write, whether it succeeded or failed, a
 * folder listing shows whether a temporary file was left beside the target.
 */
#include "sdk/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;
using json::Value;

using testing::J;

class CacheFolder : public testing::TempFolderTest {
 protected:
  // Creates the parent folders first, since an output stream does not. Binary mode keeps the bytes
  // as given on every platform.
  void put(const fs::path& path, std::string_view content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

// schema_version is not set, so it keeps the current version from its default.
PelmCacheDocument document_of(std::string etag, std::uint64_t at, std::string_view value) {
  PelmCacheDocument document;
  document.etag = std::move(etag);
  document.fetched_at = at;
  document.value = J(value);
  return document;
}

TEST_F(CacheFolder, ModelsDocumentWrittenInDeclaredOrderAndReadBack) {
  const fs::path cache = root_ / "cache";
  ASSERT_TRUE(write_models_cache(
      cache, document_of("\"e1\"", 1700000000, R"({"object":"list","data":[{"id":"m"}]})")));
  // The document's own members follow their declared order, while those inside value are sorted:
  // "object" was given first and is written after "data".
  EXPECT_EQ(*files::read_file(cache / "models.json", 1 << 20),
            "{\n"
            "  \"schemaVersion\": \"pelm.sdk.cache.v1\",\n"
            "  \"etag\": \"\\\"e1\\\"\",\n"
            "  \"fetchedAt\": 1700000000,\n"
            "  \"value\": {\n"
            "    \"data\": [\n"
            "      {\n"
            "        \"id\": \"m\"\n"
            "      }\n"
            "    ],\n"
            "    \"object\": \"list\"\n"
            "  }\n"
            "}");
  const auto read = read_models_cache(cache);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema_version, "pelm.sdk.cache.v1");
  EXPECT_EQ(read->etag, "\"e1\"");
  EXPECT_EQ(read->fetched_at, 1700000000u);
  EXPECT_EQ(read->value, J(R"({"data":[{"id":"m"}],"object":"list"})"));

  // A second write replaces the file and leaves nothing else behind.
  ASSERT_TRUE(write_models_cache(cache, document_of("", 5, "[]")));
  EXPECT_EQ(read_models_cache(cache)->fetched_at, 5u);
  EXPECT_EQ(testing::entry_names(cache), (std::vector<std::string>{"models.json"}));
}

TEST_F(CacheFolder, UnreadableOrIncompleteFilesAreNoCachedCopy) {
  const fs::path file = root_ / "models.json";
  EXPECT_FALSE(read_cache_document(file));
  // In order: no members, a text cut off midway, a negative time for an unsigned field, a null
  // where a string is required, a member given twice, and bytes that are not UTF-8.
  const char* contents[] = {
      "{}",
      R"({"schemaVersion":"pelm.sdk.cache.v1","etag":"","fetchedAt":1,"val)",
      R"({"schemaVersion":"pelm.sdk.cache.v1","etag":"","fetchedAt":-1,"value":{}})",
      R"({"schemaVersion":"pelm.sdk.cache.v1","etag":null,"fetchedAt":1,"value":{}})",
      R"({"schemaVersion":"v","etag":"","fetchedAt":1,"value":{},"etag":"x"})",
      "\xff\xfe",
  };
  for (const char* content : contents) {
    put(file, content);
    EXPECT_FALSE(read_cache_document(file)) << content;
  }
  // Another schema version and an unknown member do not stop a read. A null value satisfies the
  // required member, because it is present.
  put(file, R"({"schemaVersion":"old","etag":"e","fetchedAt":2,"value":null,"more":1})");
  const auto read = read_cache_document(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema_version, "old");
  EXPECT_TRUE(read->value.is_null());
  // A folder at the path is no cached copy either, and raises no error.
  fs::create_directories(root_ / "folder.json");
  EXPECT_FALSE(read_cache_document(root_ / "folder.json"));
}

TEST_F(CacheFolder, ContractFilesByDigestOfTheExactId) {
  const fs::path cache = root_ / "cache";
  // The digest is that of the three bytes "abc", with no quotes or line end added.
  EXPECT_EQ(contract_cache_path(cache, "abc"),
            cache / "contracts" /
                "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  // Ids are neither case-folded nor trimmed. Their digests differ in more than letter case, so
  // "Model" and "model" stay apart even on a file system that ignores case.
  EXPECT_NE(contract_cache_path(cache, "Model"), contract_cache_path(cache, "model"));
  EXPECT_NE(contract_cache_path(cache, " model"), contract_cache_path(cache, "model"));

  ASSERT_TRUE(write_contract_cache(cache, "Model", document_of("t", 9, R"({"id":"Model"})")));
  EXPECT_EQ(read_contract_cache(cache, "Model")->value, J(R"({"id":"Model"})"));
  EXPECT_FALSE(read_contract_cache(cache, "model"));
  EXPECT_EQ(testing::entry_names(cache / "contracts").size(), 1u);
}

TEST_F(CacheFolder, FailedWritesAreCacheErrorsAndLeaveNoTemporary) {
  auto parentless = write_cache_document("models.json", document_of("", 0, "{}"));
  ASSERT_FALSE(parentless);
  EXPECT_EQ(parentless.error().display(), "PelmAPI cache error: cache_parent_missing");

  // The target is a folder that holds a file: the rename cannot replace it.
  const fs::path cache = root_ / "cache";
  put(cache / "models.json" / "inside", "x");
  auto blocked = write_models_cache(cache, document_of("", 0, "{}"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), SdkError::Kind::Cache);
  // Only the blocking folder is left, so the temporary file was removed after the failed rename.
  EXPECT_EQ(testing::entry_names(cache), (std::vector<std::string>{"models.json"}));

  // The parent cannot be created.
  put(root_ / "plain", "x");
  // "plain" is a regular file, so no "contracts" folder can be made beneath it and the write fails
  // before any document is stored.
  auto no_parent = write_contract_cache(root_ / "plain", "m", document_of("", 0, "{}"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), SdkError::Kind::Cache);
}

}  // namespace
}  // namespace pelm::sdk
