/*
 * Exercises the asset catalogue against an in-memory store whose clock and ids are predictable, so
 * exact ids, times and orderings can be expected. The first tests cover registration and deletion,
 * including direct inserts that reach the table's own index. The fixture then fills a small
 * catalogue for the filter tests, and a last test pages through 120 rows. Tests move the clock
 * between inserts, because listings are ordered by creation time.
 */
#include "store/assets.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "store/projects.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using records::AssetQuery;
using testing::memory_store;
using testing::new_asset;
using testing::seq_uuid;

TEST(AssetsTest, RegisterReturnsTheFirstRowForTheSameFile) {
  auto t = memory_store();
  auto asset = new_asset(std::nullopt, "h");
  asset.width = 640;
  asset.height = 480;
  auto first = register_asset(*t, asset);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id, "asset_" + seq_uuid(1));
  EXPECT_EQ(first->created_at, "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(first->width, 640);
  EXPECT_EQ(first->duration_ms, std::nullopt);

  // With the clock moved on, a second row would show a later created_at, so the equal times below
  // prove that the first row came back.
  t.clock->advance(std::chrono::seconds(5));
  asset.name = "renamed.png";
  // The identity decides, not the id: an id given for a file that is already catalogued is
  // dropped, as the new name is.
  asset.id = "asset_given";
  auto second = register_asset(*t, asset);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "a.png");
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 1);
}

TEST(AssetsTest, OneRowPerProjectAndOneWithout) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p1", "a", 1, Value::object()));
  ASSERT_TRUE(create_project(*t, "p2", "b", 1, Value::object()));
  // Each project, and the case of none, registers the same file twice. Six calls leave three rows,
  // since the repeat finds the first one.
  for (const auto& project : {std::optional<std::string>("p1"), std::optional<std::string>("p2"),
                              std::optional<std::string>()}) {
    ASSERT_TRUE(register_asset(*t, new_asset(project, "h")));
    ASSERT_TRUE(register_asset(*t, new_asset(project, "h")));
  }
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 3);

  // The unique index itself refuses a second row of the same project, or of none.
  for (const char* project : {"'p1'", "NULL"}) {
    // This goes around register_asset, whose lookup would hide the conflict. The id 'x' is unused,
    // so only the index over project, hash and path can refuse the row. The NULL case matters
    // because a plain SQLite unique index treats NULLs as distinct.
    auto insert = t.store->locked([&](sqlite::Connection& db) {
      return db.execute(std::string("INSERT INTO assets VALUES('x',") + project +
                        ",'n','image','h','m',1,NULL,NULL,NULL,'image/h.png','t')");
    });
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().message(),
              "UNIQUE constraint failed: index 'assets_project_hash_path_unique'");
  }
}

TEST(AssetsTest, RegisterFailures) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  auto existing = register_asset(*t, new_asset("p", "taken"));
  ASSERT_TRUE(existing);

  // An id that another row holds, for a file no row catalogues.
  auto asset = new_asset(std::nullopt, "fresh");
  // The insert is ignored because of the id, and the second lookup by identity finds no row for
  // this file, which gives the failure below.
  asset.id = existing->id;
  auto taken = register_asset(*t, asset);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "asset_register_existing_missing");

  // Same, but the file is catalogued for another project only: that row is not the caller's.
  asset = new_asset(std::nullopt, "taken");
  asset.id = existing->id;
  auto other = register_asset(*t, asset);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "asset_register_existing_missing");

  // OR IGNORE does not swallow a foreign key failure, so the database's own message reaches the
  // caller.
  auto orphan = register_asset(*t, new_asset("no_such_project", "h"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 1);
}

TEST(AssetsTest, DeleteReturnsTheRowAsItWasAndCountByPath) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  auto a = register_asset(*t, new_asset("p", "h"));
  auto b = register_asset(*t, new_asset(std::nullopt, "h"));
  ASSERT_TRUE(a && b);
  // Both rows name one file, one with a project and one without. The count covers both, so it is
  // still 1 after the first row is deleted.
  EXPECT_EQ(count_assets_by_relative_path(*t, "image/h.png").value(), 2u);

  EXPECT_EQ(delete_asset(*t, "missing").value(), std::nullopt);
  auto deleted = delete_asset(*t, a->id);
  ASSERT_TRUE(deleted && *deleted);
  // Comparing the encoded forms checks all encoded members at once, without naming each one here.
  EXPECT_EQ(json::encode(**deleted), json::encode(*a));
  EXPECT_EQ(get_asset(*t, a->id).value(), std::nullopt);
  EXPECT_EQ(count_assets_by_relative_path(*t, "image/h.png").value(), 1u);
  EXPECT_EQ(count_assets_by_relative_path(*t, "nowhere").value(), 0u);
}

// A catalogue of assets created one second apart, oldest first.
class QueryAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project must exist first, or the foreign key would refuse the assets that name it.
    ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
    add("p", "École d'été", "image");
    add("p", "ecole.png", "image");
    add(std::nullopt, "ÉCOLE.mp4", "video");
    add(std::nullopt, "cat_1.png", "image");
    add("p", "catX1.png", "image");
    add("p", "100% done", "text");
  }
  // The running number gives each asset its own hash, so none is taken for an earlier one. The
  // step of one second gives each its own created_at, which makes the newest-first order certain.
  void add(std::optional<std::string> project, const std::string& name, const std::string& kind) {
    auto asset = new_asset(std::move(project), "h" + std::to_string(++n), name);
    asset.kind = kind;
    ASSERT_TRUE(register_asset(*t, asset));
    t.clock->advance(std::chrono::seconds(1));
  }
  // A failed query is reported by the expectation and then reads as an empty list, so a case that
  // expects no names still fails.
  std::vector<std::string> names(const AssetQuery& query) {
    auto page = query_assets(*t, query);
    EXPECT_TRUE(page) << page.error().message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& item : page->items)
        out.push_back(item.name);
    }
    return out;
  }

  testing::TestStore t = memory_store();
  int n = 0;
};

