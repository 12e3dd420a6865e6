#pragma once
// The workspace store handle: one SQLite connection behind one mutex, shared by every copy of
// the handle; the connection closes when the last copy goes. Store operations (projects.hpp,
// assets.hpp, ...) take the handle first and run their statements under its lock.
//
// Thread safety: copies of the handle may be used from any threads at once; the connection is
// reached only through `locked`, under the mutex.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/ids.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "json/value_fwd.hpp"
#include "store/run_now_memo.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

// Where the store takes the time and its generated ids from. A plain value; the id source must
// be safe to share between threads.
struct StoreSeams {
  std::shared_ptr<const time::Clock> clock = time::system_clock();
  std::shared_ptr<ids::IdSource> ids = nullptr;  // null: random UUIDs
};

// Shared between threads: every copy of the handle, on any thread, runs its statements under
// the one mutex.
class WorkspaceStore {
 public:
  // Runs `work` with the connection, holding the store's mutex for the whole call. `work`
  // must not call back into the store.
  template <class Work>
  decltype(auto) locked(Work&& work) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<Work>(work)(state_->connection);
  }

  // The same, with what the store keeps of the Run now rows it has read (run_now_memo.hpp).
  template <class Work>
  decltype(auto) locked_with_memo(Work&& work) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<Work>(work)(state_->connection, state_->run_now_memo);
  }

  // The clock the store stamps its rows with (never null).
  const std::shared_ptr<const time::Clock>& clock() const { return state_->clock; }
  // The current time as RFC 3339 text (see time::format_rfc3339).
  std::string now_rfc3339() const;
  // `prefix` + "_" + a random UUID, e.g. new_id("project").
  std::string new_id(std::string_view prefix) const;
  // A bare random UUID.
  std::string new_uuid() const;

 private:
  friend Result<WorkspaceStore> new_workspace_store(sqlite::Connection connection,
                                                    StoreSeams seams);
  struct State {
    State(sqlite::Connection c, StoreSeams s)
        : connection(std::move(c)),
          clock(s.clock ? std::move(s.clock) : time::system_clock()),
          ids(std::move(s.ids)) {}
    Mutex mutex;  // guards every statement run on the connection
    // Told of every input row the connection writes (its update hook), so it outlives it.
    RunNowMemo run_now_memo GUARDED_BY(mutex);
    sqlite::Connection connection GUARDED_BY(mutex);  // the one open connection
    const std::shared_ptr<const time::Clock> clock;   // never null
    const std::shared_ptr<ids::IdSource> ids;
  };
  explicit WorkspaceStore(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Registers the connection's update hook for the memo of Run now rows.
  void watch_input_rows();

  std::shared_ptr<State> state_;
};

// Takes ownership of a connection on which initialize_project_schema has run. Registers the
// SQL function pelm_lower (full Unicode lower-casing) on the connection, and an update hook that
// tells the store's memo of Run now rows of every input row written.
Result<WorkspaceStore> new_workspace_store(sqlite::Connection connection, StoreSeams seams = {});

// The compact JSON text of a value, members in byte order of their names.
std::string serialize_repository_json(const json::Value& value);

// The JSON value held by a column text. Fails with "deserialize_repository_json", the reader's
// error as its cause.
Result<json::Value> deserialize_repository_json(std::string_view text);

}  // namespace pelm::store
