/*
 * Stores generation inputs, which are rows holding a JSON object, and generation slots, which
 * carry a revision number that guards each save. A slot save compares the caller's base revision,
 * copies the old content to the history and writes the next revision in one transaction; a result
 * is later attached only to the revision it was made for. Other functions find the input rows of a
 * request or of a slot revision, keeping the latter in the store's memo. The last group compares
 * slots bound to scene nodes with the project's saved scene.
 */
#include "store/generation.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "store/rows.hpp"
#include "store/scene_snapshot.hpp"
#include "store/transaction.hpp"

namespace pelm::store {
namespace {

using records::GenerationInputRecord;
using records::GenerationSlotRecord;

const std::string kSelectInputs =
    "SELECT " + std::string(kGenerationInputColumns) + " FROM generation_inputs";
const std::string kSelectSlots =
    "SELECT " + std::string(kGenerationSlotColumns) + " FROM generation_slots";

Result<std::optional<GenerationInputRecord>> read_input(sqlite::Connection& db,
                                                        std::string_view id) {
  auto select = db.prepare(kSelectInputs + " WHERE id=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
  return optional_row(*select, generation_input_from_row);
}

Result<std::optional<GenerationSlotRecord>> read_slot(sqlite::Connection& db, std::string_view id) {
  auto select = db.prepare(kSelectSlots + " WHERE id=?1");
  if (!select) return fail_from(select);
  if (auto bound = sqlite::bind(*select, id); !bound) return fail_from(bound);
  return optional_row(*select, generation_slot_from_row);
}

// Appends `input` (its identity checked) and reads it back.
Result<GenerationInputRecord> insert_input(sqlite::Connection& db,
                                           const GenerationInputRecord& input) {
  // The identity is checked before anything is prepared, so a blank member writes nothing. The
  // JSON input itself is not checked here.
  if (utf8::is_blank(input.id) || utf8::is_blank(input.project_id) ||
      utf8::is_blank(input.scene_id) || utf8::is_blank(input.node_id) ||
      utf8::is_blank(input.requested_at)) {
    return fail(std::string(kGenerationInputIdentityRequired));
  }
  auto insert = db.prepare(
      "INSERT INTO generation_inputs(id,project_id,scene_id,node_id,input_json,requested_at) "
      "VALUES(?1,?2,?3,?4,?5,?6)");
  if (!insert) return fail_from(insert);
  // Bound texts are not copied: the JSON text lives until the row is written.
  const std::string input_json = serialize_repository_json(input.input);
  auto bound = sqlite::bind(*insert, input.id, input.project_id, input.scene_id, input.node_id,
                            input_json, input.requested_at);
  if (!bound) return fail_from(bound);
  if (auto ran = insert->run(); !ran) return fail_from(ran);
  // The caller gets the row as the database holds it, read by the id just inserted, and not a copy
  // of the argument.
  auto row = read_input(db, input.id);
  if (!row) return fail_from(row);
  if (!*row) return fail(std::string(kGenerationInputAppendReadbackMissing));
  return std::move(**row);
}

// The four JSON texts a slot save writes.
struct SlotTexts {
  // save_generation_slot fills these members by position. All four are strings, so a changed order
  // would still compile and put texts into the wrong columns.
  std::string object_binding;
  std::string input;
  std::string prompt;
  std::string references;
};

// The writes of a slot save, inside its transaction.
Result<void> write_slot(const WorkspaceStore& store, sqlite::Connection& db,
                        const records::GenerationSlotSave& save, const std::string& new_id,
                        const SlotTexts& texts, const std::string& now) {
  // The slot is looked up by project, definition and instance key, not by id. new_id is used only
  // when this finds nothing; an existing slot keeps its own id.
  auto select = db.prepare(
      "SELECT id,revision FROM generation_slots WHERE project_id=?1 AND definition_id=?2 AND "
      "instance_key=?3");
  if (!select) return fail_from(select);
  auto bound = sqlite::bind(*select, save.project_id, save.definition_id, save.instance_key);
  if (!bound) return bound;
  struct Stored {
    std::string id;
    std::int64_t revision;
  };
  auto stored = optional_row(*select, [](const sqlite::Statement& row) -> Result<Stored> {
    auto id = row.text(0);
    if (!id) return fail_from(id);
    auto revision = row.integer(1);
    if (!revision) return fail_from(revision);
    return Stored{std::move(*id), *revision};
  });
  if (!stored) return fail_from(stored);

  if (!*stored) {
    // Without a stored slot, an absent base revision or -1 means that the caller expects to create
    // it. Another number names a revision the caller has seen, so the slot it meant is not there
    // and must not be made anew.
    if (save.base_revision && *save.base_revision != -1)
      return fail(std::string(kGenerationSlotNotFound));
    // A new slot starts at revision 0, and ?11 is used twice so that both of its times are equal.
    // It writes no history, since nothing is replaced.
    auto insert = db.prepare(
        "INSERT INTO generation_slots(id,project_id,definition_id,instance_key,revision,"
        "edit_status,readiness_status,capability,object_binding_json,input_json,prompt_json,"
        "references_json,created_at,updated_at) "
        "VALUES(?1,?2,?3,?4,0,'committed',?5,?6,?7,?8,?9,?10,?11,?11)");
    if (!insert) return fail_from(insert);
    bound = sqlite::bind(*insert, new_id, save.project_id, save.definition_id, save.instance_key,
                         save.readiness_status, save.capability, texts.object_binding, texts.input,
                         texts.prompt, texts.references, now);
    if (!bound) return bound;
    if (auto ran = insert->run(); !ran) return fail_from(ran);
    return {};
  }

  const Stored& slot = **stored;
  // An existing slot is changed only by a caller who names the revision it started from. With
  // revision 3 stored, base 3 goes on and becomes 4, while base 2 is a conflict. Base -1 is a
  // conflict too, because revisions start at 0.
  if (!save.base_revision) return fail(std::string(kGenerationSlotRevisionRequired));
  if (*save.base_revision != slot.revision)
    return fail(std::string(kGenerationSlotRevisionConflict));

  const std::string history_id = store.new_id("slot_history");
  // The database copies the old content straight from the slot's row, so this must run before the
  // UPDATE that overwrites it. The columns are plain text to json_object, so the snapshot holds
  // each as a JSON string and not as a nested value; get_slot_revision_input relies on that when
  // it parses what it extracts.
  auto history = db.prepare(
      "INSERT INTO generation_slot_history(id,slot_id,revision,snapshot_json,reason,created_at) "
      "SELECT ?1,id,revision,json_object('input',input_json,'prompt',prompt_json,'references',"
      "references_json,'result',current_result_json),'replaced',?2 FROM generation_slots "
      "WHERE id=?3");
  if (!history) return fail_from(history);
  if (bound = sqlite::bind(*history, history_id, now, slot.id); !bound) return bound;
  if (auto ran = history->run(); !ran) return fail_from(ran);

  // The result is cleared because it belongs to the revision just replaced, whose snapshot above
  // has kept it. The new revision has none until set_generation_slot_result gives it one.
  auto update = db.prepare(
      "UPDATE generation_slots SET revision=?1,edit_status='committed',readiness_status=?2,"
      "capability=?3,object_binding_json=?4,input_json=?5,prompt_json=?6,references_json=?7,"
      "current_result_json=NULL,updated_at=?8 WHERE id=?9");
  if (!update) return fail_from(update);
  bound =
      sqlite::bind(*update, slot.revision + 1, save.readiness_status, save.capability,
                   texts.object_binding, texts.input, texts.prompt, texts.references, now, slot.id);
  if (!bound) return bound;
  if (auto ran = update->run(); !ran) return fail_from(ran);
  return {};
}

}  // namespace

Result<GenerationInputRecord> append_generation_input(const WorkspaceStore& store,
                                                      const GenerationInputRecord& input) {
  return store.locked([&](sqlite::Connection& db) { return insert_input(db, input); });
}

Result<void> set_generation_input_member(const WorkspaceStore& store, std::string_view id,
                                         std::string_view name, const json::Value& value) {
  // Reading, changing and writing back happen under one lock, so a member set by another thread in
  // between is not lost.
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    auto row = read_input(db, id);
    if (!row) return fail_from(row);
    // A missing row and an input that is not an object fail alike, and neither is changed.
    if (!*row || !(*row)->input.is_object())
      return fail(std::string(kGenerationInputAppendReadbackMissing));
    json::Value input = std::move((*row)->input);
    // Adds the member or replaces the one of that name; the other members are written back with
    // it.
    input[std::string(name)] = value;
    auto update = db.prepare("UPDATE generation_inputs SET input_json=?1 WHERE id=?2");
    if (!update) return fail_from(update);
    const std::string input_json = serialize_repository_json(input);
    if (auto bound = sqlite::bind(*update, input_json, id); !bound) return fail_from(bound);
    if (auto ran = update->run(); !ran) return fail_from(ran);
    return {};
  });
}

