/*
 * Checks the in-place editing of a kept board against the whole-document functions, which serve as
 * the reference. A command's JSON text is decoded and sent down both roads under one fixed clock,
 * and the two answers are compared as text. The track made by track_scene has to stay with its
 * document through a run of commands, since it decides which road the next one takes. The last
 * test does the same for render plans: it edits the board, plans it whole, and compares that plan
 * and its change with those of next_scene_render_plan.
 */
#include "scene/kept.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/apply.hpp"
#include "scene/change.hpp"
#include "scene/test_builders.hpp"

namespace pelm::scene {
namespace {

using namespace std::chrono_literals;

// Seen by the view below (zoom 1, 400 x 300, margin 320): a, b, c, e; d and f lie far out.
// Edges: ab and bc inside, cd and de from inside to outside, df outside only.
SceneDocument kept_board() {
  // The order of the nodes matters. The unseen d stands before the visible e, so bringing d into
  // the view puts a new record ahead of a kept one, and the plan's change must tell the node list
  // as "all". The unseen f comes last, so bringing it in only appends, and "removed" and "set" are
  // enough.
  return testing::board(R"(
    {"id": "a", "type": "image", "title": "A", "position": {"x": 0, "y": 0},
     "size": {"width": 10, "height": 10}, "data": {"p": 1}, "selected": true},
    {"id": "b", "type": "text", "position": {"x": 100, "y": 0}, "size": {"width": 10, "height": 10}},
    {"id": "c", "type": "text", "position": {"x": 200, "y": 0}, "size": {"width": 10, "height": 10}},
    {"id": "d", "type": "text", "position": {"x": 5000, "y": 0}, "size": {"width": 10, "height": 10}},
    {"id": "e", "type": "text", "position": {"x": 300, "y": 50}, "size": {"width": 10, "height": 10}},
    {"id": "f", "type": "text", "position": {"x": 6000, "y": 0}, "size": {"width": 10, "height": 10}})",
                        R"(
    {"id": "ab", "from": {"nodeId": "a", "portId": "out"}, "to": {"nodeId": "b"}, "label": "x"},
    {"id": "bc", "from": {"nodeId": "b"}, "to": {"nodeId": "c"}},
    {"id": "cd", "from": {"nodeId": "c"}, "to": {"nodeId": "d"}},
    {"id": "de", "from": {"nodeId": "d"}, "to": {"nodeId": "e"}},
    {"id": "df", "from": {"nodeId": "d"}, "to": {"nodeId": "f"}})");
}

// One camera and one viewport serve all the plans here, because next_scene_render_plan needs the
// same view that the previous plan was made with.
const SceneCamera kKeptCamera{0, 0, 1};
const RenderViewport kKeptViewport{400, 300, 1};

// Takes a command in its object form or its array form. A text that does not decode is recorded as
// a failure, and the empty batch stands in for it so that the helper still has a command to
// return; the ASSERT macros cannot be used in a function that returns a value.
SceneCommand kept_command(const std::string& text) {
  auto c = decode_scene_command(json::parse(text).value());
  EXPECT_TRUE(c.has_value()) << text;
  return c.value_or(SceneCommand{Batch{}});
}

// Answers are compared as written text because the kept road promises equality byte for byte.
std::string text_of(const Value& value) {
  return json::write(value);
}

// The whole-document road's answer to a command: the error's text, or the new document and
// scene_change as text.
struct KeptAnswer {
  // Empty means that the command was accepted. On a refusal the other two members stay empty, so
  // the answer says nothing of the document, and a test has to compare the document itself.
  std::string error;
  std::string document;
  std::string change;

  friend bool operator==(const KeptAnswer&, const KeptAnswer&) = default;
};

// Lets GoogleTest print both answers in full when a comparison fails.
std::ostream& operator<<(std::ostream& out, const KeptAnswer& a) {
  return out << "error=" << a.error << "\ndocument=" << a.document << "\nchange=" << a.change;
}

class KeptScene : public ::testing::Test {
 protected:
  // Leaves `before` as it is, so the same board can serve as the starting point of the comparison
  // and again for the kept road.
  KeptAnswer whole_road(const SceneDocument& before, const SceneCommand& c) const {
    auto applied = apply_scene_command(before, c, clock_);
    if (!applied) return {applied.error().text(), "", ""};
    return {"", write_scene_document(*applied), text_of(scene_change(before, *applied))};
  }

