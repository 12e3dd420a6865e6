#pragma once
// The jump list over the recent projects: up to five workbench and five canvas projects, and
// the two tasks, each a link that starts the program again with a launch flag.
//
// Thread safety: free functions without state of their own.

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "platform/application.hpp"
#include "shell/app_config.hpp"  // kAppIdentifier
#include "shell/host_words.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

inline constexpr std::size_t kJumpListCategorySize = 5;

// Its category and task titles are in `words`.
platform::JumpList jump_list_model(const std::filesystem::path& executable,
                                   std::span<const RecentProjectEntry> entries,
                                   const HostWords& words);

// Applies the list on the UI thread; reports a failure there as
// "windows_jump_list_refresh_failed:<text>" on standard error.
void build_jump_list(platform::Application& app, const platform::JumpList& list);

// Reads the program's path and posts build_jump_list of the entries' list to the UI thread;
// does not wait for it. Fails when the path cannot be read or the task cannot be posted.
Result<void> refresh_jump_list(platform::Application& app,
                               std::span<const RecentProjectEntry> entries, const HostWords& words);

}  // namespace pelm::shell
