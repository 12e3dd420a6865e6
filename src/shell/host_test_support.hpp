#pragma once
// For the tests of the desktop commands on a real service runtime: the runtime fixture's
// service with the shell's state over it, the recording application with its main window, and
// the debug console, all in the fixture's scratch data folder.

#include <memory>
#include <string>
#include <vector>

#include "diag/debug_console.hpp"
#include "platform/application_double.hpp"
#include "service/runtime_test_support.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell::testing {

class DesktopHostFixture : public service::testing::RuntimeFixture {
 protected:
  // The state over the runtime and its client (the recent list in
  // <data>/desktop-shell/recent-projects.json) and the main window.
  void SetUp() override;

  // The events sent to the pages so far, each as "<name> <payload written compactly>".
  std::vector<std::string> events() const;

  diag::DebugConsole console_{true, data_.path() / "console.log", clock_};
  platform::RecordingApplication app_;
  std::shared_ptr<platform::RecordingWindow> main_;
  std::shared_ptr<DesktopNativeServiceState> state_;
};

}  // namespace pelm::shell::testing
