/*
 * Keeps workbench runs, their numbered events and the log of request sends in the workspace
 * database. Every operation runs its SQL inside `store.locked`, so the helpers that take a
 * Connection expect the caller to hold that lock already. Creating a run and appending an event
 * write inside a Transaction, commit, and then read the stored row back under the same lock; the
 * other writes are single statements that commit by themselves. A run's idempotency key ties the
 * tables together: the sends counted for a run are those whose request_id equals its key. Failures
 * travel up as a Result, and a guard left uncommitted rolls its transaction back.
 */
#include "store/workbench_runs.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "store/transaction.hpp"

namespace pelm::store {
namespace {

// Ends before any WHERE, so that read_run and list_workbench_runs can append their own condition.
const std::string kSelectRuns =
    "SELECT " + std::string(kWorkbenchRunColumns) + " FROM workbench_runs";

// Finding no row is a success with an absent value, which lets each caller choose its own error.
// `column` becomes part of the SQL text because a column name cannot be a parameter; `value` is
// bound. Each of the two names gives its own text, and so its own kept statement.
Result<std::optional<WorkbenchRunRecord>> read_run(sqlite::Connection& db, std::string_view column,
                                                   std::string_view value) {
  // `column` is one of two fixed names, never outside input.
  auto select = db.prepare(kSelectRuns + " WHERE " + std::string(column) + "=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, value); !bound) return fail_from(bound);
  return optional_row(*select, workbench_run_from_row);
}

// Must run inside the caller's transaction, so that a run and its first event are stored together
// or not at all. A key that is already taken is a success that writes nothing: neither a second
// run nor a second "queued" event. The conflict clause names the key alone, so another broken
// constraint, such as a duplicate id, still fails.
Result<void> insert_run(sqlite::Connection& db, const std::string& id, std::string_view project_id,
                        std::string_view workflow_id, std::string_view idempotency_key,
                        std::int64_t committed_revision, const std::string& now) {
  // ?6 appears twice, so one bound value gives created_at and updated_at the same time.
  auto insert = db.prepare(
      "INSERT INTO workbench_runs(id,project_id,workflow_id,status,committed_revision,"
      "idempotency_key,created_at,updated_at) VALUES(?1,?2,?3,'queued',?4,?5,?6,?6) "
      "ON CONFLICT(idempotency_key) DO NOTHING");
  if (!insert) return fail_from(insert);
  auto bound =
      sqlite::bind(*insert, id, project_id, workflow_id, committed_revision, idempotency_key, now);
  if (!bound) return bound;
  auto inserted = insert->run();
  if (!inserted) return fail_from(inserted);
  // Zero rows means the key was taken. Going on would insert an event for `id`, which was not
  // stored.
  if (*inserted == 0) return {};

  json::Value payload = json::Value::object();
  payload["committedRevision"] = committed_revision;
  // Needs a name of its own: bind borrows the text, and a temporary would be gone before
  // event->run() reads it.
  const std::string payload_json = serialize_repository_json(payload);
  // The number can be a fixed 1 because the run was inserted just above; the next event, added
  // through insert_event, then gets MAX+1 = 2.
  auto event = db.prepare(
      "INSERT INTO workbench_events(run_id,event_seq,event_type,payload_json,created_at) "
      "VALUES(?1,1,'queued',?2,?3)");
  if (!event) return fail_from(event);
  if (bound = sqlite::bind(*event, id, payload_json, now); !bound) return bound;
  if (auto ran = event->run(); !ran) return fail_from(ran);
  return {};
}

// Checks that the run exists, works out the next number and inserts. The three steps belong in the
// caller's transaction, since the number is right only while no other event of the run is added in
// between.
Result<void> insert_event(sqlite::Connection& db, std::string_view run_id,
                          std::string_view event_type, const std::string& payload_json,
                          const std::string& now) {
  // Asked first so that an unknown run gives kWorkbenchRunNotFound; the numbering query below
  // would answer 1 for it just as for a run without events.
  auto exists = db.prepare("SELECT 1 FROM workbench_runs WHERE id=?1");
  if (!exists) return fail_from(exists);
  if (auto bound = sqlite::bind(*exists, run_id); !bound) return bound;
  auto found = exists->step();
  if (!found) return fail_from(found);
  if (!*found) return fail(std::string(kWorkbenchRunNotFound));

  // With no events MAX is NULL, COALESCE makes it 0 and the result is 1; with events 1, 2 and 3
  // the result is 4.
  auto next =
      db.prepare("SELECT COALESCE(MAX(event_seq),0)+1 FROM workbench_events WHERE run_id=?1");
  if (!next) return fail_from(next);
  if (auto bound = sqlite::bind(*next, run_id); !bound) return bound;
  // An aggregate without GROUP BY yields one row even when nothing matches, so a missing row here
  // is a real failure.
  auto seq = required_row(*next, [](const sqlite::Statement& row) { return row.integer(0); });
  if (!seq) return fail_from(seq);

  auto insert = db.prepare(
      "INSERT INTO workbench_events(run_id,event_seq,event_type,payload_json,created_at) "
      "VALUES(?1,?2,?3,?4,?5)");
  if (!insert) return fail_from(insert);
  if (auto bound = sqlite::bind(*insert, run_id, *seq, event_type, payload_json, now); !bound) {
    return bound;
  }
  if (auto ran = insert->run(); !ran) return fail_from(ran);
  return {};
}

}  // namespace

// Safe to repeat with the same key: the first call stores the run, later ones return that stored
// run. If key "k" was stored with id "a" and revision 3, a call with key "k", id "b" and revision
// 5 returns "a" with revision 3, and "b" is dropped.
Result<WorkbenchRunRecord> create_workbench_run(const WorkspaceStore& store,
                                                std::string_view project_id,
                                                std::string_view workflow_id,
                                                std::string_view idempotency_key,
                                                std::optional<std::string> run_id,
                                                std::int64_t committed_revision) {
  // Refused before an id is drawn or the lock is taken.
  if (utf8::is_blank(project_id) || utf8::is_blank(workflow_id) ||
      utf8::is_blank(idempotency_key)) {
    return fail(std::string(kWorkbenchRunIdentityRequired));
  }
  const std::string id = run_id ? std::move(*run_id) : store.new_id("run");
  const std::string now = store.now_rfc3339();
  return store.locked([&](sqlite::Connection& db) -> Result<WorkbenchRunRecord> {
    {
      // The inner block ends the guard before the read-back. An early return inside it destroys
      // the guard uncommitted, which rolls back the run together with its event.
      auto transaction = Transaction::begin(db);
      if (!transaction) return fail_from(transaction);
      auto inserted =
          insert_run(db, id, project_id, workflow_id, idempotency_key, committed_revision, now);
      if (!inserted) return fail_from(inserted);
      if (auto committed = transaction->commit(); !committed) {
        return fail_from(committed);
      }
    }
    // Looked up by key, not by `id`: when the key was already taken, `id` names no stored row.
    auto run = read_run(db, "idempotency_key", idempotency_key);
    if (!run) return fail_from(run);
    if (!*run) return fail(std::string(kWorkbenchRunCreateReadbackMissing));
    return std::move(**run);
  });
}

namespace {

// Runs of the project ?1 with a key from ?2 (inclusive) to ?3 (exclusive), with the error of
// each one's latest "failed" event, how many attempts of its request left, and when its latest
// try began (its latest "running" event).
const std::string kRunsByKeyRangeSql =
    "SELECT " + std::string(kWorkbenchRunColumns) +
    ", (SELECT CASE WHEN json_valid(e.payload_json) AND json_type(e.payload_json, '$.error')="
    "'text' THEN json_extract(e.payload_json, '$.error') END FROM workbench_events e"
    " WHERE e.run_id=workbench_runs.id AND e.event_type='failed'"
    " ORDER BY e.event_seq DESC LIMIT 1),"
    " (SELECT COUNT(*) FROM paid_request_sends s WHERE "
    "s.request_id=workbench_runs.idempotency_key),"
    " (SELECT e.created_at FROM workbench_events e"
    " WHERE e.run_id=workbench_runs.id AND e.event_type='running'"
    " ORDER BY e.event_seq DESC LIMIT 1)"
    " FROM workbench_runs WHERE idempotency_key>=?2 AND idempotency_key<?3 AND project_id=?1"
    " ORDER BY updated_at DESC, idempotency_key DESC";

// The first text greater than every text that begins with `prefix`: the prefix with its last
// character raised, for a prefix that ends with an ASCII character below DEL.
std::optional<std::string> after_prefix(std::string prefix) {
  // An empty prefix has no character to raise. From 0x7f on, raising the last byte would not give
  // an ASCII character, and the bound text has to be valid UTF-8.
  if (prefix.empty() || static_cast<unsigned char>(prefix.back()) >= 0x7f) return std::nullopt;
  // "run:" becomes "run;", so the range from "run:" up to but excluding "run;" holds exactly the
  // texts that begin with "run:".
  ++prefix.back();
  return prefix;
}

}  // namespace

// The outer vector runs parallel to `prefixes`: entry i holds the runs for prefix i, latest
// updated first, and is empty when none match. A run that fits two prefixes, such as "a" and "ab",
// appears under both. One bad prefix or unreadable row fails the whole call, with no partial list.
Result<std::vector<std::vector<WorkbenchRunHead>>> list_workbench_runs_by_key_prefix(
    const WorkspaceStore& store, std::string_view project_id,
    std::span<const std::string> prefixes) {
  std::vector<std::vector<WorkbenchRunHead>> out;
  if (prefixes.empty()) return out;
  return store.locked(
      [&](sqlite::Connection& db) -> Result<std::vector<std::vector<WorkbenchRunHead>>> {
        auto select = db.prepare(kRunsByKeyRangeSql);
        if (!select) return fail_from(select);
        out.reserve(prefixes.size());
        for (const std::string& prefix : prefixes) {
          // Held in a local until the reset at the end of the pass, because the statement borrows
          // its bytes while stepping.
          const std::optional<std::string> end = after_prefix(prefix);
          if (!end) return fail(std::string(kWorkbenchRunPrefixInvalid));
          if (auto bound = sqlite::bind(*select, project_id, prefix, *end); !bound)
            return fail_from(bound);
          std::vector<WorkbenchRunHead> heads;
          for (;;) {
            auto has_row = select->step();
            if (!has_row) return fail_from(has_row);
            if (!*has_row) break;
            auto run = workbench_run_from_row(*select);
            if (!run) return fail_from(run);
            // Columns 8 to 10 are the three subselects, which follow the eight of
            // kWorkbenchRunColumns; adding a column there shifts these indexes. This one is NULL
            // when the run has no "failed" event, or when the latest one carries no text under
            // "$.error"; earlier failures are not consulted.
            auto failure = select->optional_text(8);
            if (!failure) return fail_from(failure);
            auto sends = select->integer(9);
            if (!sends) return fail_from(sends);
            // Absent for a run that has no "running" event yet.
            auto tried = select->optional_text(10);
            if (!tried) return fail_from(tried);
            heads.push_back(WorkbenchRunHead{.run = std::move(*run),
                                             .failure = std::move(*failure),
                                             .sends = static_cast<std::uint32_t>(*sends),
                                             .tried_at = std::move(*tried)});
          }
          // The bound texts live in this loop: the statement lets them go before they do.
          select->reset();
          out.push_back(std::move(heads));
        }
        // `out` is captured by reference, so without the move the return would copy it.
        return std::move(out);
      });
}

// A row that would break a uniqueness rule of the table is skipped and still reported as success,
// so the caller cannot tell a new send from one already recorded. No run has to exist for
// `request_id` as far as this function checks.
Result<void> record_request_send(const WorkspaceStore& store, std::string_view request_id,
                                 std::uint32_t attempt, std::string_view at,
                                 const std::optional<std::string>& after) {
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    auto insert = db.prepare(
        "INSERT OR IGNORE INTO paid_request_sends(request_id,attempt,at,after) "
        "VALUES(?1,?2,?3,?4)");
    if (!insert) return fail_from(insert);
    if (auto bound = sqlite::bind(*insert, request_id, std::int64_t{attempt}, at, after); !bound)
      return bound;
    if (auto ran = insert->run(); !ran) return fail_from(ran);
    return {};
  });
}

