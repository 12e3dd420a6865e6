#include "shell/kept_scenes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/apply.hpp"
#include "scene/change.hpp"
#include "scene/command.hpp"
#include "scene/render_plan.hpp"

namespace pelm::shell {
namespace {

using json::Value;

Value parsed(const char* text) {
  return json::parse(text).value();
}

// Three nodes in a row, a -> b.
Value open_payload(const char* scene_id = "s1") {
  Value document = parsed(R"({
    "version": "1", "projectId": "p1", "title": "T", "revision": 3,
    "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z",
    "camera": {"x": 0, "y": 0, "zoom": 1}, "metadata": null,
    "nodes": [
      {"id": "a", "type": "note", "position": {"x": 0, "y": 0}, "size": {"width": 10, "height": 10}},
      {"id": "b", "type": "note", "position": {"x": 50, "y": 0}, "size": {"width": 10, "height": 10}},
      {"id": "c", "type": "note", "position": {"x": 100, "y": 0}, "size": {"width": 10, "height": 10}}
    ],
    "edges": [{"id": "ab", "from": {"nodeId": "a"}, "to": {"nodeId": "b"}}]})");
  document["id"] = scene_id;
  return Value{{"document", std::move(document)}};
}

Value move_of(const char* node, std::int64_t revision, const char* scene_id = "s1") {
  return Value{{"sceneId", scene_id},
               {"revision", revision},
               {"command", Value{{"type", "node.move"},
                                 {"nodeIds", Value::array({node})},
                                 {"delta", Value{{"x", 5}, {"y", 0}}}}}};
}

Value view_of(std::int64_t revision, double x, std::optional<std::uint64_t> basis) {
  Value payload{{"sceneId", "s1"},
                {"revision", revision},
                {"camera", Value{{"x", x}, {"y", 0}, {"zoom", 1}}},
                {"viewport", Value{{"width", 400}, {"height", 300}}}};
  if (basis) payload["basis"] = *basis;
  return payload;
}

template <class T>
std::string error_of(const Result<T>& answer) {
  return answer ? std::string("<answered>") : answer.error().message();
}

TEST(KeptScenesTest, EditsAreCarriedOutOnTheWindowsSceneAndAnsweredAsWhatChanged) {
  KeptScenes scenes;
  EXPECT_EQ(scenes.open("w1", open_payload()).value(), parsed(R"({"revision":3,"sceneId":"s1"})"));
  EXPECT_TRUE(scenes.keeps("w1"));

  const Value moved = scenes.apply("w1", move_of("b", 3)).value();
  EXPECT_EQ(moved["revision"], 4);
  EXPECT_EQ(moved["change"]["nodes"]["set"].size(), 1U);
  EXPECT_EQ(moved["change"]["nodes"]["set"][0]["position"]["x"], 55.0);
  EXPECT_EQ(moved["change"]["nodes"]["removed"], Value::array());

  // A command the scene code refuses keeps the scene as it was.
  const Value missing{{"sceneId", "s1"},
                      {"revision", 4},
                      {"command", Value{{"type", "node.delete"}, {"nodeId", "zz"}}}};
  EXPECT_NE(error_of(scenes.apply("w1", missing)), "<answered>");
  EXPECT_EQ(scenes.apply("w1", move_of("a", 4)).value()["revision"], 5);

  // Out of step: a stale revision, another scene, another window.
  const std::vector<std::pair<std::string, Value>> strays = {
      {"w1", move_of("a", 4)}, {"w1", move_of("a", 5, "s2")}, {"w2", move_of("a", 5)}};
  for (const auto& [window, payload] : strays) {
    EXPECT_EQ(error_of(scenes.apply(window, payload)), kCanvasSceneNotKept) << payload.dump();
  }
  EXPECT_EQ(error_of(scenes.apply("w1", Value{{"sceneId", "s1"}, {"revision", 5}})),
            "ipc_command_required");

  // Another project shown in the window replaces the scene; a closed window drops it.
  ASSERT_TRUE(scenes.open("w1", open_payload("s2")));
  EXPECT_EQ(error_of(scenes.apply("w1", move_of("a", 5))), kCanvasSceneNotKept);
  scenes.release("w1");
  EXPECT_FALSE(scenes.keeps("w1"));
  EXPECT_EQ(error_of(scenes.apply("w1", move_of("a", 3, "s2"))), kCanvasSceneNotKept);
}

TEST(KeptScenesTest, APlanOfTheSameViewIsAnsweredAsWhatChangedSinceTheLastOne) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  const Value first = scenes.plan("w1", view_of(3, 0, std::nullopt)).value();
  ASSERT_TRUE(first.contains("plan"));
  EXPECT_EQ(first["plan"]["nodes"].size(), 3U);
  const std::uint64_t number = first["number"].get<std::uint64_t>();

