// A canvas's save on a real service runtime over a scratch data folder: the save's writes on the
// service's own operations store, byte for byte, what the same save stores through the service
// router's commands, and answer the same.
#include "shell/kept_scenes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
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

// One step of a case, done alike in both worlds.
struct Step {
  enum Kind { edit, save, commit_newer_snapshot, delete_project } kind;
  Value payload = Value();
};

struct Case {
  const char* what;
  bool sync = false;
  bool window = false;  // a project-canvas window's save, handed back
  bool hand_back_fails = false;
  std::vector<Step> steps;
};

class SaveRoads : public ::testing::Test {
 protected:
  using Awaited = boost::asio::awaitable<Result<Value>>;

  // Runs the case's steps in `world`, the saves through the service's operations in this
  // process or through the router's commands; answers each save's answer.
  static std::vector<std::string> run(World& world, const Case& c, bool in_process) {
    if (c.sync) world.enable_sync();
    world.create("p1", Value{{"title", "Board"}});
    boost::asio::thread_pool blocking(1);
    KeptScenes scenes(world.clock_);
    EXPECT_TRUE(scenes.open("w1", Value{{"document", scene_document()}}));
    const service::DesktopServiceHandle handle = world.handle();
    const ServiceRoad service = [handle](std::string command, Value payload) {
      return router::invoke_ipc_command(std::move(command), std::move(payload), handle);
    };
    HandBack hand_back;
    if (c.window) {
      hand_back = [fails = c.hand_back_fails](const Value&) -> Result<void> {
        if (fails) return fail("main_window_gone");
        return {};
      };
    }
    // The commit comes a second after the project's write.
    SaveWrites writes =
        in_process ? in_process_save_writes(handle) : command_save_writes(service, blocking);
    writes.save = [save = writes.save,
                   clock = world.clock_](KeptScenes::SavePayloads& payloads) -> Awaited {
      auto saved = co_await save(payloads);
      clock->advance(std::chrono::seconds(1));
      co_return saved;
    };
    std::vector<std::string> answers;
    for (const Step& step : c.steps) {
      world.clock_->advance(std::chrono::minutes(1));
      switch (step.kind) {
        case Step::edit: EXPECT_TRUE(scenes.apply("w1", step.payload)); break;
        case Step::save: {
          auto answer =
              fakes::run_task(serve_kept_scene_command(scenes, blocking, "w1", "canvasScene.save",
                                                       step.payload, service, hand_back, writes));
          EXPECT_TRUE(answer);
          answers.push_back(!answer   ? "<unfinished>"
                            : *answer ? **answer
                                      : (*answer).error().message());
          break;
        }
        case Step::commit_newer_snapshot: {
          Value scene = scene_document();
          scene["revision"] = 100;
          auto committed = store::commit_scene_persistence_batch(world.runtime_->store, "p1", "s1",
                                                                 100, scene, {});
          EXPECT_TRUE(committed);
          break;
        }
        case Step::delete_project:
          EXPECT_TRUE(service::projects_delete(*world.runtime_, world.client_, {"p1", 1}));
          break;
      }
    }
    return answers;
  }
};

TEST_F(SaveRoads, TheSaveInProcessStoresAndAnswersWhatTheRoutersCommandsDo) {
  const Step edit_a{Step::edit, move_of("a", 3)};
  const Step edit_b{Step::edit, move_of("b", 4)};
  const Step edit_again{Step::edit, move_of("a", 5)};
  const Step first_save{Step::save, save_of(5, 0, operations_of("op1", 3, 5))};
  const Step second_save{Step::save, save_of(6, 1, operations_of("op2", 5, 6))};
  const std::vector<Case> cases = {
      {"two saves in a row",
       false,
       false,
       false,
       {edit_a, edit_b, first_save, edit_again, second_save}},
      {"an outbox event with each save", true, false, false, {edit_a, edit_b, first_save}},
      {"a newer snapshot stored meanwhile",
       false,
       false,
       false,
       {edit_a, edit_b, {Step::commit_newer_snapshot}, first_save}},
      {"the commit refused",
       false,
       false,
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 0, operations_of("op1", 3, 5, "other"))}}},
      {"edits that do not decode",
       false,
       false,
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 0, json_of(R"([{"operationId":7}])"))}}},
      {"a stale revision",
       false,
       false,
       false,
       {edit_a, edit_b, {Step::save, save_of(5, 1, operations_of("op1", 3, 5))}}},
      {"no expected revision",
       false,
       false,
       false,
       {edit_a, edit_b, {Step::save, save_of(5, Value(), operations_of("op1", 3, 5))}}},
      {"a window's save",
       false,
       true,
       false,
       {edit_a, edit_b, first_save, edit_again, second_save}},
      {"a window's save of a project deleted meanwhile",
       false,
       true,
       false,
       {edit_a, edit_b, first_save, {Step::delete_project}, edit_again, second_save}},
      {"a window's save not handed back", false, true, true, {edit_a, edit_b, first_save}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World commands;
    commands.start();
    World in_process;
    in_process.start();
    const auto commands_answers = run(commands, c, false);
    const auto in_process_answers = run(in_process, c, true);
    EXPECT_EQ(in_process_answers, commands_answers);
    const auto stored = commands.stored();
    EXPECT_EQ(in_process.stored(), stored);
    EXPECT_FALSE(stored.empty());
  }
}

// An opening read in this process with the document left as text answers what the opening
// through "projects.get" answers, and keeps the same scene, whichever way the document's
// scene is read (from the text, or from the parsed value when the text road does not give it).
TEST(OpeningRoads, TheOpeningReadAsTextAnswersWhatTheCommandAnswers) {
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

  const service::DesktopServiceHandle handle = world.handle();
  const ServiceRoad service = [handle](std::string command, Value payload) {
    return router::invoke_ipc_command(std::move(command), std::move(payload), handle);
  };
  boost::asio::thread_pool blocking(1);
  KeptScenes by_text(world.clock_);
  KeptScenes by_command(world.clock_);
  const Value fit = json_of(R"({"fit":true,"viewport":{"width":800,"height":600},"byIds":true})");
  for (const char* id :
       {"scene", "empty", "refused", "plain", "snapshot", "edited", "missing", " "}) {
    for (const bool fitted : {false, true}) {
      SCOPED_TRACE(std::string(id) + (fitted ? " fitted" : ""));
      Value payload = fitted ? fit : Value::object();
      payload["projectId"] = id;
      auto text = fakes::run_task(
          serve_kept_scene_command(by_text, blocking, "w1", "canvasScene.openProject", payload,
                                   service, {}, {}, in_process_project_read(handle)));
      auto command = fakes::run_task(serve_kept_scene_command(
          by_command, blocking, "w1", "canvasScene.openProject", payload, service));
      ASSERT_TRUE(text && command);
      ASSERT_EQ(text->has_value(), command->has_value());
      if (!command->has_value()) {
        EXPECT_EQ(text->error().message(), command->error().message());
        continue;
      }
      EXPECT_EQ(**text, **command);
      EXPECT_EQ(by_text.keeps("w1"), by_command.keeps("w1"));
    }
  }
}

}  // namespace
}  // namespace pelm::shell
