#include "shell/kept_scenes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/apply.hpp"
#include "scene/change.hpp"
#include "scene/command.hpp"
#include "scene/render_plan.hpp"

namespace pelm::shell {
namespace {

namespace asio = boost::asio;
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

std::string error_of(const Result<Value>& answer) {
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

TEST(KeptScenesTest, ADraftGoesOnToTheServiceRoad) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  asio::thread_pool blocking(1);
  std::vector<std::pair<std::string, Value>> served;
  Value service_answer;
  const ServiceRoad service = [&](std::string command,
                                  Value payload) -> asio::awaitable<Result<Value>> {
    served.emplace_back(command, payload);
    co_return service_answer;
  };
  const auto run = [&](std::string command, Value payload) {
    asio::io_context io;
    auto answer =
        asio::co_spawn(io,
                       serve_kept_scene_command(scenes, blocking, "w1", std::move(command),
                                                std::move(payload), service),
                       asio::use_future);
    io.run();
    return answer.get();
  };
  EXPECT_EQ(run("canvasScene.apply", move_of("a", 3)).value().substr(0, 10), R"({"change":)");
  EXPECT_TRUE(served.empty());

  // A draft: the page's members and the kept scene, stored; the answer leaves the value out.
  service_answer = Value{{"key", "k"}, {"revision", 2}, {"value", Value{{"big", true}}}};
  const Value draft{{"sceneId", "s1"},
                    {"revision", 4},
                    {"key", "k"},
                    {"expectedRevision", -1},
                    {"value", Value{{"pending", Value::array()}, {"projectId", "p1"}}}};
  EXPECT_EQ(run("canvasScene.draft", draft), R"({"key":"k","revision":2})");
  ASSERT_EQ(served.size(), 1U);
  EXPECT_EQ(served[0].first, "workspace.saveState");
  EXPECT_EQ(served[0].second["key"], "k");
  EXPECT_EQ(served[0].second["expectedRevision"], -1);
  EXPECT_EQ(served[0].second["value"]["projectId"], "p1");
  EXPECT_EQ(served[0].second["value"]["scene"]["revision"], 4);

  EXPECT_EQ(run("canvasScene.apply", move_of("a", 3)).error().message(), kCanvasSceneNotKept);
  // Saves commit their edits themselves: there is no commit of its own.
  EXPECT_FALSE(is_kept_scene_command("canvasScene.commit"));
}

// A service road answering each command with what `answers` holds for it (a failure when the
// answer is a text), recording what it was asked.
struct FakeService {
  std::map<std::string, Value> answers;
  std::vector<std::pair<std::string, Value>> served;

