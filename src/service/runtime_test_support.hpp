#pragma once
// Test helpers: a runtime over a real database and storage root in a scratch data directory,
// with a fixed clock, sequential ids, a blocking pool of its own and a recording folder opener.
// The fixture is compiled once, in the service's test-support library: this header names the
// parts, and a test includes the headers of the parts it uses (service/runtime.hpp for the
// runtime's members, platform/folder_opener.hpp for the opener's record...).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/test_folder.hpp"
#include "base/time.hpp"
#include "json/json.hpp"
#include "net/blocking.hpp"
#include "records/projects.hpp"

namespace pelm::platform {
class RecordingFolderOpener;
}  // namespace pelm::platform
namespace pelm::sdk {
class SdkSession;
}  // namespace pelm::sdk
namespace pelm::store {
struct SyncOutboxItem;
}  // namespace pelm::store
namespace pelm::sync {
class SyncTransport;
struct OutboxSyncAdapter;
}  // namespace pelm::sync

namespace pelm::service {
struct DesktopServiceRuntime;
}  // namespace pelm::service

namespace pelm::service::testing {

namespace fs = std::filesystem;
using json::Value;
using records::ProjectRecord;

inline const std::string kStranger = "4f1c2d3e-0000-4000-8000-000000000000";

class RuntimeFixture : public ::testing::Test {
 protected:
  RuntimeFixture();
  ~RuntimeFixture() override;

  void SetUp() override;

  // Replaces the runtime by one on the same store and asset tree with an outbox sync adapter
  // that sends through `transport` (null: nothing here flushes it), and registers the client
  // anew.
  void enable_sync(std::shared_ptr<const sync::SyncTransport> transport = nullptr);
  // The same with the adapter given (null: no sync endpoint).
  void use_outbox_sync(std::shared_ptr<const sync::OutboxSyncAdapter> adapter);

  // Replaces the runtime by one on the same parts with `session`, and registers the client anew.
  void use_session(std::shared_ptr<sdk::SdkSession> session);

  // Replaces the runtime by one on the same parts that was given `environment` at start, and
  // registers the client anew.
  void use_environment(env::Environment environment);

  ProjectRecord create(const std::string& id, const Value& document);

  std::string file(const fs::path& relative) const;

  std::vector<store::SyncOutboxItem> outbox() const;

  // Holds the store's mutex on another thread for `how_long`; answers once it holds it. The
  // thread is joined when the answer goes.
  std::jthread hold_store(std::chrono::milliseconds how_long) const;

  std::int64_t count(const std::string& sql) const;

 private:
  struct PoolDeleter {
    void operator()(net::BlockingPool* pool) const;
  };

 protected:
  files::TempFolder data_;
  std::shared_ptr<time::FixedClock> clock_;

 private:
  std::unique_ptr<net::BlockingPool, PoolDeleter> own_pool_;  // two threads

 protected:
  net::BlockingPool& pool_;  // the runtime's blocking pool; outlives the runtime
  std::shared_ptr<platform::RecordingFolderOpener> opener_;
  std::shared_ptr<sdk::SdkSession> session_;  // the runtime's
  env::Environment environment_;              // the runtime's
  std::shared_ptr<DesktopServiceRuntime> runtime_;
  std::string client_;

 private:
  struct Parts;
  void assemble(Parts parts);
};

}  // namespace pelm::service::testing
