#pragma once
// What the router's callers know of a command beside running it, read from the command's row
// of the router's table (command_table.cpp), the one place that lists the command names:
// whether outside programs may call it through the control API (under which scope, and whether
// each call is paid), whether it reports progress, whether its calls go without a debug-console
// line of their own, and whether its answer names a local file.
//
// Thread safety: constant data.

#include <optional>
#include <string_view>

#include "control_api_config/config.hpp"

namespace pelm::router {

struct CommandTraits {
  // The scope under which the control API admits the command; none: only the desktop's own
  // pages may call it.
  std::optional<control_api::ControlApiScope> control_scope = std::nullopt;
  // A call costs money on the remote side: the control API wants an idempotency key and counts
  // it against the paid-invoke rate.
  bool paid = false;
  // The command hands progress reports to the sink of its road (a model invocation).
  bool reports_progress = false;
  // The command's own work is writing debug-console lines: the roads write no line about it.
  bool quiet = false;
  // The answer's `path` names a local file, which the desktop hands its pages only when its
  // asset scheme may serve that path.
  bool answers_local_path = false;
};

// The traits of the command named exactly `command` (bytes and length, case kept), or null
// when the router has no such command.
const CommandTraits* command_traits(std::string_view command);

// The two router commands the desktop shell answers itself (with its own console): named here
// so that the shell's table refers to the router's names rather than repeating them.
inline constexpr std::string_view kDebugStatusCommand = "debug.status";
inline constexpr std::string_view kDebugFrontendLogCommand = "debug.frontendLog";

}  // namespace pelm::router
