/*
 * Turns the recent projects into a platform jump list and hands it to the application. The model
 * is computed first, as plain data from its arguments, and applying it is a separate step. A
 * refresh joins the two: it reads the executable path and builds the model on the calling thread,
 * then posts the applying to the UI thread.
 */
#include "shell/jump_list.hpp"

#include <utility>
#include <vector>

#include "diag/diagnostics.hpp"
#include "shell/app_actions.hpp"

namespace pelm::shell {
namespace {

platform::JumpListCategory recent_category(std::string title,
                                           std::span<const RecentProjectEntry> entries,
                                           RecentProjectMode mode) {
  platform::JumpListCategory category{std::move(title), {}};
  for (const RecentProjectEntry& entry : entries) {
    // Checked before the mode filter, so the scan stops once the category is full and the earliest
    // matching entries win.
    if (category.entries.size() == kJumpListCategorySize) break;
    if (entry.mode != mode) continue;
    category.entries.push_back(
        {build_launch_flag_argument(entry.project_id, mode == RecentProjectMode::Canvas),
         entry.title});
  }
  return category;
}

}  // namespace

platform::JumpList jump_list_model(const std::filesystem::path& executable,
                                   std::span<const RecentProjectEntry> entries,
                                   const HostWords& words) {
  platform::JumpList list;
  list.app_id = kAppIdentifier;
  list.executable = executable;
  for (auto [title, mode] :
       {std::pair{words["jump.recent-workbench"], RecentProjectMode::Workbench},
        std::pair{words["jump.recent-canvas"], RecentProjectMode::Canvas}}) {
    platform::JumpListCategory category = recent_category(std::string(title), entries, mode);
    // A mode without projects gets no category at all, so a category's index does not tell its
    // mode.
    if (!category.entries.empty()) list.categories.push_back(std::move(category));
  }
  list.tasks = {{"", std::string(words["tray.show"])},
                {std::string(kNewProjectFlag), std::string(words["tray.new-project"])}};
  return list;
}

void build_jump_list(platform::Application& app, const platform::JumpList& list) {
  if (auto applied = app.jump_list().apply(list); !applied) {
    diag::write_standard_error_line(diag::escape_control_characters(
        "windows_jump_list_refresh_failed:" + applied.error().diagnostic()));
  }
}

Result<void> refresh_jump_list(platform::Application& app,
                               std::span<const RecentProjectEntry> entries,
                               const HostWords& words) {
  const Result<std::filesystem::path> executable = app.executable_path();
  if (!executable) return fail_from(executable);
  // The list is built here and captured by value, so `entries` and `words` need not outlive this
  // call. `app` is captured by reference and must still exist when the task runs.
  return app.post_to_ui(
      [&app, list = jump_list_model(*executable, entries, words)] { build_jump_list(app, list); });
}

}  // namespace pelm::shell
