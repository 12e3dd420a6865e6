#pragma once
// Scene persistence: the operations of a batch committed with a scene snapshot, and its result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "json/record_fields.hpp"

namespace pelm::records {

using json::Value;

// One recorded scene operation of a batch committed with a scene snapshot.
struct ScenePersistenceOperation {
  std::string operation_id;
  std::string scene_id;
  std::int64_t base_revision = 0;
  std::int64_t next_revision = 0;
  std::vector<Value> operations;  // the scene edits, stored unchanged
  std::string created_at;

  static constexpr std::string_view kJsonName = "ScenePersistenceOperation";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("operationId", &ScenePersistenceOperation::operation_id),
        field("sceneId", &ScenePersistenceOperation::scene_id),
        field("baseRevision", &ScenePersistenceOperation::base_revision),
        field("nextRevision", &ScenePersistenceOperation::next_revision),
        field("operations", &ScenePersistenceOperation::operations),
        field("createdAt", &ScenePersistenceOperation::created_at),
    };
  }
};

struct ScenePersistenceCommitResult {
  std::string project_id;
  std::string scene_id;
  std::int64_t snapshot_revision = 0;
  std::uint64_t inserted_operations = 0;  // operations newly stored by the batch

  static constexpr std::string_view kJsonName = "ScenePersistenceCommitResult";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &ScenePersistenceCommitResult::project_id),
        field("sceneId", &ScenePersistenceCommitResult::scene_id),
        field("snapshotRevision", &ScenePersistenceCommitResult::snapshot_revision),
        field("insertedOperations", &ScenePersistenceCommitResult::inserted_operations),
    };
  }
};

// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T> (json/decode.hpp); these compile the codec once, here, for the
// other parts of the system.

// A JSON array of operations, element by element; the first failing element fails the list.
Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const ScenePersistenceCommitResult& record);

}  // namespace pelm::records