  ServiceRoad road() {
    return [this](std::string command, Value payload) -> asio::awaitable<Result<Value>> {
      served.emplace_back(command, payload);
      const Value& answer = answers.at(command);
      if (answer.is_string()) co_return fail(answer.get<std::string>());
      co_return answer;
    };
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : served)
      names.push_back(name);
    return names;
  }
};

Result<std::string> serve(KeptScenes& scenes, const std::string& command, Value payload,
                          FakeService& service, const HandBack& hand_back = {}) {
  asio::thread_pool blocking(1);
  asio::io_context io;
  const ServiceRoad road = service.road();  // the coroutine holds it by reference
  auto answer = asio::co_spawn(io,
                               serve_kept_scene_command(scenes, blocking, "w1", command,
                                                        std::move(payload), road, hand_back),
                               asio::use_future);
  io.run();
  return answer.get();
}

Value save_of(std::int64_t revision, Value expected) {
  return Value{{"projectId", "p1"},
               {"expectedRevision", std::move(expected)},
               {"document", Value{{"id", "p1"}, {"title", "Board"}, {"extra", 1}}},
               {"sceneId", "s1"},
               {"revision", revision},
               {"operations", parsed(R"([{"operationId":"op1"}])")}};
}

const Value kRecord =
    parsed(R"({"id":"p1","name":"Board","revision":8,"document":{"big":true},"updatedAt":"t"})");

TEST(KeptScenesTest, ASaveWritesTheKeptSceneWithThePagesMembersAndCommitsTheEdits) {
  KeptScenes scenes;
  ASSERT_TRUE(scenes.open("w1", open_payload()));
  ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
  ASSERT_TRUE(scenes.hold("w1", Value{{"sceneId", "s1"}, {"revision", 4}}));
  ASSERT_TRUE(scenes.apply("w1", move_of("b", 4)));  // after the save began
  FakeService service;
  service.answers = {{"projects.saveDocument", kRecord},
                     {"scene.persistence.commitBatch", Value{{"insertedOperations", 1}}}};

  const auto answer = serve(scenes, "canvasScene.save", save_of(4, 7), service);
  EXPECT_EQ(parsed(answer.value().c_str()),
            parsed(R"({"project":{"id":"p1","name":"Board","revision":8,"updatedAt":"t"}})"));
  ASSERT_EQ(service.commands(),
            (std::vector<std::string>{"projects.saveDocument", "scene.persistence.commitBatch"}));
  const Value& save = service.served[0].second;
  EXPECT_EQ(save["projectId"], "p1");
  EXPECT_EQ(save["expectedRevision"], 7);
  EXPECT_EQ(save["document"]["extra"], 1);
  EXPECT_EQ(save["document"]["title"], "Board");
  EXPECT_EQ(save["document"]["canvasScene"]["revision"], 4);
  EXPECT_EQ(save["document"]["canvasScene"]["nodes"][1]["position"]["x"], 50.0);
  const Value& batch = service.served[1].second;
  EXPECT_EQ(batch["snapshotRevision"], 4);
  EXPECT_EQ(batch["scene"], save["document"]["canvasScene"]);
  EXPECT_EQ(batch["operations"], parsed(R"([{"operationId":"op1"}])"));

  // The project is saved even when its history is not: the page is told which.
  service.served.clear();
  service.answers["scene.persistence.commitBatch"] = "scene_snapshot_write_failed";
  EXPECT_EQ(parsed(serve(scenes, "canvasScene.save", save_of(5, 8), service)
                       .value()
                       .c_str())["historyError"],
            "scene_snapshot_write_failed");
  // A refused save commits nothing; a scene the window does not keep is not saved.
  service.served.clear();
  service.answers["projects.saveDocument"] = "project_revision_conflict";
  EXPECT_EQ(serve(scenes, "canvasScene.save", save_of(5, 1), service).error().message(),
            "project_revision_conflict");
  EXPECT_EQ(service.commands(), std::vector<std::string>{"projects.saveDocument"});
  EXPECT_EQ(serve(scenes, "canvasScene.save", save_of(3, 8), service).error().message(),
            kCanvasSceneSnapshotMissing);
}

TEST(KeptScenesTest,
     ACanvasWindowsSaveChecksTheStoredRevisionCreatesAMissingProjectAndHandsItBack) {
  struct Case {
    const char* what;
    Value expected;
    Value save;    // the answer of projects.saveDocument
    Value stored;  // the answer of projects.get
    std::vector<std::string> commands;
    std::string error;  // empty: saved and handed back
  };
  const std::vector<Case> cases = {
      {"saved",
       8,
       kRecord,
       Value(),
       {"projects.saveDocument", "scene.persistence.commitBatch"},
       ""},
      {"stale",
       6,
       "project_revision_conflict",
       kRecord,
       {"projects.saveDocument", "projects.get"},
       "project_revision_conflict: stored revision 8, this window has 6"},
      {"deleted meanwhile",
       6,
       "project_revision_conflict",
       Value(),
       {"projects.saveDocument", "projects.get", "projects.create",
        "scene.persistence.commitBatch"},
       ""},
      {"never stored",
       Value(),
       Value(),
       Value(),
       {"projects.get", "projects.create", "scene.persistence.commitBatch"},
       ""},
      {"stored elsewhere",
       Value(),
       Value(),
       kRecord,
       {"projects.get"},
       "project_revision_conflict: stored revision 8, this window has null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeptScenes scenes;
    ASSERT_TRUE(scenes.open("w1", open_payload()));
    FakeService service;
    service.answers = {{"projects.saveDocument", c.save},
                       {"projects.get", c.stored},
                       {"projects.create", kRecord},
                       {"scene.persistence.commitBatch", Value::object()}};
    std::vector<Value> handed;
    const HandBack hand_back = [&handed](const Value& project) -> Result<void> {
      handed.push_back(project);
      return {};
    };
    const auto answer =
        serve(scenes, "canvasScene.save", save_of(3, c.expected), service, hand_back);
    EXPECT_EQ(service.commands(), c.commands);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error().message(), c.error);
      EXPECT_TRUE(handed.empty());
      continue;
    }
    EXPECT_EQ(parsed(answer.value().c_str())["project"]["revision"], 8);
    ASSERT_EQ(handed.size(), 1U);
    EXPECT_EQ(handed[0]["title"], "Board");
    EXPECT_EQ(handed[0]["canvasScene"]["revision"], 3);
    for (const auto& [name, payload] : service.served) {
      if (name == "projects.create") {
        EXPECT_EQ(payload["projectId"], "p1");
        EXPECT_EQ(payload["name"], "Board");
        EXPECT_EQ(payload["document"], handed[0]);
      }
    }
  }
}

