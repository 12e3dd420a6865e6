/*
 * Feeds JSON to the scene command decoder and compares the outcome with exact text: the re-encoded
 * command on success, the error message on failure. Most tests start from a parsed JSON value, and
 * one decodes straight from text, where messages also carry a line and column. Tables of cases
 * drive the first three tests, and a small builder makes chains of nested batches for the depth
 * limit. Because whole messages are compared, a new command type or a reordered
 * SceneCommand::Variant changes the expected texts here.
 */
#include "scene/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::scene {
namespace {

using json::testing::json_of;

// Compares commands through their encoded text, so one string covers the tag, the field values,
// the filled-in defaults and the member order at once.
TEST(SceneCommandRead, ObjectAndArrayFormsReadTheSameCommand) {
  struct Case {
    const char* json;
    const char* written;  // the object form, in name order
  };
  // The first two rows give one move in both forms and expect the same text. The undeclared
  // `other` is gone, while `k` inside the node survives because SceneNode keeps unknown members.
  // Numbers read into double fields gain a fraction (1 becomes 1.0), but `changes` is held as a
  // raw JSON value, so its [3,4] stays as it was. A null `changes` is accepted at this stage.
  const Case cases[] = {
      {R"({"nodeIds":["a","a"],"type":"node.move","delta":{"x":1,"y":-2.5},"other":1})",
       R"({"delta":{"x":1.0,"y":-2.5},"nodeIds":["a","a"],"type":"node.move"})"},
      {R"(["node.move",["a","a"],[1,-2.5]])",
       R"({"delta":{"x":1.0,"y":-2.5},"nodeIds":["a","a"],"type":"node.move"})"},
      {R"(["node.move",[],{"x":0,"y":0}])",
       R"({"delta":{"x":0.0,"y":0.0},"nodeIds":[],"type":"node.move"})"},
      {R"({"type":"node.create","node":{"id":"n","type":"t","position":[0,0],"size":[1,2],"k":[]}})",
       R"({"node":{"data":null,"id":"n","k":[],"position":{"x":0.0,"y":0.0},)"
       R"("size":{"height":2.0,"width":1.0},"title":"","type":"t","zIndex":0},"type":"node.create"})"},
      {R"(["node.update","n",null])", R"({"changes":null,"nodeId":"n","type":"node.update"})"},
      {R"({"type":"node.update","nodeId":"n","changes":{"size":[3,4]}})",
       R"({"changes":{"size":[3,4]},"nodeId":"n","type":"node.update"})"},
      {R"(["node.delete","n"])", R"({"nodeId":"n","type":"node.delete"})"},
      {R"({"type":"edge.create","edge":{"id":"e","from":["a"],"to":{"nodeId":"b","portId":"p"}}})",
       R"({"edge":{"from":{"nodeId":"a","portId":null},"id":"e",)"
       R"("to":{"nodeId":"b","portId":"p"}},"type":"edge.create"})"},
      {R"(["edge.delete","e"])", R"({"edgeId":"e","type":"edge.delete"})"},
      {R"({"type":"camera.set","camera":[1,2,0.5]})",
       R"({"camera":{"x":1.0,"y":2.0,"zoom":0.5},"type":"camera.set"})"},
      {R"({"type":"scene.batch","commands":[["node.delete","a"],{"commands":[],"type":"scene.batch"}]})",
       R"({"commands":[{"nodeId":"a","type":"node.delete"},{"commands":[],"type":"scene.batch"}],)"
       R"("type":"scene.batch"})"},
  };
  for (const auto& c : cases) {
    auto command = decode_scene_command(json_of(c.json));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(command.has_value()) << c.json << ": " << command.error().message();
    EXPECT_EQ(json::write(encode_scene_command(*command)), c.written) << c.json;
    // The written form reads back as the same command, by either reader.
    auto again = decode_scene_command(encode_scene_command(*command));
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(json::write(encode_scene_command(*again)), c.written);
    auto moved = decode_scene_command(json_of(c.json));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(json::write(encode_scene_command(*moved)), c.written);
  }
}

// Covers failures in the tag, in the shape of the command and in its fields, including those
// inside nested records and batches.
TEST(SceneCommandRead, FailuresCarryTheReadersMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Lengths in the array form count the fields after the tag, since TailSource hides the first
  // element: ["node.move",["a"]] has two elements and reports length 1, and the four-element move
  // reports length 3. Tags match by exact case, so `Node.Move` is unknown. The list of expected
  // tags follows the order of SceneCommand::Variant. An error inside a batch surfaces as the inner
  // command's own message, with nothing added about the batch.
  const Case cases[] = {
      {R"({})", "missing field `type`"},
      {R"({"nodeId":"a"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"node.rotate"})",
       "unknown variant `node.rotate`, expected one of `node.create`, `node.update`, "
       "`node.delete`, `node.move`, `edge.create`, `edge.delete`, `camera.set`, `scene.batch`"},
      {R"(["Node.Move",[],[0,0]])",
       "unknown variant `Node.Move`, expected one of `node.create`, `node.update`, "
       "`node.delete`, `node.move`, `edge.create`, `edge.delete`, `camera.set`, `scene.batch`"},
      {R"({"type":3,"nodeId":"a"})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"("node.move")",
       "invalid type: string \"node.move\", expected internally tagged enum SceneCommand"},
      {R"(null)", "invalid type: null, expected internally tagged enum SceneCommand"},
      {R"({"type":"node.move","nodeIds":["a"]})", "missing field `delta`"},
      {R"({"type":"node.delete"})", "missing field `nodeId`"},
      {R"({"type":"node.update","nodeId":"a"})", "missing field `changes`"},
      {R"(["node.move",["a"]])",
       "invalid length 1, expected struct variant SceneCommand::NodeMove with 2 elements"},
      {R"(["scene.batch"])",
       "invalid length 0, expected struct variant SceneCommand::Batch with 1 elements"},
      {R"(["node.move",["a"],[0,0],1])", "invalid length 3, expected fewer elements in array"},
      {R"({"type":"node.move","nodeIds":"a","delta":[0,0]})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"node.move","nodeIds":["a"],"delta":[0]})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"type":"node.create","node":["n","t",[0,0],[1,1]]})",
       "invalid type: sequence, expected struct SceneNode"},
      {R"({"type":"edge.create","edge":{"id":"e","from":["a"]}})", "missing field `to`"},
      {R"({"type":"camera.set","camera":{"x":0,"y":0,"zoom":null}})",
       "invalid type: null, expected f64"},
      {R"({"type":"scene.batch","commands":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"scene.batch","commands":[["node.delete","a"],{"type":"x"}]})",
       "unknown variant `x`, expected one of `node.create`, `node.update`, `node.delete`, "
       "`node.move`, `edge.create`, `edge.delete`, `camera.set`, `scene.batch`"},
  };
  for (const auto& c : cases) {
    auto command = decode_scene_command(json_of(c.json));
    // A command that decodes by mistake ends the test here, before error() is called on a result
    // that holds a value.
    ASSERT_FALSE(command.has_value()) << c.json;
    EXPECT_EQ(command.error().message(), c.message) << c.json;
    auto moved = decode_scene_command(json_of(c.json));
    ASSERT_FALSE(moved.has_value()) << c.json;
    EXPECT_EQ(moved.error().message(), c.message) << c.json;
  }
}

// Goes through json::decode_text, whose source knows byte positions, so the same Codec failures
// come out with a place in the text.
TEST(SceneCommandRead, FromTextFailuresNameTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Column 20 is the closing brace, since a missing field is reported at the end of the object.
  // Column 26 in the second row is the closing quote of the repeated `type` key. In the third row
  // it is the first letter of `true`, the element after the last declared field; the text reader
  // calls this trailing characters, where a JSON value gives an invalid length.
  const Case cases[] = {
      {R"({"type":"node.move"})", "missing field `nodeIds` at line 1 column 20"},
      {R"({"type":"node.move","type":"node.move"})", "duplicate field `type` at line 1 column 26"},
      {R"(["node.move",["a"],[0,0],true])", "trailing characters at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto command = json::decode_text<SceneCommand>(c.text);
    ASSERT_FALSE(command.has_value()) << c.text;
    EXPECT_EQ(command.error().message(), c.message) << c.text;
  }
  auto ok = json::decode_text<SceneCommand>(R"(["node.move",["a"],[1,2]])");
  ASSERT_TRUE(ok.has_value());
  // std::get throws if another variant was chosen, so this line checks the command's type as well
  // as its delta.
  EXPECT_EQ(std::get<NodeMove>(ok->value).delta, (Point{1, 2}));
}

// Each nested batch adds two levels (its object and its `commands` array); a command may sit
// no deeper than the reader's depth limit of 128 levels.
Value nested_batches(int depth) {
  // Builds from the inside out. `depth` counts commands, not JSON levels: 1 gives the bare
  // node.delete, and 3 gives that command inside two batches.
  Value command = Value::object();
  command["type"] = "node.delete";
  command["nodeId"] = "a";
  for (int i = 1; i < depth; ++i) {
    Value outer = Value::object();
    outer["type"] = "scene.batch";
    outer["commands"] = Value::array();
    // Moving hands over the tree built so far; a copy at each step would make the cost grow with
    // the square of the depth.
    outer["commands"].push_back(std::move(command));
    command = std::move(outer);
  }
  return command;
}

// With 64 commands the innermost sits at level 63 * 2 + 1 = 127, within the limit. With 65 it sits
// at 64 * 2 + 1 = 129, so 64 is the deepest chain that can pass.
TEST(SceneCommandRead, NestingDeeperThanTheReadersLimitIsRefused) {
  EXPECT_TRUE(decode_scene_command(nested_batches(64)).has_value());
  // 65 is the first refused depth; 20,000 checks that reading stops at the limit however far the
  // input goes on.
  for (int depth : {65, 20'000}) {
    auto r = decode_scene_command(nested_batches(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().message(), "recursion limit exceeded") << depth;
  }
  // The depth count is per read: a refused read leaves nothing behind for the next one.
  EXPECT_TRUE(decode_scene_command(nested_batches(64)).has_value());
}

}  // namespace
}  // namespace pelm::scene
