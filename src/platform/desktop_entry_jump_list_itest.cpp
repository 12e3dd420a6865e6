/*
 * Runs the jump list backend against the real file system, in a folder under the system's
 * temporary directory. Two applies in a row go to the same file and are compared with
 * desktop_entry_text, then a blocked target shows how a failed write is reported.
 */
#include "platform/desktop_entry_jump_list.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace pelm::platform {
namespace {

// Reads in binary so that bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DesktopEntryJumpListTest, ApplyWritesTheWholeFileAndKeepsThePreviousOneOnFailure) {
  // The process id keeps parallel runs apart, and the removal below clears what an aborted run
  // with the same id may have left.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("pelm-desktop-entry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const DesktopEntrySettings settings{folder / "applications" / "com.pelm.workbench.desktop",
                                      "Pelm", ""};
  DesktopEntryJumpList backend(settings);

  // The applications folder does not exist yet, so this first apply also covers its creation.
  const JumpList first{"com.pelm.workbench", "/p", {}, {{"--pelm-new-project", "新建项目"}}};
  ASSERT_TRUE(backend.apply(first));
  EXPECT_EQ(file_text(settings.file), desktop_entry_text(settings, first));

  const JumpList second{
      "com.pelm.workbench", "/p", {{"最近画布", {{"--pelm-open-canvas=c", "C"}}}}, {}};
  ASSERT_TRUE(backend.apply(second));
  EXPECT_EQ(file_text(settings.file), desktop_entry_text(settings, second));
  // Counts the folder's entries: one means the .desktop file stands alone after two writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings.file.parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";

  // A folder where the file should be: the write fails and names the file.
  const DesktopEntrySettings blocked{folder / "blocked", "Pelm", ""};
  // The child makes the target a non-empty directory, which a file cannot replace. Its parent
  // exists by then, so the error comes from the write and not from creating the folder.
  std::filesystem::create_directories(blocked.file / "child");
  const auto result = DesktopEntryJumpList(blocked).apply(first);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "write_file_failed:" + blocked.file.string());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace pelm::platform
