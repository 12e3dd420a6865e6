#pragma once
// Row mapping: each record is read from its columns in a fixed select order (the column lists
// below), JSON columns decoded with deserialize_repository_json. A column that does not hold
// its type, or text that is not valid UTF-8, fails the row.
//
// Thread safety: the records are plain values.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/assets.hpp"
#include "records/generation.hpp"
#include "records/projects.hpp"
#include "records/workspace_state.hpp"
#include "store/generation.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

// One workbench_runs row.
struct WorkbenchRunRecord {
  std::string id;
  std::string project_id;
  std::string workflow_id;
  std::string status;
  std::int64_t committed_revision = 0;
  std::string idempotency_key;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const WorkbenchRunRecord&, const WorkbenchRunRecord&) = default;
};

// One workbench_events row.
struct WorkbenchEventRecord {
  std::string run_id;
  std::int64_t event_seq = 0;
  std::string event_type;
  json::Value payload;
  std::string created_at;
};

// One sync_outbox row.
struct SyncOutboxItem {
  std::string id;
  std::optional<std::string> project_id;
  std::string device_id;
  std::string operation_type;
  json::Value payload;
  std::string idempotency_key;
  std::int64_t attempt_count = 0;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> delivered_at;
  std::optional<std::string> frozen_reason;
  std::optional<std::string> last_error;
  std::string created_at;
};

// Select lists, in mapping order.
inline constexpr std::string_view kProjectColumns =
    "id,name,schema_version,revision,document_json,created_at,updated_at";
inline constexpr std::string_view kProjectSummaryColumns =
    "id,name,schema_version,revision,created_at,updated_at";
inline constexpr std::string_view kWorkspaceStateColumns = "key,value_json,revision,updated_at";
inline constexpr std::string_view kGenerationInputColumns =
    "id,project_id,scene_id,node_id,input_json,requested_at";
inline constexpr std::string_view kGenerationSlotColumns =
    "id,project_id,definition_id,instance_key,revision,edit_status,readiness_status,capability,"
    "object_binding_json,input_json,prompt_json,references_json,current_result_json,created_at,"
    "updated_at";
// The result column is only asked for its type, which SQLite answers from the record's header
// without reading the value (a test for NULL would read it, megabytes through overflow pages).
inline constexpr std::string_view kGenerationSlotHeadColumns =
    "id,project_id,definition_id,revision,edit_status,readiness_status,capability,input_json,"
    "typeof(current_result_json)<>'null',instance_key";
inline constexpr std::string_view kAssetColumns =
    "id,project_id,name,kind,hash,mime,size,width,height,duration_ms,relative_path,created_at";
inline constexpr std::string_view kWorkbenchRunColumns =
    "id,project_id,workflow_id,status,committed_revision,idempotency_key,created_at,updated_at";
inline constexpr std::string_view kWorkbenchEventColumns =
    "run_id,event_seq,event_type,payload_json,created_at";
inline constexpr std::string_view kOutboxColumns =
    "id,project_id,device_id,operation_type,payload_json,idempotency_key,attempt_count,"
    "next_attempt_at,delivered_at,frozen_reason,last_error,created_at";

// A projects row whose document is left as the column's text, not yet decoded (nor its UTF-8
// checked).
struct ProjectRowText {
  records::ProjectRecord record;  // its document null
  std::string document_json;
};

// Single-row mappers: the statement's current row.
Result<records::ProjectRecord> project_from_row(const sqlite::Statement& row);
Result<ProjectRowText> project_text_from_row(const sqlite::Statement& row);
Result<records::WorkspaceStateRecord> workspace_state_from_row(const sqlite::Statement& row);
Result<records::GenerationInputRecord> generation_input_from_row(const sqlite::Statement& row);
Result<records::GenerationSlotRecord> generation_slot_from_row(const sqlite::Statement& row);
Result<records::AssetRecord> asset_from_row(const sqlite::Statement& row);
Result<WorkbenchRunRecord> workbench_run_from_row(const sqlite::Statement& row);
Result<WorkbenchEventRecord> workbench_event_from_row(const sqlite::Statement& row);
Result<SyncOutboxItem> outbox_item_from_row(const sqlite::Statement& row);

// List reads: every row is read first, then the JSON columns are decoded row by row in result
// order; the first failure fails the list.
Result<std::vector<records::ProjectRecord>> projects_from_rows(sqlite::Statement& statement);
// The same, running `then` on each project right after its document is decoded, before the
// next row's; its failure fails the list.
Result<std::vector<records::ProjectRecord>> projects_from_rows(
    sqlite::Statement& statement, const std::function<Result<void>(records::ProjectRecord&)>& then);
Result<std::vector<records::ProjectSummaryRecord>> project_summaries_from_rows(
    sqlite::Statement& statement);
Result<std::vector<records::GenerationInputRecord>> generation_inputs_from_rows(
    sqlite::Statement& statement);
Result<std::vector<records::GenerationSlotRecord>> generation_slots_from_rows(
    sqlite::Statement& statement);
Result<std::vector<GenerationSlotHead>> generation_slot_heads_from_rows(
    sqlite::Statement& statement);
Result<std::vector<records::AssetRecord>> assets_from_rows(sqlite::Statement& statement);
Result<std::vector<SyncOutboxItem>> outbox_items_from_rows(sqlite::Statement& statement);

// Steps once: the mapped row, or none when the statement yields no row.
template <class Mapper>
auto optional_row(sqlite::Statement& statement, Mapper mapper)
    -> Result<std::optional<typename decltype(mapper(statement))::value_type>> {
  using Record = typename decltype(mapper(statement))::value_type;
  auto has_row = statement.step();
  if (!has_row) return fail_from(has_row);
  if (!*has_row) return std::optional<Record>();
  auto record = mapper(statement);
  if (!record) return fail_from(record);
  return std::optional<Record>(std::move(*record));
}

// Steps once: the mapped row, failing with "Query returned no rows" when there is none.
template <class Mapper>
auto required_row(sqlite::Statement& statement, Mapper mapper) -> decltype(mapper(statement)) {
  auto row = optional_row(statement, mapper);
  if (!row) return fail_from(row);
  if (!*row) return fail(std::string(sqlite::kNoRows));
  return std::move(**row);
}

}  // namespace pelm::store
