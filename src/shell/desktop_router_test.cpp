// The path rule shared by the asset scheme and the commands that answer asset files.
#include "shell/desktop_router.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelm::shell {
namespace {

TEST(AssetProtocolPath, AbsolutePathsWithoutParentSteps) {
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/data/assets/a.mp4", true}, {"/", true},        {"/a/..b/c..", true}, {"/a/./b", true},
      {"//server/share/x", true},   {"a.mp4", false},   {"./a.mp4", false},   {"", false},
      {"/a/../b", false},           {"/..", false},     {"/a/b/..", false},   {"/a//../b", false},
      {"C:/assets/a.mp4", false},   {"~/a.mp4", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_asset_protocol_path(c.path);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "asset_protocol_path_rejected");
    }
  }
}

}  // namespace
}  // namespace pelm::shell
