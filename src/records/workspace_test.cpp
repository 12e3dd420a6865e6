/*
 * Pins the JSON forms of the records that commands read and answer. The first tests decode
 * requests, from text and from parsed values, and compare exact failure messages. The middle ones
 * encode records and compare the whole written text, so member order, nulls and left-out members
 * all count. The last ones run the query, generation and scene decoders over object and array
 * forms. Inputs are mostly tables of cases, and `json_of` turns their text into the values that
 * the decoders take.
 */
#include "records/assets.hpp"
#include "records/commands.hpp"
#include "records/control_api.hpp"
#include "records/generation.hpp"
#include "records/projects.hpp"
#include "records/scene_persistence.hpp"
#include "records/workspace_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;
using testing::keys_of;

// A request may be an object or an array whose elements stand for the members in order. A payload
// that is missing and one that is null both end as a null value, so `["projects.list"]` and
// `{"command":"projects.list"}` decode alike.
TEST(DesktopIpcRequest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* command;
    const char* payload;
  };
  // The third row puts the payload before the command and adds an unknown member: order in an
  // object is free and unknown members are ignored.
  const Case cases[] = {
      {R"({"command":"projects.list"})", "projects.list", "null"},
      {R"({"command":"projects.get","payload":{"id":"p1"}})", "projects.get", R"({"id":"p1"})"},
      {R"({"payload":[1],"command":"a","other":true})", "a", "[1]"},
      {R"({"command":"a","payload":null})", "a", "null"},
      {R"(["projects.list"])", "projects.list", "null"},
      {R"(["projects.get",{"id":"p1"}])", "projects.get", R"({"id":"p1"})"},
  };
  // Every row goes through both decoders, straight from the text and from an already parsed value,
  // because the two must agree on what they accept.
  for (const auto& c : cases) {
    auto from_text = json::decode_text<DesktopIpcRequest>(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().message();
    EXPECT_EQ(from_text->command, c.command);
    // Payloads are compared as JSON values, not as text, so spacing in the table has no effect.
    EXPECT_EQ(from_text->payload, json_of(c.payload)) << c.text;

    auto from_value = json::decode<DesktopIpcRequest>(json_of(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text;
    EXPECT_EQ(from_value->command, c.command);
    EXPECT_EQ(from_value->payload, json_of(c.payload)) << c.text;
  }
}

// Decoding from text reports where reading stopped. Columns count from 1 and point at the last
// character read: `{"payload":1}` is 13 characters long, and the missing command is noticed at its
// closing brace, column 13.
TEST(DesktopIpcRequest, TextFailuresNameTheirPosition) {
  const FailureCase cases[] = {
      {R"({"payload":1})", "missing field `command` at line 1 column 13"},
      {R"({"command":"a","command":"b"})", "duplicate field `command` at line 1 column 24"},
      {"{\"command\":\"a\",\n \"command\":\"b\"}", "duplicate field `command` at line 2 column 10"},
      {R"({"command":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"("projects.list")",
       "invalid type: string \"projects.list\", expected struct DesktopIpcRequest at line 1 "
       "column 15"},
      {R"([])",
       "invalid length 0, expected struct DesktopIpcRequest with 2 elements at line 1 "
       "column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"({"command":"a")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode_text<DesktopIpcRequest>(c.input)), c.message) << c.input;
  }
}

// A parsed value has no text positions left, so these messages end without one. The wording can
// differ as well: `["a",1,2]` is "trailing characters" when read from text, but "invalid length 3"
// here, where the full length is known.
TEST(DesktopCommandRequest, ValueFailuresCarryNoPosition) {
  const FailureCase cases[] = {
      {R"({"payload":1})", "missing field `command`"},
      {R"({"command":["a"]})", "invalid type: sequence, expected a string"},
      {R"(null)", "invalid type: null, expected struct DesktopCommandRequest"},
      {R"([])", "invalid length 0, expected struct DesktopCommandRequest with 2 elements"},
      {R"(["a",1,2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode<DesktopCommandRequest>(json_of(c.input))), c.message)
        << c.input;
  }
  // One element is enough for the array form, since only the command is required; an empty array
  // fails above.
  auto ok = json::decode<DesktopCommandRequest>(json_of(R"(["windows.list"])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, "windows.list");
  EXPECT_TRUE(ok->payload.is_null());
}

TEST(ControlApiErrorBody, WritesCompactTextInDeclaredOrder) {
  // The quotation marks inside the message must come out escaped, otherwise the body would not be
  // valid JSON.
  EXPECT_EQ(write_control_api_error("command_not_allowed", "command \"x\" is not open"),
            R"({"apiVersion":"pelm.control-api.v1","error":{"code":"command_not_allowed",)"
            R"("message":"command \"x\" is not open"}})");
}

// The scene inside the document lists `z` before `a` on purpose, so that the written text shows
// whether nested objects are sorted too. The fraction in `updated_at` shows that time texts pass
// through unchanged.
ProjectRecord sample_project() {
  ProjectRecord p;
  p.id = "project_1";
  p.name = "Poster";
  p.schema_version = 2;
  p.revision = 5;
  p.document = json_of(R"({"title":"Poster","canvasScene":{"z":1,"a":2}})");
  p.created_at = "2024-01-01T00:00:00+00:00";
  p.updated_at = "2024-01-02T00:00:00.5+00:00";
  return p;
}

TEST(WrittenRecords, CommandAnswersListMembersInNameOrder) {
  Value project = encode_project_record(sample_project());
  // Checking the key list apart from the full text makes a missing or misplaced member easy to see
  // when the longer comparison below fails.
  EXPECT_EQ(keys_of(project), (std::vector<std::string>{"createdAt", "document", "id", "name",
                                                        "revision", "schemaVersion", "updatedAt"}));
  EXPECT_EQ(json::write(project),
            R"({"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("document":{"canvasScene":{"a":2,"z":1},"title":"Poster"},"id":"project_1",)"
            R"("name":"Poster","revision":5,"schemaVersion":2,)"
            R"("updatedAt":"2024-01-02T00:00:00.5+00:00"})");

  // These records are filled by position, so the order of the struct's fields matters: 2 is the
  // schema version and 5 the revision. Swapping two fields of the same type would still compile,
  // and only the expected text would show it.
  ProjectSummaryRecord summary{"project_1", "Poster", 2, 5, "c", "u"};
  EXPECT_EQ(json::write(json::encode(summary)),
            R"({"createdAt":"c","id":"project_1","name":"Poster","revision":5,)"
            R"("schemaVersion":2,"updatedAt":"u"})");

  WorkspaceStateRecord state{"tasks", json_of(R"({"b":[],"a":null})"), -1, "u"};
  EXPECT_EQ(json::write(json::encode(state)),
            R"({"key":"tasks","revision":-1,"updatedAt":"u","value":{"a":null,"b":[]}})");

  // 7 lands in `snapshotRevision` and 2 in `insertedOperations`, though the written order is the
  // reverse.
  ScenePersistenceCommitResult commit{"project_1", "scene_1", 7, 2};
  EXPECT_EQ(json::write(json::encode(commit)),
            R"({"insertedOperations":2,"projectId":"project_1","sceneId":"scene_1",)"
            R"("snapshotRevision":7})");

  // The request time is plain text to the encoder: "whenever" is written as it stands, with no
  // date check.
  GenerationInputRecord input{
      "in_1", "project_1", "scene_1", "node_1", json_of(R"({"prompt":"x"})"), "whenever"};
  EXPECT_EQ(json::write(json::encode(input)),
            R"({"id":"in_1","input":{"prompt":"x"},"nodeId":"node_1","projectId":"project_1",)"
            R"("requestedAt":"whenever","sceneId":"scene_1"})");
}

// Optional members without a value are left out of an asset altogether rather than written as
// null. Here that concerns the project id, width, height and duration.
TEST(WrittenRecords, AssetRecordLeavesOutAbsentMembers) {
  AssetRecord global;
  global.id = "asset_1";
  global.name = "a.png";
  global.kind = "image";
  global.hash = "h";
  global.mime = "image/png";
  global.size = 10;
  global.relative_path = "ab/h.png";
  global.created_at = "c";
  EXPECT_EQ(json::write(json::encode(global)),
            R"({"createdAt":"c","hash":"h","id":"asset_1","kind":"image","mime":"image/png",)"
            R"("name":"a.png","relativePath":"ab/h.png","size":10})");

  // The copy gains just the optional members, so their appearance can only come from these
  // assignments.
  AssetRecord owned = global;
  owned.project_id = "project_1";
  owned.width = 640;
  owned.height = 480;
  owned.duration_ms = 1500;
  Value v = json::encode(owned);
  EXPECT_EQ(v["projectId"], "project_1");
  EXPECT_EQ(v["width"], 640);
  EXPECT_EQ(v["height"], 480);
  EXPECT_EQ(v["durationMs"], 1500);

  // The page holds one item of a total of 3, from offset 0 with limit 1. `hasMore` is given by
  // hand here; the encoder does not work it out.
  AssetPage page{{global}, 3, 0, 1, true};
  EXPECT_EQ(json::write(json::encode(page)),
            R"({"hasMore":true,"items":[{"createdAt":"c","hash":"h","id":"asset_1",)"
            R"("kind":"image","mime":"image/png","name":"a.png","relativePath":"ab/h.png",)"
            R"("size":10}],"limit":1,"offset":0,"total":3})");
}

// Unlike an asset's optional members, a slot's unset JSON members (`currentResult`, `input`,
// `prompt`, `objectBinding`, `references`) are written as null, so a reader always finds them.
TEST(WrittenRecords, SlotWithoutResultHasNullCurrentResult) {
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
  Value v = json::encode(slot);
  // Presence is asserted before the null test, so that a missing member cannot pass for a null
  // one.
  ASSERT_TRUE(v.contains("currentResult"));
  EXPECT_TRUE(v["currentResult"].is_null());
  EXPECT_EQ(json::write(v),
            R"({"capability":"image","createdAt":"c","currentResult":null,)"
            R"("definitionId":"def","editStatus":"committed","id":"slot_1","input":null,)"
            R"("instanceKey":"k","objectBinding":null,"projectId":"project_1","prompt":null,)"
            R"("readinessStatus":"draft","references":null,"revision":1,"updatedAt":"u"})");

  slot.current_result = json_of(R"({"model":"m"})");
  EXPECT_EQ(json::encode(slot)["currentResult"], json_of(R"({"model":"m"})"));
}

TEST(AssetQuery, ReadsEveryMemberAsOptional) {
  // An empty object is a valid query in which every filter is unset.
  auto empty = decode_asset_query(json_of("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->offset || empty->limit || empty->query || empty->kind || empty->project_id ||
               empty->scope);

  // In array form each place must be filled, with null for an unset member; the offset 0 is a real
  // value and not the same as absent.
  auto array = decode_asset_query(json_of("[0, 20, null, null, null, null]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->offset, 0u);
  EXPECT_EQ(array->limit, 20u);
  EXPECT_FALSE(array->query.has_value());

  // A null limit counts as absent, and the unknown object member is skipped without an error.
  auto full = decode_asset_query(json_of(
      R"({"offset":5,"limit":null,"query":"cat","kind":"image","projectId":"p","scope":"project",)"
      R"("unknown":{"x":1}})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->offset, 5u);
  EXPECT_FALSE(full->limit.has_value());
  EXPECT_EQ(full->query, "cat");
  EXPECT_EQ(full->kind, "image");
  EXPECT_EQ(full->project_id, "p");
  EXPECT_EQ(full->scope, "project");
}

TEST(ReadRecords, FailuresFromValues) {
  using Decode = std::string (*)(const Value&);
  struct Case {
    Decode decode;
    const char* json;
    const char* message;
  };
  // The decoders return different record types, so each is wrapped to give only its failure text.
  // The unary plus turns the captureless lambda into a plain function pointer, which lets all of
  // them share the `Decode` column.
  auto asset = +[](const Value& v) { return failure_of(decode_asset_query(v)); };
  auto input_query = +[](const Value& v) { return failure_of(decode_generation_input_query(v)); };
  auto slot_query = +[](const Value& v) { return failure_of(decode_generation_slot_query(v)); };
  auto input = +[](const Value& v) { return failure_of(decode_generation_input_record(v)); };
  auto save = +[](const Value& v) { return failure_of(decode_generation_slot_save(v)); };
  // Array length is checked even when the members are optional: five elements are too few for an
  // asset query and seven too many. `10.0` is refused as a count although it is a whole number,
  // and -1 is an integer but out of range. A null for a required text is a type error, not a
  // missing field.
  const Case cases[] = {
      {asset, "[0, 20, null, null, null]",
       "invalid length 5, expected struct AssetQuery with 6 elements"},
      {asset, "[0, 20, null, null, null, null, null]",
       "invalid length 7, expected fewer elements in array"},
      {asset, R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {asset, R"({"limit":10.0})", "invalid type: floating point `10.0`, expected usize"},
      {asset, R"({"offset":"5"})", "invalid type: string \"5\", expected usize"},
      {asset, R"({"scope":1})", "invalid type: integer `1`, expected a string"},
      {asset, R"(true)", "invalid type: boolean `true`, expected struct AssetQuery"},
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
    EXPECT_EQ(c.decode(json_of(c.json)), c.message) << c.json;
  }
}

TEST(ReadRecords, QueriesInObjectAndArrayForms) {
  // By position: project "p", no node, limit 7.
  auto q = decode_generation_input_query(json_of(R"(["p", null, 7])"));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->project_id, "p");
  EXPECT_FALSE(q->node_id.has_value());
  EXPECT_EQ(q->limit, 7u);

  auto s = decode_generation_slot_query(json_of(R"({"projectId":"p","definitionId":"d","x":1})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->definition_id, "d");
  EXPECT_FALSE(s->limit.has_value());

  // `input` must be present but may be null; leaving it out fails, as the failure table above
  // shows.
  auto r = decode_generation_input_record(json_of(R"(["i","p","s","n",null,"t"])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->input.is_null());
  EXPECT_EQ(r->requested_at, "t");
}

// Saving a slot needs to tell "no base revision" from a number. Absent and null both mean none,
// and the same goes for the id.
TEST(ReadRecords, SlotSaveBaseRevisionNullIsAbsent) {
  // The fragment has no braces, so that each loop round can put further members in front of it.
  const char* base = R"("projectId":"p","definitionId":"d","instanceKey":"k","capability":"image",)"
                     R"("objectBinding":{"nodeId":"n"},"input":null,"prompt":"hi","references":[],)"
                     R"("readinessStatus":"ready")";
  // Each non-empty prefix ends with its own comma; the empty one leaves both members out.
  for (const char* extra : {"", R"("baseRevision":null,)", R"("id":null,)"}) {
    auto save = decode_generation_slot_save(json_of(std::string("{") + extra + base + "}"));
    ASSERT_TRUE(save.has_value()) << extra;
    EXPECT_FALSE(save->base_revision.has_value());
    EXPECT_FALSE(save->id.has_value());
    EXPECT_EQ(save->object_binding, json_of(R"({"nodeId":"n"})"));
    EXPECT_TRUE(save->input.is_null());
    EXPECT_EQ(save->prompt, "hi");
  }
  auto with_base = decode_generation_slot_save(
      json_of(std::string(R"({"id":"slot_9","baseRevision":4,)") + base + "}"));
  ASSERT_TRUE(with_base.has_value());
  EXPECT_EQ(with_base->id, "slot_9");
  EXPECT_EQ(with_base->base_revision, 4);

  // All eleven places are given here. A base revision of -1 is accepted because the field is a
  // signed integer with no lower bound in the decoder.
  auto array =
      decode_generation_slot_save(json_of(R"([null,"p","d","k",-1,"image",{},{},{},[],"draft"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->base_revision, -1);
  EXPECT_EQ(array->readiness_status, "draft");
}

TEST(ReadRecords, ScenePersistenceOperationsFailAtTheFirstBadElement) {
  // One list may mix both forms: the first operation is an object and the second an array.
  auto ok = decode_scene_persistence_operations(
      json_of(R"([{"operationId":"o1","sceneId":"s","baseRevision":0,"nextRevision":1,)"
              R"("operations":[{"type":"node.delete","id":"n"}],"createdAt":"t"},)"
              R"(["o2","s",1,2,[],"t"]])"));
  ASSERT_TRUE(ok.has_value());
  // The size is asserted before elements are indexed, so a short result ends the test instead of
  // reading past the end.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].operations, std::vector<Value>{json_of(R"({"type":"node.delete","id":"n"})")});
  EXPECT_EQ((*ok)[1].operation_id, "o2");
  EXPECT_EQ((*ok)[1].next_revision, 2);

  // In the first case element one is good and element two lacks `createdAt`: the whole list fails,
  // with that element's own message and no index. An operation whose `operations` is an object
  // fails like a list that is itself an object.
  const FailureCase cases[] = {
      {R"([["o1","s",0,1,[],"t"],{"operationId":"o2","sceneId":"s","baseRevision":1,)"
       R"("nextRevision":2,"operations":[]}])",
       "missing field `createdAt`"},
      {R"([["o1","s",0,1,{},"t"]])", "invalid type: map, expected a sequence"},
      {R"([["o1","s",0,1,[]]])",
       "invalid length 5, expected struct ScenePersistenceOperation with 6 elements"},
      {R"({"operations":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(decode_scene_persistence_operations(json_of(c.input))), c.message)
        << c.input;
  }
  // An empty list is a success with nothing in it, not a failure.
  auto empty = decode_scene_persistence_operations(json_of("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace pelm::records
