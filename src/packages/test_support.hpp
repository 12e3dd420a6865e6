#pragma once
// Test helpers: a registry in a scratch data folder with a settable clock, its standard-error
// lines kept.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/time.hpp"
#include "packages/registry.hpp"

namespace pelm::packages::testing {

// 2024-05-06T07:08:09+00:00
inline constexpr std::chrono::seconds kStart{1714979289};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest()
      : folder_(std::filesystem::temp_directory_path() / ("pelm-packages-" + ids::hex32())),
        clock_(std::make_shared<time::FixedClock>(time::TimePoint(kStart))) {
    std::filesystem::create_directories(folder_);
  }
  ~RegistryTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path registry_path() const { return folder_ / "packages" / "registry.json"; }

  // Loads (or reloads) the registry, keeping its standard-error lines in errors_.
  std::shared_ptr<PackageRegistry> load() {
    auto loaded = load_package_registry(
        registry_path(), clock_, [this](std::string_view line) { errors_.emplace_back(line); });
    EXPECT_TRUE(loaded.has_value()) << loaded.error().diagnostic();
    return loaded ? *loaded : nullptr;
  }

  std::string file_text() const {
    std::ifstream in(registry_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void write_file(std::string_view text) const {
    std::filesystem::create_directories(registry_path().parent_path());
    std::ofstream(registry_path(), std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // Makes every later write of the registry file fail: a folder with an entry stands in its
  // place, which no rename can replace. Undone by unblock_writes().
  void block_writes() const {
    std::filesystem::remove(registry_path());
    std::filesystem::create_directories(registry_path() / "entry");
  }
  void unblock_writes() const { std::filesystem::remove_all(registry_path()); }

  std::filesystem::path folder_;
  std::shared_ptr<time::FixedClock> clock_;
  std::vector<std::string> errors_;
};

}  // namespace pelm::packages::testing
