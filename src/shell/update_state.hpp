#pragma once
// The update state that the web UI follows ("pelm://update-state"), and the update block of the
// shell state that holds it together with the release kept for installation.
//
// Thread safety: DesktopUpdateState is a plain value. An UpdateBlock may be shared between
// threads: the state sits behind a read-write lock and the kept release behind a mutex of its
// own; the only step that takes both (finish_check) takes the state's lock first.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/thread_annotations.hpp"
#include "json/json.hpp"
#include "platform/updater.hpp"

namespace pelm::platform {
class Application;
}  // namespace pelm::platform

namespace pelm::shell {

inline constexpr std::string_view kUpdateStateEvent = "pelm://update-state";
inline constexpr std::string_view kNoPendingUpdate = "no_pending_update";
// The build has no update host of its own (its updater settings are placeholders).
inline constexpr std::string_view kUpdatesNotConfigured = "updates_not_configured";

enum class UpdateStatus {
  kDisabled,
  kChecking,
  kUpToDate,
  kAvailable,
  kDownloading,
  kInstalled,
  kError
};

// "disabled", "checking", "up-to-date", "available", "downloading", "installed", "error".
std::string_view update_status_text(UpdateStatus status);

struct DesktopUpdateState {
  UpdateStatus status = UpdateStatus::kDisabled;
  bool supported = false;
  std::string current_version;
  double progress_percent = 0;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t bytes_per_second = 0;  // never set: no step measures a rate
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<json::Value> ui;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> error;

  friend bool operator==(const DesktopUpdateState&, const DesktopUpdateState&) = default;
};

// Status "disabled", not supported, the application's version, the numbers 0, nothing else.
DesktopUpdateState default_update_state();

// The state in wire order; absent optional members are left out.
json::OrderedValue update_state_json(const DesktopUpdateState& state);

class UpdateBlock {
 public:
  UpdateBlock() : state_(default_update_state()) {}

  // A copy of the state, taken under the read lock.
  DesktopUpdateState snapshot() const;
  // Runs `change` on the state under the write lock and answers the state afterwards.
  DesktopUpdateState change(const std::function<void(DesktopUpdateState&)>& change);
  // Runs `change` on the state and the kept release together (state lock first, then the
  // kept release's), and answers the state afterwards.
  DesktopUpdateState change_with_kept(
      const std::function<void(DesktopUpdateState&, std::optional<platform::UpdateRelease>&)>&
          change);

  // Takes the kept release out, leaving none.
  std::optional<platform::UpdateRelease> take_kept();
  // Keeps `release`, replacing whatever is kept.
  void keep(platform::UpdateRelease release);

 private:
  mutable SharedMutex state_mutex_ ACQUIRED_BEFORE(kept_mutex_);
  DesktopUpdateState state_ GUARDED_BY(state_mutex_);
  Mutex kept_mutex_;
  std::optional<platform::UpdateRelease> kept_ GUARDED_BY(kept_mutex_);
};

// Sends one event to every window; a failure to emit is the caller's to ignore.
using EventEmitter =
    std::function<Result<void>(std::string_view event, const json::OrderedValue& payload)>;

// Emits through the application to every window; the application must outlive the emitter.
EventEmitter application_emitter(platform::Application& application);

// A copy of the block's state.
DesktopUpdateState snapshot_update_state(const UpdateBlock& block);
// Emits "pelm://update-state" with a snapshot; a failure to emit is ignored.
void emit_update_state(const UpdateBlock& block, const EventEmitter& emit);

}  // namespace pelm::shell
