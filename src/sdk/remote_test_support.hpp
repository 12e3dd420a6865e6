#pragma once
// Test helpers of the client's exchanges with the fake remote service: a client whose pauses
// are recorded instead of waited, whose clock is set by the test and whose debug-console lines
// go to a file of the test's folder.
//
// Thread safety: the recorded pauses sit behind a mutex (the client pauses on its own threads);
// the fixtures are for their test's thread.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "diag/debug_console.hpp"
#include "fakes/fake_remote_service.hpp"
#include "sdk/client.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk::testing {

// 2024-01-01T00:00:00Z
inline constexpr std::int64_t kTestEpochSeconds = 1'704'067'200;

// The pauses a client was asked to wait, in order. Shared between threads.
class RecordedWaits {
 public:
  RetryWait waiter() {
    return [this](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mutex_);
      waits_.push_back(pause.count());
      co_return;
    };
  }
  std::vector<std::int64_t> millis() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<std::int64_t> waits_ GUARDED_BY(mutex_);
};

class RemoteClientTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    console_ = std::make_unique<diag::DebugConsole>(true, root_ / "console.log", clock_);
    // The coloured copies of the lines are not wanted in the test's output.
    console_->set_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }

  // A client of `base_url` (the fake service unless told otherwise) whose pauses are recorded.
  SdkClient client(std::string credential = "sk-test-key", std::uint32_t max_attempts = 2,
                   std::string base_url = {}) {
    SdkClientConfig config = default_sdk_client_config(
        std::move(credential), base_url.empty() ? service_.base_url() : base_url, root_ / "cache");
    config.max_attempts = max_attempts;
    auto built = new_sdk_client(config);
    EXPECT_TRUE(built) << built.error().display();
    SdkClient out = std::move(*built);
    out.clock = clock_;
    out.wait_before_retry = waits_.waiter();
    out.console = console_.get();
    return out;
  }

  // A base URL on which nothing listens.
  static std::string closed_base_url() {
    fakes::FakeHttpServer gone;
    return gone.url("");
  }

  std::string console_log() const {
    std::ifstream in(root_ / "console.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void set_now(std::int64_t seconds) {
    clock_->set(time::TimePoint(std::chrono::seconds(seconds)));
  }

  fakes::FakeRemoteService service_;
  RecordedWaits waits_;
  std::shared_ptr<time::FixedClock> clock_ =
      std::make_shared<time::FixedClock>(time::TimePoint(std::chrono::seconds(kTestEpochSeconds)));
  std::unique_ptr<diag::DebugConsole> console_;
};

}  // namespace pelm::sdk::testing
