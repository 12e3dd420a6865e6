/*
 * Runs the project operations on a fixture runtime and compares what each leaves behind: the
 * answered record or error message, the JSON files under the data folder, and the rows for
 * projects, outbox and scene snapshots. Sync is off until a test calls enable_sync, so setup
 * writes made before that call queue nothing and event counts cover only what follows. Revisions
 * start at 0 and rise by one with each save, which is why later calls in a test name higher ones.
 */
#include "service/project_ops.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "service/generation_ops.hpp"
#include "service/runtime_test_support.hpp"

namespace pelm::service {
namespace {

using namespace testing;
using ProjectOpsTest = RuntimeFixture;

TEST_F(ProjectOpsTest, EveryOperationChecksItsCapabilityFirst) {
  create("project_a", Value::object());
  // Turned on after the setup project is created, so the empty outbox at the end shows that the
  // refused calls queued nothing.
  enable_sync();
  // The operations answer different result types; keeping only the error lets them share one
  // function type. The delete already answers a Result<void> and needs no wrapping.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const Value empty = Value::array();
  struct Case {
    std::string label;
    std::function<Result<void>()> call;
    std::string expected;
  };
  const std::string read = "capability_denied:ProjectsRead";
  const std::string write = "capability_denied:ProjectsWrite";
  const std::vector<Case> cases = {
      {"get", [&] { return drop(projects_get(*runtime_, kStranger, {"project_a"})); }, read},
      {"list", [&] { return drop(projects_list(*runtime_, kStranger)); }, read},
      {"listSummaries", [&] { return drop(projects_list_summaries(*runtime_, "")); }, read},
      {"create",
       [&] {
         // The id is new, so a write that slipped through would show up as a second row and a
         // second folder.
         return drop(projects_create(*runtime_, kStranger, {"p2", "n", empty}));
       },
       write},
      {"saveDocument",
       [&] {
         // Revision 0 is the project's current one, so a stale revision cannot be what refuses
         // this call.
         return drop(projects_save_document(*runtime_, kStranger, {"project_a", 0, empty}));
       },
       write},
      {"delete",
       [&] {
         // This too names the current revision; the row count of one afterwards shows the project
         // was not removed.
         return projects_delete(*runtime_, kStranger, {"project_a", 0});
       },
       write},
      {"replaceScene",
       [&] {
         // Although it writes, this expects the read capability's error, because the operation
         // fetches the project through projects_get before it saves.
         return drop(projects_replace_scene(*runtime_, kStranger, {"project_a", 0, empty, empty}));
       },
       read},
      {"commitBatch",
       [&] {
         return drop(scene_persistence_commit_batch(*runtime_, kStranger,
                                                    {"project_a", "s", 1, Value::object(), {}}));
       },
       write},
      {"generationInputs.append",
       [&] { return drop(generation_inputs_append(*runtime_, kStranger, {})); }, write},
      {"generationInputs.list",
       [&] { return drop(generation_inputs_list(*runtime_, kStranger, {})); }, read},
      {"workbench.slots.save", [&] { return drop(workbench_slots_save(*runtime_, kStranger, {})); },
       write},
      {"workbench.slots.list", [&] { return drop(workbench_slots_list(*runtime_, kStranger, {})); },
       read},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    // Has to stop the test on failure, because the next line reads the error, which a successful
    // result does not have.
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.expected) << c.label;
  }
  // Nothing was written: one project at revision 0, no event, no second folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count("SELECT revision FROM projects"), 0);
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(fs::exists(data_.path() / "projects" / "p2"));
}

TEST_F(ProjectOpsTest, CreateMirrorsTheFolderFiles) {
  // The scene's keys are given as nodes, b, a and expected in the file as a, b, nodes, since a
  // plain Value sorts its keys. The workbench file is compared as text as well, which fixes its
  // own key order, the indent and the absence of a final newline.
  const Value document = Value::parse(R"({"title":"T","canvasScene":{"nodes":[],"b":1,"a":2},
    "workbenchCardState":{"open":true},"workbenchVariables":{"x":"1"}})");
  const ProjectRecord created = create("project_a", document);
  EXPECT_EQ(created.schema_version, 1);
  EXPECT_EQ(file("projects/project_a/canvas_scene.json"),
            "{\n  \"a\": 2,\n  \"b\": 1,\n  \"nodes\": []\n}");
  EXPECT_EQ(file("projects/project_a/workbench.json"),
            "{\n  \"projectId\": \"project_a\",\n  \"revision\": 0,\n  \"updatedAt\": \"" +
                created.updated_at +
                "\",\n  \"workbenchCardState\": {\n    \"open\": true\n  },\n"
                "  \"workbenchVariables\": {\n    \"x\": \"1\"\n  }\n}");
}

