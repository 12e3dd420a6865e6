#pragma once
// The jump list: links that start the program again with arguments, grouped in titled
// categories, and the application's own tasks. Linux has no taskbar jump list; its backend
// (platform/desktop_entry_jump_list.hpp) writes the links as actions of the application's
// .desktop file. The recording double is in application_double.hpp.
//
// Thread safety: JumpList is a value. Backends are called on the UI thread only.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace pelm::platform {

// One link: the program started with `arguments` (one command-line argument, or none when
// empty), shown as `title`.
struct JumpListEntry {
  std::string arguments;
  std::string title;
  friend bool operator==(const JumpListEntry&, const JumpListEntry&) = default;
};

struct JumpListCategory {
  std::string title;
  std::vector<JumpListEntry> entries;
  friend bool operator==(const JumpListCategory&, const JumpListCategory&) = default;
};

struct JumpList {
  std::string app_id;                // the application id the list belongs to
  std::filesystem::path executable;  // what every link starts
  std::vector<JumpListCategory> categories;
  std::vector<JumpListEntry> tasks;
  friend bool operator==(const JumpList&, const JumpList&) = default;
};

class JumpListBackend {
 public:
  virtual ~JumpListBackend() = default;
  // Replaces the whole jump list; on failure the previous one stays.
  virtual Result<void> apply(const JumpList& list) = 0;
};

}  // namespace pelm::platform
