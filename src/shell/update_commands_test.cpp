/*
 * Runs the update commands against a scripted updater, a fixed clock and an emitter that records
 * each event and then fails. A test fills the script with what prepare, check and download should
 * answer, runs a command and compares the answer, the recorded events and the state block. A hook
 * in the middle of a download lets a second command overlap the first without threads. Script,
 * block and event list belong to the fixture, so commands run one after another in a test build on
 * what the earlier ones left.
 */
#include "shell/update_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/test_support.hpp"
#include "platform/updater_linux.hpp"
#include "shell/app_config.hpp"

namespace pelm::shell {
namespace {

using json::testing::json_of;

// One chunk of a scripted download: its length and the total length announced with it.
struct UpdateChunk {
  std::uint64_t length;
  std::optional<std::uint64_t> total;
};

// A scripted updater: what prepare, check and download answer, and a hook that runs in the
// middle of a download (for overlapping commands).
struct UpdateScript {
  // When set, no updater is handed out, and a command ends before any check or download.
  std::optional<Error> prepare_error;
  // By default the check succeeds and offers nothing newer.
  Result<std::optional<platform::UpdateRelease>> check = std::optional<platform::UpdateRelease>();
  std::vector<UpdateChunk> chunks;
  Result<void> install = {};
  std::function<void()> during_download;
  // Counts only installs that succeeded, so a failed try does not show here.
  int installs = 0;
};

class ScriptedUpdater final : public platform::Updater {
 public:
  // Keeps a reference, so a test can change the script between commands, or from the hook, and the
  // change takes effect at once.
  explicit ScriptedUpdater(UpdateScript& script) : script_(script) {}
  Result<std::optional<platform::UpdateRelease>> check() override { return script_.check; }
  Result<void> download_and_install(const platform::UpdateRelease&,
                                    const platform::ChunkCallback& on_chunk) override {
    // The order matters to the tests: first every chunk, then the hook, then the result. The hook
    // therefore runs while the release is taken out of the block and the outcome is not yet
    // recorded.
    for (const UpdateChunk& chunk : script_.chunks)
      on_chunk(chunk.length, chunk.total);
    if (script_.during_download) script_.during_download();
    if (script_.install) ++script_.installs;
    return script_.install;
  }

 private:
  UpdateScript& script_;
};

class ScriptedBackend final : public platform::UpdaterBackend {
 public:
  explicit ScriptedBackend(UpdateScript& script) : script_(script) {}
  Result<std::unique_ptr<platform::Updater>> prepare(
      const platform::UpdaterConfig&) const override {
    if (script_.prepare_error) return fail(*script_.prepare_error);
    return std::make_unique<ScriptedUpdater>(script_);
  }

 private:
  UpdateScript& script_;
};

// The default raw text has no "ui" member, so such an offer shows no extra details. The scripted
// updater does not look at the address or the signature.
platform::UpdateRelease offered_release(std::string version, std::string raw = "{}") {
  platform::UpdateRelease out;
  out.version = std::move(version);
  out.raw = json_of(raw);
  out.download_url = "https://updates.example/pelm.AppImage";
  out.signature = "c2ln";
  return out;
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // A build with an update host of its own, served by the scripted backend.
  static platform::UpdaterConfig configured() {
    // Starts from the built-in settings and adds only a key, which is enough for the commands to
    // go on to the backend. The text is no valid key; the scripted backend ignores that, while the
    // Linux one refuses it.
    UpdaterSettings own_host = kUpdaterSettings;
    own_host.pubkey = "the-key-of-a-release-build";
    return updater_config(own_host);
  }

  // Builds a new context on each call, but all of them refer to the same block, backend, clock and
  // event list.
  UpdateCommandContext context() {
    return UpdateCommandContext{
        .block = block_,
        .backend = backend_,
        .config = configured(),
        .emit = [this](std::string_view event, const json::OrderedValue& payload) -> Result<void> {
          EXPECT_EQ(event, "pelm://update-state");
          // No step measures a rate.
          EXPECT_EQ(payload["bytesPerSecond"], 0);
          events_.push_back(payload);
          return fail("window_gone");  // a failing emit changes nothing
        },
        .clock = clock_,
    };
  }

  // Lists the events since the test began, or since events_ was last cleared, and not only those
  // of the last command.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& event : events_)
      out.push_back(event["status"]);
    return out;
  }

