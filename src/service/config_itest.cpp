#include "service/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "assets/test_fixtures.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;

TEST(StorageRootTest, StorageConfigVariants) {
  assets::testing::ScratchFolder data("pelm-service-config");
  const fs::path dir = data.path();
  struct Case {
    std::string label;
    std::optional<std::string> file;  // none: no storage-config.json
    fs::path expected_asset_root;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, dir / "assets"},
      {"root with blanks", R"({"storageRoot": "  /mnt/media store \t", "quotaBytes": 1})",
       "/mnt/media store/assets"},
      {"relative root kept as it is", R"({"storageRoot": "media"})", "media/assets"},
      {"null", R"({"storageRoot": null})", dir / "assets"},
      {"number", R"({"storageRoot": 42})", dir / "assets"},
      {"blank", R"({"storageRoot": " \u3000 "})", dir / "assets"},
      {"missing member", R"({"quotaBytes": 5})", dir / "assets"},
      {"not an object", R"(["/mnt/x"])", dir / "assets"},
      {"malformed", R"({"storageRoot": "/mnt/x",})", dir / "assets"},
      {"invalid UTF-8", "{\"storageRoot\": \"/mnt/\xff\"}", dir / "assets"},
      // Written by a version that took such a root: "/mnt" is not what it names.
      {"NUL in the root", R"({"storageRoot": "/mnt\u0000x"})", dir / "assets"},
      {"empty file", "", dir / "assets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir / "storage-config.json");
    if (c.file) std::ofstream(dir / "storage-config.json") << *c.file;
    const auto config = build_desktop_service_config(dir, env::Environment({}));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->asset_root, c.expected_asset_root);
    // Only the asset root follows the storage root.
    EXPECT_EQ(config->database_path, dir / "workspace.sqlite3");
    EXPECT_EQ(config->package_registry_path, dir / "packages" / "registry.json");
    EXPECT_EQ(config->sdk_dir, dir / "pelm-sdk");
  }

  // A folder where the file should be reads as no file.
  fs::remove(dir / "storage-config.json");
  fs::create_directory(dir / "storage-config.json");
  EXPECT_EQ(read_configured_storage_root(dir), dir);

  // So does a FIFO, at once: waiting for a writer that never comes would hang the start.
  fs::remove(dir / "storage-config.json");
  ASSERT_EQ(::mkfifo((dir / "storage-config.json").c_str(), 0600), 0);
  EXPECT_EQ(read_configured_storage_root(dir), dir);
}

}  // namespace
}  // namespace pelm::service
