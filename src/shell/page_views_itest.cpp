// The commands the pages read beyond the service commands' records, on a real runtime: where the
// credential is kept, the settings in force, and the host's model choice.
#include "shell/page_views.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "json/test_support.hpp"
#include "packages/builtins.hpp"
#include "platform/secret_store_double.hpp"
#include "records/session.hpp"
#include "sdk/session_test_support.hpp"
#include "service/generation_ops.hpp"
#include "service/package_ops.hpp"
#include "service/paid_requests.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/generation.hpp"
#include "store/projects.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::shell {
namespace {

using json::Value;
using json::testing::json_of;

class PageViewsTest : public service::testing::RuntimeFixture {
 protected:
  service::DesktopServiceHandle handle() const { return {client_, runtime_}; }

  std::string choice(const char* payload) const {
    auto answer = model_choice(handle(), json_of(payload));
    return answer ? (*answer)["model"].get<std::string>() : answer.error().message();
  }
};

TEST_F(PageViewsTest, SessionViewSaysWhereTheCredentialIsKept) {
  const auto folder = data_.path() / "pelm-sdk-view";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "session.json")
      << R"({"schemaVersion":"pelm.desktop.sdk-session.v1","configured":true,)"
         R"("baseUrl":"https://x.example","credentialHint":"sk-...1234"})";
  auto secrets = std::make_shared<platform::ScriptedSecretStore>();
  secrets->put({std::string(sdk::kCredentialServiceName), std::string(sdk::kCredentialAccountName)},
               "sk-1234");
  use_session(sdk::testing::open_test_session(folder, secrets));

  auto view = session_view(handle());
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ((*view)["credentialStorage"], "system");
  EXPECT_EQ((*view)["session"]["credentialHint"], "sk-...1234");
  EXPECT_EQ(view->size(), 2u);

  // The store refuses the next credential: it lasts until the program quits.
  secrets->script(platform::ScriptedSecretStore::Operation::Set,
                  {Error("secret_store_failed:set")});
  ASSERT_TRUE(runtime_->session->credential_store->write_stored_credential("sk-5678"));
  EXPECT_EQ(session_view(handle()).value()["credentialStorage"], "memory");

  ASSERT_TRUE(runtime_->session->credential_store->delete_stored_credential());
  use_session(sdk::testing::open_test_session(folder, secrets));
  view = session_view(handle());
  EXPECT_EQ((*view)["credentialStorage"], nullptr);
  EXPECT_EQ((*view)["session"]["configured"], false);
}

TEST_F(PageViewsTest, AutoGenerationViewCarriesTheStatusAndWhatIsInForce) {
  ASSERT_TRUE(runtime_->package_registry->set_package_configuration_values(
      std::string(packages::kAutoGenerationPackageId),
      json_of(R"({"maxConcurrent":100,"maxRetries":7})")));
  const Value view = auto_generation_view(handle(), Value::object()).value();
  EXPECT_FALSE(view.contains("slots"));
  EXPECT_EQ(view["status"], json_of(R"({"configuration":{"maxConcurrent":100,"maxRetries":7},)"
                                    R"("enabled":false,"id":"pelm.auto-generation"})"));
  EXPECT_EQ(view["inForce"]["maxConcurrent"], 32);
  EXPECT_EQ(view["inForce"]["maxRetries"], 7);
  EXPECT_EQ(view["inForce"]["pauseOnFailure"], true);
}

