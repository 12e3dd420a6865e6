#pragma once
// What the store keeps of the Run now rows it has read (list_run_now_rows in generation.hpp):
// for each slot, the rows of the latest revision read and their reading, until a row that may
// name the slot is written. A scheduler's tick and every window's poll weigh the same slot
// revisions again and again while nothing is written; they then read what is kept instead of the
// rows and their JSON.
//
// What is kept stays true because every row written on the store's connection is seen (SQLite's
// update hook hands each written row of the inputs' table to row_changed) and because catch_up,
// run before each use, drops what those rows may have changed and forgets everything when
// another connection has written the database since (its data_version).
//
// Thread safety: none of its own; the store keeps it under its mutex, beside the connection.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "records/generation.hpp"
#include "store/run_now_reading.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

// The Run now rows of one slot revision, in the order made, with what they say of it
// (read_slot_revision); shared with whoever read them.
struct RunNowRead {
  std::vector<records::GenerationInputRecord> rows;
  SlotRevisionRequests requests;
};
using RunNowRows = std::shared_ptr<const RunNowRead>;

class RunNowMemo {
 public:
  // Brings what is kept up to the database: drops the slots that the rows written since the
  // last call name, or everything when a written row is gone again (a rollback), a row was
  // deleted or updated, many rows were written, or another connection wrote the database.
  Result<void> catch_up(sqlite::Connection& db);

  // The rows kept for the slot revision; null when none are.
  RunNowRows find(std::string_view project_id, std::string_view slot_id,
                  std::int64_t revision) const;

  // Keeps the rows just read for the slot revision, in place of any other revision's.
  void keep(std::string_view project_id, std::string_view slot_id, std::int64_t revision,
            RunNowRows rows);

  // A row of the inputs' table was inserted, updated or deleted (SQLITE_INSERT, SQLITE_UPDATE,
  // SQLITE_DELETE) on the connection.
  void row_changed(int operation, std::int64_t rowid);

 private:
  struct Kept {
    std::int64_t revision = 0;
    RunNowRows rows;
  };
  void forget_all();

  std::map<std::pair<std::string, std::string>, Kept> kept_;  // by project id and slot id
  std::vector<std::int64_t> written_;         // rows inserted since the last catch_up
  bool forget_everything_ = false;            // a row deleted or updated, or too many written
  std::optional<std::int64_t> data_version_;  // as last read; none before the first read
};

}  // namespace pelm::store
