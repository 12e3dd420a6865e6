#include "store/run_now_memo.hpp"

#include <sqlite3.h>

#include <cstddef>

namespace pelm::store {
namespace {

// Past this many rows written between two uses, forgetting everything is cheaper than looking
// each one up.
constexpr std::size_t kRowsLookedUp = 256;
// Past this many slots kept, everything is forgotten (a workspace's slots come and go).
constexpr std::size_t kSlotsKept = 4096;

// The project and the slot id (when it is a text) of the input row `rowid`; no row when it is
// gone.
constexpr std::string_view kWrittenRowSql =
    "SELECT project_id, CASE WHEN json_valid(input_json) AND "
    "json_type(input_json, '$.slotId')='text' THEN json_extract(input_json, '$.slotId') END "
    "FROM generation_inputs WHERE rowid=?1";

}  // namespace

Result<void> RunNowMemo::catch_up(sqlite::Connection& db) {
  auto pragma = db.prepare("PRAGMA data_version");
  if (!pragma) return fail_from(pragma);
  auto stepped = pragma->step();
  if (!stepped) return fail_from(stepped);
  auto version = pragma->integer(0);
  if (!version) return fail_from(version);
  // data_version moves only with what other connections commit.
  if (data_version_ != *version) forget_all();
  data_version_ = *version;

  if (forget_everything_ || written_.size() > kRowsLookedUp) forget_all();
  if (written_.empty()) return {};
  auto select = db.prepare(kWrittenRowSql);
  if (!select) return fail_from(select);
  for (const std::int64_t rowid : written_) {
    select->reset();
    if (auto bound = select->bind_int(1, rowid); !bound) return fail_from(bound);
    auto row = select->step();
    if (!row) return fail_from(row);
    if (!*row) {  // written, then rolled back: what it stood beside is unknown
      forget_all();
      return {};
    }
    auto project = select->raw_text(0);
    if (!project) return fail_from(project);
    auto slot = select->optional_raw_text(1);
    if (!slot) return fail_from(slot);
    if (*slot) kept_.erase(std::pair{std::string(*project), std::string(**slot)});
  }
  written_.clear();
  return {};
}

RunNowRows RunNowMemo::find(std::string_view project_id, std::string_view slot_id,
                            std::int64_t revision) const {
  const auto kept = kept_.find(std::pair{std::string(project_id), std::string(slot_id)});
  if (kept == kept_.end() || kept->second.revision != revision) return nullptr;
  return kept->second.rows;
}

void RunNowMemo::keep(std::string_view project_id, std::string_view slot_id, std::int64_t revision,
                      RunNowRows rows) {
  if (kept_.size() >= kSlotsKept) kept_.clear();
  kept_.insert_or_assign(std::pair{std::string(project_id), std::string(slot_id)},
                         Kept{revision, std::move(rows)});
}

void RunNowMemo::row_changed(int operation, std::int64_t rowid) {
  // An update may have moved the row off a slot that its new text no longer names.
  if (operation != SQLITE_INSERT || written_.size() > kRowsLookedUp) {
    forget_everything_ = true;
    return;
  }
  written_.push_back(rowid);
}

void RunNowMemo::forget_all() {
  kept_.clear();
  written_.clear();
  forget_everything_ = false;
}

}  // namespace pelm::store
