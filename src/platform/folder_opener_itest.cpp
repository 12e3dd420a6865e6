#include "platform/folder_opener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/ids.hpp"

namespace pelm::platform {
namespace {

namespace fs = std::filesystem;

bool eventually_exists(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(XdgFolderOpener, StartsTheProgramWithThePathAsItsOneArgument) {
  const fs::path scratch = fs::temp_directory_path() / ("pelm-opener-" + ids::uuid_v4());
  fs::create_directories(scratch);
  // "touch" stands in for the file manager: it makes the file its argument names, blanks and
  // shell characters included, which only an argument vector passes through unchanged.
  XdgFolderOpener opener("touch", {{"PATH", "/usr/bin:/bin"}});
  const fs::path target = scratch / "a folder; $(echo no) 'q'";
  opener.open(target);
  EXPECT_TRUE(eventually_exists(target));
  // The ended child is reaped, not left as a zombie.
  for (int i = 0; i < 500 && opener.running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opener.running(), 0u);
  fs::remove_all(scratch);
}

TEST(XdgFolderOpener, TheChildGetsTheEnvironmentGivenAtConstruction) {
  const fs::path scratch = fs::temp_directory_path() / ("pelm-opener-" + ids::uuid_v4());
  fs::create_directories(scratch);
  const fs::path program = scratch / "show-folder";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s' \"$PELM_OPENER_MARK\" > \"$1.mark\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  // Found by the PATH of the given environment, and run with that environment: the opener
  // reads nothing of the process's own when it opens.
  XdgFolderOpener opener("show-folder",
                         {{"PATH", scratch.string()}, {"PELM_OPENER_MARK", "given"}});
  const fs::path target = scratch / "folder";
  opener.open(target);
  const fs::path mark = scratch / "folder.mark";
  ASSERT_TRUE(eventually_exists(mark));
  for (int i = 0; i < 500 && opener.running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream written(mark);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "given");
  fs::remove_all(scratch);
}

TEST(XdgFolderOpener, AMissingProgramIsNoFailure) {
  XdgFolderOpener opener("pelm-no-such-file-manager", {{"PATH", "/usr/bin:/bin"}});
  ::testing::internal::CaptureStderr();
  opener.open("/tmp");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(opener.running(), 0u);
  // The caller goes on, but the reason nothing was shown is on standard error, in one line.
  EXPECT_TRUE(said.starts_with("folder opener failed: ")) << said;
  EXPECT_NE(said.find("pelm-no-such-file-manager"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
}

}  // namespace
}  // namespace pelm::platform
