/*
 * Fixes the JSON forms and the exact error texts of the generation records. Input literals are
 * parsed by json_of and passed to the public decoders, and failure_of turns a failed Result into
 * text that can be compared. Output is mostly compared as written text, so a change in member
 * order or null handling shows up as well as a wrong value. Both the object form and the
 * positional array form are covered.
 */
#include "records/generation.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;

// The aggregate is filled in declared order, but the text comes out sorted by JSON name, so
// sceneId moves from third to last. The value "whenever" shows that requested_at is plain text and
// is not parsed as a time.
TEST(GenerationInputRecord, WritesMembersInNameOrder) {
  GenerationInputRecord input{
      "in_1", "project_1", "scene_1", "node_1", json_of(R"({"prompt":"x"})"), "whenever"};
  EXPECT_EQ(json::write(encode(input)),
            R"({"id":"in_1","input":{"prompt":"x"},"nodeId":"node_1","projectId":"project_1",)"
            R"("requestedAt":"whenever","sceneId":"scene_1"})");
}

TEST(GenerationSlotRecord, WithoutResultHasNullCurrentResult) {
  GenerationSlotRecord slot;
  slot.id = "slot_1";
  slot.project_id = "project_1";
  slot.definition_id = "def";
  slot.instance_key = "k";
  slot.revision = 1;
  slot.edit_status = "committed";
  slot.readiness_status = "draft";
  slot.capability = "image";
  slot.created_at = "c";
  slot.updated_at = "u";
  Value v = encode(slot);
  // Presence is checked before the value because operator[] on a non-const Value can create a
  // missing member; a null read through it would not prove that the encoder wrote the key.
  ASSERT_TRUE(v.contains("currentResult"));
  EXPECT_TRUE(v["currentResult"].is_null());
  // The slot's Value members were never set, so input, objectBinding, prompt and references also
  // appear as null.
  EXPECT_EQ(json::write(v),
            R"({"capability":"image","createdAt":"c","currentResult":null,)"
            R"("definitionId":"def","editStatus":"committed","id":"slot_1","input":null,)"
            R"("instanceKey":"k","objectBinding":null,"projectId":"project_1","prompt":null,)"
            R"("readinessStatus":"draft","references":null,"revision":1,"updatedAt":"u"})");

  // The same slot with a result now carries that Value itself under currentResult, with no wrapper
  // around it.
  slot.current_result = json_of(R"({"model":"m"})");
  EXPECT_EQ(encode(slot)["currentResult"], json_of(R"({"model":"m"})"));
}

// Each row runs one decoder on one JSON text and compares the whole message, so a reworded error
// fails here.
TEST(GenerationRecords, ReadFailuresFromValues) {
  using Decode = std::string (*)(const Value&);
  struct Case {
    Decode decode;
    const char* json;
    const char* message;
  };
  // The unary plus turns each captureless lambda into a plain function pointer. That gives the
  // four decoders one common type although their Result types differ.
  auto input_query = +[](const Value& v) { return failure_of(decode_generation_input_query(v)); };
  auto slot_query = +[](const Value& v) { return failure_of(decode_generation_slot_query(v)); };
  auto input = +[](const Value& v) { return failure_of(decode_generation_input_record(v)); };
  auto save = +[](const Value& v) { return failure_of(decode_generation_slot_save(v)); };
  // The array rows show that optional members still count towards the length: ["p", null] lacks
  // only the optional limit and is refused. The ten-element save row stops just short of
  // readinessStatus, the eleventh. The object rows cover absent required members, null for a
  // string, a negative unsigned number and a fraction for an integer.
  const Case cases[] = {
      {input_query, R"({"nodeId":"n"})", "missing field `projectId`"},
      {input_query, R"(["p"])",
       "invalid length 1, expected struct GenerationInputQuery with 3 "
       "elements"},
      {input_query, R"({"projectId":null})", "invalid type: null, expected a string"},
      {slot_query, R"(["p", null])",
       "invalid length 2, expected struct GenerationSlotQuery with 3 elements"},
      {slot_query, R"({"projectId":"p","limit":-3})",
       "invalid value: integer `-3`, expected usize"},
      {input, R"({"id":"i","projectId":"p","sceneId":"s","nodeId":"n","input":{}})",
       "missing field `requestedAt`"},
      {input, R"({"id":"i","projectId":"p","sceneId":"s","nodeId":"n","requestedAt":"t"})",
       "missing field `input`"},
      {input, R"(["i","p","s","n",{}])",
       "invalid length 5, expected struct GenerationInputRecord with 6 elements"},
      {save, R"(["s","p","d","k",null,"image",{},{},{},{}])",
       "invalid length 10, expected struct GenerationSlotSave with 11 elements"},
      {save,
       R"({"projectId":"p","definitionId":"d","instanceKey":"k","baseRevision":1.5,)"
       R"("capability":"c","objectBinding":{},"input":{},"prompt":{},"references":[],)"
       R"("readinessStatus":"r"})",
       "invalid type: floating point `1.5`, expected i64"},
      {save,
       R"({"projectId":"p","definitionId":"d","instanceKey":"k","capability":"c",)"
       R"("objectBinding":{},"input":{},"prompt":{},"references":[]})",
       "missing field `readinessStatus`"},
  };
  for (const auto& c : cases) {
    // The input is streamed into the failure output because the rows share this one assertion and
    // would otherwise be hard to tell apart.
    EXPECT_EQ(c.decode(json_of(c.json)), c.message) << c.json;
  }
}

