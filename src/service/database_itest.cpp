/*
 * Opens real database files in scratch folders. One test shows that missing folders are created
 * and that data outlives the store that wrote it; the other makes the folder, open and schema
 * steps fail in turn and checks which step the error names.
 */
#include "service/database.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "assets/test_fixtures.hpp"
#include "store/projects.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;

// Opening reads nothing but database_path, so the other members can stay at their empty defaults.
DesktopServiceConfig config_at(const fs::path& database_path) {
  DesktopServiceConfig config;
  config.database_path = database_path;
  return config;
}

TEST(OpenWorkspaceDatabaseTest, CreatesTheFolderAndTheSchema) {
  assets::testing::ScratchFolder scratch("pelm-service-db");
  const fs::path path = scratch.path() / "deep" / "er" / "workspace.sqlite3";
  {
    // The block ends this store's life before the file is opened a second time, so the project
    // must come from the file.
    const auto store = open_workspace_database(config_at(path));
    ASSERT_TRUE(store) << store.error().diagnostic();
    ASSERT_TRUE(store::create_project(*store, "project_a", "A", 1, json::Value::object()));
  }
  // Opening again keeps what is there.
  const auto again = open_workspace_database(config_at(path));
  ASSERT_TRUE(again);
  const auto project = store::get_project(*again, "project_a");
  // The first check says that the read succeeded, the second that a project was found.
  ASSERT_TRUE(project && *project);
}

TEST(OpenWorkspaceDatabaseTest, FailuresNameTheStepAndKeepTheCause) {
  assets::testing::ScratchFolder scratch("pelm-service-db");
  std::ofstream(scratch.path() / "a-file") << "x";

  // "a-file" is a regular file, so no folder can be made beneath it.
  const fs::path under_file = scratch.path() / "a-file" / "sub" / "workspace.sqlite3";
  const auto no_parent = open_workspace_database(config_at(under_file));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(),
            "create_database_parent:" + under_file.parent_path().string());
  EXPECT_NE(no_parent.error().cause(), nullptr);

  // The parent exists here, so folder creation passes and the open itself is what fails.
  const fs::path folder = scratch.path() / "is-a-folder";
  fs::create_directory(folder);
  const auto not_a_file = open_workspace_database(config_at(folder));
  ASSERT_FALSE(not_a_file);
  EXPECT_EQ(not_a_file.error().message(), "open_database:" + folder.string());
  EXPECT_NE(not_a_file.error().cause(), nullptr);

  // A file that is not a database passes the open and fails in the schema.
  std::ofstream(scratch.path() / "garbage.sqlite3") << std::string(4096, 'g');
  const auto garbage = open_workspace_database(config_at(scratch.path() / "garbage.sqlite3"));
  ASSERT_FALSE(garbage);
  // SQLite looks at the file header only on first real access, so the schema step is the one that
  // meets the garbage.
  EXPECT_EQ(garbage.error().message(), "initialize_project_schema");
}

}  // namespace
}  // namespace pelm::service