TEST_F(PageViewsTest, AutoGenerationViewSaysWhichSlotsOfAProjectATickTakes) {
  ASSERT_TRUE(runtime_->package_registry->set_package_configuration_values(
      std::string(packages::kAutoGenerationPackageId), json_of(R"({"capabilities":["image"]})")));
  create("p1", json_of(R"({"title":"p1"})"));
  create("p2", json_of(R"({"title":"p2"})"));
  const auto save = [&](const char* project, const char* id, const char* capability,
                        const char* readiness) {
    records::GenerationSlotSave slot;
    slot.id = id;
    slot.project_id = project;
    slot.definition_id = "definition";
    slot.instance_key = std::string("node-") + id;
    slot.capability = capability;
    slot.object_binding = Value::object();
    slot.input = Value::object();
    slot.prompt = Value::object();
    slot.references = Value::array();
    slot.readiness_status = readiness;
    auto saved = service::workbench_slots_save(*runtime_, client_, slot);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->revision : 0;
  };
  save("p1", "ready", "image", "ready");
  save("p1", "blocked", "image", "blocked");
  save("p1", "video", "video", "ready");
  const auto done = save("p1", "done", "image", "ready");
  ASSERT_TRUE(store::set_generation_slot_result(runtime_->store, "done", done,
                                                json_of(R"({"response":{}})")));
  save("p2", "elsewhere", "image", "ready");

  // The package is off: the slots say what a tick would take once it is on.
  auto view = auto_generation_view(handle(), json_of(R"({"projectId":"p1"})"));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ((*view)["status"]["enabled"], false);
  std::map<std::string, bool> due;
  for (const Value& slot : (*view)["slots"]) {
    EXPECT_EQ(slot.size(), 7u);
    EXPECT_EQ(slot["runNow"], nullptr);
    EXPECT_EQ(slot["request"], nullptr);
    EXPECT_EQ(slot["held"], nullptr);
    EXPECT_EQ(slot["tries"], 0);
    EXPECT_TRUE(slot["revision"].is_number_integer());
    due[slot["id"].get<std::string>()] = slot["due"].get<bool>();
  }
  EXPECT_EQ(due, (std::map<std::string, bool>{
                     {"blocked", false}, {"done", false}, {"ready", true}, {"video", false}}));

  EXPECT_EQ(auto_generation_view(handle(), json_of(R"({"projectId":"none"})")).value()["slots"],
            Value::array());
  EXPECT_EQ(auto_generation_view(handle(), json_of(R"({"projectId":5})")).error().message(),
            "ipc_projectId_required");
}

