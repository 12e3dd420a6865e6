#include "store/generation.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "store/rows.hpp"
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

// The four JSON texts a slot save writes.
struct SlotTexts {
  std::string object_binding;
  std::string input;
  std::string prompt;
  std::string references;
};

// The writes of a slot save, inside its transaction.
Result<void> write_slot(const WorkspaceStore& store, sqlite::Connection& db,
                        const records::GenerationSlotSave& save, const std::string& new_id,
                        const SlotTexts& texts, const std::string& now) {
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
    if (save.base_revision && *save.base_revision != -1)
      return fail(std::string(kGenerationSlotNotFound));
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
  if (!save.base_revision) return fail(std::string(kGenerationSlotRevisionRequired));
  if (*save.base_revision != slot.revision)
    return fail(std::string(kGenerationSlotRevisionConflict));

  const std::string history_id = store.new_id("slot_history");
  auto history = db.prepare(
      "INSERT INTO generation_slot_history(id,slot_id,revision,snapshot_json,reason,created_at) "
      "SELECT ?1,id,revision,json_object('input',input_json,'prompt',prompt_json,'references',"
      "references_json,'result',current_result_json),'replaced',?2 FROM generation_slots "
      "WHERE id=?3");
  if (!history) return fail_from(history);
  if (bound = sqlite::bind(*history, history_id, now, slot.id); !bound) return bound;
  if (auto ran = history->run(); !ran) return fail_from(ran);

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
  if (utf8::is_blank(input.id) || utf8::is_blank(input.project_id) ||
      utf8::is_blank(input.scene_id) || utf8::is_blank(input.node_id) ||
      utf8::is_blank(input.requested_at)) {
    return fail(std::string(kGenerationInputIdentityRequired));
  }
  const std::string input_json = serialize_repository_json(input.input);
  return store.locked([&](sqlite::Connection& db) -> Result<GenerationInputRecord> {
    auto insert = db.prepare(
        "INSERT INTO generation_inputs(id,project_id,scene_id,node_id,input_json,requested_at) "
        "VALUES(?1,?2,?3,?4,?5,?6)");
    if (!insert) return fail_from(insert);
    auto bound = sqlite::bind(*insert, input.id, input.project_id, input.scene_id, input.node_id,
                              input_json, input.requested_at);
    if (!bound) return fail_from(bound);
    if (auto ran = insert->run(); !ran) return fail_from(ran);
    auto row = read_input(db, input.id);
    if (!row) return fail_from(row);
    if (!*row) return fail(std::string(kGenerationInputAppendReadbackMissing));
    return std::move(**row);
  });
}

Result<std::vector<GenerationInputRecord>> list_generation_inputs(
    const WorkspaceStore& store, const records::GenerationInputQuery& query) {
  if (utf8::is_blank(query.project_id)) return fail(std::string(kGenerationInputProjectRequired));
  const std::uint64_t limit = query.limit.value_or(kDefaultGenerationInputLimit);
  if (limit < 1 || limit > kMaxGenerationInputLimit) {
    return fail(std::string(kGenerationInputLimitOutOfRange));
  }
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

Result<GenerationSlotRecord> save_generation_slot(const WorkspaceStore& store,
                                                  const records::GenerationSlotSave& save) {
  if (utf8::is_blank(save.project_id) || utf8::is_blank(save.definition_id) ||
      utf8::is_blank(save.instance_key) || utf8::is_blank(save.capability)) {
    return fail(std::string(kGenerationSlotIdentityRequired));
  }
  const std::string new_id = save.id ? *save.id : store.new_id("slot");
  const std::string now = store.now_rfc3339();
  const SlotTexts texts{
      serialize_repository_json(save.object_binding), serialize_repository_json(save.input),
      serialize_repository_json(save.prompt), serialize_repository_json(save.references)};
  return store.locked([&](sqlite::Connection& db) -> Result<GenerationSlotRecord> {
    {
      auto transaction = Transaction::begin(db);
      if (!transaction) return fail_from(transaction);
      auto written = write_slot(store, db, save, new_id, texts, now);
      if (!written) return fail_from(written);
      if (auto committed = transaction->commit(); !committed) {
        return fail_from(committed);
      }
    }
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

namespace {

// A project's slots (?1), of one definition when ?2 is not null, newest first, at most ?3.
std::string select_project_slots(std::string_view columns) {
  return "SELECT " + std::string(columns) +
         " FROM generation_slots"
         " WHERE project_id=?1 AND (?2 IS NULL OR definition_id=?2) "
         "ORDER BY updated_at DESC LIMIT ?3";
}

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
  return list_slots(store, query, kGenerationSlotColumns, generation_slots_from_rows);
}

Result<std::vector<GenerationSlotHead>> list_generation_slot_heads(
    const WorkspaceStore& store, const records::GenerationSlotQuery& query) {
  return list_slots(store, query, kGenerationSlotHeadColumns, generation_slot_heads_from_rows);
}

std::vector<Result<std::vector<GenerationSlotHead>>> list_generation_slot_heads_of_projects(
    const WorkspaceStore& store, std::span<const std::string> project_ids, std::uint64_t limit) {
  std::vector<Result<std::vector<GenerationSlotHead>>> out;
  out.reserve(project_ids.size());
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

Result<GenerationSlotRecord> set_generation_slot_result(const WorkspaceStore& store,
                                                        std::string_view slot_id,
                                                        std::int64_t expected_revision,
                                                        const json::Value& result) {
  const std::string now = store.now_rfc3339();
  const std::string result_json = serialize_repository_json(result);
  return store.locked([&](sqlite::Connection& db) -> Result<GenerationSlotRecord> {
    auto update = db.prepare(
        "UPDATE generation_slots SET current_result_json=?1,readiness_status='ready',"
        "updated_at=?2 WHERE id=?3 AND revision=?4");
    if (!update) return fail_from(update);
    auto bound = sqlite::bind(*update, result_json, now, slot_id, expected_revision);
    if (!bound) return fail_from(bound);
    auto changed = update->run();
    if (!changed) return fail_from(changed);
    if (*changed == 0) return fail(std::string(kGenerationSlotRevisionConflict));
    auto select = db.prepare(kSelectSlots + " WHERE id=?1");
    if (!select) return fail_from(select);
    if (auto b = sqlite::bind(*select, slot_id); !b) return fail_from(b);
    return required_row(*select, generation_slot_from_row);
  });
}

}  // namespace pelm::store