  // Edits `kept` and `track` for good: after a success the written document is the caller's own
  // board, ready for the next command.
  KeptAnswer kept_road(SceneDocument& kept, SceneTrack& track, const SceneCommand& c) const {
    auto change = apply_kept_scene_command(kept, track, c, clock_);
    if (!change) return {change.error().text(), "", ""};
    return {"", write_scene_document(kept), text_of(*change)};
  }

  // Both roads stamp `updatedAt` from this clock. With a running clock the two stamps could
  // differ, and equal edits would then compare as different.
  time::FixedClock clock_{time::TimePoint(1714979289123ms)};
};

// Each command on the board, from the board as it is: the kept road answers what the
// whole-document road answers, and a refused command leaves the kept board as it was.
TEST_F(KeptScene, EveryCommandAnswersWhatTheWholeDocumentRoadAnswers) {
  // Most of these stay on the quick road. A changed node id, or a batch that removes an id and
  // adds it again, is undone and goes the whole road instead. A move by [0,0] still raises the
  // revision but leaves the changed nodes empty, since the node equals its original. Two moves by
  // 1e308 add up to more than a double can hold, so x becomes infinite. The batches with several
  // faults check which one is reported: the quick look only raises a suspicion, and
  // validate_scene_document names the failure.
  const std::vector<std::string> commands = {
      // edits
      R"({"type":"node.move","nodeIds":["b"],"delta":{"x":5,"y":-5}})",
      R"({"type":"node.move","nodeIds":["a","e","a"],"delta":[1,1]})",
      R"({"type":"node.move","nodeIds":["b"],"delta":[0,0]})",
      R"({"type":"node.update","nodeId":"a","changes":{"title":"New","data":{"q":2}}})",
      R"({"type":"node.update","nodeId":"c","changes":{}})",
      R"({"type":"node.update","nodeId":"c","changes":{"id":"c2"}})",
      R"({"type":"node.update","nodeId":"f","changes":{"id":"f2"}})",
      R"({"type":"node.delete","nodeId":"d"})",
      R"({"type":"node.delete","nodeId":"a"})",
      R"({"type":"node.create","node":{"id":"x","type":"t","position":[1,2],"size":[3,4]}})",
      R"({"type":"edge.create","edge":{"id":"ae","from":["a"],"to":["e","in"]}})",
      R"({"type":"edge.delete","edgeId":"bc"})",
      R"({"type":"camera.set","camera":[10,20,2]})",
      R"({"type":"camera.set","camera":[0,0,1]})",
      R"({"type":"scene.batch","commands":[]})",
      // batches that pass through states that would not validate, or undo their own steps
      R"(["scene.batch",[["edge.create",{"id":"xa","from":["x"],"to":["a"]}],
                         ["node.create",{"id":"x","type":"t","position":[0,0],"size":[1,1]}]]])",
      R"(["scene.batch",[["node.create",{"id":"x","type":"t","position":[0,0],"size":[1,1]}],
                         ["node.delete","x"]]])",
      R"(["scene.batch",[["node.create",{"id":"a","type":"t","position":[0,0],"size":[1,1]}],
                         ["node.delete","a"]]])",
      R"(["scene.batch",[["node.move",["c"],[5,5]],["node.delete","c"],["node.delete","b"]]])",
      R"(["scene.batch",[["node.update","c",{"title":"T"}],["node.move",["c"],[1,0]],
                         ["node.move",["c"],[-1,0]]]])",
      R"(["scene.batch",[["node.delete","b"],["node.create",
                          {"id":"b","type":"t","position":[0,0],"size":[1,1]}]]])",
      R"(["scene.batch",[["edge.delete","ab"],["edge.create",{"id":"ab","from":["b"],"to":["a"]}]]])",
      R"(["scene.batch",[["node.delete","e"],["edge.delete","bc"],["node.delete","a"]]])",
      // refusals, each with the first failure in the order of the whole check
      R"({"type":"node.move","nodeIds":["b","zz"],"delta":[1,1]})",
      R"(["scene.batch",[["node.move",["a"],[1,1]],["node.delete","zz"]]])",
      R"({"type":"node.create","node":{"id":"a","type":"t","position":[0,0],"size":[1,1]}})",
      R"({"type":"node.create","node":{"id":"x","type":"t","position":[0,0],"size":[0,1]}})",
      R"({"type":"node.update","nodeId":"b","changes":{"size":{"width":-1,"height":1}}})",
      R"({"type":"node.update","nodeId":"b","changes":{"title":null}})",
      R"({"type":"node.update","nodeId":"b","changes":{"id":"z"}})",
      R"({"type":"node.update","nodeId":"b","changes":{"id":"a"}})",
      R"(["scene.batch",[["node.move",["b"],[1e308,0]],["node.move",["b"],[1e308,0]]]])",
      R"({"type":"edge.create","edge":{"id":"zz","from":["a"],"to":["nowhere"]}})",
      R"({"type":"edge.create","edge":{"id":"bc","from":["a"],"to":["b"]}})",
      R"({"type":"edge.delete","edgeId":"zz"})",
      R"({"type":"camera.set","camera":[0,0,0]})",
      R"(["scene.batch",[["edge.create",{"id":"ab","from":["a"],"to":["b"]}],
                         ["node.create",{"id":"y","type":"t","position":[0,0],"size":[1,0]}],
                         ["node.create",{"id":"e","type":"t","position":[0,0],"size":[1,1]}]]])",
      R"(["scene.batch",[["edge.create",{"id":"ab","from":["a"],"to":["b"]}],
                         ["camera.set",[0,0,-1]]]])",
  };
  const SceneDocument original = kept_board();
  for (const std::string& text : commands) {
    SCOPED_TRACE(text);
    const SceneCommand c = kept_command(text);
    // A fresh board and track for each command, so that no case depends on the edits of the one
    // before.
    SceneDocument kept = kept_board();
    SceneTrack track = track_scene(kept);
    // With a track that is not valid, apply_kept_scene_command would take the whole road at once,
    // and the test would compare that road with itself.
    ASSERT_TRUE(track.valid);
    const KeptAnswer expected = whole_road(original, c);
    EXPECT_EQ(kept_road(kept, track, c), expected);
    // A refusal's answer carries no document, so this is what shows that the journal put back the
    // steps already done, such as the move of "a" before the delete of "zz" fails.
    if (!expected.error.empty()) {
      EXPECT_EQ(kept, original);
    }
  }
}

