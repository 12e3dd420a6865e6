/*
 * Checks apply_scene_command from JSON command text to the new document or the error text. Each
 * test builds a small document, decodes a command, applies it under a fixed clock, and compares a
 * short summary, the encoded JSON or the whole document. Together the tests pin the rules callers
 * lean on: the given document stays as it was, a success raises the revision by one and stamps the
 * time, and validation looks at the final result, not at the states in between. The tables pair an
 * input with one expected string, which holds either the outcome or the error, so one loop serves
 * both.
 */
#include "scene/apply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/test_builders.hpp"

namespace pelm::scene {
namespace {

using namespace std::chrono_literals;

// Nodes a, b, c in a row; edges a->b, b->c, c->a; members of the client's own on the
// document, on node a and on edge ab.
SceneDocument parsed_document() {
  // The first argument lists the nodes, the second the edges. The client state, the metadata and
  // the revision of 5 that the tests below count on are not in these strings, so they come from
  // testing::board, and a change there shows up as failures here.
  return testing::board(R"(
    {"id": "a", "type": "image", "title": "A", "position": {"x": 0, "y": 0},
     "size": {"width": 10, "height": 10}, "zIndex": 2, "data": {"p": 1, "q": 2},
     "selected": true},
    {"id": "b", "type": "text", "position": {"x": 100, "y": 0}, "size": {"width": 10, "height": 10}},
    {"id": "c", "type": "text", "position": {"x": 200, "y": 0}, "size": {"width": 10, "height": 10}})",
                        R"(
    {"id": "ab", "from": {"nodeId": "a", "portId": "out"}, "to": {"nodeId": "b"}, "label": "x"},
    {"id": "bc", "from": {"nodeId": "b"}, "to": {"nodeId": "c"}},
    {"id": "ca", "from": {"nodeId": "c"}, "to": {"nodeId": "a"}})");
}

// A text that does not decode fails the test but does not stop it, since ASSERT_TRUE cannot be
// used in a function that returns a value. The empty batch then stands in as a command that edits
// nothing, so the remaining cases of a table still run.
SceneCommand command(const std::string& text) {
  auto c = decode_scene_command(json::parse(text).value());
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().message());
  return c.value_or(SceneCommand{Batch{}});
}

// Uses the JSON writer's own form of a double, so a whole number keeps its fraction: 0 becomes
// "0.0", as in the encoded documents.
std::string number(double v) {
  std::string out;
  json::append_double(out, v);
  return out;
}

// "a(0.0,0.0) b(100.0,0.0) | ab bc" — node ids with positions, then edge ids.
std::string summary(const SceneDocument& d) {
  std::string out;
  for (const auto& n : d.nodes) {
    out += n.id + "(" + number(n.position.x) + "," + number(n.position.y) + ") ";
  }
  // The space before the bar comes from the last node and each edge brings its own in front, so a
  // document without edges ends in the bare bar.
  out += "|";
  for (const auto& e : d.edges)
    out += " " + e.id;
  return out;
}

// With a fixed clock the tests can demand an exact updated_at: 1714979289123 ms after the epoch is
// stamped as 2024-05-06T07:08:09.123+00:00.
class SceneApply : public ::testing::Test {
 protected:
  // 2024-05-06T07:08:09.123Z
  time::FixedClock clock_{time::TimePoint(1714979289123ms)};
};

