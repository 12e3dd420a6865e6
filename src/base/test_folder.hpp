#pragma once
// Test support: a fresh private folder under the system temporary folder, removed with
// everything in it when the object goes. Shared by every module's tests.
//
// Thread safety: the object is not shared; the folder may be used from any thread.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace pelm::files {

class TempFolder {
 public:
  // `<temporary folder>/<label>-XXXXXX`, mode 0700 (as the program makes its own folders).
  explicit TempFolder(const std::string& label = "pelm-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (label + "-XXXXXX")).string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelm::files