Result<std::vector<GenerationInputRecord>> list_generation_inputs(
    const WorkspaceStore& store, const records::GenerationInputQuery& query) {
  if (utf8::is_blank(query.project_id)) return fail(std::string(kGenerationInputProjectRequired));
  const std::uint64_t limit = query.limit.value_or(kDefaultGenerationInputLimit);
  if (limit < 1 || limit > kMaxGenerationInputLimit) {
    return fail(std::string(kGenerationInputLimitOutOfRange));
  }
  // A blank node id counts as none given. This one flag chooses both the statement and its
  // bindings, which must agree: the limit is ?3 with a node and ?2 without.
  const bool by_node = query.node_id && !utf8::is_blank(*query.node_id);
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<GenerationInputRecord>> {
    auto select = by_node
                      ? db.prepare(kSelectInputs +
                                   " WHERE project_id=?1 AND node_id=?2 ORDER BY requested_at DESC "
                                   "LIMIT ?3")
                      : db.prepare(kSelectInputs +
                                   " WHERE project_id=?1 ORDER BY requested_at DESC "
                                   "LIMIT ?2");
    if (!select) return fail_from(select);
    auto bound = by_node
                     ? sqlite::bind(*select, query.project_id, *query.node_id,
                                    static_cast<std::int64_t>(limit))
                     : sqlite::bind(*select, query.project_id, static_cast<std::int64_t>(limit));
    if (!bound) return fail_from(bound);
    return generation_inputs_from_rows(*select);
  });
}

