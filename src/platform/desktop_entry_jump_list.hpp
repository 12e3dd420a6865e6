#pragma once
// The jump list on Linux: the application's .desktop file (freedesktop Desktop Entry) with one
// desktop action per link, which launchers and docks offer on the application's icon. The file
// is rewritten whole (atomically) at each apply; categories are flattened in order, then the
// tasks.
//
// Thread safety: may be shared between threads; applies are serialised by a lock.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/jump_list.hpp"

namespace pelm::platform {

struct DesktopEntrySettings {
  std::filesystem::path file;  // for example ~/.local/share/applications/com.pelm.workbench.desktop
  std::string name;            // the application's display name
  std::string icon;            // icon name or path; left out when empty
};

// The file's text for `list`. An Exec= line quotes the program and the argument as the Desktop
// Entry rules ask and doubles every "%" (a field code otherwise).
std::string desktop_entry_text(const DesktopEntrySettings& settings, const JumpList& list);

// An argument of an Exec= line: quoted when it holds a reserved character, with the quoting
// escapes, and every "%" doubled.
std::string desktop_exec_argument(std::string_view argument);

class DesktopEntryJumpList final : public JumpListBackend {
 public:
  explicit DesktopEntryJumpList(DesktopEntrySettings settings);
  // Creates the folder when missing. Fails with "write_file_failed:<file>" or
  // "create_folder_failed:<folder>".
  Result<void> apply(const JumpList& list) override;

 private:
  const DesktopEntrySettings settings_;
  std::mutex mutex_;
};

}  // namespace pelm::platform
