/*
 * Compiles the JSON codec for generation inputs and slots behind plain functions that forward to
 * json::decode and json::encode. Input records go both ways, while slots are read as
 * GenerationSlotSave and written as GenerationSlotRecord. The two query types are only read, and a
 * failed read comes back in the Result.
 */
#include "records/generation.hpp"

#include "json/decode.hpp"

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

Value encode(const GenerationInputRecord& record) {
  return json::encode(record);
}
Value encode(const std::vector<GenerationInputRecord>& list) {
  return json::encode(list);
}
Value encode(const GenerationSlotRecord& record) {
  return json::encode(record);
}
Value encode(const std::vector<GenerationSlotRecord>& list) {
  return json::encode(list);
}

}  // namespace pelm::records
