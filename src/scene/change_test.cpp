/*
 * Tests changes by playing the receiver: patch_scene and patch_plan apply a change to the old
 * encoded state, and the result must equal the encoded new state. The new states come mostly from
 * real commands run through apply_scene_command, so the tests also show that ordinary edits keep
 * the compact form of a list change. Further checks count the records carried, force the
 * whole-list form, and compare the size of a change between a small and a large board.
 */
#include "scene/change.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "scene/apply.hpp"
#include "scene/command.hpp"
#include "scene/test_builders.hpp"

namespace pelm::scene {
namespace {

// A receiver of changes, as the pages patch their copies (the header's rules).
Value patch_list(const Value& list, const Value& change, const char* id_path) {
  // A whole list replaces the old one outright, so nothing of the old order matters.
  if (change.contains("all")) return change["all"];
  const auto id_of = [&](const Value& item) {
    // For scenes the id sits on the record itself. For plans id_path names the member that holds
    // the node or edge, and the id is read from inside it.
    return std::string(id_path) == "id" ? item["id"] : item[id_path]["id"];
  };
  Value next = Value::array();
  for (const Value& item : list) {
    bool removed = false;
    for (const Value& id : change["removed"])
      removed |= id == id_of(item);
    if (!removed) next.push_back(item);
  }
  // Runs after the removals. A record whose id is still in the list takes that place, any other
  // goes to the end. Old [a,b,c] with b removed and set [c',d] gives [a,c',d].
  for (const Value& item : change["set"]) {
    bool placed = false;
    for (Value& old : next) {
      if (id_of(old) == id_of(item)) {
        old = item;
        placed = true;
        break;
      }
    }
    if (!placed) next.push_back(item);
  }
  return next;
}

// Takes the scene by value and patches that copy, so the caller's state stays available for
// comparison.
Value patch_scene(Value scene, const Value& change) {
  for (const auto& [key, value] : change["members"].items())
    scene[key] = value;
  for (const Value& name : change["dropped"])
    scene.erase(name.get<std::string>());
  scene["nodes"] = patch_list(scene["nodes"], change["nodes"], "id");
  scene["edges"] = patch_list(scene["edges"], change["edges"], "id");
  return scene;
}

Value patch_plan(Value plan, const Value& change) {
  for (const auto& [key, value] : change["members"].items())
    plan[key] = value;
  plan["nodes"] = patch_list(plan["nodes"], change["nodes"], "node");
  plan["edges"] = patch_list(plan["edges"], change["edges"], "edge");
  return plan;
}

// Nodes n0..n(count-1) in rows of ten, an edge between each two neighbours of a row.
SceneDocument board(int count) {
  SceneDocument document;
  document.version = "1";
  document.id = "scene-1";
  document.project_id = "p1";
  // Each command raises this by one, which is where the revision 4 in the checks below comes from.
  document.revision = 3;
  document.metadata = json::parse(R"({"kept": true})").value();
  for (int i = 0; i < count; ++i) {
    document.nodes.push_back(
        testing::node("n" + std::to_string(i), (i % 10) * 100.0, (i / 10) * 100.0, 40, 40));
    // The first node of a row has no left neighbour, so there is no e0, e10 or e20. Edge e5 joins
    // n4 to n5, and a board of 30 nodes has 27 edges.
    if (i % 10 != 0) {
      document.edges.push_back(testing::edge("e" + std::to_string(i), "n" + std::to_string(i - 1),
                                             "n" + std::to_string(i)));
    }
  }
  return document;
}

// Runs without a fixed clock, so updated_at is the real time and differs from run to run; the
// tests compare against the resulting document, not against a set text.
SceneDocument applied(const SceneDocument& document, const char* command) {
  auto decoded = decode_scene_command(json::parse(command).value());
  EXPECT_TRUE(decoded) << command;
  auto next = apply_scene_command(document, *decoded);
  EXPECT_TRUE(next) << command << ": " << next.error().text();
  return *next;
}

struct Case {
  const char* command;
  // Removed ids are not counted here, which is why deleting a node expects 0.
  std::size_t set_nodes;  // records the change carries, "all" not expected
  std::size_t set_edges;
};

// Each command starts again from the same board, so the counts are independent of each other.
// Moving n1 and n12 carries two nodes, while the batch that deletes n0 and moves n29 carries one.
TEST(SceneChangeTest, PatchingTheOldSceneWithTheChangeGivesTheNewOneAndCarriesOnlyWhatMoved) {
  const SceneDocument before = board(30);
  const std::vector<Case> cases = {
      {R"({"type":"node.create","node":{"id":"new","type":"note","position":{"x":5,"y":5},
          "size":{"width":10,"height":10},"data":{"text":"hi"},"own":1}})",
       1, 0},
      {R"({"type":"node.update","nodeId":"n4","changes":{"title":"Four","data":{"x":1}}})", 1, 0},
      {R"({"type":"node.move","nodeIds":["n1","n12"],"delta":{"x":7,"y":-3}})", 2, 0},
      {R"({"type":"node.delete","nodeId":"n5"})", 0, 0},
      {R"({"type":"edge.create","edge":{"id":"x","from":{"nodeId":"n0"},"to":{"nodeId":"n29"}}})",
       0, 1},
      {R"({"type":"edge.delete","edgeId":"e3"})", 0, 0},
      {R"({"type":"camera.set","camera":{"x":10,"y":20,"zoom":2}})", 0, 0},
      {R"({"type":"scene.batch","commands":[{"type":"node.delete","nodeId":"n0"},
          {"type":"node.move","nodeIds":["n29"],"delta":{"x":1,"y":1}}]})",
       1, 0},
  };
  for (const Case& c : cases) {
    const SceneDocument after = applied(before, c.command);
    const Value change = scene_change(before, after);
    EXPECT_EQ(patch_scene(encode_scene_document(before), change), encode_scene_document(after))
        << c.command;
    // Has to stop the test on failure, because the next lines read "set", which a whole-list
    // change does not have.
    ASSERT_FALSE(change["nodes"].contains("all")) << c.command;
    EXPECT_EQ(change["nodes"]["set"].size(), c.set_nodes) << c.command;
    EXPECT_EQ(change["edges"]["set"].size(), c.set_edges) << c.command;
    // The lists and the members that did not change stay out.
    EXPECT_FALSE(change["members"].contains("metadata")) << c.command;
    // The revision differs after every command, so it is always among the members, even when only
    // a list was edited.
    EXPECT_EQ(change["members"]["revision"], 4) << c.command;
  }
  // A delete takes its node's edges with it, and says so.
  const Value deleted =
      scene_change(before, applied(before, R"({"type":"node.delete","nodeId":"n5"})"));
  EXPECT_EQ(deleted["nodes"]["removed"], json::parse(R"(["n5"])").value());
  // Edge e5 ends at n5 and e6 starts there, so both go with the node.
  EXPECT_EQ(deleted["edges"]["removed"], json::parse(R"(["e5","e6"])").value());
}