  ASSERT_TRUE(scenes.apply("w1", move_of("c", 3)));
  const Value second = scenes.plan("w1", view_of(4, 0, number)).value();
  ASSERT_TRUE(second.contains("change")) << second.dump();
  EXPECT_EQ(second["basis"], number);
  EXPECT_EQ(second["change"]["members"]["documentRevision"], 4);
  EXPECT_EQ(second["change"]["nodes"]["set"].size(), 1U);
  EXPECT_FALSE(second.contains("plan"));

  // Another camera, or a basis that is not the last plan: the whole plan.
  const std::uint64_t last = second["number"].get<std::uint64_t>();
  const Value moved_view = scenes.plan("w1", view_of(4, 30, last)).value();
  EXPECT_TRUE(moved_view.contains("plan"));
  EXPECT_TRUE(scenes.plan("w1", view_of(4, 30, last)).value().contains("plan"));
}

// A page that holds the scene asks for whole plans by id: the plan's members as the whole plan
// has them, its nodes' and edges' ids in the plan's order and its level of detail, for views
// that show the whole scene, a part of it and none of it.
TEST(KeptScenesTest, AWholePlanAskedByIdsNamesWhatThePlanWithRecordsCarries) {
  struct Case {
    double x;
    double zoom;
    std::vector<std::string> nodes;
    std::vector<std::string> edges;
  };
  const std::vector<Case> cases = {
      {0, 1, {"a", "b", "c"}, {"ab"}},
      {0, 0.1, {"a", "b", "c"}, {"ab"}},
      {-425, 1, {"c"}, {}},
      {-2000, 1, {}, {}},
  };
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  const scene::SceneDocument document =
      scene::decode_scene_document(open_payload()["document"]).value();
  for (const Case& view : cases) {
    SCOPED_TRACE(view.x);
    SCOPED_TRACE(view.zoom);
    Value payload = view_of(3, view.x, std::nullopt);
    payload["camera"]["zoom"] = view.zoom;
    payload["byIds"] = true;
    const Value answer = scenes.plan("w1", payload).value();
    ASSERT_TRUE(answer.contains("plan")) << answer.dump();
    Value plan = answer["plan"];
    EXPECT_EQ(plan["nodeIds"].get<std::vector<std::string>>(), view.nodes);
    EXPECT_EQ(plan["edgeIds"].get<std::vector<std::string>>(), view.edges);
    const scene::SceneCamera camera{.x = view.x, .y = 0, .zoom = view.zoom};
    const scene::RenderViewport viewport{400, 300, 1};
    EXPECT_EQ(plan["lod"], scene::render_frame(camera, viewport).lod);
    Value whole =
        scene::encode_scene_render_plan(scene::build_scene_render_plan(document, camera, viewport));
    for (const char* name : {"nodeIds", "edgeIds", "lod"})
      plan.erase(name);
    for (const char* name : {"nodes", "edges"})
      whole.erase(name);
    EXPECT_EQ(json::write(plan), json::write(whole));
  }
  // Asked for without ids (or with a flag that is no boolean), the plan carries the records.
  EXPECT_EQ(scenes.plan("w1", view_of(3, 0, std::nullopt)).value()["plan"]["nodes"].size(), 3U);
  Value unflagged = view_of(3, 0, std::nullopt);
  unflagged["byIds"] = "yes";
  EXPECT_EQ(scenes.plan("w1", unflagged).value()["plan"]["nodes"].size(), 3U);
}