// Gives the same number as the `sends` of a run whose key is `request_id`, but needs no run; an
// unknown id counts 0.
Result<std::uint32_t> count_request_sends(const WorkspaceStore& store,
                                          std::string_view request_id) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::uint32_t> {
    auto count = db.prepare("SELECT COUNT(*) FROM paid_request_sends WHERE request_id=?1");
    if (!count) return fail_from(count);
    if (auto bound = sqlite::bind(*count, request_id); !bound) return fail_from(bound);
    auto sends = required_row(*count, [](const sqlite::Statement& row) { return row.integer(0); });
    if (!sends) return fail_from(sends);
    return static_cast<std::uint32_t>(*sends);
  });
}

// Removes a send only when request, attempt and time all match what was recorded, so `at` must be
// the very text given to record_request_send. Matching nothing is a success too.
Result<void> forget_request_send(const WorkspaceStore& store, std::string_view request_id,
                                 std::uint32_t attempt, std::string_view at) {
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    auto remove =
        db.prepare("DELETE FROM paid_request_sends WHERE request_id=?1 AND at=?2 AND attempt=?3");
    if (!remove) return fail_from(remove);
    // The time is ?2 and the attempt ?3 here, the reverse of record_request_send.
    if (auto bound = sqlite::bind(*remove, request_id, at, std::int64_t{attempt}); !bound)
      return bound;
    if (auto ran = remove->run(); !ran) return fail_from(ran);
    return {};
  });
}

