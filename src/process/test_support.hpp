#pragma once
// Test helpers for code that starts programs: a temporary folder with executable scripts, and
// checks on processes that must be gone.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/test_folder.hpp"

namespace pelm::process::testing {

// A fresh private folder under the system temporary folder, removed with the object, and the
// files a test puts in it.
class TempFolder : public files::TempFolder {
 public:
  TempFolder() : files::TempFolder("pelm-process") {}

  // Writes `content` to `relative`, creating its folders; `mode` sets the permission bits.
  std::filesystem::path put(const std::filesystem::path& relative, const std::string& content,
                            mode_t mode = 0644) const {
    const auto file = path() / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ::chmod(file.c_str(), mode);
    return file;
  }
  // An executable /bin/sh script with `body` after its first line.
  std::filesystem::path script(const std::filesystem::path& relative,
                               const std::string& body) const {
    return put(relative, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string read(const std::filesystem::path& relative) const {
    auto content = files::read_file(path() / relative, 1 << 24);
    return content ? *content : std::string();
  }
};

// Waits (up to about 10 s) for `file` to hold a line, and answers it as a process id.
inline std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    auto text = files::read_file(file, 64);
    if (text && text->ends_with('\n')) return static_cast<pid_t>(std::stol(*text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// True once process `pid` has ended (gone, or a zombie waiting for whoever adopted it); waits
// up to about 10 s for a killed process to be torn down.
inline bool ends(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace pelm::process::testing