// Plans of one view after edits answer what planning the whole edited scene and comparing the
// plans gives; a zoom into another level of detail is a new view (a whole plan), not an edit.
TEST(KeptScenesTest, PlansAfterEditsAnswerWhatTheWholePlanAndItsComparisonGive) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<time::FixedClock>(time::TimePoint(1714979289123ms));
  KeptScenes scenes(clock);
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  scene::SceneDocument expected = scene::decode_scene_document(open_payload()["document"]).value();
  const auto view = [](std::int64_t revision, double zoom, std::optional<std::uint64_t> basis) {
    Value payload = view_of(revision, 0, basis);
    payload["camera"]["zoom"] = zoom;
    return payload;
  };
  std::optional<scene::SceneRenderPlan> sent;
  std::optional<std::uint64_t> basis;
  const auto plan_and_check = [&](double zoom, bool whole) {
    const scene::SceneCamera camera{0, 0, zoom};
    const Value answer = scenes.plan("w1", view(expected.revision, zoom, basis)).value();
    scene::SceneRenderPlan plan = scene::build_scene_render_plan(expected, camera, {400, 300, 1});
    if (whole) {
      EXPECT_EQ(json::write(answer["plan"]), scene::write_scene_render_plan(plan));
    } else {
      EXPECT_EQ(json::write(answer["change"]), json::write(scene::render_plan_change(*sent, plan)));
    }
    basis = answer["number"].get<std::uint64_t>();
    sent = std::move(plan);
  };
  const auto edit = [&](const char* command) {
    const Value payload{
        {"sceneId", "s1"}, {"revision", expected.revision}, {"command", parsed(command)}};
    const Value answer = scenes.apply("w1", payload).value();
    const scene::SceneDocument before = expected;
    expected = scene::apply_scene_command(
                   before, scene::decode_scene_command(payload["command"]).value(), *clock)
                   .value();
    EXPECT_EQ(json::write(answer["change"]), json::write(scene::scene_change(before, expected)));
  };

  plan_and_check(1, true);
  edit(R"(["node.move",["c"],[1000,0]])");  // out of the view
  plan_and_check(1, false);
  edit(R"(["node.delete","a"])");
  edit(R"(["node.create",{"id":"x","type":"note","position":[20,20],"size":[5,5]}])");
  plan_and_check(1, false);
  plan_and_check(0.3, true);                 // another level of detail
  edit(R"(["node.move",["c"],[-1000,0]])");  // back into the view, at the new level
  plan_and_check(0.3, false);
}

TEST(KeptScenesTest, ASaveTakesTheSceneHeldWhenItBegan) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
  EXPECT_EQ(scenes.hold("w1", Value{{"sceneId", "s1"}, {"revision", 4}}).value()["revision"], 4);
  // An edit made while the save is under way.
  ASSERT_TRUE(scenes.apply("w1", move_of("b", 4)));

  const Value operations = parsed(R"([{"operationId":"op1"}])");
  const Value save{{"projectId", "p1"}, {"expectedRevision", 2}, {"document", Value::object()},
                   {"sceneId", "s1"},   {"revision", 4},         {"operations", operations}};
  const KeptScenes::SavePayloads payloads = scenes.save_payloads("w1", save).value();
  EXPECT_EQ(payloads.project_id, "p1");
  EXPECT_EQ(payloads.scene_id, "s1");
  EXPECT_EQ(payloads.snapshot_revision, 4);
  const Value& scene = payloads.document["canvasScene"];
  EXPECT_EQ(scene["revision"], 4);
  EXPECT_EQ(scene["nodes"][1]["position"]["x"], 50.0);  // b's move came after
  EXPECT_EQ(payloads.operations, operations);

  // The hold is let go; the scene as it is now serves a save of its own revision.
  const auto error_of_save = [&](const char* window, const Value& payload) {
    auto payloads = scenes.save_payloads(window, payload);
    return payloads ? std::string("<answered>") : payloads.error().message();
  };
  EXPECT_EQ(error_of_save("w1", save), kCanvasSceneSnapshotMissing);
  Value now = save;
  now["revision"] = 5;
  EXPECT_EQ(
      scenes.save_payloads("w1", now).value().document["canvasScene"]["nodes"][1]["position"]["x"],
      55.0);
  EXPECT_EQ(error_of_save("w2", now), kCanvasSceneSnapshotMissing);
}