// The batch cases show when checks happen. Edge da is accepted before its node d exists, so
// endpoints are checked once the whole batch is done. A failing command, such as the second delete
// of ab in a sibling nested batch, fails the whole batch with its own error, which also shows that
// each command works on what the earlier ones left.
TEST_F(SceneApply, CommandsOfEveryKind) {
  struct Case {
    const char* command;
    // Holds either kind of outcome; the loop decides which one it is from whether the command
    // succeeded.
    const char* result;  // the summary of the new document, or the error text
  };
  // An id repeated in a move counts each time: b at (100,0) moved twice by (1,-2.5) ends at
  // (102,-5). In the batch that creates a second a, two moves by (1,1) take the first a to (2,2);
  // once that one is renamed to a0, the next move finds the second and takes it from (50,50) to
  // (51,50). In the last case b is briefly named c as well, so the move of c reaches the former b,
  // and renaming it back clears the duplicate before the final check.
  const Case cases[] = {
      // node.create
      {R"({"type":"node.create","node":{"id":"d","type":"t","position":[5,5],"size":[1,1]}})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) d(5.0,5.0) | ab bc ca"},
      {R"({"type":"node.create","node":{"id":"b","type":"t","position":[5,5],"size":[0,1]}})",
       "scene_node_id_duplicate:b"},
      {R"({"type":"node.create","node":{"id":"d","type":"t","position":[5,5],"size":[0,1]}})",
       "scene_node_geometry_invalid:d"},
      // node.delete
      {R"({"type":"node.delete","nodeId":"b"})", "a(0.0,0.0) c(200.0,0.0) | ca"},
      {R"({"type":"node.delete","nodeId":"a"})", "b(100.0,0.0) c(200.0,0.0) | bc"},
      // Edges touching b at either end go; the others keep their order around the gaps.
      {R"({"type":"scene.batch","commands":[["edge.create",{"id":"ac","from":["a"],"to":["c"]}],)"
       R"(["edge.create",{"id":"ba","from":["b"],"to":["a"]}],)"
       R"(["edge.create",{"id":"cc","from":["c"],"to":["c"]}],["node.delete","b"]]})",
       "a(0.0,0.0) c(200.0,0.0) | ca ac cc"},
      {R"({"type":"node.delete","nodeId":"zz"})", "scene_node_not_found:zz"},
      {R"({"type":"node.delete","nodeId":"A"})", "scene_node_not_found:A"},
      // node.move
      {R"({"type":"node.move","nodeIds":["b","b"],"delta":{"x":1,"y":-2.5}})",
       "a(0.0,0.0) b(102.0,-5.0) c(200.0,0.0) | ab bc ca"},
      {R"(["node.move",["b","b"],{"x":1,"y":-2.5}])",
       "a(0.0,0.0) b(102.0,-5.0) c(200.0,0.0) | ab bc ca"},
      {R"({"type":"node.move","nodeIds":[],"delta":[1,1]})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) | ab bc ca"},
      {R"({"type":"node.move","nodeIds":["c","a","b","a"],"delta":[1,1]})",
       "a(2.0,2.0) b(101.0,1.0) c(201.0,1.0) | ab bc ca"},
      {R"({"type":"node.move","nodeIds":["a","zz","b"],"delta":[1,1]})", "scene_node_not_found:zz"},
      // edge.create
      {R"({"type":"edge.create","edge":{"id":"ac","from":["a"],"to":["c","in"]}})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) | ab bc ca ac"},
      {R"({"type":"edge.create","edge":{"id":"ax","from":["a"],"to":["x"]}})",
       "scene_edge_endpoint_missing:ax"},
      {R"({"type":"edge.create","edge":{"id":"bc","from":["a"],"to":["c"]}})",
       "scene_edge_id_duplicate:bc"},
      // edge.delete
      {R"({"type":"edge.delete","edgeId":"bc"})", "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) | ab ca"},
      {R"({"type":"edge.delete","edgeId":"zz"})", "scene_edge_not_found:zz"},
      // camera.set
      {R"({"type":"camera.set","camera":[1,2,3]})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) | ab bc ca"},
      {R"({"type":"camera.set","camera":{"x":1,"y":2,"zoom":0}})", "scene_camera_zoom_invalid"},
      // scene.batch
      {R"({"type":"scene.batch","commands":[)"
       R"(["node.create",{"id":"d","type":"t","position":[9,9],"size":[1,1]}],)"
       R"(["edge.create",{"id":"da","from":["d"],"to":["a"]}]]})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) d(9.0,9.0) | ab bc ca da"},
      {R"({"type":"scene.batch","commands":[)"
       R"(["edge.create",{"id":"da","from":["d"],"to":["a"]}],)"
       R"(["node.create",{"id":"d","type":"t","position":[9,9],"size":[1,1]}]]})",
       "a(0.0,0.0) b(100.0,0.0) c(200.0,0.0) d(9.0,9.0) | ab bc ca da"},
      {R"({"type":"scene.batch","commands":[["node.move",["a"],[1,1]],["node.delete","zz"]]})",
       "scene_node_not_found:zz"},
      {R"({"type":"scene.batch","commands":[["scene.batch",[["edge.delete","ab"]]],)"
       R"(["scene.batch",[["edge.delete","ab"]]]]})",
       "scene_edge_not_found:ab"},
      // A node id held twice: delete removes both, move and update take the first.
      {R"({"type":"scene.batch","commands":[)"
       R"(["node.create",{"id":"a","type":"t","position":[50,50],"size":[1,1]}],)"
       R"(["node.delete","a"]]})",
       "b(100.0,0.0) c(200.0,0.0) | bc"},
      {R"({"type":"scene.batch","commands":[)"
       R"(["node.create",{"id":"a","type":"t","position":[50,50],"size":[1,1]}],)"
       R"(["node.move",["a"],[1,1]],["node.move",["a","c"],[1,1]],)"
       R"(["node.update","a",{"id":"a0"}],["node.move",["a"],[1,0]],)"
       R"(["edge.create",{"id":"x","from":["a0"],"to":["a"]}]]})",
       "a0(2.0,2.0) b(100.0,0.0) c(201.0,1.0) a(51.0,50.0) | ab bc ca x"},
      // Lookups by id stay right while the batch adds, renames and removes nodes.
      {R"({"type":"scene.batch","commands":[["node.move",["a","b"],[1,0]],)"
       R"(["node.create",{"id":"d","type":"t","position":[300,0],"size":[1,1]}],)"
       R"(["node.move",["d","a"],[0,1]],["node.delete","b"],["node.move",["c","d"],[1,1]],)"
       R"(["node.update","c",{"title":"C"}],["node.move",["c","d"],[1,1]],)"
       R"(["node.update","c",{"id":"c2"}],["node.move",["c2","a"],[1,1]],)"
       R"(["edge.delete","ca"]]})",
       "a(2.0,2.0) c2(203.0,3.0) d(302.0,3.0) |"},
      {R"({"type":"scene.batch","commands":[["node.update","b",{"id":"c"}],)"
       R"(["node.move",["c"],[1,1]],["node.update","c",{"id":"b"}]]})",
       "a(0.0,0.0) b(101.0,1.0) c(200.0,0.0) | ab bc ca"},
  };
  const SceneDocument original = parsed_document();
  for (const auto& c : cases) {
    // Built anew for each case, so a command that wrote into its argument could not disturb the
    // cases after it.
    const SceneDocument given = parsed_document();
    auto r = apply_scene_command(given, command(c.command), clock_);
    if (r) {
      EXPECT_EQ(summary(*r), c.result) << c.command;
      // A batch counts as one edit: even the one with ten commands takes the revision from 5 to 6
      // only.
      EXPECT_EQ(r->revision, 6) << c.command;
    } else {
      EXPECT_EQ(r.error().text(), c.result) << c.command;
    }
    // Checked after successes and failures alike, since a command that fails halfway through a
    // batch must leave no trace in the caller's document either.
    EXPECT_EQ(given, original) << "the given document changed: " << c.command;
  }
}

