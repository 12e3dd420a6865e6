/*
 * Gives each test a runtime ready for use and one registered client. SetUp fills the runtime, the
 * client id and the sync adapter that the helpers then dereference, so it has to finish first.
 * Tests write through create and look at the result through file, outbox and count, which read the
 * folder and the database themselves rather than trusting what a call answered.
 */
#pragma once
// Test helpers: a runtime over a real database and storage root in a scratch data directory,
// with a fixed clock and sequential ids.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "assets/importer.hpp"
#include "base/files.hpp"
#include "service/database.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "store/outbox.hpp"
#include "store/store_test_support.hpp"

namespace pelm::service::testing {

namespace fs = std::filesystem;
using json::Value;
using records::ProjectRecord;

inline const std::string kStranger = "4f1c2d3e-0000-4000-8000-000000000000";

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopServiceConfig config;
    config.database_path = data_.path() / "workspace.sqlite3";
    config.asset_root = data_.path() / "assets";
    // The store shares clock_ with the fixture, and a new id source in each SetUp starts the
    // sequence afresh.
    auto store = open_workspace_database(
        config, store::StoreSeams{clock_, std::make_shared<ids::SequentialIdSource>()});
    ASSERT_TRUE(store) << store.error().diagnostic();
    auto importer = assets::open_asset_importer(config.asset_root);
    ASSERT_TRUE(importer);
    runtime_ = new_desktop_service_runtime(std::move(*store), std::move(*importer), nullptr,
                                           "desktop_device");
    client_ = register_desktop_client(*runtime_);
    // Sync configured: an adapter on the runtime's store (nothing here flushes it).
    sync_ = std::make_unique<sync::OutboxSyncAdapter>(
        sync::OutboxSyncAdapter{.transport = nullptr, .store = runtime_->store});
  }

  // Without an adapter argument the project is created with none; sync_ is not passed by itself. A
  // failure is recorded and answers a default record, so the test goes on.
  ProjectRecord create(const std::string& id, const Value& document,
                       const sync::OutboxSyncAdapter* adapter = nullptr) {
    auto created = projects_create(*runtime_, adapter, client_, id, "name", document);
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

  // Answers -1 when the query cannot be answered, which keeps a mistyped table apart from a true
  // count of 0.
  std::int64_t count(const std::string& sql) const {
    return runtime_->store.locked([&](store::sqlite::Connection& db) -> std::int64_t {
      auto s = db.prepare(sql);
      if (!s || !s->step()) return -1;
      auto v = s->integer(0);
      return v ? *v : -1;
    });
  }

  // Declared first and so destroyed last, after the adapter and the runtime that work inside this
  // folder.
  store::testing::TempDir data_;
  std::shared_ptr<time::FixedClock> clock_ =
      std::make_shared<time::FixedClock>(store::testing::base_time());
  std::shared_ptr<DesktopServiceRuntime> runtime_;
  std::string client_;
  std::unique_ptr<sync::OutboxSyncAdapter> sync_;
};

}  // namespace pelm::service::testing
