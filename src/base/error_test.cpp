/*
 * Checks how a message splits into code and detail, and how system failures carry their reason as
 * a cause. Expected texts are compared exactly, so the system messages must come out in English.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pelm {
namespace {

TEST(ErrorTest, CodeAndDetailSplitAtTheFirstColon) {
  struct Case {
    std::string message;
    std::string code;
    std::string detail;
  };
  // The third row has two colons: only the first splits, so the detail keeps its leading space and
  // the second colon.
  const Case cases[] = {
      {"project_not_found", "project_not_found", ""},
      {"project_not_found:p_1", "project_not_found", "p_1"},
      {"sync_request_failed: timed out: again", "sync_request_failed", " timed out: again"},
      {":leading", "", "leading"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const Error error(c.message);
    EXPECT_EQ(error.code(), c.code) << c.message;
    EXPECT_EQ(error.detail(), c.detail) << c.message;
    EXPECT_TRUE(error.is(c.code)) << c.message;
  }
  // is() compares the whole code, so a longer code that merely starts with the wanted one does not
  // match.
  EXPECT_FALSE(Error("project_not_found_x:1").is("project_not_found"));
}

TEST(ErrorTest, DetailAndSystemErrorsKeepTheSystemTextAsCause) {
  EXPECT_EQ(Error::with_detail("capability_denied", "AssetsRead").message(),
            "capability_denied:AssetsRead");
  const auto failure = fail("asset_not_found", "a_1");
  EXPECT_EQ(failure.error().message(), "asset_not_found:a_1");

  const Error error = system_error("read_file_failed", "/tmp/x", ENOENT);
  EXPECT_EQ(error.message(), "read_file_failed:/tmp/x");
  ASSERT_NE(error.cause(), nullptr);
  EXPECT_EQ(error.cause()->message(), "No such file or directory");
  EXPECT_EQ(error.diagnostic(), "read_file_failed:/tmp/x: No such file or directory");

  // The std::error_code overload has to give the same two-level shape as the errno one.
  const Error from_code =
      system_error("copy_failed", "/a", std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(from_code.diagnostic(), "copy_failed:/a: Permission denied");
}

}  // namespace
}  // namespace pelm
