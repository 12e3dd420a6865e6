/*
 * Keeps rows of the assets table behind the store's lock: each function prepares, binds and runs
 * its SQL inside one locked call, so the steps of one operation are not interleaved with
 * another's. Registration looks a file up by project, hash and relative path before it inserts,
 * and looks again when the insert was ignored. The paged query builds one filter and uses it for
 * both the total and the page.
 */
#include "store/assets.hpp"

#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "store/rows.hpp"

namespace pelm::store {
namespace {

using records::AssetPage;
using records::AssetRecord;

const std::string kSelectAssets = "SELECT " + std::string(kAssetColumns) + " FROM assets";

Result<std::optional<AssetRecord>> read_asset_by_id(sqlite::Connection& db, std::string_view id) {
  auto select = db.prepare(kSelectAssets + " WHERE id=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
  return optional_row(*select, asset_from_row);
}

// In SQL, NULL = NULL is not true, so a plain comparison would never find the row of an asset
// without a project. IFNULL turns both sides into '' first, which also makes an empty project id
// match a row that has none.
Result<std::optional<AssetRecord>> read_asset_by_identity(sqlite::Connection& db,
                                                          const NewAssetRecord& asset) {
  auto select = db.prepare(kSelectAssets +
                           " WHERE IFNULL(project_id, '')=IFNULL(?1, '') AND hash=?2 AND "
                           "relative_path=?3");
  if (!select) return fail_from(select);
  auto bound = sqlite::bind(*select, asset.project_id, asset.hash, asset.relative_path);
  if (!bound) return fail_from(bound);
  return optional_row(*select, asset_from_row);
}

Result<std::int64_t> read_count(sqlite::Statement& count) {
  auto has_row = count.step();
  if (!has_row) return fail_from(has_row);
  // COUNT(*) answers one row even for an empty table, so having no row is a failure and not a
  // count of zero.
  if (!*has_row) return fail(std::string(sqlite::kNoRows));
  return count.integer(0);
}

}  // namespace

Result<AssetRecord> register_asset(const WorkspaceStore& store, const NewAssetRecord& asset) {
  const std::string id = asset.id ? *asset.id : store.new_id("asset");
  const std::string now = store.now_rfc3339();
  return store.locked([&](sqlite::Connection& db) -> Result<AssetRecord> {
    auto existing = read_asset_by_identity(db, asset);
    if (!existing) return fail_from(existing);
    if (*existing) return std::move(**existing);

    // OR IGNORE skips the row on a uniqueness conflict, of the id or of the file's identity, and
    // run() then reports zero rows. It does not cover foreign keys, so an unknown project id still
    // comes back as an error.
    auto insert = db.prepare(
        "INSERT OR IGNORE INTO assets(id,project_id,name,kind,hash,mime,size,width,height,"
        "duration_ms,relative_path,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    if (!insert) return fail_from(insert);
    auto bound = sqlite::bind(*insert, id, asset.project_id, asset.name, asset.kind, asset.hash,
                              asset.mime, asset.size, asset.width, asset.height, asset.duration_ms,
                              asset.relative_path, now);
    if (!bound) return fail_from(bound);
    auto inserted = insert->run();
    if (!inserted) return fail_from(inserted);

    if (*inserted > 0) {
      auto row = read_asset_by_id(db, id);
      if (!row) return fail_from(row);
      if (!*row) return fail(std::string(kAssetRegisterReadbackMissing));
      return std::move(**row);
    }
    // Ignored. Only a row of the same project may stand for this registration; another
    // project's row is not the caller's.
    auto same = read_asset_by_identity(db, asset);
    if (!same) return fail_from(same);
    if (!*same) return fail(std::string(kAssetRegisterExistingMissing));
    return std::move(**same);
  });
}

Result<std::optional<AssetRecord>> get_asset(const WorkspaceStore& store, std::string_view id) {
  return store.locked([&](sqlite::Connection& db) { return read_asset_by_id(db, id); });
}

Result<std::vector<AssetRecord>> list_assets(const WorkspaceStore& store) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<AssetRecord>> {
    auto select = db.prepare(kSelectAssets + " ORDER BY created_at DESC");
    if (!select) return fail_from(select);
    return assets_from_rows(*select);
  });
}

Result<AssetPage> query_assets(const WorkspaceStore& store, const records::AssetQuery& query) {
  const std::uint64_t offset = query.offset.value_or(0);
  const std::uint64_t limit = query.limit.value_or(kDefaultAssetPageLimit);
  if (limit < 1 || limit > kMaxAssetPageLimit) return fail(std::string(kAssetLimitOutOfRange));

  // The filter is made of fixed fragments only; every value is bound.
  std::string filter;
  // values[i] belongs to the question mark number i + 1 in the filter, so a condition with a
  // question mark and its value must be added together and in the same order.
  std::vector<std::string> values;
  auto add = [&](std::string_view condition) {
    filter.append(filter.empty() ? " WHERE " : " AND ").append(condition);
  };
  if (query.query && !utf8::is_blank(*query.query)) {
    // pelm_lower folds the name with the same Unicode rules as the pattern.
    add("pelm_lower(name) LIKE ?");
    // Only the blank test ignores spaces; the text itself goes in untrimmed. For example " D'"
    // becomes "% d'%", which needs the space in the name.
    std::string pattern = "%";
    pattern.append(utf8::to_lower(*query.query)).push_back('%');
    values.push_back(std::move(pattern));
  }
  if (query.kind && !utf8::is_blank(*query.kind)) {
    add("kind = ?");
    values.push_back(*query.kind);
  }
  // An absent or unknown scope adds no condition, and the project id is then not looked at. With
  // scope "project" and no id the empty string is bound, which does not match rows whose project
  // is NULL.
  if (query.scope == "project") {
    add("project_id = ?");
    values.push_back(query.project_id.value_or(""));
  } else if (query.scope == "global") {
    add("project_id IS NULL");
  }
  // An offset beyond the last row SQLite can count reads as that last row.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto sql_offset = static_cast<std::int64_t>(offset < kMaxOffset ? offset : kMaxOffset);

  // The count and the page are read under one lock, so the total and the items describe the same
  // rows.
  return store.locked([&](sqlite::Connection& db) -> Result<AssetPage> {
    auto count = db.prepare("SELECT COUNT(*) FROM assets" + filter);
    if (!count) return fail_from(count);
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (auto b = count->bind_text(static_cast<int>(i + 1), values[i]); !b) {
        return fail_from(b);
      }
    }
    auto total = read_count(*count);
    if (!total) return fail_from(total);

    auto page = db.prepare(kSelectAssets + filter + " ORDER BY created_at DESC LIMIT ? OFFSET ?");
    if (!page) return fail_from(page);
    int index = 0;
    for (const auto& value : values) {
      if (auto b = page->bind_text(++index, value); !b) return fail_from(b);
    }
    // The limit and the offset continue the numbering after the filter's values: with two values
    // bound as 1 and 2, the limit is 3 and the offset 4.
    if (auto b = page->bind_int(++index, static_cast<std::int64_t>(limit)); !b) {
      return fail_from(b);
    }
    if (auto b = page->bind_int(++index, sql_offset); !b) return fail_from(b);
    auto items = assets_from_rows(*page);
    if (!items) return fail_from(items);

    AssetPage result;
    result.total = *total > 0 ? static_cast<std::uint64_t>(*total) : 0;
    result.offset = offset;
    result.limit = limit;
    const std::uint64_t shown = items->size();
    // The first test keeps the unsigned subtraction from wrapping when the offset lies past the
    // end. With 120 rows and 20 items shown, offset 99 leaves 21, so there is more; offset 100
    // leaves 20, so there is not.
    result.has_more = offset <= result.total && shown < result.total - offset;
    result.items = std::move(*items);
    return result;
  });
}

Result<std::optional<AssetRecord>> delete_asset(const WorkspaceStore& store, std::string_view id) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::optional<AssetRecord>> {
    auto row = read_asset_by_id(db, id);
    // The row is read before the delete because it is the answer. A failed read and a missing row
    // both return as they are, and nothing is deleted.
    if (!row || !*row) return row;
    auto remove = db.prepare("DELETE FROM assets WHERE id=?1");
    if (!remove) return fail_from(remove);
    if (auto bound = sqlite::bind(*remove, id); !bound) return fail_from(bound);
    if (auto ran = remove->run(); !ran) return fail_from(ran);
    return row;
  });
}

Result<std::uint64_t> count_assets_by_relative_path(const WorkspaceStore& store,
                                                    std::string_view relative_path) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::uint64_t> {
    auto count = db.prepare("SELECT COUNT(*) FROM assets WHERE relative_path=?1");
    if (!count) return fail_from(count);
    if (auto bound = sqlite::bind(*count, relative_path); !bound) {
      return fail_from(bound);
    }
    auto n = read_count(*count);
    if (!n) return fail_from(n);
    return *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
  });
}

}  // namespace pelm::store