// An opening keeps the scene of the project's record (the answer of "projects.get") and answers
// the record with the scene's id and revision.
TEST(KeptScenesTest, AnOpenedProjectsSceneIsKept) {
  Value scene = open_payload()["document"];
  Value record{{"id", "p1"}, {"revision", 2}, {"document", Value{{"canvasScene", scene}}}};
  KeptScenes scenes;
  const Value opened = scenes.keep_project("w1", record).value();
  EXPECT_EQ(opened["project"], record);
  EXPECT_EQ(opened["sceneId"], "s1");
  EXPECT_EQ(opened["revision"], 3);
  EXPECT_EQ(scenes.apply("w1", move_of("a", 3)).value()["revision"], 4);

  // A project without a scene, or with none that decodes, or none at all: nothing kept.
  for (const Value& document :
       {Value::object(), Value{{"canvasScene", Value{{"nodes", "no"}}}},
        Value{{"canvasScene", Value{{"nodes", Value::array()}, {"camera", 1}}}}}) {
    EXPECT_FALSE(scenes.keep_project("w1", Value{{"id", "p1"}, {"document", document}})
                     .value()
                     .contains("sceneId"));
    EXPECT_FALSE(scenes.keeps("w1"));
  }
  EXPECT_EQ(json::write(scenes.keep_project("w1", Value()).value()), R"({"project":null})");
}

// What a window has read from the store stays known to it whatever it opens or reads after,
// until it closes: a project it read and no longer finds was deleted (save_kept_scene).
TEST(KeptScenesTest, AProjectReadFromTheStoreStaysKnownToItsWindowUntilTheWindowCloses) {
  const Value scene = open_payload()["document"];
  const Value with_scene{
      {"id", "p1"}, {"revision", 2}, {"document", Value{{"canvasScene", scene}}}};
  const Value without_scene{{"id", "p1"}, {"revision", 2}, {"document", Value::object()}};
  enum Step { read_with_scene, read_without_scene, found_none, other_read, sent_again, closed };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool known;  // has_stored("w1", "p1") after the steps
  };
  const std::vector<Case> cases = {
      {"read with its scene", {read_with_scene}, true},
      {"read without a scene", {read_without_scene}, true},
      {"found none", {found_none}, false},
      {"read by another window", {other_read}, false},
      {"a scene sent by the page alone", {sent_again}, false},
      {"read, then the page's scene sent again", {read_with_scene, sent_again}, true},
      {"read, then found gone", {read_with_scene, found_none}, true},
      {"read, then the window closed", {read_with_scene, closed}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptScenes scenes;
    for (const Step step : c.steps) {
      switch (step) {
        case read_with_scene: ASSERT_TRUE(scenes.keep_project("w1", with_scene)); break;
        case read_without_scene: ASSERT_TRUE(scenes.keep_project("w1", without_scene)); break;
        case found_none: ASSERT_TRUE(scenes.keep_project("w1", Value())); break;
        case other_read: ASSERT_TRUE(scenes.keep_project("w2", with_scene)); break;
        case sent_again: ASSERT_TRUE(scenes.open("w1", open_payload())); break;
        case closed: scenes.release("w1"); break;
      }
    }
    EXPECT_EQ(scenes.has_stored("w1", "p1"), c.known);
    EXPECT_FALSE(scenes.has_stored("w1", "p2"));
  }
}