// Edits one after the other on the same kept board, refused ones among them: each answer is the
// whole road's from the board as the edits before left it.
TEST_F(KeptScene, ASequenceOfEditsKeepsAnsweringAsTheWholeRoad) {
  // Deleting "a" takes the edges ab and xa along, which frees the ids that later commands use
  // again. Making ab anew can stay on the quick road, because a journal knows only the removals of
  // its own command. The changed id of "x" goes the whole road, which leaves the track valid, so
  // the next command is quick again.
  const std::vector<std::string> commands = {
      R"({"type":"node.move","nodeIds":["b"],"delta":[1,1]})",
      R"({"type":"node.delete","nodeId":"zz"})",
      R"({"type":"node.create","node":{"id":"x","type":"t","position":[0,0],"size":[1,1]}})",
      R"({"type":"edge.create","edge":{"id":"xa","from":["x"],"to":["a"]}})",
      R"({"type":"node.create","node":{"id":"x","type":"t","position":[0,0],"size":[1,1]}})",
      R"({"type":"node.delete","nodeId":"a"})",
      R"({"type":"node.update","nodeId":"x","changes":{"id":"a"}})",
      R"({"type":"node.move","nodeIds":["a","b"],"delta":[2,2]})",
      R"({"type":"edge.create","edge":{"id":"ab","from":["a"],"to":["b"]}})",
  };
  SceneDocument expected = kept_board();
  SceneDocument kept = kept_board();
  SceneTrack track = track_scene(kept);
  for (const std::string& text : commands) {
    SCOPED_TRACE(text);
    const SceneCommand c = kept_command(text);
    const KeptAnswer whole = whole_road(expected, c);
    EXPECT_EQ(kept_road(kept, track, c), whole);
    // The reference board moves on only when the command was accepted, and it is advanced by the
    // whole road alone, so a mistake in the kept board cannot slip into what it is compared with.
    if (whole.error.empty()) expected = apply_scene_command(expected, c, clock_).value();
    EXPECT_EQ(kept, expected);
  }
}