  UpdateScript script_;
  ScriptedBackend backend_{script_};
  UpdateBlock block_;
  // These milliseconds are 2025-12-06T05:46:40.123 in UTC, the time expected in the answers below.
  std::shared_ptr<time::FixedClock> clock_ = std::make_shared<time::FixedClock>(
      time::TimePoint(std::chrono::milliseconds(1'765'000'000'123)));
  std::vector<json::OrderedValue> events_;
};

// Optional members such as notes or error are left out while unset; they do not appear as null.
TEST_F(UpdateCommandsTest, StartsDisabledWithOnlyTheRequiredMembers) {
  EXPECT_EQ(json::write(get_update_state(block_)),
            R"({"status":"disabled","supported":false,"currentVersion":"0.2.4",)"
            R"("progressPercent":0.0,"transferredBytes":0,"totalBytes":0,"bytesPerSecond":0})");
}

TEST_F(UpdateCommandsTest, CheckRecordsWhatTheEndpointOffered) {
  script_.check = std::optional(offered_release(
      "0.3.0", R"({"version":"0.3.0","ui":{"headline":"Faster canvas","severity":2}})"));
  // value() opens the result and the arrow then reaches through the optional to the release.
  script_.check.value()->notes = "Notes";
  script_.check.value()->pub_date = "2026-12-01 10:00:00.0 +00:00:00";

  const auto answer = check_for_updates(context());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(
      json::write(*answer),
      R"({"status":"available","supported":true,"currentVersion":"0.2.4","progressPercent":0.0,)"
      R"("transferredBytes":0,"totalBytes":0,"bytesPerSecond":0,"availableVersion":"0.3.0",)"
      R"("notes":"Notes","pubDate":"2026-12-01 10:00:00.0 +00:00:00",)"
      R"("ui":{"headline":"Faster canvas","severity":2},)"
      R"("lastCheckedAt":"2025-12-06T05:46:40.123+00:00"})");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "available"}));
  // The last event and the command's answer must be the same state, not two readings of it.
  EXPECT_EQ(events_.back(), *answer);

  // Nothing newer on the next check: the offer and the kept release are gone.
  script_.check = std::optional<platform::UpdateRelease>();
  const auto up_to_date = check_for_updates(context());
  ASSERT_TRUE(up_to_date);
  EXPECT_EQ((*up_to_date)["status"], "up-to-date");
  EXPECT_EQ((*up_to_date)["supported"], true);
  for (const char* gone : {"availableVersion", "notes", "pubDate", "ui", "error"}) {
    EXPECT_FALSE(up_to_date->contains(gone)) << gone;
  }
  // The check that found nothing also dropped the kept release, so there is nothing left to
  // install.
  EXPECT_EQ(install_update(context()).error().message(), "no_pending_update");
}

TEST_F(UpdateCommandsTest, FailedCheckKeepsTheEarlierOfferAndStillAnswers) {
  script_.check = std::optional(offered_release("0.3.0"));
  ASSERT_TRUE(check_for_updates(context()));
  script_.check = fail("update_check_failed:502");
  // Moves the expected time from :40 to :45, which shows that a failed check is dated too.
  clock_->advance(std::chrono::seconds(5));

  const auto answer = check_for_updates(context());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "error");
  EXPECT_EQ((*answer)["error"], "update_check_failed:502");
  EXPECT_EQ((*answer)["supported"], false);
  EXPECT_EQ((*answer)["availableVersion"], "0.3.0");
  EXPECT_EQ((*answer)["lastCheckedAt"], "2025-12-06T05:46:45.123+00:00");

  // A new check clears the error as it starts; the release is still there to install.
  script_.check = std::optional(offered_release("0.3.0"));
  ASSERT_TRUE(check_for_updates(context()));
  EXPECT_FALSE(get_update_state(block_).contains("error"));
  EXPECT_TRUE(install_update(context()));
}