// Entry i of the result belongs to request_ids[i]: an id without sends gives an empty list, and an
// id given twice is listed twice. Sends are ordered by `at`, then by attempt.
Result<std::vector<std::vector<RequestSend>>> list_request_sends(
    const WorkspaceStore& store, std::span<const std::string> request_ids) {
  std::vector<std::vector<RequestSend>> out;
  if (request_ids.empty()) return out;
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<std::vector<RequestSend>>> {
    auto select = db.prepare(
        "SELECT at, after FROM paid_request_sends WHERE request_id=?1 ORDER BY at, attempt");
    if (!select) return fail_from(select);
    out.reserve(request_ids.size());
    for (const std::string& request_id : request_ids) {
      if (auto bound = sqlite::bind(*select, request_id); !bound) return fail_from(bound);
      std::vector<RequestSend> sends;
      for (;;) {
        auto has_row = select->step();
        if (!has_row) return fail_from(has_row);
        if (!*has_row) break;
        auto at = select->text(0);
        if (!at) return fail_from(at);
        auto after = select->optional_text(1);
        if (!after) return fail_from(after);
        sends.push_back(RequestSend{.at = std::move(*at), .after = std::move(*after)});
      }
      // SQLite refuses new bindings on a statement that was stepped and not reset, so the next id
      // could not be bound without this.
      select->reset();
      out.push_back(std::move(sends));
    }
    return std::move(out);
  });
}