namespace {

// A request's trace of the node ?2 of the project ?1 without an end (see list_open_traces_of_node).
const std::string kOpenTracesSql =
    kSelectInputs +
    " AS t WHERE t.project_id=?1 AND t.node_id=?2"
    " AND (CASE WHEN json_valid(t.input_json) THEN json_extract(t.input_json, '$.sent') END)=1"
    " AND json_type(t.input_json, '$.sent')='true'"
    " AND json_type(t.input_json, '$.requestId')='text'"
    " AND NOT EXISTS (SELECT 1 FROM generation_inputs e WHERE e.project_id=t.project_id"
    " AND e.node_id=t.node_id AND json_valid(e.input_json)"
    " AND json_extract(e.input_json, '$.requestId')=json_extract(t.input_json, '$.requestId')"
    " AND json_type(e.input_json, '$.sent') IS NOT 'true'"
    " AND json_type(e.input_json, '$.interrupted') IS NOT 'true')"
    " ORDER BY t.requested_at, t.rowid";

}  // namespace

// A trace is an input whose "sent" is true and whose "requestId" is a text. It stays open until
// the same project and node have a row with that request id in which neither "sent" nor
// "interrupted" is true. So after {requestId: r1, sent: true}, a row {requestId: r1, interrupted:
// true} leaves it open, while a row with r1 and neither member ends it.
Result<std::vector<GenerationInputRecord>> list_open_traces_of_node(const WorkspaceStore& store,
                                                                    std::string_view project_id,
                                                                    std::string_view node_id) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<GenerationInputRecord>> {
    // In this statement IS NOT matters where a member is absent: json_type then gives NULL, and a
    // plain <> would be neither true nor false, so the row that ends a trace would not count.
    // json_extract reads a true as 1, so the type test tells it from the number 1.
    auto select = db.prepare(kOpenTracesSql);
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, project_id, node_id); !bound) return fail_from(bound);
    return generation_inputs_from_rows(*select);
  });
}

Result<std::vector<GenerationInputRecord>> list_rows_of_request(const WorkspaceStore& store,
                                                                std::string_view request_id) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<GenerationInputRecord>> {
    // The CASE yields NULL for text that is not valid JSON and for a request id that is not a
    // string, so such rows simply do not match, where json_extract on invalid text would fail the
    // statement. Projects are not told apart here, and rowid settles the order of rows with equal
    // times.
    auto select = db.prepare(kSelectInputs +
                             " WHERE (CASE WHEN json_valid(input_json) AND"
                             " json_type(input_json, '$.requestId')='text'"
                             " THEN json_extract(input_json, '$.requestId') END)=?1"
                             " ORDER BY requested_at, rowid");
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, request_id); !bound) return fail_from(bound);
    return generation_inputs_from_rows(*select);
  });
}

Result<GenerationSlotRecord> save_generation_slot(const WorkspaceStore& store,
                                                  const records::GenerationSlotSave& save) {
  if (utf8::is_blank(save.project_id) || utf8::is_blank(save.definition_id) ||
      utf8::is_blank(save.instance_key) || utf8::is_blank(save.capability)) {
    return fail(std::string(kGenerationSlotIdentityRequired));
  }
  // The id, the time and the JSON texts are made before the lock is taken. The texts must also
  // outlive the statements in write_slot, because bound texts are not copied.
  const std::string new_id = save.id ? *save.id : store.new_id("slot");
  const std::string now = store.now_rfc3339();
  const SlotTexts texts{
      serialize_repository_json(save.object_binding), serialize_repository_json(save.input),
      serialize_repository_json(save.prompt), serialize_repository_json(save.references)};
  return store.locked([&](sqlite::Connection& db) -> Result<GenerationSlotRecord> {
    {
      // The history row and the changed slot belong together, so both are written before one
      // commit. Each failure on the way returns without reaching it. The inner block ends the
      // transaction object before the row is read back, still under the same lock, so no other
      // save can come between.
      auto transaction = Transaction::begin(db);
      if (!transaction) return fail_from(transaction);
      auto written = write_slot(store, db, save, new_id, texts, now);
      if (!written) return fail_from(written);
      if (auto committed = transaction->commit(); !committed) {
        return fail_from(committed);
      }
    }
    // The slot is read by its three keys, because new_id is not its id when the save changed an
    // existing slot.
    auto select =
        db.prepare(kSelectSlots + " WHERE project_id=?1 AND definition_id=?2 AND instance_key=?3");
    if (!select) return fail_from(select);
    auto bound = sqlite::bind(*select, save.project_id, save.definition_id, save.instance_key);
    if (!bound) return fail_from(bound);
    return required_row(*select, generation_slot_from_row);
  });
}

Result<std::optional<GenerationSlotRecord>> get_generation_slot(const WorkspaceStore& store,
                                                                std::string_view id) {
  return store.locked([&](sqlite::Connection& db) { return read_slot(db, id); });
}

Result<std::optional<json::Value>> get_slot_revision_input(const WorkspaceStore& store,
                                                           std::string_view slot_id,
                                                           std::int64_t revision) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::optional<json::Value>> {
    // A revision is either the slot's present one or was copied to the history when it was
    // replaced. For a slot now at revision 3, asking for 3 reads the slot itself and asking for 2
    // reads a snapshot. In both cases the column holds the input as JSON text.
    auto select = db.prepare(
        "SELECT input_json FROM generation_slots WHERE id=?1 AND revision=?2 "
        "UNION ALL SELECT json_extract(snapshot_json,'$.input') FROM generation_slot_history "
        "WHERE slot_id=?1 AND revision=?2 AND json_valid(snapshot_json) LIMIT 1");
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, slot_id, revision); !bound) return fail_from(bound);
    auto has_row = select->step();
    if (!has_row) return fail_from(has_row);
    if (!*has_row) return std::optional<json::Value>();
    auto text = select->optional_raw_text(0);
    if (!text) return fail_from(text);
    // A snapshot without an input gives NULL, which is answered like a revision that is not there.
    if (!*text) return std::optional<json::Value>();
    auto input = json::parse(**text);
    if (!input) return fail_from(input);
    return std::optional<json::Value>(std::move(*input));
  });
}

