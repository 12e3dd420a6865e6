#include "store/workspace_store.hpp"
#include "json/json.hpp"

#include <sqlite3.h>

#include "base/utf8.hpp"

namespace pelm::store {
namespace {

// pelm_lower(text): full Unicode lower-casing (utf8::to_lower), where SQLite's LOWER only
// folds ASCII. NULL stays NULL.
void sql_unicode_lower(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (bytes == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  const std::string lowered = utf8::to_lower(text);
  sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The connection's update hook: every row written to the inputs' table reaches the memo. SQLite
// calls it from within a statement's step, so under the store's mutex, held by whoever runs it.
void input_row_written(void* memo, int operation, const char* /*database*/, const char* table,
                       sqlite3_int64 rowid) {
  if (std::string_view(table) != "generation_inputs") return;
  static_cast<RunNowMemo*>(memo)->row_changed(operation, rowid);
}

}  // namespace

// Only the new, not yet shared, state is touched: nothing else can hold its mutex.
void WorkspaceStore::watch_input_rows() NO_THREAD_SAFETY_ANALYSIS {
  sqlite3_update_hook(state_->connection.handle(), &input_row_written, &state_->run_now_memo);
}

std::string WorkspaceStore::now_rfc3339() const {
  return time::now_rfc3339(*state_->clock);
}

std::string WorkspaceStore::new_id(std::string_view prefix) const {
  return state_->ids ? state_->ids->new_id(prefix) : ids::new_id(prefix);
}

std::string WorkspaceStore::new_uuid() const {
  if (!state_->ids) return ids::uuid_v4();
  // The id source makes prefixed ids only: "<prefix>_<uuid>".
  constexpr std::string_view kPrefix = "key";
  return state_->ids->new_id(kPrefix).substr(kPrefix.size() + 1);
}

Result<WorkspaceStore> new_workspace_store(sqlite::Connection connection, StoreSeams seams) {
  const int rc = sqlite3_create_function_v2(connection.handle(), "pelm_lower", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            nullptr, &sql_unicode_lower, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(connection.last_message());
  WorkspaceStore store(
      std::make_shared<WorkspaceStore::State>(std::move(connection), std::move(seams)));
  store.watch_input_rows();
  return store;
}

std::string serialize_repository_json(const json::Value& value) {
  return json::write(value);
}

Result<json::Value> deserialize_repository_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()).wrap("deserialize_repository_json"));
  return value;
}

}  // namespace pelm::store
