/*
 * Checks that `normalize_project_title` trims Unicode as well as ASCII whitespace, gives a title
 * with nothing left a default, and cuts after 80 characters.
 */
#include "shell/shell_state.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::shell {
namespace {

TEST(ProjectTitleTest, TrimsDefaultsAndCutsByCharacters) {
  std::string hundred;
  std::string eighty;
  for (int i = 0; i < 100; ++i)
    (i < 80 ? eighty : hundred) += "项";
  // 80 + 20 characters of three UTF-8 bytes each: a cut at 80 bytes would not give `eighty`.
  hundred = eighty + hundred;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Demo", "Demo"},
      {"  Demo\t\n", "Demo"},
      {"\u3000Demo\u00a0", "Demo"},
      {"", "未命名项目"},
      {" \u2028 ", "未命名项目"},
      {hundred, eighty},
      {std::string(81, 'a'), std::string(80, 'a')},
  };
  for (const auto& [title, normalised] : cases)
    EXPECT_EQ(normalize_project_title(title), normalised);
}

}  // namespace
}  // namespace pelm::shell