namespace {

// A project's slots (?1), of one definition when ?2 is not null, newest first, at most ?3.
std::string select_project_slots(std::string_view columns) {
  // The column list is pasted into the SQL, so callers pass one of the fixed lists; what comes
  // from a request is bound to ?1, ?2 and ?3. Each use below binds all three, with an empty
  // optional as ?2 when the definition does not matter.
  return "SELECT " + std::string(columns) +
         " FROM generation_slots"
         " WHERE project_id=?1 AND (?2 IS NULL OR definition_id=?2) "
         "ORDER BY updated_at DESC LIMIT ?3";
}

// The three kinds of slot listing share this range. The upper bound also keeps the later cast to a
// signed integer from changing the value.
bool slot_limit_in_range(std::uint64_t limit) {
  return limit >= 1 && limit <= kMaxGenerationSlotLimit;
}

// Both slot listings: the query's rules, then `map` over the selected rows.
template <class Map>
auto list_slots(const WorkspaceStore& store, const records::GenerationSlotQuery& query,
                std::string_view columns, Map map)
    -> decltype(map(std::declval<sqlite::Statement&>())) {
  using Out = decltype(map(std::declval<sqlite::Statement&>()));
  if (utf8::is_blank(query.project_id)) return fail(std::string(kGenerationSlotProjectRequired));
  const std::uint64_t limit = query.limit.value_or(kDefaultGenerationSlotLimit);
  if (!slot_limit_in_range(limit)) return fail(std::string(kGenerationSlotLimitOutOfRange));
  // The rows are mapped while the lock is held, because the statement works on the locked
  // connection. What leaves the lock is the finished list.
  return store.locked([&](sqlite::Connection& db) -> Out {
    auto select = db.prepare(select_project_slots(columns));
    if (!select) return fail_from(select);
    auto bound = sqlite::bind(*select, query.project_id, query.definition_id,
                              static_cast<std::int64_t>(limit));
    if (!bound) return fail_from(bound);
    return map(*select);
  });
}

}  // namespace

Result<std::vector<GenerationSlotRecord>> list_generation_slots(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query) {
  // The column list and the row reader are a pair: the reader takes its values from the columns
  // that this list selects.
  return list_slots(store, query, kGenerationSlotColumns, generation_slots_from_rows);
}

Result<std::vector<GenerationSlotHead>> list_generation_slot_heads(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query) {
  return list_slots(store, query, kGenerationSlotHeadColumns, generation_slot_heads_from_rows);
}

// The answer should be what one gets by taking each project's newest `limit` slots and keeping the
// unfinished ones. For a project with no more slots than that the cut removes nothing, so the
// index alone is enough. With a limit of 100 and 150 slots, though, an unfinished slot in place
// 120 must not appear, and the index cannot tell its place, since finished slots count as well.
Result<std::vector<GenerationSlotHead>> list_unfinished_slot_heads(const WorkspaceStore& store,
                                                                   std::uint64_t limit) {
  if (!slot_limit_in_range(limit)) return fail(std::string(kGenerationSlotLimitOutOfRange));
  // Through the index of the slots still without a result; a project with more slots than
  // `limit` (rare) has its newest read apart, as the per-project listing reads them.
  static const std::string unfinished =
      "SELECT " + std::string(kGenerationSlotHeadColumns) +
      " FROM generation_slots INDEXED BY generation_slots_unfinished_idx"
      " WHERE readiness_status = 'ready' AND current_result_json IS NULL"
      " AND project_id IN (SELECT id FROM projects) ORDER BY project_id, updated_at DESC";
  static const std::string crowded =
      "SELECT project_id FROM generation_slots GROUP BY project_id HAVING COUNT(*)>?1";
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<GenerationSlotHead>> {
    auto over = db.prepare(crowded);
    if (!over) return fail_from(over);
    if (auto bound = sqlite::bind(*over, static_cast<std::int64_t>(limit)); !bound)
      return fail_from(bound);
    std::set<std::string, std::less<>> crowded_projects;
    // Collects the projects that have more than `limit` slots. They are usually none, and the
    // function then ends right after the indexed read.
    for (;;) {
      auto row = over->step();
      if (!row) return fail_from(row);
      if (!*row) break;
      auto id = over->text(0);
      if (!id) return fail_from(id);
      crowded_projects.insert(std::move(*id));
    }
    auto select = db.prepare(unfinished);
    if (!select) return fail_from(select);
    auto heads = generation_slot_heads_from_rows(*select);
    if (!heads || crowded_projects.empty()) return heads;
    // The heads of crowded projects are taken out before their newest ones are added below;
    // otherwise slots would appear twice, or in spite of lying past the cut.
    std::erase_if(*heads, [&](const GenerationSlotHead& head) {
      return crowded_projects.contains(head.project_id);
    });
    auto newest = db.prepare(select_project_slots(kGenerationSlotHeadColumns));
    if (!newest) return fail_from(newest);
    // An empty optional binds NULL, which switches the definition condition off.
    const std::optional<std::string> any_definition;
    for (const std::string& project_id : crowded_projects) {
      newest->reset();
      if (auto bound =
              sqlite::bind(*newest, project_id, any_definition, static_cast<std::int64_t>(limit));
          !bound)
        return fail_from(bound);
      auto read = generation_slot_heads_from_rows(*newest);
      if (!read) return fail_from(read);
      for (GenerationSlotHead& head : *read) {
        // The same condition as in the indexed statement, applied here after LIMIT has made the
        // cut. Put into the SQL, it would let older unfinished slots move up into the places of
        // finished ones. These heads come after those of the other projects, so the whole list is
        // not ordered by project.
        if (head.readiness_status == "ready" && !head.has_result) heads->push_back(std::move(head));
      }
    }
    return heads;
  });
}

