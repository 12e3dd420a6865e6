/*
 * Reads the update state, checks for a release and installs the one that was kept. Check and
 * install share a path: change the block, emit the state, ask an updater made by the backend, then
 * record the outcome and emit again. A check leaves the release it finds in the block; an install
 * takes it out first, so a second install cannot get it too, and puts it back on failure. The
 * updater is not called inside a state change, so other commands can go on meanwhile.
 */
#include "shell/update_commands.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace pelm::shell {
namespace {

// The outcome of a check that did not complete: the release found earlier stays kept and its
// details stay shown.
void record_failed_check(DesktopUpdateState& state, const Error& error) {
  state.status = UpdateStatus::kError;
  state.error = error.message();
  state.supported = false;
}

std::uint64_t add_transferred(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because the sum itself could wrap: with a at the maximum less 1 and b
  // = 5, 5 > 1 holds and the maximum is answered.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

json::OrderedValue get_update_state(const UpdateBlock& block) {
  return update_state_json(snapshot_update_state(block));
}

Result<json::OrderedValue> check_for_updates(const UpdateCommandContext& context) {
  context.block.change([](DesktopUpdateState& state) {
    state.status = UpdateStatus::kChecking;
    // Only the old error goes; the earlier offer stays, in case this check fails.
    state.error.reset();
  });
  emit_update_state(context.block, context.emit);

  auto updater =
      context.config.configured
          ? context.backend.prepare(context.config)
          : Result<std::unique_ptr<platform::Updater>>(fail(std::string(kUpdatesNotConfigured)));
  if (!updater) {
    const std::string checked_at = time::now_rfc3339(*context.clock);
    context.block.change([&](DesktopUpdateState& state) {
      state.last_checked_at = checked_at;
      record_failed_check(state, updater.error());
    });
    emit_update_state(context.block, context.emit);
    return fail_from(updater);
  }

  auto outcome = (*updater)->check();
  // Read after the request, so the time is that of the answer.
  const std::string checked_at = time::now_rfc3339(*context.clock);
  // State and kept release change in one step, so nobody sees an offer without its release. The
  // returned copy serves both event and answer, which therefore agree even if another command runs
  // in between.
  const DesktopUpdateState after = context.block.change_with_kept(
      [&](DesktopUpdateState& state, std::optional<platform::UpdateRelease>& kept) {
        state.last_checked_at = checked_at;
        if (!outcome) {
          record_failed_check(state, outcome.error());
          return;
        }
        state.supported = true;
        if (!outcome->has_value()) {
          state.status = UpdateStatus::kUpToDate;
          state.available_version.reset();
          state.notes.reset();
          state.pub_date.reset();
          state.ui.reset();
          kept.reset();
          return;
        }
        const platform::UpdateRelease& release = **outcome;
        state.status = UpdateStatus::kAvailable;
        state.available_version = release.version;
        state.notes = release.notes;
        state.pub_date = release.pub_date;
        if (const json::Value* ui = json::find_member(release.raw, "ui")) {
          state.ui = *ui;
        } else {
          // Otherwise the details of an earlier offer would show beside this release.
          state.ui.reset();
        }
        kept = release;
      });
  // An event fails only once the windows are gone, and then nobody is left to hear it.
  if (context.emit) (void)context.emit(kUpdateStateEvent, update_state_json(after));
  return update_state_json(after);
}

Result<json::OrderedValue> install_update(const UpdateCommandContext& context) {
  std::optional<platform::UpdateRelease> release = context.block.take_kept();
  if (!release) return fail(std::string(kNoPendingUpdate));

  context.block.change([](DesktopUpdateState& state) {
    state.status = UpdateStatus::kDownloading;
    state.progress_percent = 0;
    state.transferred_bytes = 0;
    state.total_bytes = 0;
    state.error.reset();
  });
  emit_update_state(context.block, context.emit);

  const platform::ChunkCallback on_chunk = [&](std::uint64_t length,
                                               std::optional<std::uint64_t> total) {
    context.block.change([&](DesktopUpdateState& state) {
      // A chunk reports its own length, not a running total.
      state.transferred_bytes = add_transferred(state.transferred_bytes, length);
      if (total) {
        state.total_bytes = *total;
        // 250 of 1000 bytes give 25, and 600 of 500 are cut to 100. A total of 0 counts as
        // complete and avoids the division; without a total the percentage stays as it was.
        state.progress_percent =
            *total == 0 ? 100.0
                        : std::min(100.0, static_cast<double>(state.transferred_bytes) /
                                              static_cast<double>(*total) * 100.0);
      }
      state.status = UpdateStatus::kDownloading;
    });
    emit_update_state(context.block, context.emit);
  };

  Result<void> installed;
  if (auto updater = context.backend.prepare(context.config); !updater) {
    installed = fail_from(updater);
  } else {
    installed = (*updater)->download_and_install(*release, on_chunk);
  }
  if (!installed) {
    // Put back before the error is shown, so a retry prompted by that event finds it.
    context.block.keep(*release);
    context.block.change([&](DesktopUpdateState& state) {
      state.status = UpdateStatus::kError;
      state.error = installed.error().message();
    });
    emit_update_state(context.block, context.emit);
    return fail_from(installed);
  }

  context.block.change([](DesktopUpdateState& state) {
    state.status = UpdateStatus::kInstalled;
    state.progress_percent = 100;
  });
  emit_update_state(context.block, context.emit);
  json::OrderedValue answer = json::OrderedValue::object();
  answer["scheduled"] = true;
  answer["version"] = release->version;
  return answer;
}

}  // namespace pelm::shell
