#pragma once
// Test helpers: a runtime over a real database and storage root in a scratch data directory,
// with a fixed clock, sequential ids, a blocking pool of its own and a recording folder opener.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assets/importer.hpp"
#include "base/files.hpp"
#include "packages/registry.hpp"
#include "platform/folder_opener.hpp"
#include "sdk/session_test_support.hpp"
#include "service/database.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "store/outbox.hpp"
#include "store/store_test_support.hpp"
#include "sync/outbox_sync.hpp"

namespace pelm::service::testing {

namespace fs = std::filesystem;
using json::Value;
using records::ProjectRecord;

inline const std::string kStranger = "4f1c2d3e-0000-4000-8000-000000000000";

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopServiceConfig config;
    config.data_dir = data_.path();
    config.database_path = data_.path() / "workspace.sqlite3";
    config.asset_root = data_.path() / "assets";
    config.package_registry_path = data_.path() / "packages" / "registry.json";
    auto store = open_workspace_database(
        config, store::StoreSeams{clock_, std::make_shared<ids::SequentialIdSource>()});
    ASSERT_TRUE(store) << store.error().diagnostic();
    auto importer = assets::open_asset_importer(config.asset_root);
    ASSERT_TRUE(importer);
    auto registry = packages::load_package_registry(config.package_registry_path, clock_);
    ASSERT_TRUE(registry) << registry.error().diagnostic();
    session_ = sdk::testing::open_test_session(data_.path() / "pelm-sdk");
    assemble(std::move(*store), std::move(*importer), std::move(*registry), nullptr);
  }

  // Replaces the runtime by one on the same store and asset tree with an outbox sync adapter
  // that sends through `transport` (null: nothing here flushes it), and registers the client
  // anew.
  void enable_sync(std::shared_ptr<const sync::SyncTransport> transport = nullptr) {
    use_outbox_sync(std::make_shared<const sync::OutboxSyncAdapter>(
        sync::OutboxSyncAdapter{.transport = std::move(transport), .store = runtime_->store}));
  }
  // The same with the adapter given (null: no sync endpoint).
  void use_outbox_sync(std::shared_ptr<const sync::OutboxSyncAdapter> adapter) {
    assemble(runtime_->store, runtime_->asset_importer, runtime_->package_registry,
             std::move(adapter));
  }

  // Replaces the runtime by one on the same parts with `session`, and registers the client anew.
  void use_session(std::shared_ptr<sdk::SdkSession> session) {
    session_ = std::move(session);
    assemble(runtime_->store, runtime_->asset_importer, runtime_->package_registry,
             runtime_->outbox_sync);
  }

  // Replaces the runtime by one on the same parts that was given `environment` at start, and
  // registers the client anew.
  void use_environment(env::Environment environment) {
    environment_ = std::move(environment);
    assemble(runtime_->store, runtime_->asset_importer, runtime_->package_registry,
             runtime_->outbox_sync);
  }

  ProjectRecord create(const std::string& id, const Value& document) {
    auto created = projects_create(*runtime_, client_, {id, "name", document});
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : ProjectRecord{};
  }

  std::string file(const fs::path& relative) const {
    auto text = files::read_file(data_.path() / relative, 1 << 20);
    return text ? *text : "<missing>";
  }

  std::vector<store::SyncOutboxItem> outbox() const {
    auto due = store::list_due_outbox_items(runtime_->store, clock_->now(), 100);
    EXPECT_TRUE(due && due->unreadable.empty());
    return due ? due->items : std::vector<store::SyncOutboxItem>{};
  }

  // Holds the store's mutex on another thread for `how_long`; answers once it holds it. The
  // thread is joined when the answer goes.
  std::jthread hold_store(std::chrono::milliseconds how_long) const {
    std::promise<void> holding;
    auto held = holding.get_future();
    std::jthread holder([busy = runtime_->store, how_long, holding = std::move(holding)]() mutable {
      busy.locked([&](store::sqlite::Connection&) {
        holding.set_value();
        std::this_thread::sleep_for(how_long);
      });
    });
    held.wait();
    return holder;
  }

  std::int64_t count(const std::string& sql) const {
    return runtime_->store.locked([&](store::sqlite::Connection& db) -> std::int64_t {
      auto s = db.prepare(sql);
      if (!s || !s->step()) return -1;
      auto v = s->integer(0);
      return v ? *v : -1;
    });
  }

  store::testing::TempDir data_;
  std::shared_ptr<time::FixedClock> clock_ =
      std::make_shared<time::FixedClock>(store::testing::base_time());
  boost::asio::thread_pool pool_{2};  // the runtime's blocking pool; outlives the runtime
  std::shared_ptr<platform::RecordingFolderOpener> opener_ =
      std::make_shared<platform::RecordingFolderOpener>();
  std::shared_ptr<sdk::SdkSession> session_;                     // the runtime's
  env::Environment environment_{env::Environment::Variables{}};  // the runtime's
  std::shared_ptr<DesktopServiceRuntime> runtime_;
  std::string client_;

 private:
  void assemble(store::WorkspaceStore store, assets::AssetImporter importer,
                std::shared_ptr<packages::PackageRegistry> registry,
                std::shared_ptr<const sync::OutboxSyncAdapter> adapter) {
    runtime_ = new_desktop_service_runtime(DesktopServiceParts{
        .data_dir = data_.path(),
        .device_id = "desktop_device",
        .session = session_,
        .blocking = pool_,
        .store = std::move(store),
        .asset_importer = std::move(importer),
        .package_registry = std::move(registry),
        .outbox_sync = std::move(adapter),
        .folder_opener = opener_,
        .environment = environment_,
    });
    client_ = register_desktop_client(*runtime_);
  }
};

}  // namespace pelm::service::testing