TEST(SceneChangeTest, AChangeOfOrderIsSentAsTheWholeList) {
  SceneDocument before = board(4);
  // Without this the rename would be refused, since e1 and e2 would still point to the missing n1.
  before.edges.clear();
  // Renaming a node keeps its place: the new id stands before nodes that were there already.
  SceneDocument renamed =
      applied(before, R"({"type":"node.update","nodeId":"n1","changes":{"id":"m"}})");
  // The new list reads n0, m, n2, n3. Here m is a new id and n2 a kept one that follows it, which
  // the compact form cannot express.
  Value change = scene_change(before, renamed);
  ASSERT_TRUE(change["nodes"].contains("all"));
  EXPECT_EQ(patch_scene(encode_scene_document(before), change), encode_scene_document(renamed));

  SceneDocument swapped = before;
  // The order becomes n2, n1, n0, n3, so n1 from position 1 follows n2 from position 2 and the
  // whole list is sent.
  std::swap(swapped.nodes[0], swapped.nodes[2]);
  change = scene_change(before, swapped);
  ASSERT_TRUE(change["nodes"].contains("all"));
  EXPECT_EQ(patch_scene(encode_scene_document(before), change), encode_scene_document(swapped));

  // A member the new scene no longer has is named.
  SceneDocument without = before;
  without.extra["own"] = 1;
  change = scene_change(without, before);
  // The arguments run backwards here: the document with the extra member is the old state, so its
  // name has to be dropped.
  EXPECT_EQ(change["dropped"], json::parse(R"(["own"])").value());
  EXPECT_EQ(patch_scene(encode_scene_document(without), change), encode_scene_document(before));
}

TEST(SceneChangeTest, AnEditOnALargeBoardChangesAsMuchAsOnASmallOne) {
  const char* const move = R"({"type":"node.move","nodeIds":["n3"],"delta":{"x":1,"y":1}})";
  const SceneDocument small = board(20);
  const SceneDocument large = board(5000);
  const std::string small_change = json::write(scene_change(small, applied(small, move)));
  const std::string large_change = json::write(scene_change(large, applied(large, move)));
  // Lengths are compared rather than texts, because the two updated_at stamps come from the system
  // clock and may differ.
  EXPECT_EQ(small_change.size(), large_change.size());
}

// Both plans use the same camera and viewport, so every difference between them comes from the
// command. The patched plan must match for nodes and edges alike, but only the nodes are required
// to stay in the compact form.
TEST(SceneChangeTest, APlanPatchedWithItsChangeIsThePlanOfTheNewScene) {
  const SceneDocument before = board(200);
  const SceneCamera camera{.x = -150, .y = -150, .zoom = 1};
  const RenderViewport viewport{.width = 400, .height = 300};
  const SceneRenderPlan old_plan = build_scene_render_plan(before, camera, viewport);
  const char* const commands[] = {
      R"({"type":"node.move","nodeIds":["n0","n199"],"delta":{"x":3,"y":4}})",
      R"({"type":"node.delete","nodeId":"n2"})",
      R"({"type":"node.create","node":{"id":"new","type":"note","position":{"x":300,"y":300},
          "size":{"width":10,"height":10}}})",
      // Moved out of the view, and into it.
      R"({"type":"node.move","nodeIds":["n11"],"delta":{"x":100000,"y":0}})",
      R"({"type":"node.move","nodeIds":["n199"],"delta":{"x":-1500,"y":-1500}})",
  };
  for (const char* command : commands) {
    const SceneRenderPlan new_plan =
        build_scene_render_plan(applied(before, command), camera, viewport);
    const Value change = render_plan_change(old_plan, new_plan);
    EXPECT_EQ(patch_plan(encode_scene_render_plan(old_plan), change),
              encode_scene_render_plan(new_plan))
        << command;
    EXPECT_FALSE(change["nodes"].contains("all")) << command;
    // An upper bound, not an exact count: no command touches more than two nodes, and one that is
    // in neither plan adds nothing.
    EXPECT_LE(change["nodes"]["set"].size(), 2U) << command;
  }
}

}  // namespace
}  // namespace pelm::scene