TEST_F(UpdateCommandsTest, UpdaterThatCannotBePreparedFailsTheCheckAndShowsTheError) {
  script_.prepare_error = Error("updater_public_key_invalid");
  const auto answer = check_for_updates(context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "updater_public_key_invalid");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "error"}));
  // The failed command hands back no state, so the test reads it from the block.
  const auto state = get_update_state(block_);
  EXPECT_EQ(state["status"], "error");
  EXPECT_EQ(state["error"], "updater_public_key_invalid");
  EXPECT_EQ(state["supported"], false);
}

// The built-in settings name no update host: the check says so and asks nothing, not even the
// backend; with a key of its own the same backend is asked and judges the key.
TEST_F(UpdateCommandsTest, BuiltInConfigurationSaysUpdatesAreNotConfigured) {
  // The real backend is used on purpose: had it been asked, the error would be about the key, as
  // the second half shows. Getting "updates_not_configured" proves that it was not.
  const platform::LinuxUpdaterBackend linux_backend;
  // Needed only for its emitter, which records into the same event list.
  UpdateCommandContext with_linux = context();
  UpdateCommandContext built_in{.block = block_,
                                .backend = linux_backend,
                                .config = updater_config(),
                                .emit = with_linux.emit,
                                .clock = clock_};
  auto answer = check_for_updates(built_in);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "updates_not_configured");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(get_update_state(block_)["error"], "updates_not_configured");
  EXPECT_EQ(get_update_state(block_)["supported"], false);

  built_in.config = configured();
  answer = check_for_updates(built_in);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "updater_public_key_invalid");
  EXPECT_EQ(block_.snapshot().status, UpdateStatus::kError);
}

TEST_F(UpdateCommandsTest, DownloadProgressFollowsEveryChunk) {
  struct Case {
    const char* name;
    std::vector<UpdateChunk> chunks;
    std::vector<double> percents;  // after each chunk
    std::uint64_t total;           // at the end
  };
  // The percentages follow the bytes so far: 250 and then 750 of 1000 give 25 and 75. Without a
  // length both total and percentage stay 0 until the end. A length of 0 gives 100 at once, and
  // 600 of 500 would be 120 but is held at 100.
  const Case cases[] = {
      {"announced length", {{250, 1000}, {500, 1000}, {250, 1000}}, {25, 75, 100}, 1000},
      {"no length", {{250, std::nullopt}, {500, std::nullopt}}, {0, 0}, 0},
      {"zero length", {{10, 0}}, {100}, 0},
      {"more than announced", {{600, 500}}, {100}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each install uses up the kept release, so every case needs a new one; putting it in directly
    // saves a check.
    block_.keep(offered_release("0.3.0"));
    script_.chunks = c.chunks;
    // The positions below count from the start of this install.
    events_.clear();

    const auto answer = install_update(context());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(json::write(*answer), R"({"scheduled":true,"version":"0.3.0"})");
    // One event as the download starts, one per chunk and one when installed: three chunks make
    // five events.
    ASSERT_EQ(events_.size(), c.chunks.size() + 2);
    EXPECT_EQ(events_.front()["status"], "downloading");
    EXPECT_EQ(events_.front()["transferredBytes"], 0);
    std::uint64_t transferred = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      transferred += c.chunks[i].length;
      // Event 0 is the start, so chunk i belongs to event i + 1.
      EXPECT_EQ(events_[i + 1]["status"], "downloading");
      EXPECT_EQ(events_[i + 1]["transferredBytes"], transferred);
      EXPECT_DOUBLE_EQ(events_[i + 1]["progressPercent"].get<double>(), c.percents[i]);
    }
    EXPECT_EQ(events_.back()["status"], "installed");
    // The last step sets 100 whatever the chunks said, which matters for the case that announced
    // no length.
    EXPECT_EQ(events_.back()["progressPercent"], 100.0);
    EXPECT_EQ(events_.back()["totalBytes"], c.total);
  }
}