TEST(GenerationRecords, QueriesInObjectAndArrayForms) {
  // Positions map to project_id, node_id and limit, so the null in the middle leaves node_id empty
  // while 7 still reaches limit.
  auto q = decode_generation_input_query(json_of(R"(["p", null, 7])"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->project_id, "p");
  EXPECT_FALSE(q->node_id.has_value());
  EXPECT_EQ(q->limit, 7u);

  // The unknown member "x" is ignored, and the missing limit reads as absent.
  auto s = decode_generation_slot_query(json_of(R"({"projectId":"p","definitionId":"d","x":1})"));
  ASSERT_TRUE(s.has_value());
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // checks presence.
  EXPECT_EQ(s->definition_id, "d");
  EXPECT_FALSE(s->limit.has_value());

  // For the required Value member input, null is a value and not an absence, so the fifth element
  // is accepted.
  auto r = decode_generation_input_record(json_of(R"(["i","p","s","n",null,"t"])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->input.is_null());
  EXPECT_EQ(r->requested_at, "t");
}

TEST(GenerationRecords, SlotSaveBaseRevisionNullIsAbsent) {
  // The members shared by all object cases, without braces, so that each case can put its own
  // members in front.
  const char* base = R"("projectId":"p","definitionId":"d","instanceKey":"k","capability":"image",)"
                     R"("objectBinding":{"nodeId":"n"},"input":null,"prompt":"hi","references":[],)"
                     R"("readinessStatus":"ready")";
  // An explicit null for baseRevision or id must read the same as leaving the member out. A prefix
  // that holds a member ends in a comma so that it joins onto base.
  for (const char* extra : {"", R"("baseRevision":null,)", R"("id":null,)"}) {
    auto save = decode_generation_slot_save(json_of(std::string("{") + extra + base + "}"));
    ASSERT_TRUE(save.has_value()) << extra;
    EXPECT_FALSE(save->base_revision.has_value());
    EXPECT_FALSE(save->id.has_value());
    EXPECT_EQ(save->object_binding, json_of(R"({"nodeId":"n"})"));
    EXPECT_TRUE(save->input.is_null());
    // A Value member takes any JSON kind: prompt is a string here and an object in the array case
    // below.
    EXPECT_EQ(save->prompt, "hi");
  }
  auto with_base = decode_generation_slot_save(
      json_of(std::string(R"({"id":"slot_9","baseRevision":4,)") + base + "}"));
  ASSERT_TRUE(with_base.has_value());
  EXPECT_EQ(with_base->id, "slot_9");
  EXPECT_EQ(with_base->base_revision, 4);

  // The null in first place leaves id empty, -1 in fifth place becomes base_revision, and "draft"
  // in eleventh place becomes readiness_status.
  auto array =
      decode_generation_slot_save(json_of(R"([null,"p","d","k",-1,"image",{},{},{},[],"draft"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->base_revision, -1);
  EXPECT_EQ(array->readiness_status, "draft");
}

}  // namespace
}  // namespace pelm::records