Result<std::optional<WorkbenchRunRecord>> get_workbench_run(const WorkspaceStore& store,
                                                            std::string_view id) {
  return store.locked([&](sqlite::Connection& db) { return read_run(db, "id", id); });
}

// The key alone selects the run; its project is not compared, so a caller that cares must check
// the record's own.
Result<std::optional<WorkbenchRunRecord>> find_workbench_run_by_idempotency_key(
    const WorkspaceStore& store, std::string_view idempotency_key) {
  return store.locked(
      [&](sqlite::Connection& db) { return read_run(db, "idempotency_key", idempotency_key); });
}

// Stores `status` as given, without comparing it with the old one, and adds no event; a caller
// that wants one in the history calls append_workbench_event itself.
Result<WorkbenchRunRecord> set_workbench_run_status(const WorkspaceStore& store,
                                                    std::string_view id, std::string_view status) {
  return store.locked([&](sqlite::Connection& db) -> Result<WorkbenchRunRecord> {
    const std::string now = store.now_rfc3339();
    auto update = db.prepare("UPDATE workbench_runs SET status=?1,updated_at=?2 WHERE id=?3");
    if (!update) return fail_from(update);
    if (auto bound = sqlite::bind(*update, status, now, id); !bound) {
      return fail_from(bound);
    }
    auto changed = update->run();
    if (!changed) return fail_from(changed);
    // SQLite counts the rows the UPDATE matched, even if the status was the same before, so 0
    // means that no run has this id.
    if (*changed == 0) return fail(std::string(kWorkbenchRunNotFound));
    auto run = read_run(db, "id", id);
    if (!run) return fail_from(run);
    if (!*run) return fail(std::string(kWorkbenchRunStatusReadbackMissing));
    return std::move(**run);
  });
}

