/*
 * Turns the current row of a SQLite statement, or each row it yields, into typed records. A row
 * with JSON columns passes through two stages: a reader fills a raw struct with the plain columns
 * and copies of the JSON texts, then the decode overload for that struct parses the texts and
 * hands the record out. Rows without JSON go straight to the record. Columns are read by position,
 * so each reader must keep the order of its select list in the header. Both stages hold on to
 * their first error and report it through status(), which has to be checked before the result is
 * used.
 */
#include "store/rows.hpp"

#include <functional>
#include <utility>

#include "store/workspace_store.hpp"

namespace pelm::store {
namespace {

using records::AssetRecord;
using records::GenerationInputRecord;
using records::GenerationSlotRecord;
using records::ProjectRecord;
using records::ProjectSummaryRecord;
using records::WorkspaceStateRecord;

// Reads the columns of one row, keeping the first failure; later reads are skipped once one
// has failed.
class RowReader {
 public:
  // Holds the statement by reference and never steps it, so the row read is the one the statement
  // stands on when the mapper is called.
  explicit RowReader(const sqlite::Statement& row) : row_(row) {}

  std::string text(int index) { return take(row_.text(index)); }
  std::optional<std::string> optional_text(int index) { return take(row_.optional_text(index)); }
  std::int64_t integer(int index) { return take(row_.integer(index)); }
  std::optional<std::int64_t> optional_integer(int index) {
    return take(row_.optional_integer(index));
  }
  // JSON column text, copied; its UTF-8 is checked when it is decoded.
  std::string json_text(int index) {
    // SQLite's column text is valid only until the statement moves on, while map_rows keeps raw
    // rows across steps, so the string must own its bytes. After a failure take gives an empty
    // value and this an empty string, which status() then keeps from being used.
    auto raw = take(row_.raw_text(index));
    return std::string(raw);
  }
  std::optional<std::string> optional_json_text(int index) {
    auto raw = take(row_.optional_raw_text(index));
    // SQL NULL stays distinct from empty text: NULL gives nullopt, while an empty column gives an
    // engaged optional that still goes to the JSON decoder.
    if (!raw) return std::nullopt;
    return std::string(*raw);
  }

