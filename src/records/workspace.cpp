/*
 * Thin named entry points over the generic JSON templates: each function fixes the record type and
 * the member order, and the member tables in the records do the rest. Decoders hand the reader's
 * failure back unchanged.
 */
#include "records/workspace.hpp"

#include <utility>

namespace pelm::records {

Value encode_project_record(const ProjectRecord& record) {
  return json::encode(record);
}

std::string write_control_api_error_body(const ControlApiErrorBody& body) {
  return json::write(json::encode_ordered(body));
}

std::string write_control_api_error(std::string code, std::string message) {
  // The API version is already filled in by the record's default, so only the code and message are
  // set before the body goes through the shared writer.
  ControlApiErrorBody body;
  body.error.code = std::move(code);
  body.error.message = std::move(message);
  return write_control_api_error_body(body);
}

Result<GenerationInputRecord> decode_generation_input_record(const Value& value) {
  return json::decode<GenerationInputRecord>(value);
}
Result<GenerationInputQuery> decode_generation_input_query(const Value& value) {
  return json::decode<GenerationInputQuery>(value);
}
Result<GenerationSlotSave> decode_generation_slot_save(const Value& value) {
  return json::decode<GenerationSlotSave>(value);
}
Result<GenerationSlotQuery> decode_generation_slot_query(const Value& value) {
  return json::decode<GenerationSlotQuery>(value);
}
Result<AssetQuery> decode_asset_query(const Value& value) {
  return json::decode<AssetQuery>(value);
}
Result<std::vector<ScenePersistenceOperation>> decode_scene_persistence_operations(
    const Value& value) {
  return json::decode<std::vector<ScenePersistenceOperation>>(value);
}

}  // namespace pelm::records
