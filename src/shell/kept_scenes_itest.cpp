// The kept-scene commands that read and write the workspace, on a real service runtime over a
// scratch data folder: a save stores, byte for byte, what the service router's commands store
// for it, and answers as they answer; a project-canvas window's save checks the stored
// revision, creates a missing project (not one it read or wrote before: that one was deleted)
// and hands the document back; a draft is stored as "workspace.saveState" stores it; an opening
// read as text answers what the opening of the record that "projects.get" answers does.
#include "shell/kept_scenes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "fakes/run_task.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "router/router.hpp"
#include "service/project_ops.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/scene_persistence.hpp"

namespace pelm::shell {
namespace {

namespace fs = std::filesystem;
using json::Value;
using json::testing::json_of;

// A runtime of its own (fixed clock, sequential ids), so that two of them doing the same steps
// store the same bytes.
struct World : service::testing::RuntimeFixture {
  using RuntimeFixture::client_;
  using RuntimeFixture::clock_;
  using RuntimeFixture::count;
  using RuntimeFixture::create;
  using RuntimeFixture::enable_sync;
  using RuntimeFixture::runtime_;

  void TestBody() override {}
  void start() { SetUp(); }

  service::DesktopServiceHandle handle() const { return {client_, runtime_}; }

  // What the store holds of the projects and their scenes, and the projects' folder files, as
  // text.
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    // Every column of each row, quoted as SQL writes it.
    const char* rows[] = {
        "SELECT quote(id)||quote(name)||quote(schema_version)||quote(revision)||"
        "quote(document_json)||quote(created_at)||quote(updated_at) FROM projects ORDER BY id",
        "SELECT quote(project_id)||quote(revision)||quote(scene_json)||quote(updated_at) "
        "FROM scene_snapshots ORDER BY project_id",
        "SELECT quote(project_id)||quote(operation_id)||quote(scene_id)||quote(base_revision)||"
        "quote(next_revision)||quote(operation_json)||quote(created_at) FROM scene_operations "
        "ORDER BY project_id, operation_id",
        "SELECT quote(id)||quote(project_id)||quote(device_id)||quote(operation_type)||"
        "quote(payload_json)||quote(idempotency_key)||quote(created_at) FROM sync_outbox "
        "ORDER BY rowid"};
    for (const char* sql : rows) {
      runtime_->store.locked([&](store::sqlite::Connection& db) {
        auto select = db.prepare(sql);
        ASSERT_TRUE(select) << select.error().message();
        while (select->step().value_or(false)) {
          out.emplace_back(select->raw_text(0).value_or("<unread>"));
        }
      });
    }
    std::map<std::string, std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
      const fs::path relative = fs::relative(entry.path(), data_.path());
      if (*relative.begin() != "projects" || !entry.is_regular_file()) continue;
      auto text = files::read_file(entry.path(), 1 << 24);
      written[relative.string()] = text ? *text : "<unread>";
    }
    for (auto& [path, text] : written)
      out.push_back(path + "\n" + text);
    return out;
  }
};

// Two nodes; the scene of project "p1".
Value scene_document() {
  return json_of(R"({
    "version": "1", "id": "s1", "projectId": "p1", "title": "T", "revision": 3,
    "createdAt": "2024-01-01T00:00:00Z", "updatedAt": "2024-01-01T00:00:00Z",
    "camera": {"x": 0, "y": 0, "zoom": 1}, "metadata": null,
    "nodes": [
      {"id": "a", "type": "note", "position": {"x": 0.5, "y": 0}, "size": {"width": 10, "height": 10},
       "data": {"text": "caf\u00e9 \ud83d\ude00"}},
      {"id": "b", "type": "note", "position": {"x": 50, "y": 0}, "size": {"width": 10, "height": 10}}
    ],
    "edges": [{"id": "ab", "from": {"nodeId": "a"}, "to": {"nodeId": "b"}}]})");
}

Value move_of(const char* node, std::int64_t revision) {
  return Value{{"sceneId", "s1"},
               {"revision", revision},
               {"command", Value{{"type", "node.move"},
                                 {"nodeIds", Value::array({node})},
                                 {"delta", Value{{"x", 5.25}, {"y", 0}}}}}};
}

