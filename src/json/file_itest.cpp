#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "json/file.hpp"

namespace pelm::json {
namespace {

TEST(JsonFile, WritesIndentedTextAndReplacesTheOldFile) {
  auto dir =
      std::filesystem::temp_directory_path() / ("pelm-json-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto target = dir / "config.json";
  ASSERT_TRUE(write_pretty_file(target, parse(R"({"b":1})").value()).has_value());
  ASSERT_TRUE(write_pretty_file(target, parse(R"({"root":"/x","a":[1.0]})").value()).has_value());
  EXPECT_EQ(files::read_file(target, 1024).value(),
            "{\n  \"a\": [\n    1.0\n  ],\n  \"root\": \"/x\"\n}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelm::json