TEST_F(ProjectOpsTest, ADocumentWithoutSceneGetsOnlyTheWorkbenchFile) {
  create("project_a", Value::parse(R"({"title":"T"})"));
  EXPECT_FALSE(fs::exists(data_.path() / "projects" / "project_a" / "canvas_scene.json"));
  // Parsed instead of compared as text, as only the defaults for the two missing members matter
  // here: null for the card state, an empty object for the variables.
  const Value workbench = Value::parse(file("projects/project_a/workbench.json"));
  EXPECT_EQ(workbench["workbenchCardState"], nullptr);
  EXPECT_EQ(workbench["workbenchVariables"], Value::object());

  // A document that is not an object gets the folder and no file.
  create("project_b", Value::array());
  EXPECT_TRUE(fs::is_directory(data_.path() / "projects" / "project_b"));
  EXPECT_FALSE(fs::exists(data_.path() / "projects" / "project_b" / "workbench.json"));
}

TEST_F(ProjectOpsTest, IdsThatAreNoPlainFolderNameAreNotMirrored) {
  // Has a scene, so a mirror that let one of these ids through would write both files.
  const Value document = Value::parse(R"({"canvasScene":{}})");
  // The last id needs its explicit length: a string made from the literal alone would stop at the
  // NUL and become "a", a perfectly good folder name.
  const std::vector<std::string> unsafe = {"..",   ".",   "../escape",           "a/b",
                                           "a\\b", "C:x", std::string("a\0b", 3)};
  for (const auto& id : unsafe) {
    EXPECT_FALSE(is_safe_folder_name(id)) << id;
    create(id, document);  // stored all the same: the mirror is best effort
  }
  EXPECT_FALSE(is_safe_folder_name(""));
  // Dots are refused only when they are the whole name; inside a longer one they are fine.
  EXPECT_TRUE(is_safe_folder_name("project_1.x"));
  // The seven ids of the list are all stored; the two names tried after the loop are only tested,
  // not created.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 7);
  // The "." id would have put its files straight into this folder. The call throws if the folder
  // does not exist, so the storage layout must have made it.
  EXPECT_TRUE(fs::is_empty(data_.path() / "projects"));
  // Where "../escape" would have ended up, one level above the projects folder.
  EXPECT_FALSE(fs::exists(data_.path() / "escape"));
  // The ".." id would have resolved to the data folder itself and left its two files here.
  EXPECT_FALSE(fs::exists(data_.path() / "workbench.json"));
  EXPECT_FALSE(fs::exists(data_.path() / "canvas_scene.json"));
}

TEST_F(ProjectOpsTest, SaveChecksTheRevisionAndMirrorsTheSavedRecord) {
  create("project_a", Value::object());
  const Value document = Value::parse(R"({"title":"New","canvasScene":{"v":2}})");
  const auto conflict = projects_save_document(*runtime_, client_, {"project_a", 5, document});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "project_revision_conflict");
  // An unknown project answers the same message as a stale revision, so a caller cannot tell the
  // two apart by the error.
  const auto missing = projects_save_document(*runtime_, client_, {"project_zz", 0, document});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project_revision_conflict");

  const auto saved = projects_save_document(*runtime_, client_, {"project_a", 0, document});
  ASSERT_TRUE(saved) << saved.error().message();
  // Goes from 0 to 1, so the two refused saves before it did not advance the revision.
  EXPECT_EQ(saved->revision, 1);
  // The stored name follows the document's "title" on a save.
  EXPECT_EQ(saved->name, "New");
  EXPECT_EQ(file("projects/project_a/canvas_scene.json"), "{\n  \"v\": 2\n}");
  // The mirrored revision is the one the save produced, not the 0 that the request expected.
  EXPECT_EQ(Value::parse(file("projects/project_a/workbench.json"))["revision"], 1);
}

