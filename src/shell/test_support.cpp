/*
 * Gives each shell test its own folder, a state whose recent list is kept there, and readable
 * printing of recent entries.
 */
#include "shell/test_support.hpp"

#include <unistd.h>

#include <string>

#include "shell/app_config.hpp"

namespace pelm::shell {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// entry's type.
void PrintTo(const RecentProjectEntry& entry, std::ostream* out) {
  *out << "{" << entry.project_id << ", " << entry.title << ", " << to_text(entry.mode) << ", "
       << entry.opened_at << "}";
}

}  // namespace pelm::shell

namespace pelm::shell::testing {

void ShellFixture::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test programs running at the same time out of each other's folders.
  folder_ =
      std::filesystem::temp_directory_path() / ("pelm-shell-" + std::to_string(::getpid()) + "-" +
                                                info->test_suite_name() + "-" + info->name());
  // Clears what an earlier run with the same process id left if it ended before `TearDown`.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  recent_file_ = folder_ / "desktop-shell" / "recent-projects.json";
}

void ShellFixture::TearDown() {
  std::filesystem::remove_all(folder_);
}

std::shared_ptr<DesktopNativeServiceState> ShellFixture::make_state(HostWords words) {
  return std::make_shared<DesktopNativeServiceState>(nullptr, recent_file_, clock_, words);
}

std::shared_ptr<platform::RecordingWindow> ShellFixture::add_main_window(
    platform::RecordingWindow::State state) {
  return app_.add_window(std::string(kMainWindowLabel), state);
}

}  // namespace pelm::shell::testing
