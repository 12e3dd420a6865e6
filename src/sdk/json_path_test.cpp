/*
 * Checks the path functions with tables of paths and their expected results. Parsing is compared
 * through a flat text of the segments, reading and writing through the compact JSON of the value.
 * A last test makes sure that a refused write leaves the value as it was.
 */
#include "sdk/json_path.hpp"
#include "sdk/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelm::sdk {
namespace {

using json::Value;

using testing::J;

// Joins the segments with spaces and marks an index with "#", so that "a[0]" gives "a #0" and can
// be told from the name in "a.0", which gives "a 0".
std::string segments_text(std::string_view path) {
  std::string out;
  for (const auto& segment : parse_json_path(path)) {
    if (!out.empty()) out += " ";
    if (const auto* index = std::get_if<std::uint64_t>(&segment)) {
      out += "#" + std::to_string(*index);
    } else {
      out += std::get<std::string>(segment);
    }
  }
  return out;
}

TEST(JsonPath, Parsing) {
  const std::pair<const char*, const char*> cases[] = {
      {"choices[0].delta.content", "choices #0 delta content"},
      {"..a..b.", "a b"},
      {"a[+7]", "a #7"},
      {"a[+]b", "a b"},
      {"a[-]b", "a b"},
      {"a[-1]", "a"},
      {"a[1x]", "a"},
      {"a[]", "a"},
      {"a[18446744073709551615]", "a #18446744073709551615"},
      {"a[18446744073709551616]", "a"},
      {"a[3", "a #3"},
      {"a]b[2]c", "a]b #2 c"},
      {"[0][1]", "#0 #1"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(segments_text(path), expected) << path;
  }
}

TEST(JsonPath, Reading) {
  // The member "n" holds a JSON null, which must be found as a value and not be taken for a
  // missing member.
  const Value value = J(R"({"a":{"b":[10,{"c":"x"}]},"n":null})");
  const std::pair<const char*, const char*> found[] = {
      {"a.b[1].c", R"("x")"}, {"a.b[0]", "10"}, {"n", "null"}, {"", nullptr}};
  for (const auto& [path, expected] : found) {
    const Value* at = json_path_value(value, path);
    ASSERT_NE(at, nullptr) << path;
    // A null expectation stands for the whole document, the answer to the empty path.
    EXPECT_EQ(json::write(*at), expected ? expected : json::write(value)) << path;
  }
  // Among the misses are an index just past the two elements, an absent name, an index into an
  // object, and names looked up in an array and in a number.
  for (const char* path : {"a.b[2]", "a.x", "a[0]", "a.b.c", "a.b[0].c", "zz"}) {
    EXPECT_EQ(json_path_value(value, path), nullptr) << path;
  }
}

TEST(JsonPath, Writing) {
  const struct {
    const char* start;
    const char* path;
    const char* result;
  } cases[] = {
      {"{}", "a.b[1]", R"({"a":{"b":[null,5]}})"},
      {"{}", "a[1].b", R"({"a":[null,{"b":5}]})"},
      {"{}", "a[0][1]", R"({"a":[[null,5]]})"},
      {R"({"a":{"keep":1}})", "a.b", R"({"a":{"b":5,"keep":1}})"},
      {R"({"a":"text"})", "a.b", R"({"a":{"b":5}})"},
      {R"({"a":{"x":1}})", "a[0]", R"({"a":[5]})"},
      {R"({"a":[1,2,3]})", "a[1]", R"({"a":[1,5,3]})"},
      {R"({"a":[1,"s"]})", "a[1].b", R"({"a":[1,{"b":5}]})"},
      {"[1]", "b", R"({"b":5})"},
      {"{}", "a[+2]", R"({"a":[null,null,5]})"},
  };
  // Each row starts from a freshly parsed value and writes 5, so no row depends on another.
  for (const auto& c : cases) {
    Value value = J(c.start);
    EXPECT_TRUE(set_json_path(value, c.path, 5)) << c.path;
    EXPECT_EQ(json::write(value), c.result) << c.path;
  }
}

TEST(JsonPath, WritesNothingForAnEmptyPathOrAHugeIndex) {
  Value value = J(R"({"a":1})");
  EXPECT_FALSE(set_json_path(value, "", 5));
  EXPECT_FALSE(set_json_path(value, "..", 5));
  // The member "b" does not exist yet, so the comparison below would show it if the path were
  // followed before its index is checked.
  EXPECT_FALSE(set_json_path(value, "b.c[4000000000]", 5));
  EXPECT_FALSE(set_json_path(value, "b[1025]", 5));
  EXPECT_EQ(json::write(value), R"({"a":1})");

  EXPECT_TRUE(set_json_path(value, "b[1024]", 5));
  // The highest allowed index, 1024, is padded with 1024 nulls before it, which makes 1025
  // elements.
  EXPECT_EQ(value["b"].size(), 1025u);
  EXPECT_EQ(value["b"][1024], 5);
}

}  // namespace
}  // namespace pelm::sdk
