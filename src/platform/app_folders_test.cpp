/*
 * Checks, from a table of variables and expected answers, that a usable XDG_DATA_HOME wins over
 * HOME and that nothing comes back when neither holds an absolute path.
 */
#include "platform/app_folders.hpp"

#include <gtest/gtest.h>

namespace pelm::platform {
namespace {

TEST(XdgAppFoldersTest, DataHomeThenHomeElseNothing) {
  struct Case {
    env::Environment::Variables vars;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/u"}}, "/data/home"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      // Empty or relative values do not count.
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", ""}}, std::nullopt},
      {{{"HOME", "home"}}, std::nullopt},
      {{{"HOME", "/home/\xff"}}, std::nullopt},  // not valid UTF-8: unset
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals checks both whether a folder was found and which one it is.
    EXPECT_EQ(XdgAppFolders(env::Environment(c.vars)).local_app_data(), c.expected);
  }
}

}  // namespace
}  // namespace pelm::platform