TEST_F(UpdateCommandsTest, TransferredBytesSaturate) {
  block_.keep(offered_release("0.3.0"));
  // Plain addition would wrap around to 3 here.
  script_.chunks = {{UINT64_MAX - 1, std::nullopt}, {5, std::nullopt}};
  ASSERT_TRUE(install_update(context()));
  EXPECT_EQ(block_.snapshot().transferred_bytes, UINT64_MAX);
}

TEST_F(UpdateCommandsTest, FailedInstallKeepsTheReleaseForTheNextTry) {
  script_.check = std::optional(offered_release("0.3.0"));
  ASSERT_TRUE(check_for_updates(context()));
  // 100 of 400 bytes make the 25 percent that must still show after the failure.
  script_.chunks = {{100, 400}};
  script_.install = fail("update_signature_invalid");

  const auto first = install_update(context());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "update_signature_invalid");
  const DesktopUpdateState after = block_.snapshot();
  EXPECT_EQ(after.status, UpdateStatus::kError);
  EXPECT_EQ(after.error, "update_signature_invalid");
  EXPECT_EQ(after.transferred_bytes, 100u);  // the last values stay
  EXPECT_EQ(after.progress_percent, 25.0);

  script_.install = {};
  // No check in between: the release can only come from the failed install putting it back.
  const auto second = install_update(context());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(block_.snapshot().status, UpdateStatus::kInstalled);
  EXPECT_FALSE(block_.snapshot().error);
  // Two tries, but only the second one counts.
  EXPECT_EQ(script_.installs, 1);
}

TEST_F(UpdateCommandsTest, InstallWithoutAKeptReleaseTouchesNothing) {
  EXPECT_EQ(install_update(context()).error().message(), "no_pending_update");
  EXPECT_TRUE(events_.empty());
  // Comparing the whole state shows that the refusal comes before the first change, so no
  // "downloading" flashes up.
  EXPECT_EQ(block_.snapshot(), default_update_state());
}

TEST_F(UpdateCommandsTest, SecondInstallWhileTheFirstRunsFindsNothing) {
  block_.keep(offered_release("0.3.0"));
  // Stays empty if the hook never runs, so the assertion on it further down also proves that the
  // overlap took place. The nested command uses the block on the same thread, which works because
  // the outer one holds no lock on it while downloading.
  std::optional<Result<json::OrderedValue>> nested;
  script_.during_download = [&] {
    script_.during_download = nullptr;
    nested = install_update(context());
  };
  ASSERT_TRUE(install_update(context()));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->error().message(), "no_pending_update");
  EXPECT_EQ(script_.installs, 1);
}

TEST_F(UpdateCommandsTest, FailedInstallPutsItsReleaseBackOverANewerCheck) {
  // The install takes 0.3.0 out at its start, the check in the hook then keeps 0.4.0, and the
  // failure puts 0.3.0 back in its place.
  block_.keep(offered_release("0.3.0"));
  script_.install = fail("update_download_failed:404");
  script_.during_download = [&] {
    script_.during_download = nullptr;
    script_.check = std::optional(offered_release("0.4.0"));
    ASSERT_TRUE(check_for_updates(context()));
  };
  ASSERT_FALSE(install_update(context()));
  const auto kept = block_.take_kept();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->version, "0.3.0");
}

}  // namespace
}  // namespace pelm::shell