// Answers one result for each id, in the order of project_ids, so the caller can match them by
// position. A blank id or a failed read fails only its own place, and the projects after it are
// still read.
std::vector<Result<std::vector<GenerationSlotHead>>> list_generation_slot_heads_of_projects(
    const WorkspaceStore& store, std::span<const std::string> project_ids, std::uint64_t limit) {
  std::vector<Result<std::vector<GenerationSlotHead>>> out;
  out.reserve(project_ids.size());
  // Starts as the failure for a bad limit and is replaced once the store has been asked. If the
  // statement cannot be prepared for three projects, out is still empty and the loop at the end
  // puts that failure in three times. After a success out is already full, and the loop adds
  // nothing.
  Result<void> listed = fail(std::string(kGenerationSlotLimitOutOfRange));
  if (slot_limit_in_range(limit)) {
    listed = store.locked([&](sqlite::Connection& db) -> Result<void> {
      auto select = db.prepare(select_project_slots(kGenerationSlotHeadColumns));
      if (!select) return fail_from(select);
      const std::optional<std::string> any_definition;
      for (const std::string& project_id : project_ids) {
        if (utf8::is_blank(project_id)) {
          out.emplace_back(fail(std::string(kGenerationSlotProjectRequired)));
          continue;
        }
        // One prepared statement serves all the projects. SQLite refuses new bindings on a
        // statement that has been stepped until it is reset.
        select->reset();
        auto bound =
            sqlite::bind(*select, project_id, any_definition, static_cast<std::int64_t>(limit));
        if (!bound) {
          out.emplace_back(fail_from(bound));
        } else {
          out.push_back(generation_slot_heads_from_rows(*select));
        }
      }
      return {};
    });
  }
  // What failed before reaching a project fails it too.
  while (out.size() < project_ids.size())
    out.emplace_back(fail_from(std::as_const(listed)));
  return out;
}

namespace {

// The project ?1's Run now rows of the slot ?2 at its revision ?3 (a number: 2.0 is 2), in the
// order they were made; the slot id's and the revision's expressions are the index's
// (generation_inputs_slot_revision_idx), word for word. The index is named: left to itself,
// SQLite takes the project's index on requested_at for the ORDER BY and reads every input of
// the project for each slot.
const std::string kRunNowRowsSql =
    "SELECT " + std::string(kGenerationInputColumns) +
    " FROM generation_inputs INDEXED BY generation_inputs_slot_revision_idx"
    " WHERE project_id=?1"
    " AND (CASE WHEN json_valid(input_json) THEN json_extract(input_json, '$.slotId') END)=?2"
    " AND (CASE WHEN json_valid(input_json) THEN json_extract(input_json, '$.revision') END)=?3"
    " AND json_extract(input_json, '$.road')='run' AND json_type(input_json, '$.slotId')='text'"
    " AND json_type(input_json, '$.revision') IN ('integer', 'real')"
    " ORDER BY requested_at, rowid";

// The slots of the project ?1 named in the JSON array ?2 that are bound to a node of a scene of
// that project: id, scene id, node id, and when the slot's revision was saved.
constexpr std::string_view kNodeBindingsSql = R"sql(
SELECT id, json_extract(binding, '$.sceneId'), json_extract(binding, '$.nodeId'), updated_at
FROM (SELECT id, project_id, updated_at,
             CASE WHEN json_valid(object_binding_json) THEN object_binding_json END AS binding
      FROM generation_slots
      WHERE project_id = ?1 AND id IN (SELECT value FROM json_each(?2)))
WHERE json_extract(binding, '$.kind') = 'scene.node'
  AND json_type(binding, '$.projectId') = 'text'
  AND json_extract(binding, '$.projectId') = project_id
  AND json_type(binding, '$.sceneId') = 'text' AND json_type(binding, '$.nodeId') = 'text'
ORDER BY id
)sql";

// The scene ?1: its id when that is a text, and whether its "nodes" is an array.
constexpr std::string_view kSceneShapeSql = R"sql(
SELECT CASE json_type(scene, '$.id') WHEN 'text' THEN json_extract(scene, '$.id') END,
       coalesce(json_type(scene, '$.nodes') = 'array', 0)
FROM (SELECT CASE WHEN json_valid(?1) THEN ?1 END AS scene)
)sql";

