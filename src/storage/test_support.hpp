#pragma once
// Test helpers: a data directory with a real store, an asset importer rooted in it and a fixed
// clock, bundled as the storage code's parts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "assets/importer.hpp"
#include "base/files.hpp"
#include "json/json.hpp"
#include "storage/storage_parts.hpp"
#include "store/store_test_support.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage::testing {

class StorageFixture {
 public:
  StorageFixture()
      : store_(store::testing::file_store(folder_.path() / "workspace.sqlite3")),
        importer_(*assets::open_asset_importer(folder_.path() / "assets")) {}

  StorageParts parts() const { return StorageParts{*store_.store, *importer_}; }

  const std::filesystem::path& root() const { return folder_.path(); }
  const store::WorkspaceStore& store() const { return *store_.store; }
  const store::testing::TestStore& test_store() const { return store_; }
  time::FixedClock& clock() const { return *store_.clock; }
  assets::AssetCasImporter& importer() const { return *importer_; }

  // Writes `content` to `relative` below the root, creating its folders.
  void put(const std::filesystem::path& relative, const std::string& content) const {
    const auto path = root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string read(const std::filesystem::path& relative) const {
    auto content = files::read_file(root() / relative, 1 << 24);
    EXPECT_TRUE(content) << relative;
    return content ? *content : std::string();
  }
  bool exists(const std::filesystem::path& relative) const {
    return std::filesystem::exists(root() / relative);
  }

  // The stored value of a workspace-state key (null when the key is not stored).
  json::Value state(std::string_view key) const {
    auto entry = store::get_workspace_state(store(), key);
    EXPECT_TRUE(entry);
    return entry && *entry ? (*entry)->value : json::Value();
  }
  void set_state(std::string_view key, const json::Value& value) const {
    auto current = store::get_workspace_state(store(), key);
    ASSERT_TRUE(current);
    auto saved =
        store::save_workspace_state(store(), key, *current ? (*current)->revision : -1, value);
    ASSERT_TRUE(saved) << saved.error().message();
  }

 private:
  store::testing::TempDir folder_;
  store::testing::TestStore store_;
  assets::AssetImporter importer_;
};

}  // namespace pelm::storage::testing
