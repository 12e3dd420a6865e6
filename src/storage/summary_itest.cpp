/*
 * Lays out small file trees in a temporary data folder and checks what the measuring, summary and
 * copying code makes of them. Expected totals are sums of the lengths of the strings written, so
 * changing any content means changing the numbers further down. Several trees hold links to
 * material outside them; following one would show up as extra bytes or an extra entry. The quota
 * and custom-root cases need no files and work from parsed JSON entries.
 */
#include <gtest/gtest.h>

#include "assets/layout.hpp"
#include "storage/summary.hpp"
#include "storage/test_support.hpp"
#include "storage/tree_copy.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using testing::StorageFixture;

TEST(StorageSummary, AddsUpTheTree) {
  StorageFixture fx;
  // The measured root is a subfolder because the fixture keeps its own workspace.sqlite3 directly
  // in fx.root(), which would otherwise add to the database bytes.
  const fs::path root = fx.root() / "storage";
  const auto put = [&](const std::string& relative, const std::string& content) {
    fx.put(fs::path("storage") / relative, content);
  };
  ASSERT_TRUE(assets::create_storage_layout(root));
  for (int i = 0; i < 10; ++i)
    put("assets/loose" + std::to_string(i), "12345");  // 50 bytes
  for (int i = 0; i < 5; ++i)
    put("assets/image/ab/f" + std::to_string(i), "xy");  // 10
  put("assets/other/old.bin", "1234567");                // 7
  put("bucket/text/a.txt", "abc");
  put("bucket/video/v.mp4", "abcd");
  put("bucket/stray.txt", "not in a kind folder");
  put("projects/p1/workbench.json", "{}");
  put("cache/thumbs/t.png", "123456");
  // Database files directly in the root count; other files and folders there do not.
  put("workspace.sqlite3", "1");
  put("workspace.sqlite3-wal", "22");
  // The upper-case extension shows that database names are matched without regard to case.
  put("app.DB-wal", "333");
  put("x.db", "4444");
  put("x.db-shm", "55555");
  put("notes.txt", "1234");
  put("dir.db/inside", "1234");
  // A link inside a bucket folder to a large folder adds nothing.
  fx.put("elsewhere/big.bin", std::string(1000, 'x'));
  fs::create_directory_symlink(fx.root() / "elsewhere", root / "bucket" / "image" / "link");

  // 1 + 2 + 3 + 4 + 5 bytes from the five database files; notes.txt and the file inside the folder
  // named dir.db stay out.
  EXPECT_EQ(measure_sqlite_bytes(root), 15u);

  // Checked in the JSON form the router gives it.
  const auto summary = records::encode_storage_summary(build_storage_summary(root, 1000, false));
  const auto& categories = summary["categories"];
  const auto& assets = categories["assets"];
  // 10 loose files, 5 images and 1 file under other; their bytes are 50 + 10 + 7 = 67.
  EXPECT_EQ(assets["files"], 16);
  EXPECT_EQ(assets["fileCount"], 16);
  EXPECT_EQ(assets["bytes"], 67);
  EXPECT_EQ(assets["breakdown"]["image"]["files"], 5);
  EXPECT_EQ(assets["breakdown"]["cards"]["files"], 0);
  // Legacy files are those outside the kind folders: the 10 loose ones and other/old.bin, 50 + 7 =
  // 57 bytes.
  EXPECT_EQ(assets["legacyFiles"], 11);
  EXPECT_EQ(assets["legacyBytes"], 57);
  EXPECT_EQ(categories["assets_image"], assets["breakdown"]["image"]);

  const auto& bucket = categories["bucket"];
  // a.txt and v.mp4 give 3 + 4 bytes. The stray file directly in bucket is left out, unlike loose
  // files in assets.
  EXPECT_EQ(bucket["files"], 2);
  EXPECT_EQ(bucket["bytes"], 7);
  EXPECT_EQ(bucket["breakdown"]["image"]["files"], 0);
  EXPECT_EQ(categories["bucket_text"]["path"], (root / "bucket" / "text").string());
  EXPECT_EQ(categories["projects"]["files"], 1);
  EXPECT_EQ(categories["cache"]["bytes"], 6);

  EXPECT_EQ(summary["sqliteBytes"], 15);
  // Assets, bucket, projects and cache, 20 files in total. The database files add their 15 bytes
  // to the used bytes below but do not raise the file count.
  EXPECT_EQ(summary["totalFiles"], 16 + 2 + 1 + 1);
  EXPECT_EQ(summary["totalUsedBytes"], 67 + 7 + 2 + 6 + 15);
  EXPECT_EQ(summary["totalBytes"], summary["totalUsedBytes"]);
  EXPECT_DOUBLE_EQ(summary["usageRatio"].get<double>(), 97.0 / 1000.0);
  EXPECT_EQ(summary["storageRoot"], root.string());
  EXPECT_EQ(summary["defaultStorageRoot"], root.string());
  EXPECT_EQ(summary["directories"]["assets"], (root / "assets").string());
  EXPECT_EQ(summary["directories"]["root"], root.string());
  EXPECT_EQ(summary["quotaBytes"], 1000);
  EXPECT_EQ(summary["isCustomRoot"], false);
}