// The node ids of the JSON array ?2 that no object of the scene ?1's "nodes" has as its "id".
constexpr std::string_view kMissingNodesSql = R"sql(
SELECT DISTINCT value FROM json_each(?2)
WHERE value NOT IN (
  SELECT node_id FROM (
    SELECT CASE type WHEN 'object' THEN
             CASE json_type(value, '$.id') WHEN 'text' THEN json_extract(value, '$.id') END
           END AS node_id
    FROM json_each(?1, '$.nodes'))
  WHERE node_id IS NOT NULL)
)sql";

// The project ?1's document and when it was saved, and its scene snapshot and when that was
// saved (nulls without one): what get_project_text reads, in one statement.
constexpr std::string_view kSavedSceneSql = R"sql(
SELECT p.document_json, p.updated_at, s.scene_json, s.updated_at
FROM projects AS p LEFT JOIN scene_snapshots AS s ON s.project_id = p.id
WHERE p.id = ?1
)sql";

// One row of kNodeBindingsSql, with the members in the order of its columns.
struct NodeBinding {
  std::string slot_id;
  std::string scene_id;
  std::string node_id;
  std::string saved_at;  // when the slot's revision was saved (its updated_at)
};

// Whether the instant `later` names comes after the one `earlier` names; false when either
// does not read as a date-time.
bool is_later(std::string_view later, std::string_view earlier) {
  // The instants are compared and not the texts, because offsets may differ. "08:15+02:00" sorts
  // after "07:00+00:00" as text, yet on the same day it is 06:15 in UTC and so the earlier one.
  // Equal instants are not later.
  const auto first = time::parse_rfc3339(earlier);
  const auto second = time::parse_rfc3339(later);
  return first && second && *second > *first;
}

// The project's saved scene as get_project_text answers it (the document, the snapshot laid
// over its "canvasScene" when newer), with when the save that wrote that scene was made: the
// snapshot's updated_at when the scene answered is the snapshot's, else the project's. None for
// a project that is not there, a document that does not read this way (its values do not read
// either, or hold no scene) or one without a scene.
struct SavedScene {
  // The scene is kept as a begin and end position inside the document's text, not as a second
  // copy. read_saved_scene hands out only objects whose position is set, which text() needs.
  DocumentText document;  // its scene there
  std::string saved_at;

  // The view points into this object's own text, so the object must stay alive and in place while
  // the view is used.
  std::string_view text() const {
    const auto [begin, end] = *document.scene;
    return std::string_view(document.text).substr(begin, end - begin);
  }
};

Result<std::optional<SavedScene>> read_saved_scene(const WorkspaceStore& store,
                                                   std::string_view project_id) {
  struct Stored {
    std::string document;
    std::string document_saved_at;
    std::optional<std::string> snapshot;
    std::string snapshot_saved_at;
  };
  // Only the read needs the store; the texts are copied out, and the overlay is worked out after
  // the lock is released.
  auto stored = store.locked([&](sqlite::Connection& db) -> Result<std::optional<Stored>> {
    auto select = db.prepare(kSavedSceneSql);
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, project_id); !bound) return fail_from(bound);
    auto row = select->step();
    if (!row) return fail_from(row);
    if (!*row) return std::optional<Stored>();
    Stored out;
    auto document = select->text(0);
    if (!document) return fail_from(document);
    out.document = std::move(*document);
    auto document_saved_at = select->text(1);
    if (!document_saved_at) return fail_from(document_saved_at);
    out.document_saved_at = std::move(*document_saved_at);
    auto snapshot = select->optional_text(2);
    if (!snapshot) return fail_from(snapshot);
    out.snapshot = std::move(*snapshot);
    auto snapshot_saved_at = select->optional_text(3);
    if (!snapshot_saved_at) return fail_from(snapshot_saved_at);
    // Without a snapshot the LEFT JOIN gives NULL here, and the empty text is then not used,
    // because the snapshot pointer below is null as well.
    out.snapshot_saved_at = snapshot_saved_at->value_or("");
    return std::optional<Stored>(std::move(out));
  });
  if (!stored) return fail_from(stored);
  if (!*stored) return std::optional<SavedScene>();
  // Points into stored, which therefore has to stay as it is until the comparison below; only the
  // document and the times are moved out of it.
  const std::string* snapshot = (*stored)->snapshot ? &*(*stored)->snapshot : nullptr;
  auto document = overlay_scene_snapshot_text(std::move((*stored)->document), snapshot);
  if (!document || !document->scene) return std::optional<SavedScene>();
  SavedScene out{std::move(*document), std::move((*stored)->document_saved_at)};
  // The overlay does not say which of the two scenes it chose, so the texts are compared. When
  // they are equal, the snapshot's time replaces the document's, which was set first.
  if (snapshot != nullptr && out.text() == *snapshot)
    out.saved_at = std::move((*stored)->snapshot_saved_at);
  return std::optional<SavedScene>(std::move(out));
}

// Lets a list of any length go into a statement as one bound text that json_each takes apart, so
// the SQL need not change with the number of ids.
std::string json_array_of(std::span<const std::string> texts) {
  json::Value array = json::Value::array();
  for (const std::string& text : texts)
    array.push_back(text);
  return serialize_repository_json(array);
}