  // Callable on an rvalue only, because it moves the error out: it is the last call on a reader,
  // made once after the final column.
  Result<void> status() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  template <class T>
  T take(Result<T> value) {
    // The first error wins: if columns 2 and 5 both fail, column 2's error is reported and column
    // 5's is dropped.
    if (error_) return T{};
    if (!value) {
      error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }

  const sqlite::Statement& row_;
  std::optional<Error> error_;
};

// Decodes JSON column texts in order, keeping the first failure.
class JsonDecoder {
 public:
  // Parses into the caller's value and writes to it only on success; a failed text, and those
  // after it, leave their targets as they were. The call order therefore decides which error is
  // reported when several texts are bad.
  void decode(const std::string& text, json::Value& into) {
    if (error_) return;
    auto value = deserialize_repository_json(text);
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    into = std::move(*value);
  }
  // As with RowReader, consumes the decoder; a record must not be handed out before this has been
  // checked, since some of its JSON fields may still be unset.
  Result<void> status() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  std::optional<Error> error_;
};

// A row whose columns are read and whose JSON texts wait to be decoded.
using RawProject = ProjectRowText;
// Each raw struct owns its texts and holds no view into the statement, so it stays valid after the
// statement steps on or is reset.
struct RawWorkspaceState {
  WorkspaceStateRecord record;
  std::string value_json;
};
struct RawGenerationInput {
  GenerationInputRecord record;
  std::string input_json;
};
struct RawGenerationSlot {
  GenerationSlotRecord record;
  std::string object_binding_json;
  std::string input_json;
  std::string prompt_json;
  std::string references_json;
  // The one JSON text here that may be absent; nullopt means the column was NULL.
  std::optional<std::string> current_result_json;
};
// The input text is kept only so that decode can pick the operation out of it; the head itself
// carries no input document.
struct RawGenerationSlotHead {
  GenerationSlotHead record;
  std::string input_json;
};
struct RawWorkbenchEvent {
  WorkbenchEventRecord record;
  std::string payload_json;
};
struct RawOutboxItem {
  SyncOutboxItem record;
  std::string payload_json;
};

// Indexes follow kProjectColumns, where document_json is column 4 and the timestamps come after it
// at 5 and 6. A column added to the list shifts every index behind it.
Result<RawProject> raw_project_from_row(const sqlite::Statement& row) {
  RowReader r(row);
  RawProject raw;
  raw.record.id = r.text(0);
  raw.record.name = r.text(1);
  raw.record.schema_version = r.integer(2);
  raw.record.revision = r.integer(3);
  raw.document_json = r.json_text(4);
  raw.record.created_at = r.text(5);
  raw.record.updated_at = r.text(6);
  // Without this check a row with a failed column would pass as a record with empty strings and
  // zeros in it.
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

// Overloads of decode are chosen by the raw type, which is how map_row and map_rows find the right
// one; a new raw struct needs its own overload before it can be used with them.
Result<ProjectRecord> decode(RawProject&& raw) {
  JsonDecoder d;
  d.decode(raw.document_json, raw.record.document);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  // A named rvalue reference's member is not moved implicitly, so the move is spelled out to avoid
  // copying the document.
  return std::move(raw.record);
}

// Follows kProjectSummaryColumns, which has no document_json, so created_at is column 4 here and
// not 5 as in the full project row.
Result<ProjectSummaryRecord> read_project_summary(const sqlite::Statement& row) {
  RowReader r(row);
  ProjectSummaryRecord record;
  record.id = r.text(0);
  record.name = r.text(1);
  record.schema_version = r.integer(2);
  record.revision = r.integer(3);
  record.created_at = r.text(4);
  record.updated_at = r.text(5);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return record;
}

Result<RawWorkspaceState> read_workspace_state(const sqlite::Statement& row) {
  RowReader r(row);
  RawWorkspaceState raw;
  raw.record.key = r.text(0);
  raw.value_json = r.json_text(1);
  raw.record.revision = r.integer(2);
  raw.record.updated_at = r.text(3);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<WorkspaceStateRecord> decode(RawWorkspaceState&& raw) {
  JsonDecoder d;
  d.decode(raw.value_json, raw.record.value);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  return std::move(raw.record);
}

Result<RawGenerationInput> read_generation_input(const sqlite::Statement& row) {
  RowReader r(row);
  RawGenerationInput raw;
  raw.record.id = r.text(0);
  raw.record.project_id = r.text(1);
  raw.record.scene_id = r.text(2);
  raw.record.node_id = r.text(3);
  raw.input_json = r.json_text(4);
  raw.record.requested_at = r.text(5);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<GenerationInputRecord> decode(RawGenerationInput&& raw) {
  JsonDecoder d;
  d.decode(raw.input_json, raw.record.input);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  return std::move(raw.record);
}

// Follows kGenerationSlotColumns: five JSON texts in a run at 8 to 12, of which only the last may
// be NULL, with the timestamps behind them.
Result<RawGenerationSlot> read_generation_slot(const sqlite::Statement& row) {
  RowReader r(row);
  RawGenerationSlot raw;
  raw.record.id = r.text(0);
  raw.record.project_id = r.text(1);
  raw.record.definition_id = r.text(2);
  raw.record.instance_key = r.text(3);
  raw.record.revision = r.integer(4);
  raw.record.edit_status = r.text(5);
  raw.record.readiness_status = r.text(6);
  raw.record.capability = r.text(7);
  raw.object_binding_json = r.json_text(8);
  raw.input_json = r.json_text(9);
  raw.prompt_json = r.json_text(10);
  raw.references_json = r.json_text(11);
  raw.current_result_json = r.optional_json_text(12);
  raw.record.created_at = r.text(13);
  raw.record.updated_at = r.text(14);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<GenerationSlotRecord> decode(RawGenerationSlot&& raw) {
  JsonDecoder d;
  d.decode(raw.object_binding_json, raw.record.object_binding);
  d.decode(raw.input_json, raw.record.input);
  d.decode(raw.prompt_json, raw.record.prompt);
  d.decode(raw.references_json, raw.record.references);
  // A NULL column leaves current_result as constructed. The JSON text null is different: it is
  // decoded and its null value is assigned.
  if (raw.current_result_json) {
    json::Value result;
    d.decode(*raw.current_result_json, result);
    // Also reached when the decode failed, with result still null; the status check below then
    // returns the error and this record is never handed out.
    raw.record.current_result = std::move(result);
  }
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  return std::move(raw.record);
}

// Follows kGenerationSlotHeadColumns, whose order differs from the full slot's: instance_key is
// last at 9 here but 3 there, so revision is 3 here and 4 there.
Result<RawGenerationSlotHead> read_generation_slot_head(const sqlite::Statement& row) {
  RowReader r(row);
  RawGenerationSlotHead raw;
  raw.record.id = r.text(0);
  raw.record.project_id = r.text(1);
  raw.record.definition_id = r.text(2);
  raw.record.revision = r.integer(3);
  raw.record.edit_status = r.text(4);
  raw.record.readiness_status = r.text(5);
  raw.record.capability = r.text(6);
  raw.input_json = r.json_text(7);
  // Column 8 is the typeof comparison, which SQLite answers with 1 or 0, so the result is known to
  // exist without its text being loaded.
  raw.record.has_result = r.integer(8) != 0;
  raw.record.instance_key = r.text(9);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<GenerationSlotHead> decode(RawGenerationSlotHead&& raw) {
  JsonDecoder d;
  json::Value input;
  d.decode(raw.input_json, input);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  // Malformed JSON has already failed the row above, but well-formed input of another shape is
  // accepted: an array, an object without operation, or one whose operation is a number leaves the
  // field as constructed.
  if (input.is_object()) {
    auto operation = input.find("operation");
    if (operation != input.end() && operation->is_string()) {
      raw.record.operation = operation->get<std::string>();
    }
  }
  return std::move(raw.record);
}

Result<AssetRecord> read_asset(const sqlite::Statement& row) {
  RowReader r(row);
  AssetRecord record;
  record.id = r.text(0);
  // Optional reads are used where NULL is a legal value, here and for width, height and
  // duration_ms; a NULL is then kept as nullopt instead of being read as text or a number.
  record.project_id = r.optional_text(1);
  record.name = r.text(2);
  record.kind = r.text(3);
  record.hash = r.text(4);
  record.mime = r.text(5);
  record.size = r.integer(6);
  record.width = r.optional_integer(7);
  record.height = r.optional_integer(8);
  record.duration_ms = r.optional_integer(9);
  record.relative_path = r.text(10);
  record.created_at = r.text(11);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return record;
}

Result<RawWorkbenchEvent> read_workbench_event(const sqlite::Statement& row) {
  RowReader r(row);
  RawWorkbenchEvent raw;
  raw.record.run_id = r.text(0);
  raw.record.event_seq = r.integer(1);
  raw.record.event_type = r.text(2);
  raw.payload_json = r.json_text(3);
  raw.record.created_at = r.text(4);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<WorkbenchEventRecord> decode(RawWorkbenchEvent&& raw) {
  JsonDecoder d;
  d.decode(raw.payload_json, raw.record.payload);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  return std::move(raw.record);
}

// Follows kOutboxColumns; the four optional texts at 7 to 10 keep NULL apart from an empty string.
Result<RawOutboxItem> read_outbox_item(const sqlite::Statement& row) {
  RowReader r(row);
  RawOutboxItem raw;
  raw.record.id = r.text(0);
  raw.record.project_id = r.optional_text(1);
  raw.record.device_id = r.text(2);
  raw.record.operation_type = r.text(3);
  raw.payload_json = r.json_text(4);
  raw.record.idempotency_key = r.text(5);
  raw.record.attempt_count = r.integer(6);
  raw.record.next_attempt_at = r.optional_text(7);
  raw.record.delivered_at = r.optional_text(8);
  raw.record.frozen_reason = r.optional_text(9);
  raw.record.last_error = r.optional_text(10);
  raw.record.created_at = r.text(11);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return raw;
}

Result<SyncOutboxItem> decode(RawOutboxItem&& raw) {
  JsonDecoder d;
  d.decode(raw.payload_json, raw.record.payload);
  if (auto s = std::move(d).status(); !s) return fail_from(s);
  return std::move(raw.record);
}

// Reads then decodes one row.
template <class Read>
auto map_row(const sqlite::Statement& row, Read read) {
  auto raw = read(row);
  using Decoded = decltype(decode(std::move(*raw)));
  // Both returns must have the same type for auto to be deduced, hence the error is wrapped in the
  // decoded result type by name.
  if (!raw) return Decoded(fail_from(raw));
  return decode(std::move(*raw));
}

// No step after a row's decoding.
struct NoStep {
  // Lets map_rows call `then` unconditionally, with or without a step given.
  template <class Record>
  Result<void> operator()(Record&) const {
    return {};
  }
};

// Collects every raw row, then decodes them in order, running `then` on each record as soon as
// it is decoded.
template <class Read, class Then = NoStep>
auto map_rows(sqlite::Statement& statement, Read read, Then then = {}) {
  using Raw = typename decltype(read(statement))::value_type;
  using Record = typename decltype(decode(std::declval<Raw&&>()))::value_type;
  using Out = Result<std::vector<Record>>;
  // Two passes over the rows mean that a read error anywhere comes before every decode error: if
  // row 1 holds bad JSON and row 3 a column of the wrong type, row 3's error is returned and
  // `then` has not run at all. The cost is that the JSON texts of all rows are in memory at once.
  std::vector<Raw> raws;
  for (;;) {
    // Two different endings: an error in the step fails the list, while a successful false means
    // the rows are exhausted. A statement without rows gives an empty list, not an error.
    auto has_row = statement.step();
    if (!has_row) return Out(fail_from(has_row));
    if (!*has_row) break;
    auto raw = read(statement);
    if (!raw) return Out(fail_from(raw));
    raws.push_back(std::move(*raw));
  }
  std::vector<Record> out;
  out.reserve(raws.size());
  // The statement is finished by now, so nothing below touches it. decode moves the record out of
  // raw, but the JSON texts stay in raws until the function returns.
  for (auto& raw : raws) {
    auto record = decode(std::move(raw));
    if (!record) return Out(fail_from(record));
    // The step gets the record by reference and may change it before it is stored. If it fails on
    // the third row, it has already run on the first two, and their records are discarded with the
    // list.
    if (auto done = then(*record); !done) return Out(fail_from(done));
    out.push_back(std::move(*record));
  }
  return Out(std::move(out));
}

// Rows without JSON columns need no decoding step.
template <class Read>
auto plain_rows(sqlite::Statement& statement, Read read) {
  using Record = typename decltype(read(statement))::value_type;
  using Out = Result<std::vector<Record>>;
  std::vector<Record> out;
  // One pass is enough, since there is no decoding to put off; rows read before a failure are
  // dropped with the list.
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return Out(fail_from(has_row));
    if (!*has_row) break;
    auto record = read(statement);
    if (!record) return Out(fail_from(record));
    out.push_back(std::move(*record));
  }
  return Out(std::move(out));
}

}  // namespace

Result<ProjectRecord> project_from_row(const sqlite::Statement& row) {
  return map_row(row, raw_project_from_row);
}
// Stops after the first stage, so malformed JSON in the document does not fail here; the caller
// meets it when decoding the text.
Result<ProjectRowText> project_text_from_row(const sqlite::Statement& row) {
  return raw_project_from_row(row);
}
Result<WorkspaceStateRecord> workspace_state_from_row(const sqlite::Statement& row) {
  return map_row(row, read_workspace_state);
}
Result<GenerationInputRecord> generation_input_from_row(const sqlite::Statement& row) {
  return map_row(row, read_generation_input);
}
Result<GenerationSlotRecord> generation_slot_from_row(const sqlite::Statement& row) {
  return map_row(row, read_generation_slot);
}
Result<AssetRecord> asset_from_row(const sqlite::Statement& row) {
  return read_asset(row);
}
// Follows kWorkbenchRunColumns; with no JSON column there is no raw struct and no decode.
Result<WorkbenchRunRecord> workbench_run_from_row(const sqlite::Statement& row) {
  RowReader r(row);
  WorkbenchRunRecord record;
  record.id = r.text(0);
  record.project_id = r.text(1);
  record.workflow_id = r.text(2);
  record.status = r.text(3);
  record.committed_revision = r.integer(4);
  record.idempotency_key = r.text(5);
  record.created_at = r.text(6);
  record.updated_at = r.text(7);
  if (auto s = std::move(r).status(); !s) return fail_from(s);
  return record;
}
Result<WorkbenchEventRecord> workbench_event_from_row(const sqlite::Statement& row) {
  return map_row(row, read_workbench_event);
}
Result<SyncOutboxItem> outbox_item_from_row(const sqlite::Statement& row) {
  return map_row(row, read_outbox_item);
}

Result<std::vector<ProjectRecord>> projects_from_rows(sqlite::Statement& statement) {
  return map_rows(statement, raw_project_from_row);
}
Result<std::vector<ProjectRecord>> projects_from_rows(
    sqlite::Statement& statement, const std::function<Result<void>(ProjectRecord&)>& then) {
  // `then` is copied into map_rows and called once per decoded project. An empty std::function
  // would throw std::bad_function_call at the first one, though not on an empty result.
  return map_rows(statement, raw_project_from_row, then);
}
Result<std::vector<ProjectSummaryRecord>> project_summaries_from_rows(
    sqlite::Statement& statement) {
  return plain_rows(statement, read_project_summary);
}
Result<std::vector<GenerationInputRecord>> generation_inputs_from_rows(
    sqlite::Statement& statement) {
  return map_rows(statement, read_generation_input);
}
Result<std::vector<GenerationSlotRecord>> generation_slots_from_rows(sqlite::Statement& statement) {
  return map_rows(statement, read_generation_slot);
}
Result<std::vector<GenerationSlotHead>> generation_slot_heads_from_rows(
    sqlite::Statement& statement) {
  // Each head's input is still parsed in full, so one slot with malformed input fails the whole
  // list.
  return map_rows(statement, read_generation_slot_head);
}
Result<std::vector<AssetRecord>> assets_from_rows(sqlite::Statement& statement) {
  return plain_rows(statement, read_asset);
}
Result<std::vector<SyncOutboxItem>> outbox_items_from_rows(sqlite::Statement& statement) {
  return map_rows(statement, read_outbox_item);
}

}  // namespace pelm::store
