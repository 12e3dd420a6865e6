/*
 * Brings a workspace database to the current schema and gives its connection back.
 * initialize_project_schema first asks has_table whether the table of paid request sends exists,
 * then runs the batch, and fills that table from the stored runs if it was missing before. The
 * order matters: after the batch the table is there in either case, so the question could no
 * longer tell an older workspace from a current one. An error at one step ends the call and is
 * wrapped with the function's name.
 */
#include "store/schema.hpp"

#include <utility>

namespace pelm::store {

// IF NOT EXISTS looks at the name alone, so a column added here does not reach a table that a
// workspace already has. foreign_keys and synchronous hold for one connection and must be set on
// each new one, while WAL mode stays in the file. The CASE around json_extract keeps malformed
// input_json from failing the insert; its index key is NULL instead. IFNULL is needed in the asset
// index because a unique index treats NULLs as distinct: two rows (NULL, h, image/h.png) would
// both be accepted, but as ('', h, image/h.png) the second is refused.
const char* const kProjectSchemaSql = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA synchronous = NORMAL;

CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  document_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workspace_state (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS generation_inputs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  scene_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  input_json TEXT NOT NULL,
  requested_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS generation_inputs_project_requested_idx
  ON generation_inputs(project_id, requested_at DESC);
CREATE INDEX IF NOT EXISTS generation_inputs_node_requested_idx
  ON generation_inputs(node_id, requested_at DESC);
CREATE INDEX IF NOT EXISTS generation_inputs_slot_revision_idx
  ON generation_inputs(project_id,
    (CASE WHEN json_valid(input_json) THEN json_extract(input_json, '$.slotId') END),
    (CASE WHEN json_valid(input_json) THEN json_extract(input_json, '$.revision') END));

CREATE TABLE IF NOT EXISTS generation_slots (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  definition_id TEXT NOT NULL,
  instance_key TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  edit_status TEXT NOT NULL DEFAULT 'committed',
  readiness_status TEXT NOT NULL,
  capability TEXT NOT NULL,
  object_binding_json TEXT NOT NULL,
  input_json TEXT NOT NULL,
  prompt_json TEXT NOT NULL,
  references_json TEXT NOT NULL,
  current_result_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(project_id, definition_id, instance_key)
);
CREATE INDEX IF NOT EXISTS generation_slots_project_updated_idx
  ON generation_slots(project_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS generation_slots_unfinished_idx
  ON generation_slots(project_id, updated_at DESC)
  WHERE readiness_status = 'ready' AND current_result_json IS NULL;

CREATE TABLE IF NOT EXISTS generation_slot_history (
  id TEXT PRIMARY KEY,
  slot_id TEXT NOT NULL REFERENCES generation_slots(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  snapshot_json TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS generation_slot_history_slot_revision_idx
  ON generation_slot_history(slot_id, revision DESC);

CREATE TABLE IF NOT EXISTS workbench_runs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  workflow_id TEXT NOT NULL,
  status TEXT NOT NULL,
  committed_revision INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS workbench_runs_project_created_idx
  ON workbench_runs(project_id, created_at DESC);

CREATE TABLE IF NOT EXISTS workbench_events (
  run_id TEXT NOT NULL REFERENCES workbench_runs(id) ON DELETE CASCADE,
  event_seq INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(run_id, event_seq)
);

-- When each attempt of a paid request of the scheduler left, by its run's idempotency key: its
-- run says nothing of it, and a run cut off before its first attempt left was not paid. A failed
-- run taken up again keeps its key: the attempts of each of its tries are kept.
CREATE TABLE IF NOT EXISTS paid_request_sends (
  request_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  at TEXT NOT NULL,
  after TEXT,
  PRIMARY KEY(request_id, at, attempt)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  hash TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  width INTEGER,
  height INTEGER,
  duration_ms INTEGER,
  relative_path TEXT NOT NULL,
  created_at TEXT NOT NULL
);
DROP INDEX IF EXISTS assets_hash_path_unique;
CREATE UNIQUE INDEX IF NOT EXISTS assets_project_hash_path_unique
  ON assets(IFNULL(project_id, ''), hash, relative_path);
CREATE INDEX IF NOT EXISTS assets_project_created_idx
  ON assets(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS assets_kind_created_idx
  ON assets(kind, created_at DESC);

CREATE TABLE IF NOT EXISTS scene_snapshots (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  scene_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS scene_operations (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  operation_id TEXT NOT NULL,
  scene_id TEXT NOT NULL,
  base_revision INTEGER NOT NULL,
  next_revision INTEGER NOT NULL,
  operation_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(project_id, operation_id)
);
CREATE INDEX IF NOT EXISTS scene_operations_revision_idx
  ON scene_operations(project_id, scene_id, next_revision);
CREATE INDEX IF NOT EXISTS scene_operations_created_idx
  ON scene_operations(project_id, created_at DESC);

CREATE TABLE IF NOT EXISTS sync_outbox (
  id TEXT PRIMARY KEY,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  device_id TEXT NOT NULL,
  operation_type TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT,
  delivered_at TEXT,
  frozen_reason TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS sync_outbox_pending_idx
  ON sync_outbox(delivered_at, frozen_reason, next_attempt_at, created_at);
)sql";

namespace {

// Looks the name up in SQLite's own catalogue, where the type filter keeps an index or view of
// that name from counting. The comparison is case-sensitive, so the name must be spelled as in its
// CREATE TABLE.
Result<bool> has_table(sqlite::Connection& connection, std::string_view name) {
  auto query = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!query) return fail_from(query);
  // The text is bound without a copy, so the caller's characters have to stay alive until the step
  // below is done.
  if (auto bound = query->bind_text(1, name); !bound) return fail_from(bound);
  // A row means the table exists, and running out of rows gives false rather than an error. The
  // statement is reset as it leaves scope, so this read is no longer open when the schema batch
  // runs.
  return query->step();
}

}  // namespace

Result<sqlite::Connection> initialize_project_schema(sqlite::Connection connection) {
  // This is also the function's first read of the file, so a file that is not a database fails
  // here, before the batch.
  auto had_sends = has_table(connection, "paid_request_sends");
  if (!had_sends) return fail(std::move(had_sends.error()).wrap("initialize_project_schema"));
  auto done = connection.execute_batch(kProjectSchemaSql);
  if (!done) return fail(std::move(done.error()).wrap("initialize_project_schema"));
  // The insert needs both tables, so it can only follow the batch; on a new database it selects no
  // runs. A failed run with the key k-failed becomes the row (k-failed, 0, its created_at, NULL),
  // the creation time serving as the time of sending.
  if (!*had_sends) {
    // A workspace of a version that kept no attempts: each run it left past "queued" may have
    // sent its request, so it counts as sent once rather than read as never paid.
    auto kept = connection.execute(
        "INSERT OR IGNORE INTO paid_request_sends(request_id,attempt,at,after) "
        "SELECT idempotency_key,0,created_at,NULL FROM workbench_runs WHERE status<>'queued'");
    if (!kept) return fail(std::move(kept.error()).wrap("initialize_project_schema"));
  }
  // A by-value parameter is moved into the result, so its destructor finds no handle left to
  // close.
  return connection;
}

}  // namespace pelm::store
