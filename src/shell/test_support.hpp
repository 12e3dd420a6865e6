#pragma once
// For the tests of the shell and of the modules above it: a shell state over a private folder
// and a settable clock, and the recording application with its main window in place.

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "platform/application_double.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

// Readable failures of comparisons of entries.
void PrintTo(const RecentProjectEntry& entry, std::ostream* out);

}  // namespace pelm::shell

namespace pelm::shell::testing {

// A fresh folder under the test's temporary folder, removed at the end of the test.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A state without a service whose recent list is kept in `recent_file_`, its recordings
  // stamped by `clock_`, speaking `words`; each call makes another over the same file.
  std::shared_ptr<DesktopNativeServiceState> make_state(HostWords words = HostWords());

  // The main window as the configuration leaves it: hidden.
  std::shared_ptr<platform::RecordingWindow> add_main_window(
      platform::RecordingWindow::State state = platform::RecordingWindow::State{});

  std::filesystem::path folder_;
  std::filesystem::path recent_file_;
  std::shared_ptr<time::FixedClock> clock_ =
      std::make_shared<time::FixedClock>(time::TimePoint(std::chrono::milliseconds(1'000)));
  platform::RecordingApplication app_;
};

}  // namespace pelm::shell::testing