TEST(KeptScenesTest, AFitIsPlannedOnTheHostForTheCameraThatShowsTheWholeScene) {
  const Value scene = open_payload()["document"];
  const scene::SceneDocument document = scene::decode_scene_document(scene).value();
  const scene::RenderViewport viewport{400, 300, 2};
  const scene::SceneCamera fitted = scene::fit_scene_camera(document, viewport);
  const Value fit{{"fit", true},
                  {"viewport", Value{{"width", 400}, {"height", 300}, {"devicePixelRatio", 2}}},
                  {"around", 200}};
  // What the same view asked with its camera answers: the camera moved and the viewport widened
  // by `around` on every side.
  KeptScenes twin;
  ASSERT_TRUE(twin.open("w1", open_payload()));
  Value asked{
      {"sceneId", "s1"},
      {"revision", 3},
      {"camera", Value{{"x", fitted.x + 200}, {"y", fitted.y + 200}, {"zoom", fitted.zoom}}},
      {"viewport", Value{{"width", 800}, {"height", 700}, {"devicePixelRatio", 2}}},
      {"byIds", true}};
  Value expected = twin.plan("w1", asked).value();
  expected.erase("number");

  // The opening answers the fitted camera and the first plan with the project.
  Value record{{"id", "p1"}, {"revision", 2}, {"document", Value{{"canvasScene", scene}}}};
  KeptScenes scenes;
  Value opening = fit;
  opening["projectId"] = "p1";
  opening["byIds"] = true;
  Value opened = scenes.keep_project("w1", record, opening).value();
  EXPECT_EQ(opened["camera"], json::encode(fitted));
  EXPECT_EQ(opened["project"], record);
  ASSERT_TRUE(opened["plan"].contains("number"));
  const std::uint64_t first = opened["plan"]["number"].get<std::uint64_t>();
  opened["plan"].erase("number");
  // Every node and edge is in view: the page's lists, this document's, are the plan's whole.
  Value whole = expected;
  ASSERT_EQ(whole["plan"]["nodeIds"].size(), 3U);
  ASSERT_EQ(whole["plan"]["edgeIds"].size(), 1U);
  whole["plan"].erase("nodeIds");
  whole["plan"].erase("edgeIds");
  whole["plan"]["allNodes"] = true;
  whole["plan"]["allEdges"] = true;
  EXPECT_EQ(opened["plan"], whole);
  {
    // A board too large for the least zoom: the nodes out of view are left out, by id.
    Value far = scene;
    far["nodes"][0]["position"]["x"] = -1e6;
    far["nodes"][2]["position"]["x"] = 1e6;
    far["edges"] = Value::array();
    KeptScenes other;
    const Value part =
        other
            .keep_project("w1", Value{{"id", "p1"}, {"document", Value{{"canvasScene", far}}}},
                          opening)
            .value()["plan"]["plan"];
    EXPECT_EQ(part["nodeIds"], Value::array({"b"}));
    EXPECT_FALSE(part.contains("allNodes"));
    EXPECT_EQ(part["allEdges"], true);
  }

  // A fit of the kept scene (the Fit button): the same, and a change when it is the plan the page
  // holds.
  Value again = fit;
  again["sceneId"] = "s1";
  again["revision"] = 3;
  again["byIds"] = true;
  Value planned = scenes.plan("w1", again).value();
  EXPECT_EQ(planned["camera"], json::encode(fitted));
  planned.erase("number");
  planned.erase("camera");
  EXPECT_EQ(planned, expected);
  again["basis"] = first + 1;
  const Value patched = scenes.plan("w1", again).value();
  EXPECT_EQ(patched["basis"], first + 1);
  EXPECT_TRUE(patched.contains("change"));
  EXPECT_EQ(patched["camera"], json::encode(fitted));

  // Without `fit` the opening answers no view; a fit without its viewport is refused.
  opening.erase("fit");
  opened = scenes.keep_project("w1", record, opening).value();
  EXPECT_FALSE(opened.contains("camera") || opened.contains("plan"));
  struct Bad {
    const char* name;
    Value payload;
    const char* error;
  };
  const Bad bad[] = {
      {"no viewport", Value{{"fit", true}}, "ipc_viewport_required"},
      {"around below 0", Value{{"fit", true}, {"viewport", fit["viewport"]}, {"around", -1}},
       "ipc_around_required"},
  };
  for (const auto& c : bad) {
    Value payload = c.payload;
    payload["projectId"] = "p1";
    EXPECT_EQ(error_of(scenes.keep_project("w1", record, payload)), c.error) << c.name;
    payload["sceneId"] = "s1";
    payload["revision"] = 3;
    EXPECT_EQ(error_of(scenes.plan("w1", payload)), c.error) << c.name;
  }
}