// The view's "due" is the tick's: not while a Run now of the slot revision is open, nor for a
// slot whose canvas node is gone (deleted, and the canvas saved since the slot's revision). A
// slot committed for a node on a canvas not saved since is due.
TEST_F(PageViewsTest, AutoGenerationViewLeavesOutOpenRunNowsAndGoneNodes) {
  const auto document = [](const char* nodes) {
    return json_of(R"({"canvasScene":{"edges":[],"id":"sc","nodes":)" + std::string(nodes) +
                   R"(},"title":"p1"})");
  };
  const auto project = create("p1", document(R"([{"id":"n1"},{"id":"n2"},{"id":"n3"}])"));
  const auto save = [&](const char* id, const char* node) {
    records::GenerationSlotSave slot;
    slot.id = id;
    slot.project_id = "p1";
    slot.definition_id = "definition";
    slot.instance_key = node;
    slot.capability = "image";
    slot.object_binding =
        Value{{"kind", "scene.node"}, {"nodeId", node}, {"projectId", "p1"}, {"sceneId", "sc"}};
    slot.input = Value::object();
    slot.prompt = Value::object();
    slot.references = Value::array();
    slot.readiness_status = "ready";
    auto saved = service::workbench_slots_save(*runtime_, client_, slot);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->revision : 0;
  };
  save("free", "n1");
  const auto running = save("running", "n2");
  save("gone", "n3");
  // The node n3 deleted and the canvas saved; then the node n4 added and its slot committed.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(store::save_project(runtime_->store, "p1", project.revision,
                                  document(R"([{"id":"n1"},{"id":"n2"}])")));
  clock_->advance(std::chrono::seconds(1));
  save("added", "n4");
  const auto append = [&](const char* id, Value input) {
    ASSERT_TRUE(store::append_generation_input(
        runtime_->store, {id, "p1", "sc", "n2", std::move(input), "2025-03-01T08:00:00.000Z"}));
  };
  const Value run_now{
      {"requestId", "gen-1"}, {"revision", running}, {"road", "run"}, {"slotId", "running"}};
  Value traced = run_now;
  traced["sent"] = true;
  append("input-1", traced);

  // Each slot's member `name` in the view of the project.
  const auto slots_by = [&](const char* name) {
    const Value view = auto_generation_view(handle(), json_of(R"({"projectId":"p1"})")).value();
    std::map<std::string, Value> out;
    for (const Value& slot : view["slots"])
      out[slot["id"].get<std::string>()] = slot[name];
    return out;
  };
  const auto due = [&] { return slots_by("due"); };
  // Why a slot is held back: by which request, and how it reads.
  const auto held = [&] { return slots_by("held"); };
  // Every slot free but "running", held by `running`.
  const auto held_running = [](const char* running) {
    const Value free_slot = nullptr;
    return std::map<std::string, Value>{{"added", free_slot},
                                        {"free", free_slot},
                                        {"gone", free_slot},
                                        {"running", json_of(running)}};
  };
  EXPECT_EQ(due(), (std::map<std::string, Value>{
                       {"added", true}, {"free", true}, {"gone", false}, {"running", false}}));
  EXPECT_EQ(
      held(),
      held_running(R"({"attempts":1,"reason":"interrupted","requestId":"gen-1","road":"run"})"));

  // The host let out no request of this process: the trace without an end was cut off.
  const auto run_now_of = [&](const char* id) {
    const Value view = auto_generation_view(handle(), json_of(R"({"projectId":"p1"})")).value();
    for (const Value& slot : view["slots"]) {
      if (slot["id"] == id) return slot["runNow"];
    }
    return Value();
  };
  const Value cut_off = run_now_of("running");
  EXPECT_EQ(cut_off["state"], "interrupted");
  EXPECT_EQ(cut_off["requestId"], "gen-1");
  EXPECT_EQ(cut_off["trace"], traced);
  EXPECT_EQ(cut_off["end"], nullptr);
  EXPECT_EQ(cut_off["nodeId"], "n2");
  EXPECT_EQ(run_now_of("free"), nullptr);

  // Its result counts as the revision's paid result: auto-generation does not pay again.
  Value answered = run_now;
  answered["result"] = Value{{"assetId", "a1"}};
  append("input-2", answered);
  EXPECT_EQ(due(), (std::map<std::string, Value>{
                       {"added", true}, {"free", true}, {"gone", false}, {"running", false}}));
  EXPECT_EQ(held(),
            held_running(R"({"attempts":1,"reason":"paidResult","requestId":null,"road":"run"})"));
  const Value done = run_now_of("running");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["paidResult"], true);
  EXPECT_EQ(done["end"], answered);
  EXPECT_EQ(done["trace"], nullptr);
}