TEST(MeasureFolder, CountsAsTheAssetLayoutCounts) {
  StorageFixture fx;
  fx.put("tree/a.bin", "12345");
  fx.put("tree/sub/b.bin", "12");
  fx.put("tree/sub/deeper/c.bin", "1");
  fx.put("tree/sub/deeper/empty", "");
  fx.put("outside/big.bin", std::string(100, 'x'));
  fs::create_symlink(fx.root() / "outside" / "big.bin", fx.root() / "tree" / "file-link");
  fs::create_directory_symlink(fx.root() / "outside", fx.root() / "tree" / "sub" / "dir-link");
  fs::create_directory_symlink(fx.root() / "tree", fx.root() / "tree-link");

  // Bytes come first, then files: 5 + 2 + 1 + 0 bytes in 4 files. The empty file still counts as a
  // file, while the two links inside the tree add neither bytes nor files.
  const assets::DirectoryUsage expected{8, 4};
  EXPECT_EQ(measure_folder(fx.root() / "tree"), expected);
  EXPECT_EQ(assets::measure_directory_usage(fx.root() / "tree"), expected);
  // A link given as the folder itself is followed, as a listing of it would be.
  EXPECT_EQ(measure_folder(fx.root() / "tree-link"), expected);
  // A missing path and a path to a plain file both measure as zero usage, so a.bin's own 5 bytes
  // do not appear.
  EXPECT_EQ(measure_folder(fx.root() / "missing"), assets::DirectoryUsage{});
  EXPECT_EQ(measure_folder(fx.root() / "tree" / "a.bin"), assets::DirectoryUsage{});
}

TEST(StorageSummary, AZeroQuotaGivesAZeroRatio) {
  StorageFixture fx;
  // A plain division by this quota would give infinity or NaN instead of 0.0.
  EXPECT_EQ(build_storage_summary(fx.root(), 0, true).usage_ratio, 0.0);
}

TEST(StorageConfiguration, QuotaAndCustomRootComeFromTheEntry) {
  struct Case {
    const char* entry;
    std::uint64_t quota;
    bool custom;
  };
  // A negative, fractional or absent quota falls back to the default, but an explicit 0 is kept. A
  // blank or non-string root does not count as custom, and an entry that is not an object behaves
  // like no entry.
  const Case cases[] = {
      {"null", kDefaultQuotaBytes, false},
      {R"({"quotaBytes":1000,"storageRoot":"/x"})", 1000, true},
      {R"({"quotaBytes":-1,"storageRoot":"  "})", kDefaultQuotaBytes, false},
      {R"({"quotaBytes":1.5,"storageRoot":5})", kDefaultQuotaBytes, false},
      {R"({"quotaBytes":0})", 0, false},
      {R"([1000])", kDefaultQuotaBytes, false},
  };
  for (const auto& c : cases) {
    const auto value = json::Value::parse(c.entry);
    // A JSON null in the table stands for an entry that is not stored.
    const auto entry = value.is_null() ? std::nullopt : std::optional<json::Value>(value);
    EXPECT_EQ(configured_quota(entry), c.quota) << c.entry;
    EXPECT_EQ(is_custom_root(entry), c.custom) << c.entry;
  }
}

TEST(CopyDirectoryTree, CopiesFoldersAndFilesButKeepsWhatIsThere) {
  StorageFixture fx;
  fx.put("from/a.txt", "new a");
  fx.put("from/sub/deeper/b.txt", "b");
  fx.put("to/a.txt", "old a");
  fx.put("outside/secret.txt", "s");
  fs::create_symlink(fx.root() / "outside" / "secret.txt", fx.root() / "from" / "link.txt");
  fs::create_directory_symlink(fx.root() / "outside", fx.root() / "from" / "linked-folder");

  ASSERT_TRUE(copy_directory_tree(fx.root() / "from", fx.root() / "to"));
  EXPECT_EQ(fx.read("to/a.txt"), "old a");
  EXPECT_EQ(fx.read("to/sub/deeper/b.txt"), "b");
  // symlink_status looks at the link itself, so even a copied link whose target cannot be reached
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.root() / "to" / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.root() / "to" / "linked-folder")));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fx.root() / "to"), fs::directory_iterator()), 2);
}

TEST(CopyDirectoryTree, AMissingSourceCopiesNothing) {
  StorageFixture fx;
  // A missing source counts as success, and the target folder is not created for it.
  EXPECT_TRUE(copy_directory_tree(fx.root() / "nothing", fx.root() / "to"));
  EXPECT_FALSE(fx.exists("to"));
}

TEST(CopyDirectoryTree, FailsWhenTheTargetCannotBeMade) {
  StorageFixture fx;
  fx.put("from/a.txt", "a");
  // A plain file already holds the target's path, so the folder cannot be created there; the
  // failed copy must leave that file as it was.
  fx.put("to", "a file");
  const auto copied = copy_directory_tree(fx.root() / "from", fx.root() / "to");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "create_folder_failed:" + (fx.root() / "to").string());
  ASSERT_NE(copied.error().cause(), nullptr);
  EXPECT_EQ(fx.read("to"), "a file");
}

}  // namespace
}  // namespace pelm::storage