Value save_of(std::int64_t revision, Value expected, Value operations) {
  return Value{{"projectId", "p1"},
               {"expectedRevision", std::move(expected)},
               {"document", Value{{"id", "p1"},
                                  {"title", "Board"},
                                  {"workbenchVariables", Value{{"k", "v"}}},
                                  {"workbenchCardState", Value{{"open", true}}}}},
               {"sceneId", "s1"},
               {"revision", revision},
               {"operations", std::move(operations)}};
}

Value operations_of(const char* id, std::int64_t from, std::int64_t to,
                    const char* scene_id = "s1") {
  Value operation{{"operationId", id},
                  {"sceneId", scene_id},
                  {"baseRevision", from},
                  {"nextRevision", to},
                  {"operations", json_of(R"([{"type":"node.move","nodeIds":["a"]}])")},
                  {"createdAt", "2024-01-02T00:00:00Z"}};
  return Value::array({std::move(operation)});
}

// Runs `command` with `payload` through the service router as the world's client.
Result<Value> by_router(World& world, std::string command, Value payload) {
  auto answer = fakes::run_task(
      router::invoke_ipc_command(std::move(command), std::move(payload), world.handle()));
  return answer ? std::move(*answer) : Result<Value>(fail(std::string("did_not_finish")));
}

// The answer's text or the error's.
std::string text_of(const std::optional<Result<std::string>>& answer) {
  if (!answer) return "<unfinished>";
  return *answer ? **answer : answer->error().message();
}

// A save of the window "w1" through the kept scenes' own road.
std::string save_kept(World& world, KeptScenes& scenes, const Value& payload,
                      HandBack hand_back = {}) {
  return text_of(fakes::run_task(
      save_kept_scene(scenes, world.handle(), "w1", payload, std::move(hand_back))));
}

// The same save as the service router's commands carry it out: the project's write
// ("projects.saveDocument"), then, once it is written, the commit of the edits
// ("scene.persistence.commitBatch") with the document's scene as the snapshot.
std::string save_by_commands(World& world, KeptScenes& scenes, const Value& payload) {
  auto save = scenes.save_payloads("w1", payload);
  if (!save) return save.error().message();
  auto saved = by_router(world, "projects.saveDocument",
                         Value{{"projectId", save->project_id},
                               {"expectedRevision", save->expected_revision},
                               {"document", save->document}});
  if (!saved) return saved.error().message();
  saved->erase("document");
  Value answer{{"project", *saved}};
  auto committed = by_router(world, "scene.persistence.commitBatch",
                             Value{{"projectId", save->project_id},
                                   {"sceneId", save->scene_id},
                                   {"snapshotRevision", save->snapshot_revision},
                                   {"scene", save->document["canvasScene"]},
                                   {"operations", save->operations}});
  if (!committed) answer["historyError"] = committed.error().message();
  return json::write(answer);
}

// One step of a case, done alike in both worlds.
struct Step {
  enum Kind { edit, save, commit_newer_snapshot } kind;
  Value payload = Value();
};

struct Case {
  const char* what;
  bool sync = false;
  std::vector<Step> steps;
};

// Runs the case's steps in `world`, the saves through the kept scenes' road or through the
// router's commands; answers each save's answer.
std::vector<std::string> run(World& world, const Case& c, bool by_commands) {
  if (c.sync) world.enable_sync();
  world.create("p1", Value{{"title", "Board"}});
  KeptScenes scenes(world.clock_);
  EXPECT_TRUE(scenes.open("w1", Value{{"document", scene_document()}}));
  std::vector<std::string> answers;
  for (const Step& step : c.steps) {
    world.clock_->advance(std::chrono::minutes(1));
    switch (step.kind) {
      case Step::edit: EXPECT_TRUE(scenes.apply("w1", step.payload)); break;
      case Step::save:
        answers.push_back(by_commands ? save_by_commands(world, scenes, step.payload)
                                      : save_kept(world, scenes, step.payload));
        break;
      case Step::commit_newer_snapshot: {
        Value scene = scene_document();
        scene["revision"] = 100;
        auto committed = store::commit_scene_persistence_batch(world.runtime_->store, "p1", "s1",
                                                               100, scene, {});
        EXPECT_TRUE(committed);
        break;
      }
    }
  }
  return answers;
}