TEST(KeptScenesTest, WindowsEditAtOnceWithoutMixingTheirScenes) {
  KeptScenes scenes;
  constexpr int kWindows = 4;
  constexpr int kEdits = 40;
  for (int w = 0; w < kWindows; ++w)
    ASSERT_TRUE(scenes.open("w" + std::to_string(w), open_payload()));
  std::vector<std::thread> threads;
  for (int w = 0; w < kWindows; ++w) {
    threads.emplace_back([&scenes, w] {
      const std::string window = "w" + std::to_string(w);
      for (int i = 0; i < kEdits; ++i) {
        EXPECT_TRUE(scenes.apply(window, move_of("a", 3 + i)));
        EXPECT_TRUE(scenes.plan(window, view_of(4 + i, 0, std::nullopt)));
      }
    });
  }
  // A window closed and opened again meanwhile.
  threads.emplace_back([&scenes] {
    for (int i = 0; i < kEdits; ++i) {
      scenes.release("spare");
      (void)scenes.open("spare", open_payload());
    }
  });
  for (std::thread& thread : threads)
    thread.join();
  for (int w = 0; w < kWindows; ++w) {
    const Value answer = scenes.apply("w" + std::to_string(w), move_of("a", 3 + kEdits)).value();
    EXPECT_EQ(answer["revision"], 4 + kEdits);
    EXPECT_EQ(answer["change"]["nodes"]["set"][0]["position"]["x"], 5.0 * (kEdits + 1));
  }
}

// An edit asked with a view answers, beside its change, what a plan of that view asked right
// after it answers; a refused edit plans nothing.
TEST(KeptScenesTest, AnEditWithAViewAnswersThePlanOfTheEditedScene) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<time::FixedClock>(time::TimePoint(1714979289123ms));
  KeptScenes together(clock);
  KeptScenes apart(clock);
  for (KeptScenes* scenes : {&together, &apart}) {
    ASSERT_TRUE(scenes->open("w1", open_payload()));
    ASSERT_TRUE(scenes->plan("w1", view_of(3, 0, std::nullopt)));
  }
  std::uint64_t last = 1;
  struct Case {
    const char* what;
    const char* command;
    double x;                 // the camera's
    bool basis;               // the last plan's number is given
    const char* plan_member;  // "change" or "plan"
  };
  const std::vector<Case> cases = {
      {"a move in view, on the last plan", R"(["node.move",["c"],[0,40]])", 0, true, "change"},
      {"a delete, on the last plan", R"(["node.delete","a"])", 0, true, "change"},
      {"an edge, on the last plan",
       R"(["edge.create",{"id":"bc","from":{"nodeId":"b"},"to":{"nodeId":"c"}}])", 0, true,
       "change"},
      {"another camera", R"(["node.move",["b"],[5,0]])", 30, true, "plan"},
      {"no basis", R"(["node.move",["b"],[5,0]])", 30, false, "plan"},
  };
  std::int64_t revision = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value payload = view_of(revision, c.x, c.basis ? std::optional(last) : std::nullopt);
    payload["command"] = parsed(c.command);
    const Value answer = together.apply("w1", payload).value();
    Value edit = payload;
    for (const char* member : {"camera", "viewport", "basis"})
      edit.erase(member);
    const Value alone = apart.apply("w1", edit).value();
    Value view = payload;
    view.erase("command");
    view["revision"] = revision + 1;
    const Value planned = apart.plan("w1", view).value();
    EXPECT_EQ(answer["change"], alone["change"]);
    EXPECT_EQ(answer["revision"], revision + 1);
    EXPECT_EQ(answer["plan"], planned);
    EXPECT_TRUE(answer["plan"].contains(c.plan_member)) << answer["plan"].dump();
    last = answer["plan"]["number"].get<std::uint64_t>();
    ++revision;
  }

  // Without a view, no plan; a refused edit, or a view that is not one, changes and plans nothing.
  EXPECT_FALSE(together.apply("w1", move_of("b", revision)).value().contains("plan"));
  ++revision;
  Value refused = view_of(revision, 30, last);
  refused["command"] = parsed(R"(["node.delete","zz"])");
  EXPECT_NE(error_of(together.apply("w1", refused)), "<answered>");
  Value half = move_of("b", revision);
  half["camera"] = Value{{"x", 30}, {"y", 0}, {"zoom", 1}};
  EXPECT_EQ(error_of(together.apply("w1", half)), "ipc_viewport_required");
  const Value next = together.plan("w1", view_of(revision, 30, last)).value();
  EXPECT_EQ(next["basis"], last);
  EXPECT_EQ(next["change"]["members"]["documentRevision"], revision);
}

