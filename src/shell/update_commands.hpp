#pragma once
// The three update commands of the desktop command router: "updates.getState",
// "updates.check" and "updates.install". Each change of the update state is made under the
// state's write lock and emitted as "pelm://update-state" after the lock is released; a failure
// to emit is ignored. Nothing checks for updates on its own.
//
// The commands wait for the network (through the updater backend): run them on the blocking
// pool. Thread safety: the functions may run on several threads at once against one block;
// checks and installs may overlap (see UpdateBlock).

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "platform/updater.hpp"
#include "shell/update_state.hpp"

namespace pelm::shell {

struct UpdateCommandContext {
  UpdateBlock& block;
  const platform::UpdaterBackend& backend;
  platform::UpdaterConfig config;  // updater_config() in the program
  EventEmitter emit;
  std::shared_ptr<const time::Clock> clock = time::system_clock();
};

// "updates.getState": the state as it stands.
json::OrderedValue get_update_state(const UpdateBlock& block);

// "updates.check": asks the update endpoint and answers the state after the check. A check
// that fails is reported in the state ("error") and still answers it; only an updater that
// cannot be prepared fails the command (the state shows "error" with the same message). A
// build without an update host (config.configured false) asks nothing and fails
// "updates_not_configured" the same way.
Result<json::OrderedValue> check_for_updates(const UpdateCommandContext& context);

// "updates.install": downloads, verifies and installs the release kept by the last check and
// answers {"scheduled": true, "version": ...}. Fails "no_pending_update" without touching the
// state when nothing is kept; on any other failure the release is kept again for a later try.
Result<json::OrderedValue> install_update(const UpdateCommandContext& context);

}  // namespace pelm::shell
