/*
 * Decodes a JSON array into scene operations and encodes a commit result, leaving both to the json
 * templates.
 */
#include "records/scene_persistence.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value) {
  return json::decode<std::vector<ScenePersistenceOperation>>(value);
}

Value encode(const ScenePersistenceCommitResult& record) {
  return json::encode(record);
}

}  // namespace pelm::records
