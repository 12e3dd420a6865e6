/*
 * Runs write_pretty_file against real directories, named after the process id under the system's
 * temporary path, and reads the results back with files::read_file. One test writes over an
 * existing file; the other repeats the write under the standard file faults with an ordered and a
 * sorted value. Both count the directory's entries, because a leftover temporary would show up as
 * a second one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/test_file_faults.hpp"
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
  // The old member "b" is gone, "a" comes before "root" although the text gave them the other way
  // round, and 1.0 keeps its fraction.
  EXPECT_EQ(files::read_file(target, 1024).value(),
            "{\n  \"a\": [\n    1.0\n  ],\n  \"root\": \"/x\"\n}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

// The registry-style writes (records written in declared order) and the answers written in
// name order both go through the file-fault seam: a failed write keeps the old file and leaves
// no temporary.
TEST(JsonFile, WritesUnderInjectedFaultsLoseNothing) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("pelm-json-faults-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "registry.json";
  const Value old_value = parse(R"({"packages":{}})").value();
  OrderedValue ordered = OrderedValue::object();
  ordered["version"] = 2;
  ordered["packages"] = OrderedValue::array({"pelm.core", "pelm.media"});
  const Value named =
      parse(R"({"storageRoot":"/data/pelm","updatedAt":"2026-01-01T00:00:00Z"})").value();
  for (const auto& fault : files::standard_file_faults()) {
    SCOPED_TRACE(fault.name);
    for (const bool declared_order : {true, false}) {
      // Written before the fault is set up, so each round starts from the same old content.
      ASSERT_TRUE(write_pretty_file(target, old_value).has_value());
      Result<void> written;
      {
        // The inner block ends this object's life before the file is read back below.
        const files::InjectedFileFault injected(fault);
        written =
            declared_order ? write_pretty_file(target, ordered) : write_pretty_file(target, named);
      }
      const std::string expected =
          fault.write_succeeds ? (declared_order ? write_pretty(ordered) : write_pretty(named))
                               : write_pretty(old_value);
      EXPECT_EQ(written.has_value(), fault.write_succeeds);
      if (!written) {
        EXPECT_EQ(written.error().message(), "write_file_failed:" + target.string());
      }
      EXPECT_EQ(files::read_file(target, 1024).value_or(""), expected);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelm::json