// What every window reads of a paid request beyond a slot's Run now: a scheduler run an earlier
// process left "running" is the revision's latest request, cut off, and holds it; a Generate
// placeholder's node has its latest free request; the turn-on question reads the held slots of
// every project in one answer.
TEST_F(PageViewsTest, EveryWindowReadsTheHostsRecordOfEachRequest) {
  create("p1", json_of(R"({"title":"p1"})"));
  create("p2", json_of(R"({"title":"p2"})"));
  const auto save = [&](const char* project, const char* id) {
    records::GenerationSlotSave slot;
    slot.id = id;
    slot.project_id = project;
    slot.definition_id = "definition";
    slot.instance_key = std::string("node-") + id;
    slot.capability = "image";
    slot.object_binding = Value::object();
    slot.input = Value::object();
    slot.prompt = Value::object();
    slot.references = Value::array();
    slot.readiness_status = "ready";
    auto saved = service::workbench_slots_save(*runtime_, client_, slot);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->revision : 0;
  };
  const auto cut = save("p1", "cut");
  save("p1", "free");
  const auto other_revision = save("p2", "other");
  const std::string key =
      service::scheduler_run_key(service::scheduler_attempt_key("p1", "cut", cut), 0);
  auto run =
      store::create_workbench_run(runtime_->store, "p1", "definition", key, std::nullopt, cut);
  ASSERT_TRUE(run);
  ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, run->id, "running"));
  ASSERT_TRUE(store::record_request_send(runtime_->store, key, 0, "2025-03-01T08:00:00.000Z",
                                         std::nullopt));

  // A Generate request of node g1 in flight in this process, and one of g2 cut off.
  service::PaidAsk ask;
  ask.road = service::PaidRoad::Prompt;
  ask.request_id = "gen-live";
  ask.project_id = "p1";
  ask.scene_id = "scene-p1";
  ask.node_id = "g1";
  ask.record = Value{{"prompt", "a cat"}};
  ASSERT_TRUE(runtime_->paid_requests.admit(*runtime_, ask));
  {
    service::PaidRequests earlier;
    ask.request_id = "gen-cut";
    ask.node_id = "g2";
    ASSERT_TRUE(earlier.admit(*runtime_, ask));
  }

  const Value view =
      auto_generation_view(handle(), json_of(R"({"nodeIds":["g1","g2","g3"],"projectId":"p1"})"))
          .value();
  std::map<std::string, Value> slots;
  for (const Value& slot : view["slots"])
    slots[slot["id"].get<std::string>()] = slot;
  Value request = slots["cut"]["request"];
  EXPECT_TRUE(request["at"].is_string());
  request.erase("at");
  EXPECT_EQ(request, json_of(R"({"attempts":1,"cancelledBy":null,"nodeId":null,"paid":true,)"
                             R"("requestId":")" +
                             key + R"(","road":"auto","state":"interrupted"})"));
  EXPECT_EQ(slots["cut"]["held"], json_of(R"({"attempts":1,"reason":"interrupted","requestId":")" +
                                          key + R"(","road":"auto"})"));
  EXPECT_EQ(slots["cut"]["due"], false);
  EXPECT_EQ(slots["free"]["held"], nullptr);
  EXPECT_EQ(view["free"]["g1"]["state"], "running");
  EXPECT_EQ(view["free"]["g1"]["requestId"], "gen-live");
  // Cut off before it left: nothing was paid.
  EXPECT_EQ(view["free"]["g2"]["state"], "notSent");
  EXPECT_EQ(view["free"]["g2"]["paid"], false);
  EXPECT_EQ(view["free"]["g2"]["attempts"], 0);
  EXPECT_EQ(view["free"]["g3"], nullptr);
  EXPECT_EQ(auto_generation_view(handle(), json_of(R"({"nodeIds":"g1","projectId":"p1"})"))
                .error()
                .message(),
            "ipc_nodeIds_invalid");

  const Value stakes = auto_generation_stakes(handle(), Value::object()).value();
  ASSERT_EQ(stakes["slots"].size(), 1u);
  const Value& held = stakes["slots"][0];
  EXPECT_EQ(held["slotId"], "cut");
  EXPECT_EQ(held["projectId"], "p1");
  EXPECT_EQ(held["nodeId"], "node-cut");
  EXPECT_EQ(held["paidResult"], false);
  EXPECT_EQ(held["request"]["state"], "interrupted");

  // Another held slot: the one the person looks at comes first.
  const std::string other_key =
      service::scheduler_run_key(service::scheduler_attempt_key("p2", "other", other_revision), 0);
  const auto other = store::create_workbench_run(runtime_->store, "p2", "definition", other_key,
                                                 std::nullopt, other_revision);
  ASSERT_TRUE(other);
  ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, other->id, "running"));
  ASSERT_TRUE(store::record_request_send(runtime_->store, other_key, 0, "2025-03-01T08:00:00.000Z",
                                         std::nullopt));
  const auto order = [&](const char* payload) {
    std::vector<std::string> out;
    const Value answer = auto_generation_stakes(handle(), json_of(payload)).value();
    for (const Value& slot : answer["slots"])
      out.push_back(slot["slotId"].get<std::string>());
    return out;
  };
  EXPECT_EQ(order("{}"), (std::vector<std::string>{"cut", "other"}));
  EXPECT_EQ(order(R"({"projectId":"p2","slotId":"other"})"),
            (std::vector<std::string>{"other", "cut"}));
  EXPECT_EQ(order(R"({"projectId":"p1","slotId":"other"})"),
            (std::vector<std::string>{"cut", "other"}));

  {
    // A Retry's trace and end, on the cut-off slot's node, and the slot's entry in the view.
    const auto append_retry = [&](const std::string& id, const Value& traced, const Value& ended,
                                  const std::string& at) {
      for (const auto& [row, input] :
           {std::pair{id + "-trace", traced}, std::pair{id + "-end", ended}})
        ASSERT_TRUE(store::append_generation_input(runtime_->store,
                                                   {row, "p1", "scene-p1", "node-cut", input, at}));
    };
    const auto cut_slot = [&] {
      const Value view = auto_generation_view(handle(), json_of(R"({"projectId":"p1"})")).value();
      for (const Value& slot : view["slots"]) {
        if (slot["id"] == "cut") return slot;
      }
      return Value();
    };
    // A person's Retry of the cut-off run, a Run now that failed: the latest request, asked
    // later on the same clock; the revision stays held by the cut-off run, and says so.
    const Value retry{
        {"requestId", "retry-1"}, {"revision", cut}, {"road", "run"}, {"slotId", "cut"}};
    Value traced = retry;
    traced["sent"] = true;
    Value failed = retry;
    failed["error"] = "PelmAPI HTTP 503: busy";
    append_retry("retry-1", traced, failed, "2099-01-01T00:00:00.000Z");
    Value slot = cut_slot();
    EXPECT_EQ(slot["request"]["requestId"], "retry-1");
    EXPECT_EQ(slot["request"]["state"], "failed");
    EXPECT_EQ(slot["held"], json_of(R"({"attempts":1,"reason":"interrupted","requestId":")" + key +
                                    R"(","road":"auto"})"));

    // Another Retry, sent twice (the first answered "busy") and the second never answered: the
    // revision's latest request holds it now, with how many times it left.
    traced["requestId"] = "retry-2";
    Value unanswered = traced;
    unanswered.erase("sent");
    unanswered["error"] = "PelmAPI transport error: paid_request_unanswered:http_timed_out";
    unanswered["sends"] = Value::array(
        {Value{{"after", nullptr}, {"at", "2099-01-01T00:00:01.000Z"}},
         Value{{"after", "PelmAPI HTTP 503: busy"}, {"at", "2099-01-01T00:00:02.000Z"}}});
    append_retry("retry-2", traced, unanswered, "2099-01-01T00:00:01.000Z");
    slot = cut_slot();
    EXPECT_EQ(slot["request"]["requestId"], "retry-2");
    EXPECT_EQ(slot["held"], json_of(R"({"attempts":2,"reason":"unanswered","requestId":"retry-2",)"
                                    R"("road":"run"})"));
  }
}

TEST_F(PageViewsTest, ModelChoiceIsTheHostsRule) {
  EXPECT_EQ(choice(R"({"capability":"image","model":"  mine "})"), "mine");
  EXPECT_EQ(choice(R"({"capability":"image","model":""})"), "pelm_model_metadata_unavailable");
  EXPECT_EQ(choice(R"({"model":"mine"})"), "ipc_capability_required");

  records::PelmModelMetadataBundle bundle;
  bundle.base_url = "https://api.example.test";
  bundle.refreshed_at = "2025-03-01T08:15:30+00:00";
  for (const char* type : {"text", "video", "image"}) {
    records::PelmModel model;
    model.id = std::string("m-") + type;
    model.model_type = type;
    bundle.models.push_back(std::move(model));
  }
  runtime_->model_metadata.bundle = bundle;
  EXPECT_EQ(choice(R"({"capability":"image"})"), "m-image");
  EXPECT_EQ(choice(R"({"capability":"video","model":" "})"), "m-video");
  EXPECT_EQ(choice(R"({"capability":"music"})"), "m-text");
}

}  // namespace
}  // namespace pelm::shell
