#include "records/generation.hpp"

namespace pelm::records {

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

}  // namespace pelm::records