// The kept board is edited where it stands: no copy of its lists, for an edit or a refusal.
TEST_F(KeptScene, AnEditWorksOnTheKeptListsThemselves) {
  SceneDocument kept = kept_board();
  SceneTrack track = track_scene(kept);
  // Moving a node or erasing an edge leaves a vector's buffer where it is, while the whole road
  // moves a new document with its own buffers into `kept`. Equal addresses at the end therefore
  // show that neither edit nor the refusal went that way.
  const SceneNode* nodes = kept.nodes.data();
  const SceneEdge* edges = kept.edges.data();
  ASSERT_TRUE(
      apply_kept_scene_command(kept, track, kept_command(R"(["node.move",["e"],[1,1]])"), clock_));
  ASSERT_TRUE(
      apply_kept_scene_command(kept, track, kept_command(R"(["edge.delete","cd"])"), clock_));
  ASSERT_FALSE(
      apply_kept_scene_command(kept, track, kept_command(R"(["node.delete","zz"])"), clock_));
  EXPECT_EQ(kept.nodes.data(), nodes);
  EXPECT_EQ(kept.edges.data(), edges);
  // The board starts at revision 5: the two accepted edits raise it to 7, and the refused one adds
  // nothing.
  EXPECT_EQ(kept.revision, 7);
}

// A board kept while it breaks a rule takes the whole road until an edit repairs it.
TEST_F(KeptScene, ABoardThatBreaksARuleIsEditedByTheWholeRoad) {
  SceneDocument broken = kept_board();
  // push_back of a vector's own element is well defined, even when the list has to grow.
  broken.nodes.push_back(broken.nodes[0]);  // a second "a"
  SceneDocument kept = broken;
  SceneTrack track = track_scene(kept);
  EXPECT_FALSE(track.valid);
  const SceneCommand move = kept_command(R"({"type":"node.move","nodeIds":["b"],"delta":[1,1]})");
  // The move of "b" is sound in itself; it is refused because the whole result is validated and
  // still holds two nodes named "a". The track stays not valid, so the next command takes the
  // whole road too.
  EXPECT_EQ(kept_road(kept, track, move).error, "scene_node_id_duplicate:a");
  EXPECT_EQ(kept, broken);

  const SceneCommand repair = kept_command(R"({"type":"node.delete","nodeId":"a"})");
  const KeptAnswer expected = whole_road(broken, repair);
  EXPECT_EQ(kept_road(kept, track, repair), expected);
  // Only a success of the whole road sets this, and from then on commands may take the quick road.
  EXPECT_TRUE(track.valid);
}

