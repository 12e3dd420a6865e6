/*
 * Runs the record writer against a real temporary folder and checks the returned details, the
 * stored file and the failure path. The fixture's fixed clock makes the time line repeatable, so a
 * stored body can be compared with one built separately.
 */
#include <gtest/gtest.h>

#include "storage/test_support.hpp"
#include "storage/text_records.hpp"

namespace pelm::storage {
namespace {

using testing::StorageFixture;

TEST(WriteBucketTextRecord, WritesTheFileIntoTheTextBucket) {
  StorageFixture fx;
  auto written = write_bucket_text_record(
      fx.importer(), fx.clock(),
      {.id = "r1", .file_name = "report.txt", .title = "T", .prompt = "p", .content = "c"});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->file_name, "report.txt");
  EXPECT_EQ(written->path, fx.root() / "bucket" / "text" / "report.txt");
  const std::string body = fx.read("bucket/text/report.txt");
  EXPECT_EQ(written->bytes, body.size());
  // The file name is left out of this request because it never enters the body.
  EXPECT_EQ(body, text_record_body({.id = "r1", .title = "T", .prompt = "p", .content = "c"},
                                   fx.clock().now()));
  // The whole layout is made on the way.
  EXPECT_TRUE(fx.exists("cache/temp_media"));
}

TEST(WriteBucketTextRecord, ASaveWithoutNameReplacesThePreviousOne) {
  StorageFixture fx;
  // With no file name, id or title, both saves fall back to the same default name, so the second
  // lands on the first.
  ASSERT_TRUE(write_bucket_text_record(fx.importer(), fx.clock(), {.content = "first"}));
  auto second = write_bucket_text_record(fx.importer(), fx.clock(), {.content = "second"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->file_name, "text-request.txt");
  EXPECT_TRUE(fx.read("bucket/text/text-request.txt").ends_with("\n\nsecond"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fx.root() / "bucket" / "text"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WriteBucketTextRecord, FailsWhenTheBucketCannotBeMade) {
  StorageFixture fx;
  // Clears the path so that a plain file can take it; no text folder can then be created beneath
  // it.
  std::filesystem::remove_all(fx.root() / "bucket");
  fx.put("bucket", "a file where the folder belongs");
  auto written = write_bucket_text_record(fx.importer(), fx.clock(), {.content = "x"});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message().empty());
}

}  // namespace
}  // namespace pelm::storage