// Commands that edit nothing still count as edits. An empty batch, an update without changes and a
// move of no nodes each raise the revision and renew the stamp.
TEST_F(SceneApply, RaisesTheRevisionStampsTheTimeAndKeepsEverythingElse) {
  const SceneDocument given = parsed_document();
  for (const char* text :
       {R"({"type":"scene.batch","commands":[]})",
        R"({"type":"node.update","nodeId":"a","changes":{}})", R"(["node.move",[],[5,5]])"}) {
    auto r = apply_scene_command(given, command(text), clock_);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->revision, 6);
    EXPECT_EQ(r->updated_at, "2024-05-06T07:08:09.123+00:00");
    EXPECT_EQ(r->created_at, "2024-01-01T00:00:00+00:00");
    // The expectation is the given document with just the two stamped members replaced, so
    // comparing whole documents catches a change to any other compared member. The time copied
    // here was already checked against the fixed clock above.
    SceneDocument expected = given;
    expected.revision = 6;
    expected.updated_at = r->updated_at;
    EXPECT_EQ(*r, expected) << text;
  }
  // Members of the client's own come back unchanged in the answer.
  auto r = apply_scene_command(given, command(R"(["node.move",["a"],[1,1]])"), clock_);
  ASSERT_TRUE(r.has_value());
  const Value out = encode_scene_document(*r);
  EXPECT_EQ(json::write(out["clientState"]), R"({"open":true})");
  EXPECT_EQ(json::write(out["nodes"][0]["selected"]), "true");
  EXPECT_EQ(json::write(out["edges"][0]["label"]), R"("x")");
  EXPECT_EQ(json::write(out["metadata"]), R"({"m":1})");
}