TEST_F(QueryAssetsTest, Filters) {
  struct Case {
    const char* label;
    AssetQuery query;
    std::vector<std::string> names;
  };
  auto q = [](std::optional<std::string> text, std::optional<std::string> kind,
              std::optional<std::string> scope, std::optional<std::string> project) {
    AssetQuery query;
    query.query = std::move(text);
    query.kind = std::move(kind);
    query.scope = std::move(scope);
    query.project_id = std::move(project);
    return query;
  };
  // This is the order of SetUp reversed, since the newest row comes first. The expected lists
  // below follow the same order.
  const std::vector<std::string> all = {"100% done", "catX1.png", "cat_1.png",
                                        "ÉCOLE.mp4", "ecole.png", "École d'été"};
  // Folding changes case but not accents: "éCOLE" finds the two names with É, while "ECOLE" finds
  // only "ecole.png". The text "0%e" becomes the pattern "%0%e%", and "100% done" fits it with a 0
  // followed later by an e.
  const Case cases[] = {
      {"none", q({}, {}, {}, {}), all},
      {"blank_query_and_empty_kind", q("   ", "", {}, {}), all},
      {"unicode_case_folding", q("éCOLE", {}, {}, {}), {"ÉCOLE.mp4", "École d'été"}},
      {"ascii_case_folding", q("ECOLE", {}, {}, {}), {"ecole.png"}},
      {"query_is_not_trimmed", q(" d'", {}, {}, {}), {"École d'été"}},
      {"underscore_is_a_wildcard", q("cat_1", {}, {}, {}), {"catX1.png", "cat_1.png"}},
      {"percent_is_a_wildcard", q("0%e", {}, {}, {}), {"100% done"}},
      {"kind", q({}, "video", {}, {}), {"ÉCOLE.mp4"}},
      {"kind_is_not_trimmed", q({}, "video ", {}, {}), {}},
      {"scope_global", q({}, {}, "global", {}), {"cat_1.png", "ÉCOLE.mp4"}},
      {"scope_project", q({}, "image", "project", "p"), {"catX1.png", "ecole.png", "École d'été"}},
      {"scope_project_without_id", q({}, {}, "project", {}), {}},
      {"project_without_scope_is_ignored", q({}, {}, {}, "p"), all},
      {"unknown_scope_is_ignored", q({}, {}, "everything", "p"), all},
      {"all_filters", q("cat", "image", "global", {}), {"cat_1.png"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(c.query), c.names) << c.label;
  }
}

// A quote or a statement in the filter texts is a value, never SQL.
TEST_F(QueryAssetsTest, FilterTextsAreBoundValues) {
  AssetQuery query;
  // Pasted into the SQL, this text would make the condition true for all rows; bound, it is a kind
  // that no row has.
  query.kind = "image' OR '1'='1";
  EXPECT_TRUE(names(query).empty());
  query.kind.reset();
  query.query = "'; DROP TABLE assets; --";
  EXPECT_TRUE(names(query).empty());
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 6);
}

TEST_F(QueryAssetsTest, LimitsAndDefaults) {
  // 0 and 201 are the nearest values outside the accepted range of 1 to 200.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{201}}) {
    AssetQuery query;
    query.limit = limit;
    auto page = query_assets(*t, query);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "ipc_asset_limit_out_of_range");
  }
  auto page = query_assets(*t, AssetQuery{});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->offset, 0u);
  EXPECT_EQ(page->limit, 50u);
  EXPECT_EQ(page->total, 6u);
  EXPECT_FALSE(page->has_more);
}

TEST(QueryAssetsPagingTest, Pages) {
  auto t = memory_store();
  // Row i has the hash "h" followed by i and is one second newer than the row before. A page at
  // offset k therefore starts with h(119 - k): h19 at offset 100 and h20 at offset 99.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(register_asset(*t, new_asset(std::nullopt, "h" + std::to_string(i))));
    t.clock->advance(std::chrono::seconds(1));
  }
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::size_t items;
    bool has_more;
    std::string first;  // hash of the first item
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 50, true, "h119"},
      {0, 50, 50, true, "h119"},
      {100, 50, 20, false, "h19"},
      {100, 20, 20, false, "h19"},
      {99, 20, 20, true, "h20"},
      {120, 10, 0, false, ""},
      {500, 200, 0, false, ""},
      {UINT64_MAX, 200, 0, false, ""},
  };
  for (const Case& c : cases) {
    AssetQuery query;
    query.offset = c.offset;
    query.limit = c.limit;
    auto page = query_assets(*t, query);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, 120u);
    // The offset comes back as it was asked for, even UINT64_MAX, although the SQL gets a smaller
    // one that fits a signed integer.
    EXPECT_EQ(page->offset, c.offset.value_or(0));
    EXPECT_EQ(page->items.size(), c.items) << c.offset.value_or(0);
    EXPECT_EQ(page->has_more, c.has_more) << c.offset.value_or(0);
    // A page past the end has no first item to look at.
    if (!page->items.empty()) {
      EXPECT_EQ(page->items.front().hash, c.first);
    }
  }
}

}  // namespace
}  // namespace pelm::store
