#pragma once
// Test helpers of the client's tests: JSON from text, and a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_folder.hpp"
#include "json/json.hpp"

namespace pelm::sdk::testing {

// The JSON value of `text`, which must parse.
inline json::Value J(std::string_view text) {
  return json::parse(text).value();
}

// The names of the entries of `folder`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh folder under the system temporary folder, removed with the fixture.
class TempFolderTest : public ::testing::Test {
 protected:
  files::TempFolder folder_{"pelm-sdk"};
  const std::filesystem::path root_ = folder_.path();
};

}  // namespace pelm::sdk::testing