// Every row `select` answers, each read by `read(select)` (a Result of one value), in order.
template <class Read>
auto rows_of(sqlite::Statement& select, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, sqlite::Statement&>::value_type>> {
  // The caller has bound the statement already. The first failed step or read ends the loop with
  // that failure, and the rows gathered so far are dropped; no rows give an empty list.
  std::vector<typename std::invoke_result_t<Read, sqlite::Statement&>::value_type> out;
  for (;;) {
    auto row = select.step();
    if (!row) return fail_from(row);
    if (!*row) return out;
    auto value = read(select);
    if (!value) return fail_from(value);
    out.push_back(std::move(*value));
  }
}

Result<std::vector<std::string>> texts_of_rows(sqlite::Statement& select) {
  return rows_of(select, [](sqlite::Statement& row) -> Result<std::string> {
    auto text = row.raw_text(0);
    if (!text) return fail_from(text);
    // The text is copied before the next step, since SQLite keeps a column's text only until then.
    return std::string(*text);
  });
}

// The slots of `bindings` (ordered by slot id) whose node the scene (JSON text) lacks, when
// their scene id is the scene's and the scene has a "nodes" array.
Result<std::vector<std::string>> slots_of_missing_nodes(const WorkspaceStore& store,
                                                        std::string_view scene,
                                                        std::span<const NodeBinding> bindings) {
  return store.locked([&](sqlite::Connection& db) -> Result<std::vector<std::string>> {
    std::vector<std::string> gone;
    auto shape = db.prepare(kSceneShapeSql);
    if (!shape) return fail_from(shape);
    if (auto bound = sqlite::bind(*shape, scene); !bound) return fail_from(bound);
    auto row = shape->step();
    if (!row) return fail_from(row);
    if (!*row) return fail(std::string(sqlite::kNoRows));
    auto scene_id = shape->optional_raw_text(0);
    if (!scene_id) return fail_from(scene_id);
    auto has_nodes = shape->integer(1);
    if (!has_nodes) return fail_from(has_nodes);
    // Without a text id the scene cannot be matched to a binding, and without a "nodes" array
    // nothing shows that a node is gone. Both cases answer no slots, so doubt leaves a slot as it
    // is.
    if (!*scene_id || *has_nodes == 0) return gone;

    std::vector<std::string> node_ids;
    // Bindings to another scene are left out: this scene says nothing about their nodes.
    for (const NodeBinding& binding : bindings) {
      if (binding.scene_id == **scene_id) node_ids.push_back(binding.node_id);
    }
    if (node_ids.empty()) return gone;
    // Kept in a variable because bound texts are not copied: it has to last until the rows have
    // been read.
    const std::string asked = json_array_of(node_ids);
    auto select = db.prepare(kMissingNodesSql);
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, scene, asked); !bound) return fail_from(bound);
    auto missing = texts_of_rows(*select);
    if (!missing) return fail_from(missing);
    // Goes back from node ids to slots, keeping the order of the bindings. Say s1 is bound to n1,
    // and s2 and s3 to n2, in a scene that holds only n1. The statement answers n2 once, and s2
    // and s3 are both reported. The scene id is compared again, because another scene may use the
    // same node id.
    for (const NodeBinding& binding : bindings) {
      if (binding.scene_id == **scene_id &&
          std::find(missing->begin(), missing->end(), binding.node_id) != missing->end()) {
        gone.push_back(binding.slot_id);
      }
    }
    return gone;
  });
}

}  // namespace

namespace {

Result<std::vector<GenerationInputRecord>> run_now_rows(sqlite::Statement& select,
                                                        std::string_view project_id,
                                                        const SlotRevision& revision) {
  // The reset lets a caller use one prepared statement for revision after revision, as SQLite
  // takes no new bindings on a statement that has been stepped and not reset.
  select.reset();
  if (auto bound = sqlite::bind(select, project_id, revision.slot_id, revision.revision); !bound)
    return fail_from(bound);
  return rows_of(select, [](sqlite::Statement& row) { return generation_input_from_row(row); });
}

}  // namespace

// Entry i of the answer belongs to revisions[i], whether it came from the memo or from the
// database. A failure for one revision fails the whole call.
Result<std::vector<RunNowRows>> list_run_now_rows(const WorkspaceStore& store,
                                                  std::string_view project_id,
                                                  std::span<const SlotRevision> revisions) {
  if (revisions.empty()) return std::vector<RunNowRows>();
  return store.locked_with_memo(
      [&](sqlite::Connection& db, RunNowMemo& memo) -> Result<std::vector<RunNowRows>> {
        // The memo is brought up to date before the first lookup; if that fails, the call fails
        // and nothing is answered from the memo.
        if (auto caught_up = memo.catch_up(db); !caught_up) return fail_from(caught_up);
        std::optional<sqlite::Statement> select;
        std::vector<RunNowRows> out;
        out.reserve(revisions.size());
        for (const SlotRevision& revision : revisions) {
          if (RunNowRows kept = memo.find(project_id, revision.slot_id, revision.revision)) {
            out.push_back(std::move(kept));
            continue;
          }
          // Prepared at the first revision the memo does not hold and used again for later ones,
          // so a call answered by the memo alone prepares nothing here.
          if (!select) {
            auto prepared = db.prepare(kRunNowRowsSql);
            if (!prepared) return fail_from(prepared);
            select.emplace(std::move(*prepared));
          }
          auto rows = run_now_rows(*select, project_id, revision);
          if (!rows) return fail_from(rows);
          // The requests are worked out while the rows are still in place, because the next
          // statement moves the rows away.
          SlotRevisionRequests requests = read_slot_revision(*rows, revision.revision);
          auto shared = std::make_shared<const RunNowRead>(
              RunNowRead{.rows = std::move(*rows), .requests = std::move(requests)});
          // The memo and the caller share one object. It is const, so neither can change what the
          // other reads.
          memo.keep(project_id, revision.slot_id, revision.revision, shared);
          out.push_back(std::move(shared));
        }
        return out;
      });
}

