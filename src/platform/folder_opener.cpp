/*
 * Turns a request to open a folder into one detached launch of the configured program, and reports
 * a failed launch as a diagnostic instead of passing it to the caller.
 */
#include "platform/folder_opener.hpp"

#include <system_error>

#include "base/env.hpp"
#include "diag/diagnostics.hpp"

namespace pelm::platform {

void XdgFolderOpener::open(const std::filesystem::path& folder) {
  // An absolute path never reads as an option of the program.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  process::Command command;
  command.program = program_;
  // When no absolute form can be had, the folder goes out as given.
  command.arguments = {ec ? folder.string() : absolute.string()};
  command.environment = environment_;
  if (auto launched = launcher_.launch(command); !launched) {
    diag::report_ignored_failure("folder opener", launched.error(),
                                 "nothing is shown; the caller goes on");
  }
}

}  // namespace pelm::platform
