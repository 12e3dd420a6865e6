// The commands the pages read beyond the service commands' records, on a real runtime: where the
// credential is kept, the settings in force, and the host's model choice.
#include "shell/page_views.hpp"

#include <gtest/gtest.h>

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
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/generation.hpp"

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
    EXPECT_EQ(slot.size(), 3u);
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
