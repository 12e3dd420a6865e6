#include "platform/folder_opener.hpp"

#include <system_error>

#include "base/env.hpp"

namespace pelm::platform {

void XdgFolderOpener::open(const std::filesystem::path& folder) {
  // An absolute path never reads as an option of the program.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(folder, ec);
  process::Command command;
  command.program = program_;
  command.arguments = {ec ? folder.string() : absolute.string()};
  command.environment = environment_;
  // Nothing shown is all a failure means.
  (void)launcher_.launch(command);
}

}  // namespace pelm::platform