TEST(KeptScenesTest, AProjectOpenedByItsIdIsReadOnTheHostAndItsSceneKept) {
  Value scene = open_payload()["document"];
  Value record{{"id", "p1"}, {"revision", 2}, {"document", Value{{"canvasScene", scene}}}};
  KeptScenes scenes;
  FakeService service;
  service.answers = {{"projects.get", record}};
  const auto answer = serve(scenes, "canvasScene.openProject", Value{{"projectId", "p1"}}, service);
  const Value opened = parsed(answer.value().c_str());
  EXPECT_EQ(opened["project"], record);
  EXPECT_EQ(opened["sceneId"], "s1");
  EXPECT_EQ(opened["revision"], 3);
  EXPECT_EQ(service.served[0].second, (Value{{"projectId", "p1"}}));
  EXPECT_EQ(scenes.apply("w1", move_of("a", 3)).value()["revision"], 4);

  // A project without a scene, or with none that decodes, or none at all: nothing kept.
  for (const Value& document :
       {Value::object(), Value{{"canvasScene", Value{{"nodes", "no"}}}},
        Value{{"canvasScene", Value{{"nodes", Value::array()}, {"camera", 1}}}}}) {
    service.answers["projects.get"] = Value{{"id", "p1"}, {"document", document}};
    EXPECT_FALSE(
        parsed(serve(scenes, "canvasScene.openProject", Value{{"projectId", "p1"}}, service)
                   .value()
                   .c_str())
            .contains("sceneId"));
    EXPECT_FALSE(scenes.keeps("w1"));
  }
  service.answers["projects.get"] = Value();
  EXPECT_EQ(serve(scenes, "canvasScene.openProject", Value{{"projectId", "p1"}}, service).value(),
            R"({"project":null})");
  EXPECT_EQ(serve(scenes, "canvasScene.openProject", Value::object(), service).error().message(),
            "ipc_projectId_required");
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
  FakeService service;
  service.answers = {{"projects.get", record}};
  Value opening = fit;
  opening["projectId"] = "p1";
  opening["byIds"] = true;
  Value opened = parsed(serve(scenes, "canvasScene.openProject", opening, service).value().c_str());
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
  EXPECT_EQ(service.served[0].second, (Value{{"projectId", "p1"}}));
  {
    // A board too large for the least zoom: the nodes out of view are left out, by id.
    Value far = scene;
    far["nodes"][0]["position"]["x"] = -1e6;
    far["nodes"][2]["position"]["x"] = 1e6;
    far["edges"] = Value::array();
    KeptScenes other;
    FakeService stored;
    stored.answers = {
        {"projects.get", Value{{"id", "p1"}, {"document", Value{{"canvasScene", far}}}}}};
    const Value part = parsed(
        serve(other, "canvasScene.openProject", opening, stored).value().c_str())["plan"]["plan"];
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
  opened = parsed(serve(scenes, "canvasScene.openProject", opening, service).value().c_str());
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
    const auto refused = serve(scenes, "canvasScene.openProject", payload, service);
    EXPECT_EQ(refused ? std::string("<answered>") : refused.error().message(), c.error) << c.name;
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
                              .draft_payload("w1", Value{{"sceneId", "s1"},
                                                         {"revision", held},
                                                         {"key", "k"},
                                                         {"expectedRevision", -1},
                                                         {"value", Value::object()}})
                              .value();
      EXPECT_EQ(draft["value"]["scene"]["revision"], held);
      // Node a moves 5 units with every edit from revision 3 on.
      EXPECT_EQ(draft["value"]["scene"]["nodes"][0]["position"]["x"], 5.0 * (held - 3));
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
  FakeService service;
  service.answers = {{"workspace.saveState", Value{{"key", "k"}, {"revision", 0}}}};
  EXPECT_EQ(
      serve(scenes, "canvasScene.holdDraft", Value{{"sceneId", "s1"}, {"revision", 4}}, service)
          .value(),
      R"({"revision":4})");
  ASSERT_TRUE(scenes.apply("w1", move_of("b", 4)));  // after the draft began
  const auto draft = [](std::int64_t revision) {
    return Value{{"sceneId", "s1"},
                 {"revision", revision},
                 {"key", "k"},
                 {"expectedRevision", -1},
                 {"value", Value{{"pending", Value::array()}}}};
  };
  const Value held = scenes.draft_payload("w1", draft(4)).value();
  EXPECT_EQ(held["value"]["scene"]["revision"], 4);
  EXPECT_EQ(held["value"]["scene"]["nodes"][1]["position"]["x"], 50.0);  // b's move came after
  EXPECT_EQ(held["value"]["pending"], Value::array());
  EXPECT_EQ(held["key"], "k");
  EXPECT_EQ(held["expectedRevision"], -1);
  // The hold is let go; the scene as it is now serves a draft of its own revision.
  EXPECT_EQ(error_of(scenes.draft_payload("w1", draft(4))), kCanvasSceneNotKept);
  EXPECT_EQ(
      scenes.draft_payload("w1", draft(5)).value()["value"]["scene"]["nodes"][1]["position"]["x"],
      55.0);
  EXPECT_EQ(error_of(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", 4}})),
            kCanvasSceneNotKept);
  EXPECT_EQ(error_of(scenes.draft_payload("w2", draft(5))), kCanvasSceneNotKept);
}

}  // namespace
}  // namespace pelm::shell