// The merge replaces top-level members whole: changing data to {"r":3} loses p and q. A null is
// stored as a value and does not remove the member, so "selected":null stays in the output. The
// merged node is then decoded again, which is why the z of a position disappears and why a size
// without a height is refused.
TEST_F(SceneApply, NodeUpdateMergesShallowlyAndRereadsTheNode) {
  struct Case {
    const char* changes;
    const char* node_or_error;  // node a as written afterwards, or the error text
  };
  // Two kinds of failure appear here. Changes that are not an object, or that leave a node which
  // cannot be decoded, give scene_command_changes_invalid. Changes that decode but break the
  // document get the validator's error: renaming a to a2 strands both ab and ca, and ab, the first
  // in the list, is the one reported.
  const Case cases[] = {
      {"{}", R"({"data":{"p":1,"q":2},"id":"a","position":{"x":0.0,"y":0.0},"selected":true,)"
             R"("size":{"height":10.0,"width":10.0},"title":"A","type":"image","zIndex":2})"},
      {R"({"data":{"r":3},"position":[5,6],"selected":null,"zIndex":-1,"fresh":[1]})",
       R"({"data":{"r":3},"fresh":[1],"id":"a","position":{"x":5.0,"y":6.0},"selected":null,)"
       R"("size":{"height":10.0,"width":10.0},"title":"A","type":"image","zIndex":-1})"},
      {R"({"position":{"x":1,"y":2,"z":3},"size":{"width":4,"height":5},"data":null})",
       R"({"data":null,"id":"a","position":{"x":1.0,"y":2.0},"selected":true,)"
       R"("size":{"height":5.0,"width":4.0},"title":"A","type":"image","zIndex":2})"},
      {"null", "scene_command_changes_invalid"},
      {"[]", "scene_command_changes_invalid"},
      {R"([["title","x"]])", "scene_command_changes_invalid"},
      {R"("title")", "scene_command_changes_invalid"},
      {R"({"title":null})", "scene_command_changes_invalid"},
      {R"({"size":{"width":4}})", "scene_command_changes_invalid"},
      {R"({"position":[1]})", "scene_command_changes_invalid"},
      {R"({"zIndex":1.5})", "scene_command_changes_invalid"},
      {R"({"id":5})", "scene_command_changes_invalid"},
      {R"({"type":null})", "scene_command_changes_invalid"},
      {R"({"id":"a2"})", "scene_edge_endpoint_missing:ab"},
      {R"({"id":"b"})", "scene_node_id_duplicate:b"},
      {R"({"size":[0,5]})", "scene_node_geometry_invalid:a"},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"type":"node.update","nodeId":"a","changes":)") + c.changes + "}";
    auto r = apply_scene_command(parsed_document(), command(text), clock_);
    if (r) {
      // Node a is read by position, which works because an update keeps the node at its place in
      // the list.
      EXPECT_EQ(json::write(encode_scene_node(r->nodes[0])), c.node_or_error) << c.changes;
      EXPECT_EQ(r->nodes.size(), 3u);
    } else {
      EXPECT_EQ(r.error().text(), c.node_or_error) << c.changes;
    }
  }
  // A missing node is reported before the changes are looked at.
  auto r = apply_scene_command(
      parsed_document(), command(R"({"type":"node.update","nodeId":"zz","changes":null})"), clock_);
  // The null changes would give scene_command_changes_invalid for an existing node, so this error
  // shows that the lookup runs first.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "scene_node_not_found:zz");
}

// A document that is already invalid can be repaired by a command. With a zoom of 0 the empty
// batch fails, as its result is still invalid, while camera.set with a zoom of 2 succeeds.
TEST_F(SceneApply, ValidatesTheResultNotTheGivenDocument) {
  SceneDocument broken = parsed_document();
  broken.camera.zoom = 0;
  auto unchanged = apply_scene_command(broken, command(R"(["scene.batch",[]])"), clock_);
  ASSERT_FALSE(unchanged.has_value());
  EXPECT_EQ(unchanged.error().text(), "scene_camera_zoom_invalid");

  auto repaired = apply_scene_command(broken, command(R"(["camera.set",[0,0,2]])"), clock_);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->camera, (SceneCamera{0, 0, 2}));
}

TEST_F(SceneApply, RevisionsAtTheEndsOfTheRange) {
  struct Case {
    std::int64_t given;
    const char* result;  // the new revision, or the error text
  };
  // The largest revision has no successor in 64 bits, and adding one to it would be undefined
  // behaviour, so it is reported as an error. One below it still works and gives
  // 9223372036854775807.
  const Case cases[] = {
      {-1, "0"},
      {0, "1"},
      {std::numeric_limits<std::int64_t>::max() - 1, "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::max(), "scene_revision_overflow"},
  };
  for (const auto& c : cases) {
    SceneDocument given = parsed_document();
    given.revision = c.given;
    auto r = apply_scene_command(given, command(R"(["scene.batch",[]])"), clock_);
    EXPECT_EQ(r ? std::to_string(r->revision) : r.error().text(), c.result) << c.given;
  }
  // A command that fails on its own reports its own error first.
  SceneDocument last = parsed_document();
  // Both errors are possible here, and the missing node wins, so the revision is looked at only
  // after the command itself has succeeded.
  last.revision = std::numeric_limits<std::int64_t>::max();
  auto r = apply_scene_command(last, command(R"(["node.delete","zz"])"), clock_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "scene_node_not_found:zz");
}

// The current time cannot be predicted, so only two things are checked: that the stamp is not this
// fixed text, and that it is written with the UTC offset.
TEST_F(SceneApply, TheSystemClockStampsWhenNoClockIsGiven) {
  auto r = apply_scene_command(parsed_document(), command(R"(["scene.batch",[]])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->updated_at, "2024-01-02T00:00:00+00:00");
  EXPECT_TRUE(r->updated_at.ends_with("+00:00")) << r->updated_at;
}

}  // namespace
}  // namespace pelm::scene