TEST_F(ProjectOpsTest, DeleteKeepsTheFolder) {
  create("project_a", Value::parse(R"({"canvasScene":{}})"));
  const auto conflict = projects_delete(*runtime_, client_, {"project_a", 3});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "project_revision_conflict");
  // Still succeeds at revision 0, because the refused delete changed nothing.
  ASSERT_TRUE(projects_delete(*runtime_, client_, {"project_a", 0}));
  // The dereference opens the result: a deleted project is a successful read with no value, not an
  // error.
  EXPECT_EQ(*projects_get(*runtime_, client_, {"project_a"}), std::nullopt);
  EXPECT_TRUE(fs::exists(data_.path() / "projects" / "project_a" / "canvas_scene.json"));
  EXPECT_TRUE(fs::exists(data_.path() / "projects" / "project_a" / "workbench.json"));
}

TEST_F(ProjectOpsTest, WritesQueueEventsOnlyWhileSyncIsConfigured) {
  create("project_quiet", Value::object());
  ASSERT_TRUE(projects_save_document(*runtime_, client_, {"project_quiet", 0, Value::object()}));
  // Expects revision 1, since the save just before moved the project on from 0.
  ASSERT_TRUE(projects_delete(*runtime_, client_, {"project_quiet", 1}));
  EXPECT_TRUE(outbox().empty());

  // With an adapter on the runtime every write queues its event; no caller can skip it.
  enable_sync();
  const ProjectRecord created = create("project_a", Value::object());
  const auto saved =
      projects_save_document(*runtime_, client_, {"project_a", 0, Value::parse(R"({"k":1})")});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(projects_delete(*runtime_, client_, {"project_a", 1}));

  const auto items = outbox();
  // Three items for three writes: those made to the quiet project before sync was on are not
  // queued afterwards.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].operation_type, "project.created");
  EXPECT_EQ(items[0].device_id, "desktop_device");
  EXPECT_EQ(items[0].payload, (Value{{"payload", records::encode_project_record(created)},
                                     {"protocolVersion", "pelm.sync.v1"}}));
  EXPECT_EQ(items[1].operation_type, "project.saved");
  // The event carries the record as it stands after the save, at revision 1, not the request that
  // led to it.
  EXPECT_EQ(items[1].payload["payload"], records::encode_project_record(*saved));
  EXPECT_EQ(items[2].operation_type, "project.deleted");
  // The deletion's row is queued without a reference to the project, so its id survives only in
  // the payload, next to the revision the delete was asked at.
  EXPECT_EQ(items[2].project_id, std::nullopt);
  EXPECT_EQ(items[2].payload["payload"], (Value{{"projectId", "project_a"}, {"revision", 1}}));
  // The rows of the project that still existed lost their reference with the project.
  EXPECT_EQ(items[0].project_id, std::nullopt);
}

TEST_F(ProjectOpsTest, ReplaceSceneCreatesTheSceneWhenMissing) {
  create("project_a", Value::parse(R"({"title":"T"})"));
  const Value nodes = Value::parse(R"([{"id":"n1"}])");
  const Value edges = Value::parse(R"([{"id":"e1"}])");
  const auto saved = projects_replace_scene(*runtime_, client_, {"project_a", 0, nodes, edges});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->revision, 1);
  const Value& scene = saved->document["canvasScene"];
  // Comparing the whole object shows that a new scene gets these four keys and no others. The
  // revision is 1 because the project and the expected revision are both 0, and the time comes
  // from the fixture's clock.
  EXPECT_EQ(scene, (Value{{"edges", edges},
                          {"nodes", nodes},
                          {"revision", 1},
                          {"updatedAt", time::format_rfc3339(clock_->now())}}));
  EXPECT_EQ(Value::parse(file("projects/project_a/canvas_scene.json")), scene);
  // The snapshot row has the same revision as the scene inside the document.
  EXPECT_EQ(count("SELECT revision FROM scene_snapshots WHERE project_id='project_a'"), 1);
}

