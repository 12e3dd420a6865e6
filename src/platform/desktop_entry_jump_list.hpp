#pragma once
// The jump list on Linux: the application's .desktop file (freedesktop Desktop Entry) with one
// desktop action per link, which launchers and docks offer on the application's icon. The file
// is rewritten whole (atomically) at each apply; categories are flattened in order, then the
// tasks.
//
// Thread safety: may be shared between threads; applies are serialised by a lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "platform/app_folders.hpp"
#include "platform/jump_list.hpp"

namespace pelm::platform {

struct DesktopEntrySettings {
  std::filesystem::path file;  // for example ~/.local/share/applications/com.pelm.workbench.desktop
  std::string name;            // the application's display name
  std::string icon;            // icon name or path; left out when empty
};

// "applications/<app_id>.desktop" in the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share), where launchers look for it; none when that folder is unknown.
std::optional<std::filesystem::path> desktop_entry_file(const AppFolders& folders,
                                                        std::string_view app_id);

// The icon file that the .desktop file `entry_file` names: "icons/hicolor/<side>x<side>/apps/
// <app_id>.png" in the data folder that holds its "applications" folder.
std::filesystem::path desktop_entry_icon_file(const std::filesystem::path& entry_file,
                                              std::string_view app_id, int side);

// What the links start: the AppImage file when the program runs from one (the variable
// APPIMAGE, an absolute path; the running executable is then inside a temporary mount), else
// none (the running executable).
std::optional<std::filesystem::path> relaunch_program(const env::Environment& environment);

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
