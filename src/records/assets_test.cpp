/*
 * Checks the asset codec in both directions: records and pages are encoded and compared as text or
 * by member, and queries are decoded from object and array forms. Bad queries must fail with the
 * exact error text, so a change of wording in the reader breaks these tests.
 */
#include "records/assets.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;

TEST(AssetRecord, LeavesOutAbsentMembers) {
  AssetRecord global;
  global.id = "asset_1";
  global.name = "a.png";
  global.kind = "image";
  global.hash = "h";
  global.mime = "image/png";
  global.size = 10;
  global.relative_path = "ab/h.png";
  global.created_at = "c";
  EXPECT_EQ(json::write(encode(global)),
            R"({"createdAt":"c","hash":"h","id":"asset_1","kind":"image","mime":"image/png",)"
            R"("name":"a.png","relativePath":"ab/h.png","size":10})");

  // The copy adds the four optional members that the first text had to leave out.
  AssetRecord owned = global;
  owned.project_id = "project_1";
  owned.width = 640;
  owned.height = 480;
  owned.duration_ms = 1500;
  Value v = encode(owned);
  EXPECT_EQ(v["projectId"], "project_1");
  EXPECT_EQ(v["width"], 640);
  EXPECT_EQ(v["height"], 480);
  EXPECT_EQ(v["durationMs"], 1500);

  // One item out of 3 from offset 0 with limit 1, so has_more is true because 0 + 1 < 3.
  AssetPage page{{global}, 3, 0, 1, true};
  EXPECT_EQ(json::write(encode(page)),
            R"({"hasMore":true,"items":[{"createdAt":"c","hash":"h","id":"asset_1",)"
            R"("kind":"image","mime":"image/png","name":"a.png","relativePath":"ab/h.png",)"
            R"("size":10}],"limit":1,"offset":0,"total":3})");
}

TEST(AssetQuery, ReadsEveryMemberAsOptional) {
  auto empty = decode_asset_query(json_of("{}"));
  ASSERT_TRUE(empty.has_value());
  // Each optional is tested for presence here, not for its value.
  EXPECT_FALSE(empty->offset || empty->limit || empty->query || empty->kind || empty->project_id ||
               empty->scope);

  // The array form fills members in the order of json_fields. An offset of 0 is a present value,
  // while null reads as absent.
  auto array = decode_asset_query(json_of("[0, 20, null, null, null, null]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->offset, 0u);
  EXPECT_EQ(array->limit, 20u);
  EXPECT_FALSE(array->query.has_value());

  auto full = decode_asset_query(json_of(
      R"({"offset":5,"limit":null,"query":"cat","kind":"image","projectId":"p","scope":"project",)"
      R"("unknown":{"x":1}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->offset, 5u);
  EXPECT_FALSE(full->limit.has_value());
  EXPECT_EQ(full->query, "cat");
  EXPECT_EQ(full->kind, "image");
  EXPECT_EQ(full->project_id, "p");
  EXPECT_EQ(full->scope, "project");
}

TEST(AssetQuery, ReadFailuresFromValues) {
  // Read::Optional lets an object omit a member, but an array must hold exactly six elements, with
  // null for the absent ones: five is too short and seven too long. Numbers must be whole and
  // unsigned, so 10.0 is refused although its value is whole.
  const FailureCase cases[] = {
      {"[0, 20, null, null, null]", "invalid length 5, expected struct AssetQuery with 6 elements"},
      {"[0, 20, null, null, null, null, null]",
       "invalid length 7, expected fewer elements in array"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"limit":10.0})", "invalid type: floating point `10.0`, expected usize"},
      {R"({"offset":"5"})", "invalid type: string \"5\", expected usize"},
      {R"({"scope":1})", "invalid type: integer `1`, expected a string"},
      {R"(true)", "invalid type: boolean `true`, expected struct AssetQuery"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(decode_asset_query(json_of(c.input))), c.message) << c.input;
  }
}

}  // namespace
}  // namespace pelm::records
