/*
 * Keeps the update state and the kept release behind locks, hands out copies of the state and
 * turns such a copy into the JSON payload of an event. Changes run as callbacks under the lock and
 * answer the state they leave, so a caller needs no second read that another thread could slip in
 * front of. Sending takes a snapshot first and calls the emitter after the lock is released.
 */
#include "shell/update_state.hpp"

#include <utility>

#include "platform/application.hpp"
#include "shell/app_config.hpp"

namespace pelm::shell {

std::string_view update_status_text(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::kDisabled: return "disabled";
    case UpdateStatus::kChecking: return "checking";
    case UpdateStatus::kUpToDate: return "up-to-date";
    case UpdateStatus::kAvailable: return "available";
    case UpdateStatus::kDownloading: return "downloading";
    case UpdateStatus::kInstalled: return "installed";
    case UpdateStatus::kError: return "error";
  }
  // Reached only by a value outside the enumerators, such as a cast from a stray integer.
  return "error";
}

DesktopUpdateState default_update_state() {
  DesktopUpdateState state;
  state.current_version = std::string(kAppVersion);
  return state;
}

json::OrderedValue update_state_json(const DesktopUpdateState& state) {
  json::OrderedValue out = json::OrderedValue::object();
  out["status"] = update_status_text(state.status);
  out["supported"] = state.supported;
  out["currentVersion"] = state.current_version;
  out["progressPercent"] = state.progress_percent;
  out["transferredBytes"] = state.transferred_bytes;
  out["totalBytes"] = state.total_bytes;
  out["bytesPerSecond"] = state.bytes_per_second;
  // Presence decides, not content: a member set to an empty string is still written.
  if (state.available_version) out["availableVersion"] = *state.available_version;
  if (state.notes) out["notes"] = *state.notes;
  if (state.pub_date) out["pubDate"] = *state.pub_date;
  if (state.ui) out["ui"] = json::to_ordered(*state.ui);
  if (state.last_checked_at) out["lastCheckedAt"] = *state.last_checked_at;
  if (state.error) out["error"] = *state.error;
  return out;
}

DesktopUpdateState UpdateBlock::snapshot() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

DesktopUpdateState UpdateBlock::change(const std::function<void(DesktopUpdateState&)>& change) {
  std::unique_lock lock(state_mutex_);
  // The callback runs with the write lock held, so it must not call back into this block's
  // snapshot or change.
  change(state_);
  return state_;
}

DesktopUpdateState UpdateBlock::change_with_kept(
    const std::function<void(DesktopUpdateState&, std::optional<platform::UpdateRelease>&)>&
        change) {
  std::unique_lock lock(state_mutex_);
  // Taking the two locks in one fixed order keeps two threads from each waiting for the other.
  std::lock_guard kept_lock(kept_mutex_);
  change(state_, kept_);
  return state_;
}

std::optional<platform::UpdateRelease> UpdateBlock::take_kept() {
  std::lock_guard lock(kept_mutex_);
  // Moving out of an optional leaves it engaged, so the exchange is what makes a second take
  // answer none.
  return std::exchange(kept_, std::nullopt);
}

void UpdateBlock::keep(platform::UpdateRelease release) {
  std::lock_guard lock(kept_mutex_);
  kept_ = std::move(release);
}

EventEmitter application_emitter(platform::Application& application) {
  return [&application](std::string_view event, const json::OrderedValue& payload) {
    return application.emit(event, payload);
  };
}

DesktopUpdateState snapshot_update_state(const UpdateBlock& block) {
  return block.snapshot();
}

void emit_update_state(const UpdateBlock& block, const EventEmitter& emit) {
  // Calling an empty std::function throws, so a missing emitter ends the call here.
  if (!emit) return;
  // An event fails only once the windows are gone, and then nobody is left to hear it.
  (void)emit(kUpdateStateEvent, update_state_json(block.snapshot()));
}

}  // namespace pelm::shell
