#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "base/test_folder.hpp"
#include "platform/app_folders.hpp"

namespace pelm::platform {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void put(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), mode);
}

// A folder left open by an earlier start (folders 0755, files 0644, as the web engine made
// them) is closed to others entry by entry; links and what they point at are left alone.
TEST(MakeFolderTreePrivate, ClosesEveryFolderAndFileBelowToOthers) {
  const files::TempFolder temp;
  const fs::path own = temp.path() / "com.pelm.workbench";
  const fs::path outside = temp.path() / "outside.txt";
  put(outside, 0644);
  put(own / "webview" / "localstorage" / "pelm-app_localhost_0.localstorage", 0644);
  put(own / "webview" / "cache" / "Version 16" / "Blobs" / "b1", 0664);
  put(own / "desktop-shell" / "recent-projects.json", 0600);
  put(own / "triposr" / "run.sh", 0755);
  fs::create_symlink(outside, own / "webview" / "link.txt");
  for (const fs::path& folder :
       {own, own / "webview", own / "webview" / "localstorage", own / "webview" / "cache",
        own / "webview" / "cache" / "Version 16",
        own / "webview" / "cache" / "Version 16" / "Blobs", own / "desktop-shell",
        own / "triposr"}) {
    ::chmod(folder.c_str(), 0755);
  }

  auto changed = make_folder_tree_private(own);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 11u);  // 8 folders, 3 files; the private file and the link stay
  std::map<std::string, mode_t> modes;
  for (const auto& entry : fs::recursive_directory_iterator(own))
    modes[entry.path().lexically_relative(own).string()] = mode_of(entry.path());
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(modes, (std::map<std::string, mode_t>{
                       {"desktop-shell", 0700},
                       {"desktop-shell/recent-projects.json", 0600},
                       {"triposr", 0700},
                       {"triposr/run.sh", 0700},
                       {"webview", 0700},
                       {"webview/cache", 0700},
                       {"webview/cache/Version 16", 0700},
                       {"webview/cache/Version 16/Blobs", 0700},
                       {"webview/cache/Version 16/Blobs/b1", 0600},
                       {"webview/link.txt", mode_of(own / "webview" / "link.txt")},
                       {"webview/localstorage", 0700},
                       {"webview/localstorage/pelm-app_localhost_0.localstorage", 0600},
                   }));
  EXPECT_EQ(mode_of(outside), 0644u);
  // Once closed, a later start finds nothing to do.
  EXPECT_EQ(make_folder_tree_private(own).value(), 0u);
}

// The first start makes the folder (and its missing parents) private from the outset.
TEST(MakeFolderTreePrivate, AMissingFolderIsMadePrivate) {
  const files::TempFolder temp;
  const fs::path own = temp.path() / "share" / "com.pelm.workbench";
  EXPECT_EQ(make_folder_tree_private(own).value(), 0u);
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(own.parent_path()), 0700u);

  put(temp.path() / "a-file", 0600);
  const auto refused = make_folder_tree_private(temp.path() / "a-file" / "below");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create_folder_failed:" + (temp.path() / "a-file" / "below").string());
}

}  // namespace
}  // namespace pelm::platform