TEST_F(ProjectOpsTest, ReplaceSceneMovesTheSceneRevisionPastBoth) {
  // The scene starts at 7 while the project starts at 0, so the test can tell which of the two the
  // new revision is based on.
  create("project_a", Value::parse(R"({"canvasScene":{"revision":7,"keep":"me"}})"));
  // Three saves bring the project to 3. The scene stays at 7, because a plain save stores the
  // document as given and does not touch the scene's revision.
  for (std::int64_t r = 0; r < 3; ++r) {
    auto saved = projects_get(*runtime_, client_, {"project_a"});
    ASSERT_TRUE(projects_save_document(*runtime_, client_, {"project_a", r, (*saved)->document}));
  }
  // Expects 2 while the project is at 3. The scene was already edited in memory when the save
  // refuses, but nothing of that is stored: the next replacement still starts from 7.
  const auto stale =
      projects_replace_scene(*runtime_, client_, {"project_a", 2, Value::array(), Value::array()});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "project_revision_conflict");

  // Enabled only now, so the single event counted below belongs to the replacement.
  enable_sync();
  const auto saved =
      projects_replace_scene(*runtime_, client_, {"project_a", 3, Value::array(), Value::array()});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->revision, 4);
  // The higher of 7 and 3, plus one; the project's own revision moves separately, from 3 to 4.
  EXPECT_EQ(saved->document["canvasScene"]["revision"], 8);
  EXPECT_EQ(saved->document["canvasScene"]["keep"], "me");
  // The replacement saves once and so queues one "project.saved"; storing the snapshot adds no
  // event.
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].operation_type, "project.saved");
}

TEST_F(ProjectOpsTest, ReplaceSceneRefusesWhatItCannotEdit) {
  create("project_list", Value::array());
  create("project_text_scene", Value::parse(R"({"canvasScene":"flat"})"));
  // The key exists here, so the operation does not create a scene in its place as it does for a
  // missing key.
  create("project_null_scene", Value::parse(R"({"canvasScene":null})"));
  const std::pair<std::string, std::string> cases[] = {
      {"project_missing", "project_not_found"},
      {"project_list", "project_document_invalid"},
      {"project_text_scene", "project_scene_invalid"},
      {"project_null_scene", "project_scene_invalid"},
  };
  for (const auto& [id, expected] : cases) {
    // Revision 0 is current for the three stored projects, so they are refused for the shape of
    // their document and not for a conflict.
    const auto result =
        projects_replace_scene(*runtime_, client_, {id, 0, Value::array(), Value::array()});
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error().message(), expected) << id;
  }
}

TEST_F(ProjectOpsTest, CommitBatchMirrorsTheCommittedScene) {
  create("project_a", Value::parse(R"({"canvasScene":{"revision":0}})"));
  // Revision 5 differs from the 0 in the project's document, so the file can match this scene only
  // if the mirror reads the project after the commit.
  const Value scene =
      Value::parse(R"({"id":"scene_1","projectId":"project_a","revision":5,"nodes":[]})");
  const auto result =
      scene_persistence_commit_batch(*runtime_, client_, {"project_a", "scene_1", 5, scene, {}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->snapshot_revision, 5);
  EXPECT_EQ(Value::parse(file("projects/project_a/canvas_scene.json")), scene);
  EXPECT_TRUE(outbox().empty());

  // The request names project_b while the scene says project_a; that disagreement alone makes the
  // batch fail.
  const auto mismatch =
      scene_persistence_commit_batch(*runtime_, client_, {"project_b", "scene_1", 1, scene, {}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "scene_persistence_snapshot_identity_mismatch");
}

}  // namespace
}  // namespace pelm::service