// Reads the slot and its rows, lets decide choose, and inserts the chosen row, all in one
// transaction under the lock. Two callers deciding on the same revision therefore run one after
// the other, and the second sees the row the first one added.
Result<void> decide_slot_request(const WorkspaceStore& store, std::string_view project_id,
                                 const SlotRevision& revision, const SlotRequestDecision& decide) {
  return store.locked([&](sqlite::Connection& db) -> Result<void> {
    auto transaction = Transaction::begin(db);
    if (!transaction) return fail_from(transaction);
    auto slot = read_slot(db, revision.slot_id);
    if (!slot) return fail_from(slot);
    // A slot of another project is shown to decide as no slot at all, just like an id that does
    // not exist.
    if (*slot && (*slot)->project_id != project_id) slot->reset();
    auto select = db.prepare(kRunNowRowsSql);
    if (!select) return fail_from(select);
    auto rows = run_now_rows(*select, project_id, revision);
    if (!rows) return fail_from(rows);
    auto decided = decide(*slot, *rows);
    if (!decided) return fail_from(decided);
    // An empty decision is a success that writes nothing, while a failed one has already returned
    // above without a commit. The inserted row passes the same identity check as an appended
    // input.
    if (*decided) {
      if (auto inserted = insert_input(db, **decided); !inserted) return fail_from(inserted);
    }
    return transaction->commit();
  });
}

// Narrows the slots down step by step: those bound to a node of this project, then those older
// than the saved scene, then those whose node that scene lacks. Each step that leaves none ends
// the work with an empty answer, so the scene is read only when a binding needs it.
Result<std::vector<std::string>> slots_bound_to_missing_nodes(
    const WorkspaceStore& store, std::string_view project_id,
    std::span<const std::string> slot_ids) {
  if (slot_ids.empty()) return std::vector<std::string>();
  const std::string asked = json_array_of(slot_ids);
  auto bindings = store.locked([&](sqlite::Connection& db) -> Result<std::vector<NodeBinding>> {
    auto select = db.prepare(kNodeBindingsSql);
    if (!select) return fail_from(select);
    if (auto bound = sqlite::bind(*select, project_id, asked); !bound) return fail_from(bound);
    return rows_of(*select, [](sqlite::Statement& row) -> Result<NodeBinding> {
      NodeBinding binding;
      // Pairs each column of the statement with the member it fills; the numbers must follow the
      // statement's SELECT list.
      for (auto [column, text] :
           {std::pair{0, &binding.slot_id}, std::pair{1, &binding.scene_id},
            std::pair{2, &binding.node_id}, std::pair{3, &binding.saved_at}}) {
        auto read = row.raw_text(column);
        if (!read) return fail_from(read);
        *text = std::string(*read);
      }
      return binding;
    });
  });
  if (!bindings) return fail_from(bindings);
  if (bindings->empty()) return std::vector<std::string>();

  // A document that does not read has no scene to tell a node gone: its slots stay as they are.
  auto scene = read_saved_scene(store, project_id);
  // A failed read from the store is passed on as a failure, whereas a project without a readable
  // scene is a normal case with an empty answer.
  if (!scene) return fail_from(scene);
  if (!*scene) return std::vector<std::string>();
  // A scene saved no later than a slot's revision may lack its node only because the canvas
  // that holds the node has not been saved since: that slot stays as it is.
  std::erase_if(*bindings, [&](const NodeBinding& binding) {
    return !is_later((*scene)->saved_at, binding.saved_at);
  });
  if (bindings->empty()) return std::vector<std::string>();
  return slots_of_missing_nodes(store, (*scene)->text(), *bindings);
}

// Attaches a result without raising the revision, so the content and its result stay together
// under one number. The result replaces one that this revision already had, and no history is
// written.
Result<GenerationSlotRecord> set_generation_slot_result(const WorkspaceStore& store,
                                                        std::string_view slot_id,
                                                        std::int64_t expected_revision,
                                                        const json::Value& result) {
  const std::string now = store.now_rfc3339();
  const std::string result_json = serialize_repository_json(result);
  return store.locked([&](sqlite::Connection& db) -> Result<GenerationSlotRecord> {
    // The revision is compared inside the UPDATE itself, so no save can come between the check and
    // the write. If the result was made for revision 3 and the slot is now at 4, no row matches
    // and the newer content keeps its own state.
    auto update = db.prepare(
        "UPDATE generation_slots SET current_result_json=?1,readiness_status='ready',"
        "updated_at=?2 WHERE id=?3 AND revision=?4");
    if (!update) return fail_from(update);
    auto bound = sqlite::bind(*update, result_json, now, slot_id, expected_revision);
    if (!bound) return fail_from(bound);
    auto changed = update->run();
    if (!changed) return fail_from(changed);
    // No changed row means that the revision has moved on or that no slot has this id; both are
    // answered as a conflict.
    if (*changed == 0) return fail(std::string(kGenerationSlotRevisionConflict));
    auto select = db.prepare(kSelectSlots + " WHERE id=?1");
    if (!select) return fail_from(select);
    if (auto b = sqlite::bind(*select, slot_id); !b) return fail_from(b);
    return required_row(*select, generation_slot_from_row);
  });
}

}  // namespace pelm::store