// A draft is written from the scene as it was when the draft began (its hold), while the edits
// after it go on; the hold serves one draft.
TEST(KeptScenesTest, ADraftIsWrittenFromTheSceneHeldForItWhileEditsGoOn) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
  EXPECT_EQ(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", 4}}).value(),
            (Value{{"revision", 4}}));
  ASSERT_TRUE(scenes.apply("w1", move_of("b", 4)));  // after the draft began
  const auto draft = [](std::int64_t revision) {
    return Value{{"sceneId", "s1"},
                 {"revision", revision},
                 {"key", "k"},
                 {"expectedRevision", -1},
                 {"value", Value{{"pending", Value::array()}}}};
  };
  const KeptScenes::DraftWrite held = scenes.draft_write("w1", draft(4)).value();
  EXPECT_EQ(held.value["scene"]["revision"], 4);
  EXPECT_EQ(held.value["scene"]["nodes"][1]["position"]["x"], 50.0);  // b's move came after
  EXPECT_EQ(held.value["pending"], Value::array());
  EXPECT_EQ(held.key, "k");
  EXPECT_EQ(held.expected_revision, -1);
  // The hold is let go; the scene as it is now serves a draft of its own revision.
  EXPECT_EQ(error_of(scenes.draft_write("w1", draft(4))), kCanvasSceneNotKept);
  EXPECT_EQ(scenes.draft_write("w1", draft(5)).value().value["scene"]["nodes"][1]["position"]["x"],
            55.0);
  EXPECT_EQ(error_of(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", 4}})),
            kCanvasSceneNotKept);
  EXPECT_EQ(error_of(scenes.draft_write("w2", draft(5))), kCanvasSceneNotKept);
  // The write's members as the store takes them.
  for (const auto& [member, bad, error] :
       {std::tuple{"key", Value(" "), "ipc_key_required"},
        std::tuple{"expectedRevision", Value(1.5), "ipc_expectedRevision_required"},
        std::tuple{"value", Value::array(), "ipc_value_required"}}) {
    Value payload = draft(5);
    payload[member] = bad;
    EXPECT_EQ(error_of(scenes.draft_write("w1", payload)), error) << member;
  }
}

}  // namespace
// Drafts are written from their holds while another thread edits the window: each draft shows
// its hold's revision, and every edit lands.
TEST(KeptScenesTest, DraftsWrittenBesideEditsShowTheSceneOfTheirHold) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  constexpr int kEdits = 60;
  std::atomic<std::int64_t> revision{3};
  std::mutex turn;  // an edit and a hold see one revision
  std::thread drafts([&] {
    for (int i = 0; i < kEdits / 3; ++i) {
      std::int64_t held = 0;
      {
        std::lock_guard lock(turn);
        held = revision.load();
        ASSERT_TRUE(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", held}}));
      }
      const Value draft = scenes
                              .draft_write("w1", Value{{"sceneId", "s1"},
                                                       {"revision", held},
                                                       {"key", "k"},
                                                       {"expectedRevision", -1},
                                                       {"value", Value::object()}})
                              .value()
                              .value;
      EXPECT_EQ(draft["scene"]["revision"], held);
      // Node a moves 5 units with every edit from revision 3 on.
      EXPECT_EQ(draft["scene"]["nodes"][0]["position"]["x"], 5.0 * (held - 3));
    }
  });
  for (int i = 0; i < kEdits; ++i) {
    std::lock_guard lock(turn);
    ASSERT_TRUE(scenes.apply("w1", move_of("a", revision.load())));
    revision += 1;
  }
  drafts.join();
  const Value last = scenes.apply("w1", move_of("a", revision.load())).value();
  EXPECT_EQ(last["change"]["nodes"]["set"][0]["position"]["x"], 5.0 * (kEdits + 1));
}

}  // namespace pelm::shell