TEST(SaveRoads, ASaveStoresAndAnswersWhatTheRoutersCommandsDo) {
  const Step edit_a{Step::edit, move_of("a", 3)};
  const Step edit_b{Step::edit, move_of("b", 4)};
  const Step edit_again{Step::edit, move_of("a", 5)};
  const Step first_save{Step::save, save_of(5, 0, operations_of("op1", 3, 5))};
  const Step second_save{Step::save, save_of(6, 1, operations_of("op2", 5, 6))};
  const std::vector<Case> cases = {
      {"two saves in a row", false, {edit_a, edit_b, first_save, edit_again, second_save}},
      {"an outbox event with each save", true, {edit_a, edit_b, first_save}},
      {"a newer snapshot stored meanwhile",
       false,
       {edit_a, edit_b, {Step::commit_newer_snapshot}, first_save}},
      {"the commit refused",
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 0, operations_of("op1", 3, 5, "other"))}}},
      {"edits that do not decode",
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 0, json_of(R"([{"operationId":7}])"))}}},
      {"a stale revision",
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 1, operations_of("op1", 3, 5))}}},
      {"no expected revision",
       false,
       {edit_a, edit_b, {Step::save, save_of(5, Value(), operations_of("op1", 3, 5))}}},
      {"a scene the window does not hold", false, {edit_a, {Step::save, save_of(9, 0, {})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World commands;
    commands.start();
    World kept;
    kept.start();
    const auto commands_answers = run(commands, c, true);
    const auto kept_answers = run(kept, c, false);
    EXPECT_EQ(kept_answers, commands_answers);
    const auto stored = commands.stored();
    EXPECT_EQ(kept.stored(), stored);
    EXPECT_FALSE(stored.empty());
  }
}

// A project-canvas window's save: the store's revision is the check (none expected: the project
// must not be stored), a project the store does not hold is created under the document's
// title unless the window read it from the store before (it was deleted since: nothing is
// written), and the saved document goes back to the main window; the edits are committed after.
TEST(WindowSaves, AWindowsSaveChecksTheStoredRevisionCreatesAMissingProjectAndHandsItBack) {
  enum class Expected { current, stale, none };
  struct Case {
    const char* what;
    bool stored;   // the store holds "p1"
    bool read;     // ...and the window read it through its opening
    bool deleted;  // ...until it is deleted before the save
    Expected expected;
    bool hand_back_fails;
    // Empty: saved and handed back. "<n>" stands for the stored revision, "<m>" for the page's.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"saved", true, false, false, Expected::current, false, ""},
      {"read, then saved", true, true, false, Expected::current, false, ""},
      {"stale", true, false, false, Expected::stale, false,
       "project_revision_conflict: stored revision <n>, this window has <m>"},
      {"deleted, never read by this window", true, false, true, Expected::current, false, ""},
      {"read, then deleted", true, true, true, Expected::current, false, "project_not_found:p1"},
      {"read, then deleted, saved with no revision", true, true, true, Expected::none, false,
       "project_not_found:p1"},
      {"never stored", false, false, false, Expected::none, false, ""},
      {"stored elsewhere", true, false, false, Expected::none, false,
       "project_revision_conflict: stored revision <n>, this window has <m>"},
      {"not handed back", true, false, false, Expected::current, true, "main_window_gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    world.start();
    std::int64_t revision = 0;
    if (c.stored) revision = world.create("p1", Value{{"title", "Board"}}).revision;
    KeptScenes scenes(world.clock_);
    if (c.read) {
      const auto opened = fakes::run_task(
          open_kept_project(scenes, world.handle(), "w1", Value{{"projectId", "p1"}}));
      ASSERT_TRUE(opened && *opened);
    }
    if (c.deleted) {
      ASSERT_TRUE(service::projects_delete(*world.runtime_, world.client_, {"p1", revision}));
    }
    ASSERT_TRUE(scenes.open("w1", Value{{"document", scene_document()}}));
    ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
    const Value expected = c.expected == Expected::current ? Value(revision)
                           : c.expected == Expected::stale ? Value(revision + 1)
                                                           : Value();
    std::vector<Value> handed;
    const HandBack hand_back = [&handed, fails = c.hand_back_fails](const Value& project) {
      handed.push_back(project);
      return fails ? Result<void>(fail("main_window_gone")) : Result<void>();
    };
    const std::string answer =
        save_kept(world, scenes, save_of(4, expected, operations_of("op1", 3, 4)), hand_back);
    const auto project = service::projects_get(*world.runtime_, world.client_, {"p1"});
    ASSERT_TRUE(project);
    const std::int64_t committed = world.count("SELECT COUNT(*) FROM scene_operations");
    if (!c.error.empty()) {
      std::string error = c.error;
      for (const auto& [mark, text] :
           {std::pair{"<n>", std::to_string(revision)}, std::pair{"<m>", json::write(expected)}}) {
        if (const auto at = error.find(mark); at != std::string::npos) error.replace(at, 3, text);
      }
      EXPECT_EQ(answer, error);
      EXPECT_EQ(committed, 0);
      // A deleted project stays deleted; a save that was written and not handed back stays
      // written.
      if (c.deleted) {
        EXPECT_FALSE(*project);
        EXPECT_EQ(world.count("SELECT COUNT(*) FROM projects"), 0);
        EXPECT_TRUE(handed.empty());
        continue;
      }
      ASSERT_TRUE(*project);
      EXPECT_EQ((*project)->revision, c.hand_back_fails ? revision + 1 : revision);
      EXPECT_EQ(handed.size(), c.hand_back_fails ? 1U : 0U);
      continue;
    }
    ASSERT_TRUE(*project);
    // Named by the document's title, whether made by the save or written by it.
    EXPECT_EQ((*project)->name, "Board");
    EXPECT_EQ((*project)->document["canvasScene"]["revision"], 4);
    EXPECT_EQ(json_of(answer)["project"]["revision"], (*project)->revision);
    EXPECT_FALSE(json_of(answer)["project"].contains("document"));
    EXPECT_FALSE(json_of(answer).contains("historyError")) << answer;
    ASSERT_EQ(handed.size(), 1U);
    EXPECT_EQ(handed[0], (*project)->document);
    EXPECT_EQ(committed, 1);
  }
}

// A project a window's own save created is one the window has stored: deleted afterwards, the
// window's next save does not bring it back; another window that never had it still may.
TEST(WindowSaves, AProjectAWindowCreatedIsNotCreatedAgainByItOnceDeleted) {
  World world;
  world.start();
  KeptScenes scenes(world.clock_);
  const HandBack hand_back = [](const Value&) { return Result<void>(); };
  ASSERT_TRUE(scenes.open("w1", Value{{"document", scene_document()}}));
  ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
  const Value created =
      json_of(save_kept(world, scenes, save_of(4, Value(), Value::array()), hand_back));
  const std::int64_t revision = created["project"]["revision"].get<std::int64_t>();
  ASSERT_TRUE(service::projects_delete(*world.runtime_, world.client_, {"p1", revision}));

  ASSERT_TRUE(scenes.apply("w1", move_of("a", 4)));
  EXPECT_EQ(save_kept(world, scenes, save_of(5, Value(revision), Value::array()), hand_back),
            "project_not_found:p1");
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM projects"), 0);

  ASSERT_TRUE(scenes.open("w2", Value{{"document", scene_document()}}));
  const std::string other = text_of(fakes::run_task(save_kept_scene(
      scenes, world.handle(), "w2", save_of(3, Value(), Value::array()), hand_back)));
  EXPECT_TRUE(json_of(other).contains("project")) << other;
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM projects"), 1);
}

// A draft stores the page's value with the scene held for it (edits went on meanwhile) and
// answers the stored record without its value.
TEST(DraftRoad, ADraftIsStoredWithTheSceneHeldForItAndAnsweredWithoutItsValue) {
  World world;
  world.start();
  KeptScenes scenes(world.clock_);
  ASSERT_TRUE(scenes.open("w1", Value{{"document", scene_document()}}));
  ASSERT_TRUE(scenes.apply("w1", move_of("a", 3)));
  ASSERT_TRUE(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", 4}}));
  ASSERT_TRUE(scenes.apply("w1", move_of("b", 4)));
  const auto draft = [&](std::int64_t expected) {
    return text_of(fakes::run_task(save_kept_draft(
        scenes, world.handle(), "w1",
        Value{{"sceneId", "s1"},
              {"revision", 4},
              {"key", "k"},
              {"expectedRevision", expected},
              {"value", Value{{"pending", Value::array()}, {"projectId", "p1"}}}})));
  };
  const std::string answer = draft(-1);
  auto stored = by_router(world, "workspace.getState", Value{{"key", "k"}});
  ASSERT_TRUE(stored && stored->is_object()) << answer;
  const Value value = (*stored)["value"];
  EXPECT_EQ(value["projectId"], "p1");
  EXPECT_EQ(value["pending"], Value::array());
  EXPECT_EQ(value["scene"]["revision"], 4);
  EXPECT_EQ(value["scene"]["nodes"][1]["position"]["x"], 50.0);  // b's move came after
  stored->erase("value");
  EXPECT_EQ(answer, json::write(*stored));

  // The hold served that draft; the scene as it is now serves its own revision only.
  EXPECT_EQ(draft(0), kCanvasSceneNotKept);
  // The store's own check holds.
  ASSERT_TRUE(scenes.hold_draft("w1", Value{{"sceneId", "s1"}, {"revision", 5}}));
  auto at_five = [&](std::int64_t expected) {
    return text_of(fakes::run_task(save_kept_draft(scenes, world.handle(), "w1",
                                                   Value{{"sceneId", "s1"},
                                                         {"revision", 5},
                                                         {"key", "k"},
                                                         {"expectedRevision", expected},
                                                         {"value", Value::object()}})));
  };
  EXPECT_EQ(at_five(7), "workspace_revision_conflict");
}

// An opening read in this process with the document left as text answers what the opening of
// the record that "projects.get" answers does, and keeps the same scene, whichever way the
// document's scene is read (from the text, or from the parsed value when the text road does
// not give it).
TEST(OpeningRoads, TheOpeningReadAsTextAnswersWhatTheOpeningOfTheRecordAnswers) {
  World world;
  world.start();
  Value empty_scene = scene_document();
  empty_scene["nodes"] = Value::array();
  Value refused_scene = scene_document();
  refused_scene["nodes"][0].erase("id");
  world.create("scene", Value{{"title", "Board"}, {"canvasScene", scene_document()}});
  world.create("empty", Value{{"canvasScene", empty_scene}});
  world.create("refused", Value{{"canvasScene", refused_scene}});
  world.create("plain", Value{{"title", "No scene"}});
  world.create("snapshot", Value{{"canvasScene", scene_document()}, {"z", 1}});
  Value newer = scene_document();
  newer["revision"] = 100;
  newer["nodes"].erase(1);
  newer["projectId"] = "snapshot";
  const auto committed = store::commit_scene_persistence_batch(world.runtime_->store, "snapshot",
                                                               "s1", 100, newer, {});
  ASSERT_TRUE(committed) << committed.error().message();
  // A document stored in another form than the writer's (by hand, or by an earlier program):
  // the answer is the value's, "-0" written as 0.
  world.create("edited", Value{{"canvasScene", scene_document()}});
  world.runtime_->store.locked([](store::sqlite::Connection& db) {
    ASSERT_TRUE(
        db.execute_batch("UPDATE projects SET document_json = replace(replace(document_json, "
                         "'{\"canvasScene\":', '{ \"zero\": -0, \"canvasScene\":'), '\"x\":', "
                         "'\"x\":-0.0E0,\"was\":') WHERE id = 'edited'"));
  });

  KeptScenes by_text(world.clock_);
  KeptScenes by_value(world.clock_);
  const Value fit = json_of(R"({"fit":true,"viewport":{"width":800,"height":600},"byIds":true})");
  for (const char* id :
       {"scene", "empty", "refused", "plain", "snapshot", "edited", "missing", " "}) {
    for (const bool fitted : {false, true}) {
      SCOPED_TRACE(std::string(id) + (fitted ? " fitted" : ""));
      Value payload = fitted ? fit : Value::object();
      payload["projectId"] = id;
      const std::string text =
          text_of(fakes::run_task(open_kept_project(by_text, world.handle(), "w1", payload)));
      std::string value;
      if (auto record = by_router(world, "projects.get", Value{{"projectId", id}})) {
        auto opened = by_value.keep_project("w1", std::move(*record), payload);
        value = opened ? json::write(*opened) : opened.error().message();
      } else {
        value = record.error().message();
      }
      EXPECT_EQ(text, value);
      EXPECT_EQ(by_text.keeps("w1"), by_value.keeps("w1"));
    }
  }
}

}  // namespace
}  // namespace pelm::shell
