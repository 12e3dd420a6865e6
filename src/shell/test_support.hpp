#pragma once
// For the shell's tests: a shell state over a private folder and a settable clock, and the
// recording application with its main window in place.

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "platform/application_double.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

// Readable failures of comparisons of entries.
inline void PrintTo(const RecentProjectEntry& entry, std::ostream* out) {
  *out << "{" << entry.project_id << ", " << entry.title << ", " << to_text(entry.mode) << ", "
       << entry.opened_at << "}";
}

}  // namespace pelm::shell

namespace pelm::shell::testing {

// A fresh folder under the test's temporary folder, removed at the end of the test.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        std::filesystem::temp_directory_path() / ("pelm-shell-" + std::to_string(::getpid()) + "-" +
                                                  info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    recent_file_ = folder_ / "desktop-shell" / "recent-projects.json";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::shared_ptr<DesktopNativeServiceState> make_state() {
    return std::make_shared<DesktopNativeServiceState>(nullptr, recent_file_, clock_);
  }

  // The main window as the configuration leaves it: hidden.
  std::shared_ptr<platform::RecordingWindow> add_main_window(
      platform::RecordingWindow::State state = platform::RecordingWindow::State{}) {
    return app_.add_window(std::string(kMainWindowLabel), state);
  }

  std::filesystem::path folder_;
  std::filesystem::path recent_file_;
  std::shared_ptr<time::FixedClock> clock_ =
      std::make_shared<time::FixedClock>(time::TimePoint(std::chrono::milliseconds(1'000)));
  platform::RecordingApplication app_;
};

}  // namespace pelm::shell::testing
