#pragma once
// Test helpers: a store on a fresh database with a settable clock and sequential ids.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/test_folder.hpp"
#include "base/time.hpp"
#include "store/assets.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store::testing {

// 2025-03-01T08:15:30+00:00
inline time::TimePoint base_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 1} + hours{8} + minutes{15} + seconds{30};
}

struct TestStore {
  std::shared_ptr<time::FixedClock> clock = std::make_shared<time::FixedClock>(base_time());
  std::shared_ptr<ids::SequentialIdSource> ids = std::make_shared<ids::SequentialIdSource>();
  std::unique_ptr<WorkspaceStore> store;

  const WorkspaceStore& operator*() const { return *store; }

  // Raw SQL on the store's connection, for arranging and inspecting rows.
  void exec(const std::string& sql) const {
    auto done = store->locked([&](sqlite::Connection& db) { return db.execute_batch(sql); });
    ASSERT_TRUE(done) << done.error().message() << "\n" << sql;
  }
  // The single integer a query returns.
  std::int64_t scalar(const std::string& sql) const {
    return store->locked([&](sqlite::Connection& db) -> std::int64_t {
      auto s = db.prepare(sql);
      EXPECT_TRUE(s) << sql;
      if (!s) return -999;
      auto row = s->step();
      EXPECT_TRUE(row && *row) << sql;
      auto v = s->integer(0);
      EXPECT_TRUE(v) << sql;
      return v ? *v : -999;
    });
  }
  // The single text a query returns.
  std::string text(const std::string& sql) const {
    return store->locked([&](sqlite::Connection& db) -> std::string {
      auto s = db.prepare(sql);
      EXPECT_TRUE(s) << sql;
      if (!s) return {};
      auto row = s->step();
      EXPECT_TRUE(row && *row) << sql;
      auto v = s->text(0);
      EXPECT_TRUE(v) << sql;
      return v ? *v : std::string();
    });
  }
};

inline TestStore make_store(sqlite::Connection connection) {
  TestStore t;
  auto initialized = initialize_project_schema(std::move(connection));
  EXPECT_TRUE(initialized) << initialized.error().diagnostic();
  auto store = new_workspace_store(std::move(*initialized), StoreSeams{t.clock, t.ids});
  EXPECT_TRUE(store) << store.error().diagnostic();
  t.store = std::make_unique<WorkspaceStore>(std::move(*store));
  return t;
}

inline TestStore memory_store() {
  auto connection = sqlite::Connection::open_in_memory();
  EXPECT_TRUE(connection);
  return make_store(std::move(*connection));
}

inline TestStore file_store(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection) << connection.error().message();
  return make_store(std::move(*connection));
}

// A fresh private folder under the system temporary folder, removed with the object.
using TempDir = files::TempFolder;

// A new asset row for `project` (none: global) cataloguing `hash` at "image/<hash>.png".
inline NewAssetRecord new_asset(std::optional<std::string> project, const std::string& hash,
                                const std::string& name = "a.png") {
  NewAssetRecord asset;
  asset.project_id = std::move(project);
  asset.name = name;
  asset.kind = "image";
  asset.hash = hash;
  asset.mime = "image/png";
  asset.size = 3;
  asset.relative_path = "image/" + hash + ".png";
  return asset;
}

// Every Run now row of `slot_id` in the project, whatever its revision, in the order made (the
// rows list_run_now_rows reads a revision's of).
inline std::vector<records::GenerationInputRecord> run_rows_of_slot(const WorkspaceStore& store,
                                                                    std::string_view project_id,
                                                                    std::string_view slot_id) {
  auto rows = store.locked(
      [&](sqlite::Connection& db) -> Result<std::vector<records::GenerationInputRecord>> {
        auto select = db.prepare(
            "SELECT " + std::string(kGenerationInputColumns) +
            " FROM generation_inputs WHERE project_id=?1 AND json_valid(input_json)"
            " AND json_extract(input_json, '$.slotId')=?2"
            " AND json_extract(input_json, '$.road')='run' ORDER BY requested_at, rowid");
        if (!select) return fail_from(select);
        if (auto bound = sqlite::bind(*select, project_id, slot_id); !bound)
          return fail_from(bound);
        std::vector<records::GenerationInputRecord> out;
        while (select->step().value_or(false)) {
          auto row = generation_input_from_row(*select);
          if (!row) return fail_from(row);
          out.push_back(std::move(*row));
        }
        return out;
      });
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : std::vector<records::GenerationInputRecord>{};
}

// The sequential id source's n-th UUID.
inline std::string seq_uuid(int n) {
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012x", n);
  return std::string("00000000-0000-4000-8000-") + tail;
}

}  // namespace pelm::store::testing