// The plan of the same view after edits: the plan and its change are those of planning the
// edited board whole and comparing the two plans.
TEST_F(KeptScene, ThePlanAfterEditsIsThePlanOfTheWholeBoardAndItsChange) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // applied before the next plan
  };
  // Each list runs twice on the same board, so the second round often tests something else. Moving
  // d by -4900 brings x from 5000 to 100, inside the view, and then to -4800, outside it again. A
  // second delete of "b" or create of "x" is refused, which leaves nothing to tell. In "a move out
  // and back", b is marked but equals its planned record, so it is kept. An id removed and made
  // again by separate commands passes the check on each command and is caught by came_back, which
  // leads to a whole plan.
  const std::vector<Case> cases = {
      {"no edit", {}},
      {"a move inside the view", {R"(["node.move",["b"],[5,5]])"}},
      {"a move out of the view", {R"(["node.move",["b"],[9000,0]])"}},
      {"a move into the view, before visible nodes", {R"(["node.move",["d"],[-4900,100]])"}},
      {"a move into the view, after every visible node", {R"(["node.move",["f"],[-5900,100]])"}},
      {"a move out and back",
       {R"(["node.move",["b"],[9000,0]])", R"(["node.move",["b"],[-9000,0]])"}},
      {"a delete with its edges", {R"(["node.delete","b"])"}},
      {"a delete of an unseen node whose edge reached in", {R"(["node.delete","d"])"}},
      {"an unseen node's edge comes into the plan", {R"(["node.move",["d"],[-4000,0]])"}},
      {"an unseen update, a seen update",
       {R"(["node.update","f",{"title":"F"}])", R"(["node.update","e",{"title":"E"}])"}},
      {"a created node and edge",
       {R"(["node.create",{"id":"x","type":"t","position":[50,50],"size":[5,5]}])",
        R"(["edge.create",{"id":"xf","from":["x"],"to":["f"]}])"}},
      {"an unseen node created and linked",
       {R"(["node.create",{"id":"y","type":"t","position":[9000,0],"size":[5,5]}])",
        R"(["edge.create",{"id":"fy","from":["f"],"to":["y"]}])"}},
      {"edges deleted and made",
       {R"(["edge.delete","ab"])", R"(["edge.create",{"id":"ea","from":["e"],"to":["a"]}])"}},
      {"an id removed and made again",
       {R"(["node.delete","a"])",
        R"(["node.create",{"id":"a","type":"t","position":[1,1],"size":[5,5]}])"}},
      {"an edge removed and made again",
       {R"(["edge.delete","bc"])", R"(["edge.create",{"id":"bc","from":["c"],"to":["b"]}])"}},
      {"a node given another id", {R"(["node.update","e",{"id":"e2"}])"}},
      {"the document's camera", {R"(["camera.set",[5,5,2]])"}},
      {"a refused edit", {R"(["node.move",["b","zz"],[5,5]])"}},
      {"everything at once", {R"(["scene.batch",[["node.move",["a"],[1,1]],["node.delete","c"],
            ["node.create",{"id":"z","type":"t","position":[20,20],"size":[5,5]}],
            ["edge.create",{"id":"za","from":["z"],"to":["a"]}],["node.move",["f"],[-5990,0]]]])"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SceneDocument kept = kept_board();
    SceneTrack track = track_scene(kept);
    SceneRenderPlan sent = build_scene_render_plan(kept, kKeptCamera, kKeptViewport);
    // Without this call the track is not planned, and the first round would be planned whole
    // instead of walking the marks.
    scene_planned(track, kept);
    // Twice: the second round counts its edits from the plan the first one made.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The result is dropped on purpose: some commands are meant to be refused, and others are
      // refused when repeated. The comparison below starts from whatever board is left.
      for (const std::string& text : test.commands)
        (void)apply_kept_scene_command(kept, track, kept_command(text), clock_);
      const SceneRenderPlan whole = build_scene_render_plan(kept, kKeptCamera, kKeptViewport);
      const Value expected_change = render_plan_change(sent, whole);
      // `sent` is passed as a copy, since the function moves the kept records out of the plan it
      // is given.
      NextRenderPlan next = next_scene_render_plan(kept, track, sent, kKeptCamera, kKeptViewport);
      EXPECT_EQ(text_of(next.change), text_of(expected_change));
      EXPECT_EQ(write_scene_render_plan(next.plan), write_scene_render_plan(whole));
      // The next round's change is told from this plan. next_scene_render_plan has already reset
      // the track, so scene_planned is not called again here.
      sent = std::move(next.plan);
    }
  }
}

}  // namespace
}  // namespace pelm::scene
