/*
 * Builds the shell's state and main window on top of the runtime fixture before each test, and
 * turns the application's recorded events into text that tests can compare.
 */
#include "shell/host_test_support.hpp"

#include <utility>

#include "json/json.hpp"
#include "service/handle.hpp"
#include "shell/app_config.hpp"

namespace pelm::shell::testing {

void DesktopHostFixture::SetUp() {
  // Runs first because the state below is built from the base fixture's client_ and runtime_.
  RuntimeFixture::SetUp();
  state_ = std::make_shared<DesktopNativeServiceState>(
      std::make_shared<const service::DesktopServiceHandle>(
          service::DesktopServiceHandle{client_, runtime_}),
      data_.path() / "desktop-shell" / "recent-projects.json", clock_);
  main_ = app_.add_window(std::string(kMainWindowLabel));
}

std::vector<std::string> DesktopHostFixture::events() const {
  std::vector<std::string> out;
  for (const auto& event : app_.events())
    out.push_back(event.name + " " + json::write(event.payload));
  return out;
}

}  // namespace pelm::shell::testing