// Returns the event as stored, with the number insert_event gave it. An unknown run fails with
// kWorkbenchRunNotFound and writes nothing.
Result<WorkbenchEventRecord> append_workbench_event(const WorkspaceStore& store,
                                                    std::string_view run_id,
                                                    std::string_view event_type,
                                                    const json::Value& payload) {
  const std::string now = store.now_rfc3339();
  const std::string payload_json = serialize_repository_json(payload);
  return store.locked([&](sqlite::Connection& db) -> Result<WorkbenchEventRecord> {
    {
      auto transaction = Transaction::begin(db);
      if (!transaction) return fail_from(transaction);
      auto inserted = insert_event(db, run_id, event_type, payload_json, now);
      if (!inserted) return fail_from(inserted);
      if (auto committed = transaction->commit(); !committed) {
        return fail_from(committed);
      }
    }
    // The lock is still held after the commit, so no other operation on this store can add an
    // event in between and the highest number is the one just written. ?1 stands in both queries
    // and is bound once.
    auto latest = db.prepare(
        "SELECT " + std::string(kWorkbenchEventColumns) +
        " FROM workbench_events WHERE run_id=?1 AND event_seq=(SELECT MAX(event_seq) FROM "
        "workbench_events WHERE run_id=?1)");
    if (!latest) return fail_from(latest);
    if (auto bound = sqlite::bind(*latest, run_id); !bound) return fail_from(bound);
    return required_row(*latest, workbench_event_from_row);
  });
}

// Newest runs come first, with equal creation times ordered by id, and each run carries its events
// in rising number. All of it is read under one lock.
Result<std::vector<WorkbenchRunWithEvents>> list_workbench_runs(
    const WorkspaceStore& store, std::string_view project_id, std::optional<std::uint64_t> limit) {
  if (utf8::is_blank(project_id)) return fail(std::string(kWorkbenchRunProjectRequired));
  const std::uint64_t count = limit.value_or(kDefaultWorkbenchRunLimit);
  // A limit outside the range is refused rather than clamped, so 0 is an error and not an empty
  // list.
  if (count < 1 || count > kMaxWorkbenchRunLimit) {
    return fail(std::string(kWorkbenchRunLimitOutOfRange));
  }
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<WorkbenchRunWithEvents>> {
    auto runs =
        db.prepare(kSelectRuns + " WHERE project_id=?1 ORDER BY created_at DESC, id LIMIT ?2");
    if (!runs) return fail_from(runs);
    if (auto bound = sqlite::bind(*runs, project_id, static_cast<std::int64_t>(count)); !bound) {
      return fail_from(bound);
    }
    std::vector<WorkbenchRunWithEvents> listed;
    for (;;) {
      // Each call takes the next row of the same statement; an absent value marks the end.
      auto run = optional_row(*runs, workbench_run_from_row);
      if (!run) return fail_from(run);
      if (!*run) break;
      listed.push_back({std::move(**run), {}});
    }
    // One statement serves all the runs, bound anew for each.
    auto events = db.prepare("SELECT " + std::string(kWorkbenchEventColumns) +
                             " FROM workbench_events WHERE run_id=?1 ORDER BY event_seq");
    if (!events) return fail_from(events);
    for (WorkbenchRunWithEvents& entry : listed) {
      // Needed from the second run on, when the statement has been stepped to its end and would
      // refuse a new binding. The id it borrows lives in `listed`, which does not grow during this
      // loop, so the text stays in place.
      events->reset();
      if (auto bound = sqlite::bind(*events, entry.run.id); !bound) {
        return fail_from(bound);
      }
      for (;;) {
        auto event = optional_row(*events, workbench_event_from_row);
        if (!event) return fail_from(event);
        if (!*event) break;
        entry.events.push_back(std::move(**event));
      }
    }
    return listed;
  });
}

}  // namespace pelm::store
