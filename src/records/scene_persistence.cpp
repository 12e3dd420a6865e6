#include "records/scene_persistence.hpp"

namespace pelm::records {

Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value) {
  return json::decode<std::vector<ScenePersistenceOperation>>(value);
}

}  // namespace pelm::records
