/*
 * Describes generation inputs and slots to the JSON codec and declares the decoders and encoders
 * that other code calls. Every struct pairs its members with JSON names in a json_fields() table,
 * and the codec works from that table, so a member missing from it would be neither read nor
 * written. Requests come in through the decode functions as a Result, and records go out through
 * the encode overloads as a Value. Objects are written in name order, but the table's order still
 * counts, because input may also be an array whose elements are matched by position.
 */
#pragma once
// Generation inputs and slots.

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

// All six members are required on reading. A Value member such as input accepts null but not
// absence: leaving it out fails with "missing field `input`", while an explicit null is stored as
// a null Value.
struct GenerationInputRecord {
  std::string id;
  std::string project_id;
  std::string scene_id;
  std::string node_id;
  Value input;               // what was requested for the node
  std::string requested_at;  // stored unchanged

  // This name appears in error texts, as in "expected struct GenerationInputRecord with 6
  // elements", so renaming it changes messages that the tests compare exactly.
  static constexpr std::string_view kJsonName = "GenerationInputRecord";
  // The using-directive sits inside the function so that field, Read and Write do not spill into
  // pelm::records.
  static constexpr auto json_fields() {
    using namespace pelm::json;
    // The order here is the order of the array form: ["i","p","s","n",null,"t"] puts "n" in
    // node_id and "t" in requested_at. Moving an entry changes what such arrays mean, though
    // written objects stay the same.
    return std::tuple{
        field("id", &GenerationInputRecord::id),
        field("projectId", &GenerationInputRecord::project_id),
        field("sceneId", &GenerationInputRecord::scene_id),
        field("nodeId", &GenerationInputRecord::node_id),
        field("input", &GenerationInputRecord::input),
        field("requestedAt", &GenerationInputRecord::requested_at),
    };
  }
};

// In the object form only projectId is required, and a missing or null nodeId or limit gives
// nullopt. The array form needs all three elements, so ["p"] is refused while ["p", null, 7] is
// read.
struct GenerationInputQuery {
  std::string project_id;
  std::optional<std::string> node_id;
  // Unsigned, so a negative number is a read error and not a wrapped value: -3 fails with
  // "expected usize".
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kJsonName = "GenerationInputQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &GenerationInputQuery::project_id),
        field("nodeId", &GenerationInputQuery::node_id, Read::Optional),
        field("limit", &GenerationInputQuery::limit, Read::Optional),
    };
  }
};

struct GenerationSlotRecord {
  std::string id;
  std::string project_id;
  std::string definition_id;
  std::string instance_key;
  // The initializer keeps a default-built slot from holding an indeterminate integer; the strings
  // and Values initialize themselves.
  std::int64_t revision = 0;
  std::string edit_status;
  std::string readiness_status;
  std::string capability;
  // This member and the three Values after it are null until set, and are then written as null,
  // not left out.
  Value object_binding;
  Value input;
  Value prompt;
  Value references;
  std::optional<Value> current_result;  // written as null when the slot has no result
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kJsonName = "GenerationSlotRecord";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    // currentResult has no Write::OmitWhenAbsent, which is why an empty current_result still
    // yields a member with the value null. Adding that flag would drop the key from answers.
    return std::tuple{
        field("id", &GenerationSlotRecord::id),
        field("projectId", &GenerationSlotRecord::project_id),
        field("definitionId", &GenerationSlotRecord::definition_id),
        field("instanceKey", &GenerationSlotRecord::instance_key),
        field("revision", &GenerationSlotRecord::revision),
        field("editStatus", &GenerationSlotRecord::edit_status),
        field("readinessStatus", &GenerationSlotRecord::readiness_status),
        field("capability", &GenerationSlotRecord::capability),
        field("objectBinding", &GenerationSlotRecord::object_binding),
        field("input", &GenerationSlotRecord::input),
        field("prompt", &GenerationSlotRecord::prompt),
        field("references", &GenerationSlotRecord::references),
        field("currentResult", &GenerationSlotRecord::current_result, Read::Optional),
        field("createdAt", &GenerationSlotRecord::created_at),
        field("updatedAt", &GenerationSlotRecord::updated_at),
    };
  }
};

// The request to save a slot. It has no revision, edit_status, current_result or timestamps, so a
// request cannot set those members of GenerationSlotRecord through this struct.
struct GenerationSlotSave {
  std::optional<std::string> id;  // the id for a new slot
  std::string project_id;
  std::string definition_id;
  std::string instance_key;
  // Null and absence both become nullopt, so code after decoding cannot tell them apart. Decoding
  // checks the type but not the range: -1 is accepted, 1.5 is refused.
  std::optional<std::int64_t> base_revision;
  std::string capability;
  Value object_binding;
  Value input;
  Value prompt;
  Value references;
  std::string readiness_status;

  static constexpr std::string_view kJsonName = "GenerationSlotSave";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    // Array positions differ from those of GenerationSlotRecord: here baseRevision is the fifth of
    // eleven elements and readinessStatus the last, so an array laid out for one struct does not
    // fit the other.
    return std::tuple{
        field("id", &GenerationSlotSave::id, Read::Optional),
        field("projectId", &GenerationSlotSave::project_id),
        field("definitionId", &GenerationSlotSave::definition_id),
        field("instanceKey", &GenerationSlotSave::instance_key),
        field("baseRevision", &GenerationSlotSave::base_revision, Read::Optional),
        field("capability", &GenerationSlotSave::capability),
        field("objectBinding", &GenerationSlotSave::object_binding),
        field("input", &GenerationSlotSave::input),
        field("prompt", &GenerationSlotSave::prompt),
        field("references", &GenerationSlotSave::references),
        field("readinessStatus", &GenerationSlotSave::readiness_status),
    };
  }
};

// Follows the rules of GenerationInputQuery: ["p", null] fails with length 2 because the optional
// limit still needs its place in an array.
struct GenerationSlotQuery {
  std::string project_id;
  std::optional<std::string> definition_id;
  std::optional<std::uint64_t> limit;

  static constexpr std::string_view kJsonName = "GenerationSlotQuery";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("projectId", &GenerationSlotQuery::project_id),
        field("definitionId", &GenerationSlotQuery::definition_id, Read::Optional),
        field("limit", &GenerationSlotQuery::limit, Read::Optional),
    };
  }
};

// Decoders: the record or the reader's error text. Value sources give the bare text; text
// sources add " at line L column C". Any record decodes with json::decode<T> or
// json::decode_text<T> (json/decode.hpp); these compile the codec once, here, for the
// other parts of the system.

Result<GenerationInputRecord> decode_generation_input_record(const Value& value);
Result<GenerationInputQuery> decode_generation_input_query(const Value& value);
Result<GenerationSlotSave> decode_generation_slot_save(const Value& value);
Result<GenerationSlotQuery> decode_generation_slot_query(const Value& value);

// The JSON values of the records that answers carry, members in name order, under one name
// (the command table's answers), the codec compiled once, here.
Value encode(const GenerationInputRecord& record);
Value encode(const std::vector<GenerationInputRecord>& list);
Value encode(const GenerationSlotRecord& record);
Value encode(const std::vector<GenerationSlotRecord>& list);

}  // namespace pelm::records
