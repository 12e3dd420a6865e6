#pragma once
// The commands that belong to the native host rather than to the service layer: operations on
// the calling window, the exit, notifications, project-canvas and prompt-follower windows,
// recent projects, pending application actions, updates, TripoSR, video frames and the debug
// console. The desktop bridge asks this router first; a command it does not handle goes on to
// the service router.
//
// Thread safety: any number of commands may run at once on any executors of the runtime; the
// router keeps no state of its own (everything lives in the shell state and the application).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "json/json.hpp"
#include "platform/application.hpp"
#include "platform/updater.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {

// What the desktop commands work with; lives as long as the application.
struct DesktopCommandHost {
  platform::Application& app;
  std::shared_ptr<DesktopNativeServiceState> state;
  const platform::UpdaterBackend& updater;
  // The application's local data folder (where the TripoSR runtime is looked for).
  std::filesystem::path local_data_folder;
};

struct DesktopCommandRequest {
  std::string command;
  json::Value payload;  // null when the call carried none
};

// Answered (a JSON value in its members' order), failed (the error's text is what the page
// sees), or none: not a desktop command.
using DesktopCommandOutcome = std::optional<Result<json::OrderedValue>>;

// Runs the command for the window labelled `caller`.
boost::asio::awaitable<DesktopCommandOutcome> route_desktop_command(
    const DesktopCommandHost& host, std::string caller, DesktopCommandRequest request);

}  // namespace pelm::shell
