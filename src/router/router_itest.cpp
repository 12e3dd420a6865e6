// The router frame on a real runtime over a scratch data folder: name matching, the order in
// which every command reads its payload, capabilities, and answers through the real operations.
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "fakes/run_task.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "packages/builtins.hpp"
#include "router/command_table.hpp"
#include "scene/document.hpp"
#include "scene/test_builders.hpp"
#include "sdk/session_test_support.hpp"
#include "service/capabilities.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "store/workbench_runs.hpp"

namespace pelm::router {
namespace {

namespace fs = std::filesystem;
using json::Value;
using json::testing::json_of;

// The answer written compactly, or the error's message.
std::string outcome(const Result<Value>& result) {
  // Success and failure come out as one string, so a table can hold either kind of expectation. A
  // JSON null reads `null`, an empty list `[]`, and an error keeps its bare message without
  // quotes.
  return result ? json::write(*result) : result.error().message();
}

// The calls of the tests go through here: `invoke` uses the fixture's own client, `invoke_as`
// takes another handle, such as a client without grants, and `ok` is for steps that must succeed
// before the test can go on.
class RouterTest : public service::testing::RuntimeFixture {
 protected:
  // Built anew on each call from the current `client_` and `runtime_`, so a test that changes the
  // runtime first gets a handle that matches it.
  service::DesktopServiceHandle handle() const { return {client_, runtime_}; }

  Result<Value> invoke(std::string command, Value payload) {
    return invoke_as(handle(), std::move(command), std::move(payload));
  }
  Result<Value> invoke_as(service::DesktopServiceHandle as, std::string command, Value payload) {
    // Drives the coroutine to its end on the test's thread. The outer result is empty when the
    // task did not end, which is a different thing from a command that ended with an error.
    auto result =
        fakes::run_task(invoke_ipc_command(std::move(command), std::move(payload), std::move(as)));
    // An unfinished task becomes an ordinary error with its own text, so a table comparison fails
    // readably instead of dereferencing an empty result.
    return result ? std::move(*result) : fail(std::string("did_not_finish"));
  }
  // Takes the payload as JSON text. A failure is recorded without ending the test, and an empty
  // Value is returned, so later expectations in the same test may fail as a consequence of the
  // first one.
  Value ok(std::string command, std::string_view payload) {
    auto result = invoke(std::move(command), json_of(payload));
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : Value();
  }
};

TEST_F(RouterTest, NamesMatchExactly) {
  // The name with a NUL at its end needs explicit lengths, because a plain C string would stop at
  // the NUL and become the valid name. `projects.list` has 13 characters, so 14 with the NUL; the
  // error prefix up to and including its colon has 24, and 24 + 14 = 38.
  const struct {
    std::string command;
    std::string error;
  } cases[] = {
      {"projects.list ", "ipc_command_not_allowed:projects.list "},
      {" projects.list", "ipc_command_not_allowed: projects.list"},
      {"Projects.list", "ipc_command_not_allowed:Projects.list"},
      {"projects.lis", "ipc_command_not_allowed:projects.lis"},
      {"", "ipc_command_not_allowed:"},
      {std::string("projects.list\0", 14),
       std::string("ipc_command_not_allowed:projects.list\0", 38)},
      {"desktop.ping", "ipc_command_not_allowed:desktop.ping"},
  };
  // The refused name comes back unchanged after the colon, with its spaces, its case and even its
  // NUL, so each expected error repeats the command exactly as sent.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(invoke(c.command, Value())), c.error);
  }
  // The counterpart to the refusals: the exact name does answer, with the empty list of a fresh
  // store. Without it, a router that refused everything would pass.
  EXPECT_EQ(outcome(invoke("projects.list", Value())), "[]");
}

// Every row answers under its own name: no earlier row of the same name shadows it, and a call
// by that name reaches a command (here refused for want of a grant or a payload, never as an
// unknown name).
TEST_F(RouterTest, EveryRowAnswersUnderItsOwnName) {
  // A client without grants keeps this sweep over the whole table from doing the work of commands
  // that check a capability, while the name lookup still happens in full.
  const service::DesktopServiceHandle stranger{service::testing::kStranger, runtime_};
  // The row must be taken by reference. The checks below compare addresses within the table, and a
  // copy would have an address of its own.
  for (const CommandRow& row : command_table()) {
    SCOPED_TRACE(row.name);
    // Comparing addresses rather than names is what finds a duplicate. With two rows of one name,
    // the lookup would give the same row for both, and the other one would fail here.
    EXPECT_EQ(find_command(row.name), &row);
    EXPECT_EQ(command_traits(row.name), &row.traits);
    const std::string answer = outcome(invoke_as(stranger, std::string(row.name), Value()));
    // Only the start of the text is compared, since the refusal goes on with the command's name.
    // Any other error is accepted, because it shows that the name was recognised.
    EXPECT_FALSE(answer.starts_with(kCommandNotAllowed)) << answer;
  }
  // The traits lookup is as strict as the command lookup: one trailing space and there is no row,
  // reported as a null pointer.
  EXPECT_EQ(command_traits("projects.list "), nullptr);
}

// For each command, payloads that stop at each of its reads in turn: the error names the
// first member that fails, and no operation runs. An empty error means the command succeeds.
TEST_F(RouterTest, EveryCommandReadsItsPayloadInOrder) {
  // A minimal document that decodes, for the scene commands whose later members can be reached
  // only once the document has been read. The negative revision is there to be seen again:
  // `scene.validate` must answer it as -4.
  scene::SceneDocument document;
  document.id = "d";
  document.project_id = "p";
  document.revision = -4;
  // Kept as JSON text because it is pasted into the payloads: `{"document":` + kDoc + `}` is a
  // whole payload.
  const std::string kDoc = json::write(scene::encode_scene_document(document));
  // Rows of one command usually go one read further each time. For `agents.invoke`, null fails as
  // no object, `{"prompt":"p"}` fails at agentId, and a payload with an agentId and a blank prompt
  // fails at the prompt. A blank text counts as missing, and 1.0 is refused as a revision because
  // it is not an integer.
  const struct {
    const char* command;
    std::string payload;
    // May also hold the compact text of a successful answer, such as `null` for a project id that
    // is not stored. For `workbench.runs.list`, a limit of -1 fails as a member, 0 gets the range
    // error instead, and null counts as no limit given and answers `[]`.
    std::string error;
  } cases[] = {
      {"capabilities.get", "null", ""},
      {"agents.invoke", "null", "ipc_payload_object_required"},
      {"agents.invoke", R"({"prompt":"p"})", "ipc_agentId_required"},
      {"agents.invoke", R"({"agentId":"codex","prompt":" "})", "ipc_prompt_required"},
      {"projects.list", "[1]", ""},
      {"projects.listSummaries", "\"x\"", ""},
      {"projects.get", "null", "ipc_payload_object_required"},
      {"projects.get", "[]", "ipc_payload_object_required"},
      {"projects.get", "{}", "ipc_projectId_required"},
      {"projects.get", R"({"projectId":"   "})", "ipc_projectId_required"},
      {"projects.get", R"({"projectId":" none "})", "null"},
      {"projects.create", "[]", "ipc_payload_object_required"},
      {"projects.create", R"({"projectId":7,"document":{}})", "ipc_name_required"},
      {"projects.create", R"({"name":" ","document":{}})", "ipc_name_required"},
      {"projects.create", R"({"name":"n"})", "ipc_document_required"},
      {"projects.saveDocument", R"({"expectedRevision":1,"document":{}})",
       "ipc_projectId_required"},
      {"projects.saveDocument", R"({"projectId":"p","document":{}})",
       "ipc_expectedRevision_required"},
      {"projects.saveDocument", R"({"projectId":"p","expectedRevision":1})",
       "ipc_document_required"},
      {"projects.delete", R"({"projectId":"p","expectedRevision":1.0})",
       "ipc_expectedRevision_required"},
      {"projects.replaceScene", R"({"projectId":"p","expectedRevision":"1"})",
       "ipc_expectedRevision_required"},
      {"projects.replaceScene", R"({"projectId":"p","expectedRevision":1,"edges":[]})",
       "ipc_nodes_required"},
      {"projects.replaceScene", R"({"projectId":"p","expectedRevision":1,"nodes":[]})",
       "ipc_edges_required"},
      {"workspace.getState", R"({"key":""})", "ipc_key_required"},
      {"workspace.getState", R"({"key":"k"})", "null"},
      {"workspace.saveState", R"({"expectedRevision":1,"value":1})", "ipc_key_required"},
      {"workspace.saveState", R"({"key":"k","expectedRevision":1})", "ipc_value_required"},
      {"workspace.saveState", R"({"key":"k","value":null})", "ipc_expectedRevision_required"},
      {"generationInputs.append", "{}", "ipc_record_required"},
      {"generationInputs.append", "null", "ipc_payload_object_required"},
      // A payload read as a record fails with the record reader's description.
      {"generationInputs.list", "7",
       "invalid type: integer `7`, expected struct GenerationInputQuery"},
      {"workbench.slots.list", "7",
       "invalid type: integer `7`, expected struct GenerationSlotQuery"},
      {"workbench.slots.save", "null", "invalid type: null, expected struct GenerationSlotSave"},
      {"workbench.runs.list", "[]", "ipc_payload_object_required"},
      {"workbench.runs.list", R"({"limit":5})", "ipc_projectId_required"},
      {"workbench.runs.list", R"({"projectId":"p","limit":-1})", "ipc_limit_required"},
      {"workbench.runs.list", R"({"projectId":"p","limit":2.5})", "ipc_limit_required"},
      {"workbench.runs.list", R"({"projectId":"p","limit":0})", "workbench_run_limit_out_of_range"},
      {"workbench.runs.list", R"({"projectId":"p","limit":null})", "[]"},
      {"http.fetchHtml", "{}", "ipc_url_required"},
      {"http.fetchHtml", R"({"url":" HTTP://x "})", "ipc_url_http_required"},
      {"scene.persistence.commitBatch", R"({"sceneId":"s"})", "ipc_projectId_required"},
      {"scene.persistence.commitBatch", R"({"projectId":"p","snapshotRevision":1})",
       "ipc_sceneId_required"},
      {"scene.persistence.commitBatch", R"({"projectId":"p","sceneId":"s","scene":{}})",
       "ipc_snapshotRevision_required"},
      {"scene.persistence.commitBatch",
       R"({"projectId":"p","sceneId":"s","snapshotRevision":1,"operations":[]})",
       "ipc_scene_required"},
      {"scene.persistence.commitBatch",
       R"({"projectId":"p","sceneId":"s","snapshotRevision":1,"scene":{}})",
       "ipc_operations_required"},
      {"assets.list", "null", "[]"},
      {"assets.query", "null", "invalid type: null, expected struct AssetQuery"},
      {"assets.get", "{}", "ipc_assetId_required"},
      {"assets.get", R"({"assetId":"missing"})", "null"},
      {"assets.resolvePath", R"({"assetId":1})", "ipc_assetId_required"},
      {"assets.import", R"({"mime":"m","base64":"x"})", "ipc_name_required"},
      {"assets.import", R"({"name":"n","base64":"x"})", "ipc_mime_required"},
      {"assets.import", R"({"name":"n","mime":"m"})", "ipc_base64_required"},
      {"assets.importPath", R"({"name":"n"})", "ipc_path_required"},
      {"assets.importRemote", R"({"name":"n"})", "ipc_url_required"},
      {"assets.download", "{}", "ipc_assetId_required"},
      {"assets.readBase64", "{}", "ipc_assetId_required"},
      {"assets.delete", "{}", "ipc_assetId_required"},
      {"assets.delete", R"({"assetId":"missing"})", "null"},
      {"storage.getSummary", "null", ""},
      {"storage.setConfiguration", "null", "ipc_payload_object_required"},
      {"storage.clearCache", "null", ""},
      {"storage.clearBucket", "null", ""},
      {"storage.openDirectory", "null", ""},
      {"storage.saveBucketText", "[]", "ipc_payload_object_required"},
      {"debug.status", "null", ""},
      {"debug.frontendLog", "null", R"({"ok":true})"},
      {"sync.enqueue", "null", "ipc_payload_object_required"},
      {"sync.enqueue", R"({"operationType":7,"projectId":"p"})", "ipc_envelope_required"},
      {"sync.enqueue", R"({"envelope":{}})", R"({"enqueued":false})"},
      {"plugins.list", "null", ""},
      {"plugins.auto-generation.status", "null", ""},
      {"plugins.auto-generation.configure", "{}", "ipc_values_required"},
      {"plugins.inspect", "null", "ipc_payload_object_required"},
      {"plugins.inspect", "{}", "ipc_source_required"},
      {"plugins.install", "[]", "ipc_payload_object_required"},
      {"plugins.install", R"({"approvedPermissions":[]})", "ipc_source_required"},
      {"plugins.enable", "{}", "ipc_packageId_required"},
      {"plugins.disable", "{}", "ipc_packageId_required"},
      {"plugins.uninstall", "{}", "ipc_packageId_required"},
      {"plugins.configuration.get", "{}", "ipc_packageId_required"},
      {"plugins.configuration.update", R"({"values":{}})", "ipc_packageId_required"},
      {"plugins.configuration.update", R"({"packageId":"p"})", "ipc_values_required"},
      {"plugins.theme.read", R"({"themeId":"t"})", "ipc_packageId_required"},
      {"plugins.theme.read", R"({"packageId":"p"})", "ipc_themeId_required"},
      {"plugins.logs", "{}", "ipc_packageId_required"},
      {"plugins.command.execute", R"({"command":"c"})", "ipc_packageId_required"},
      {"plugins.command.execute", R"({"packageId":"p"})", "ipc_command_required"},
      {"pelm.session.get", "null", ""},
      {"pelm.session.login", "null", "ipc_payload_object_required"},
      {"pelm.session.login", R"({"baseUrl":"https://x","credential":" "})",
       "ipc_credential_required"},
      {"pelm.session.logout", "null", ""},
      {"pelm.session.refresh", "null", "pelm_not_authenticated"},
      {"pelm.models.list", "null", "ipc_payload_object_required"},
      {"pelm.models.bootstrap", "[]", "ipc_payload_object_required"},
      {"pelm.models.contract", R"({"force":true})", "ipc_model_required"},
      {"pelm.quota.get", "null", "ipc_payload_object_required"},
      {"pelm.media.upload", R"({"mimeType":"m","kind":"k","dataBase64":"d"})",
       "ipc_fileName_required"},
      {"pelm.media.upload", R"({"fileName":"f","kind":"k","dataBase64":"d"})",
       "ipc_mimeType_required"},
      {"pelm.media.upload", R"({"fileName":"f","mimeType":"m","dataBase64":"d"})",
       "ipc_kind_required"},
      {"pelm.media.upload", R"({"fileName":"f","mimeType":"m","kind":"k"})",
       "ipc_dataBase64_required"},
      {"pelm.test.invoke", "null", "ipc_payload_object_required"},
      {"pelm.test.invoke", R"({"parameters":null,"model":"m"})", "ipc_parameters_object_required"},
      {"pelm.test.invoke", R"({"media":{},"model":"m"})", "ipc_media_array_required"},
      {"pelm.test.invoke", R"({"kind":"k","prompt":"p"})", "ipc_model_required"},
      {"inference.capabilities", "null", "inference_gateway_not_configured"},
      {"inference.submit", "[1]", "inference_gateway_not_configured"},
      {"inference.get", "{}", "ipc_jobId_required"},
      {"inference.cancel", R"({"jobId":""})", "ipc_jobId_required"},
      {"sync.flush", "null",
       R"({"delivered":0,"enabled":false,"frozen":0,"pending":0,"retried":0})"},
      {"scene.validate", "{}", "ipc_document_required"},
      {"scene.validate", R"({"document":)" + kDoc + "}", R"({"revision":-4,"valid":true})"},
      {"scene.applyCommand", R"({"command":{}})", "ipc_document_required"},
      {"scene.applyCommand", R"({"document":)" + kDoc + "}", "ipc_command_required"},
      {"scene.buildRenderPlan", R"({"document":)" + kDoc + R"(,"viewport":{}})",
       "ipc_camera_required"},
      {"scene.buildRenderPlan", R"({"document":)" + kDoc + R"(,"camera":{"x":0,"y":0,"zoom":1}})",
       "ipc_viewport_required"},
  };
  // Gathers the name of each command that had a case, to be held against the command table at the
  // end. Being a set, it takes several rows of one command without trouble.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    covered.insert(c.command);
    // The rows share one runtime, so what one row stores is seen by those after it. `assets.list`
    // expects `[]` and `workspace.getState` expects `null`, which holds only while no earlier row
    // has stored an asset or the key `k`.
    const auto result = invoke(c.command, json_of(c.payload));
    // For answers that are not pinned to a text, only success is required; the message is
    // evaluated only if the check fails, so reading the error of a good result cannot happen.
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      EXPECT_EQ(outcome(result), c.error);
    }
  }
  // agents.list looks at this machine's programs: only that it answers is checked.
  EXPECT_TRUE(invoke("agents.list", Value()));
  // This command has no row in the table above, so its name is added by hand. Otherwise the
  // completeness check below would report it as not covered.
  covered.insert("agents.list");
  // Makes the case table complete by force: a command added to the router without a case here
  // fails by name. The opposite mistake, a case for a command that does not exist, fails in the
  // loop above, because the router refuses its name.
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(covered.contains(std::string(row.name))) << row.name << " has no case";
  }
}

// Record readers report their own description, and a document that does not decode fails
// before a later member is looked at.
TEST_F(RouterTest, RefusedRecordsFailWithTheReadersDescription) {
  // The last two payloads also lack later members, the command in one and the camera and viewport
  // in the other. An error about the document therefore shows that it was decoded before those
  // were asked for. The `commitBatch` payload has every member present, so only the decoding can
  // refuse it.
  const struct {
    const char* command;
    const char* payload;
  } cases[] = {
      {"generationInputs.append", R"({"record":{}})"},
      {"workbench.slots.list", R"({"limit":"ten"})"},
      {"assets.query", R"({"offset":-1})"},
      {"scene.persistence.commitBatch",
       R"({"projectId":"p","sceneId":"s","snapshotRevision":1,"scene":{},"operations":{}})"},
      {"scene.applyCommand", R"({"document":{"id":5}})"},
      {"scene.buildRenderPlan", R"({"document":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string error = outcome(invoke(c.command, json_of(c.payload)));
    // Errors starting with `ipc_` come from the router's own checks of members. Getting one here
    // would mean that a member was reported missing before the record reader had its say.
    EXPECT_FALSE(error.starts_with("ipc_")) << error;
    // Just the kind of description is fixed, not its full wording, so a reader may name its fields
    // and types differently without breaking this test.
    EXPECT_TRUE(error.starts_with("missing field") || error.starts_with("invalid type") ||
                error.starts_with("invalid value"))
        << error;
  }
}

// Each command's operation checks its capability for the calling client: a client without
// grants is refused by every command that reads nothing first, with that capability's name;
// the commands that need none answer it.
TEST_F(RouterTest, AClientWithoutGrantsIsRefusedWithTheCapabilityOfEachCommand) {
  // Shares the runtime of the fixture's client and differs only in its client, so any difference
  // in the answers comes from the grants.
  const service::DesktopServiceHandle stranger{service::testing::kStranger, runtime_};
  // Some of these commands would fail for a client with grants too: `pelm.session.refresh` with
  // `pelm_not_authenticated`, and both inference commands for want of a gateway, as the payload
  // table shows. Seeing the capability error here proves that the grant is checked before those
  // conditions.
  const struct {
    const char* command;
    const char* capability;  // empty: the command answers
  } cases[] = {
      {"projects.list", "ProjectsRead"},
      {"projects.listSummaries", "ProjectsRead"},
      {"assets.list", "AssetsRead"},
      {"storage.getSummary", "AssetsRead"},
      {"storage.clearCache", "AssetsWrite"},
      {"storage.clearBucket", "AssetsWrite"},
      {"storage.openDirectory", "AssetsRead"},
      {"plugins.list", "PluginsManage"},
      {"pelm.session.get", "PelmSdkUse"},
      {"pelm.session.logout", "PelmSdkUse"},
      {"pelm.session.refresh", "PelmSdkUse"},
      {"inference.capabilities", "InferenceUse"},
      {"inference.submit", "InferenceUse"},
      {"sync.flush", "SyncUse"},
      {"plugins.auto-generation.status", ""},
      {"capabilities.get", ""},
      {"debug.status", ""},
      {"debug.frontendLog", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = invoke_as(stranger, c.command, Value());
    // An empty string has the terminator as its first character, so this picks the rows that name
    // a capability.
    if (*c.capability != '\0') {
      EXPECT_EQ(outcome(result), "capability_denied:" + std::string(c.capability));
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

// A command that does no blocking work answers on the calling task: it does not wait for a
// thread of the blocking pool.
TEST_F(RouterTest, CommandsWithoutBlockingWorkAnswerWhileThePoolIsBusy) {
  // One promise sets all held pool threads free at once. Its future is shared because each posted
  // task waits on a copy of its own.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding = 0;
  // The count must match the number of threads in the fixture's pool. With fewer tasks than
  // threads, one thread would stay free and could serve a command that does use the pool, so the
  // test would pass wrongly.
  for (int i = 0; i < 2; ++i) {  // every thread of the fixture's pool
    boost::asio::post(pool_, [released, &holding] {
      ++holding;
      released.wait();
    });
  }
  // Waits until both tasks are really running. A posted task may still be in the queue, and
  // starting the commands before the pool is full would prove nothing.
  while (holding.load() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::vector<std::string> commands = {"debug.status", "debug.frontendLog",
                                             "capabilities.get"};
  // Sized once before the coroutines start and not resized after, since each writes to its own
  // slot by index. An empty slot means that the command has not answered yet.
  std::vector<std::optional<Result<Value>>> answers(commands.size());
  boost::asio::io_context io;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // The index is captured by value because the coroutines run only later, in `run_for`, when the
    // loop has ended. Everything else is captured by reference and must outlive the final
    // `io.run()`.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          answers[i] = co_await invoke_ipc_command(commands[i], Value(), handle());
        },
        boost::asio::detached);
  }
  // Five seconds is only the upper limit: the call returns as soon as all three commands have
  // answered. A command that needs the pool would use up the whole time and leave its slot empty.
  io.run_for(std::chrono::seconds(5));
  // The state is copied before the pool is released. Afterwards a command that had been waiting
  // would finish as well, and its slot would no longer tell the two cases apart.
  std::vector<bool> answered;
  for (const auto& answer : answers)
    answered.push_back(answer.has_value());
  // Comes before any assertion that can leave the test, so that the pool's threads are not left
  // blocked on a future nobody completes.
  release.set_value();
  // Once `run_for` has run out of work the context counts as stopped, and a following `run` would
  // return at once without this restart.
  io.restart();
  io.run();  // a command that did wait for the pool ends now
  // `answered` tells whether the command was done while the pool was held, the answer itself
  // whether it succeeded. The fatal check in between guards the dereference after it.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    EXPECT_TRUE(answered[i]);
    ASSERT_TRUE(answers[i].has_value());
    EXPECT_TRUE(*answers[i]) << answers[i]->error().message();
  }
}

// Payload and grant are both wrong in the first cases, so the error that comes back shows which
// check ran first. A client with grants gets `ipc_payload_object_required` for a null sent to
// `plugins.inspect`; here the capability is named instead.
TEST_F(RouterTest, PackageCommandsAuthoriseBeforeTheyRead) {
  const service::DesktopServiceHandle stranger{service::testing::kStranger, runtime_};
  EXPECT_EQ(outcome(invoke_as(stranger, "plugins.inspect", json_of("[]"))),
            "capability_denied:PluginsManage");
  EXPECT_EQ(outcome(invoke_as(stranger, "plugins.enable", json_of("null"))),
            "capability_denied:PluginsManage");
  // plugins.install wants an object before it authorises.
  EXPECT_EQ(outcome(invoke_as(stranger, "plugins.install", json_of("[]"))),
            "ipc_payload_object_required");
  // With an object the first check passes and the grant is next. The missing source is not
  // reported, so authorising comes between the check for an object and the reading of its members.
  EXPECT_EQ(outcome(invoke_as(stranger, "plugins.install", json_of("{}"))),
            "capability_denied:PluginsManage");
}

// One project is followed from creation to deletion, so the steps depend on their order: saving
// needs the revision given at creation, and deleting needs the one after the save.
TEST_F(RouterTest, ProjectsLiveThroughTheirCommands) {
  const Value created = ok("projects.create", R"({"projectId":"p1","name":"First","document":{}})");
  EXPECT_EQ(created["id"], "p1");
  EXPECT_EQ(created["name"], "First");
  // Taken from the answer instead of assumed, so the test does not depend on the number at which
  // the store starts counting.
  const std::int64_t revision = created["revision"].get<std::int64_t>();

  // A blank id is no id: the store names the project.
  const Value unnamed =
      ok("projects.create", R"({"projectId":"  ","name":"Second","document":{}})");
  EXPECT_NE(unnamed["id"], "  ");
  EXPECT_FALSE(unnamed["id"].get<std::string>().empty());
  // A number is not a text: no id either.
  const Value numbered = ok("projects.create", R"({"projectId":5,"name":"Third","document":{}})");
  EXPECT_NE(numbered["id"], "5");

  // Reading the project back gives exactly the record that creation answered, all members
  // included.
  EXPECT_EQ(ok("projects.get", R"({"projectId":"p1"})"), created);
  // Three projects: `p1` and the two that got their ids from the store. A smaller number would
  // mean that two of them had ended up under the same id.
  EXPECT_EQ(ok("projects.list", "null").size(), 3u);

  const Value saved =
      ok("projects.saveDocument", R"({"projectId":"p1","expectedRevision":)" +
                                      std::to_string(revision) + R"(,"document":{"title":"x"}})");
  // A save raises the revision by exactly one, and the delete below relies on that by sending
  // `revision + 1`.
  EXPECT_EQ(saved["revision"].get<std::int64_t>(), revision + 1);
  EXPECT_EQ(saved["document"], json_of(R"({"title":"x"})"));

  EXPECT_EQ(ok("projects.delete",
               R"({"projectId":"p1","expectedRevision":)" + std::to_string(revision + 1) + "}"),
            Value(nullptr));
  // A deleted project reads as null, the same answer as for an id that was never stored, and not
  // as an error.
  EXPECT_EQ(ok("projects.get", R"({"projectId":"p1"})"), Value(nullptr));
}

// Runs come newest first with their events in order; another project's runs stay out, and the
// limit keeps the newest.
TEST_F(RouterTest, RunsAreListedWithTheirEvents) {
  // The runs are written straight into the store, since the command under test only reads them.
  // The last part of the key sets the attempts apart: `attempt:0` for run_a and `attempt:1` for
  // run_b.
  auto first = store::create_workbench_run(runtime_->store, "p1", "def", "auto:p1:s1:0:attempt:0",
                                           std::string("run_a"), 0);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(store::append_workbench_event(runtime_->store, "run_a", "running",
                                            json_of(R"({"revision":0,"slotId":"s1"})")));
  ASSERT_TRUE(store::append_workbench_event(runtime_->store, "run_a", "failed",
                                            json_of(R"({"error":"boom"})")));
  // The status of the run is set in a step of its own, next to the `failed` event; the
  // expectations below check both.
  ASSERT_TRUE(store::set_workbench_run_status(runtime_->store, "run_a", "failed"));
  // Belongs to another project and is there only to be left out of the answer.
  ASSERT_TRUE(store::create_workbench_run(runtime_->store, "p2", "def", "auto:p2:s9:0:attempt:0",
                                          std::string("run_other"), 0));
  // Puts a second between the runs, so that run_b is clearly the newer one and the order does not
  // hang on a tie.
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(store::create_workbench_run(runtime_->store, "p1", "def", "auto:p1:s1:0:attempt:1",
                                          std::string("run_b"), 0));

  const Value runs = ok("workbench.runs.list", R"({"projectId":"p1"})");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], "run_b");
  EXPECT_EQ(runs[0]["status"], "queued");
  // Nothing was appended to run_b, so its single event comes from its creation. In run_a the same
  // event appears as `queued`, ahead of the two that were appended.
  EXPECT_EQ(runs[0]["events"].size(), 1u);
  const Value& failed = runs[1];
  EXPECT_EQ(failed["id"], "run_a");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["workflowId"], "def");
  EXPECT_EQ(failed["idempotencyKey"], "auto:p1:s1:0:attempt:0");
  std::vector<std::string> types;
  for (const Value& event : failed["events"])
    types.push_back(event["eventType"].get<std::string>());
  // Comparing the whole list checks the order and also that nothing else was recorded.
  EXPECT_EQ(types, (std::vector<std::string>{"queued", "running", "failed"}));
  EXPECT_EQ(failed["events"][1]["payload"]["slotId"], "s1");
  EXPECT_EQ(failed["events"][2]["payload"]["error"], "boom");
  // Sequence numbers start at one while the array starts at zero, so the event at index 2 has
  // number 3.
  EXPECT_EQ(failed["events"][2]["eventSeq"], 3);

  // Two runs match and one is allowed. That run_b is the one kept shows that the limit cuts after
  // sorting by age.
  const Value newest = ok("workbench.runs.list", R"({"projectId":"p1","limit":1})");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["id"], "run_b");
}

// `pelm.echo` gives its input back under `value`, which makes the default visible. A missing input
// arrives as `{}`, while an input explicitly given as null stays null, so the two must not be
// treated alike.
TEST_F(RouterTest, PackageCommandInputDefaultsToAnEmptyObject) {
  const std::string package(packages::kMangaExtractorPackageId);
  EXPECT_EQ(ok("plugins.command.execute",
               R"({"packageId":")" + package + R"(","command":"pelm.echo"})")["value"],
            Value::object());
  EXPECT_EQ(ok("plugins.command.execute",
               R"({"packageId":")" + package + R"(","command":"pelm.echo","input":null})")["value"],
            Value(nullptr));
  // The uninstall has to come last among the uses of the package, since the logs are then refused
  // because the package is gone.
  EXPECT_EQ(ok("plugins.uninstall", R"({"packageId":")" + package + R"("})"), Value(nullptr));
  EXPECT_EQ(outcome(invoke("plugins.logs", json_of(R"({"packageId":")" + package + R"("})"))),
            "package_not_installed");
}

TEST_F(RouterTest, StorageReadsItsOptionalMembersLeniently) {
  // A quota that is no unsigned integer is absent: the stored quota stays.
  const Value before = ok("storage.getSummary", "null");
  // The valid value goes first, so that the two calls after it have something to preserve. Both -1
  // and 1.5 succeed and still answer 5.
  EXPECT_EQ(ok("storage.setConfiguration", R"({"quotaBytes":5})")["quotaBytes"], 5);
  EXPECT_EQ(ok("storage.setConfiguration", R"({"quotaBytes":-1})")["quotaBytes"], 5);
  EXPECT_EQ(ok("storage.setConfiguration", R"({"quotaBytes":1.5})")["quotaBytes"], 5);
  // Makes sure the quota was not 5 from the start, in which case the first call would not have
  // shown any effect.
  EXPECT_NE(before["quotaBytes"], 5);

  // The first member present decides, and only a text names a folder.
  const Value root = ok("storage.openDirectory", "null")["path"];
  const Value text = ok("storage.openDirectory", R"({"category":"text"})")["path"];
  EXPECT_NE(text, root);
  // `subpath` is looked at before `category`. Being present it decides, even though 5 names no
  // folder, so the root is opened and the valid category is not used as a fallback.
  EXPECT_EQ(ok("storage.openDirectory", R"({"subpath":5,"category":"text"})")["path"], root);
  // The same precedence the other way round: the usable `subpath` wins, the bad `category` does no
  // harm, and the folder is the one that the category `text` names.
  EXPECT_EQ(ok("storage.openDirectory", R"({"subpath":"text","category":5})")["path"], text);

  // The record's content comes from `text` when there is no `content`.
  const Value written = ok("storage.saveBucketText", R"({"title":"t","text":"body"})");
  EXPECT_NE(file(written["path"].get<std::string>()).find("body"), std::string::npos);
}

// Blocking operations leave the calling executor free: a command waiting for the store still
// lets another handler of the same single-threaded executor run, which here is what frees
// the store.
// A session answer is the session record and nothing more, also while the password store
// refuses the credential (the pages learn that through the desktop bridge alone).
TEST_F(RouterTest, SessionAnswersAreTheSessionRecordAlone) {
  // The session folder is filled before the session is opened, so the session starts out as
  // already configured and the answers have credential members to show.
  const auto folder = data_.path() / "pelm-sdk-kept";
  std::filesystem::create_directories(folder);
  // The stream is a temporary and closes at the end of this statement, so the file is completely
  // written before `open_test_session` reads the folder.
  std::ofstream(folder / "session.json")
      << R"({"schemaVersion":"pelm.desktop.sdk-session.v1","configured":true,)"
         R"("baseUrl":"https://x.example","credentialKind":"api-key","credentialHint":"sk-...1234"})";
  auto secrets = std::make_shared<platform::ScriptedSecretStore>();
  secrets->put({std::string(sdk::kCredentialServiceName), std::string(sdk::kCredentialAccountName)},
               "sk-1234");
  use_session(sdk::testing::open_test_session(folder, secrets));
  // Scripted only after the session is open, so the refusal meets the write that follows and not
  // the opening.
  secrets->script(platform::ScriptedSecretStore::Operation::Set,
                  {Error("secret_store_failed:set")});
  // The write reports success although the password store refuses to set the value. This is the
  // state in which the answers below must not show any extra member.
  ASSERT_TRUE(runtime_->session->credential_store->write_stored_credential("sk-5678"));
  // Collects only the member names. They are compared as a whole list, so an added member fails
  // the test just as a missing one does, whatever its value.
  const auto members = [](const Value& answer) {
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.items())
      names.push_back(name);
    return names;
  };
  // Asked before the logout, which changes the record: `credentialHint` and `credentialKind` are
  // present here and gone afterwards, leaving five of the seven names.
  EXPECT_EQ(members(ok("pelm.session.get", "null")),
            (std::vector<std::string>{"baseUrl", "configured", "credentialHint", "credentialKind",
                                      "models", "quota", "schemaVersion"}));
  EXPECT_EQ(
      members(ok("pelm.session.logout", "null")),
      (std::vector<std::string>{"baseUrl", "configured", "models", "quota", "schemaVersion"}));
}

TEST_F(RouterTest, BlockingOperationsRunOffTheCallingExecutor) {
  // Two signals in opposite directions: `holding` tells the test that the store is locked,
  // `release` tells the holder to let go. Both are declared before the thread, so the joining
  // destructor of the jthread runs while they still exist.
  std::promise<void> release;
  std::promise<void> holding;
  std::jthread holder([&, busy = runtime_->store] {
    busy.locked([&](store::sqlite::Connection&) {
      holding.set_value();
      // Also let go when nothing releases it, so that a failing test does not hang.
      release.get_future().wait_for(std::chrono::seconds(20));
    });
  });
  // The command must not start before the lock is held, or it could answer at once without having
  // to wait for the store.
  holding.get_future().wait();

  boost::asio::io_context io;
  std::optional<Result<Value>> answer;
  boost::asio::co_spawn(io, invoke_ipc_command("projects.list", Value(), handle()),
                        [&](std::exception_ptr, Result<Value> result) { answer = result; });
  bool freed_while_waiting = false;
  // Queued behind the command on the same single thread. If the command blocked that thread, this
  // handler could not run until the holder gave up after 20 seconds, and the answer could be there
  // already. Finding no answer yet shows that the thread was free during the wait.
  boost::asio::post(io, [&] {
    freed_while_waiting = !answer.has_value();
    release.set_value();
  });
  // Longer than the 20 seconds of the holder, so that even a command that blocks gets its answer
  // within the limit and the test fails on `freed_while_waiting` with a clear cause.
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << "did not finish";
  EXPECT_TRUE(freed_while_waiting);
  EXPECT_EQ(outcome(*answer), "[]");
}

// The text entry answers what the caller of invoke_ipc_command would write after parsing the
// payload itself, errors included, for commands with and without a text road.
TEST_F(RouterTest, TheTextEntryAnswersTheBytesOfParseInvokeWrite) {
  // One node lies at the origin and one ten million units away, far outside a view of 800 by 600
  // at zoom 1, so the render plan has both a near and a distant node to deal with.
  scene::SceneDocument document;
  document.id = "d";
  document.nodes = {scene::testing::node("a", 0, 0), scene::testing::node("far", 1e7, 0)};
  const std::string doc = json::write(scene::encode_scene_document(document));
  const std::string view = R"("camera":{"x":0,"y":0,"zoom":1},"viewport":[800,600])";
  // The payloads are kept as text because some are no valid JSON, like the one with ` ]` after its
  // end. The last two rows share an unknown name: `{}` parses and the name is refused, while for
  // `{` the parse error is expected, so parsing comes before the name.
  const struct {
    const char* command;
    std::string payload;
  } cases[] = {
      {"scene.buildRenderPlan", "{\"document\":" + doc + "," + view + "}"},
      // The value road decides: the last of two documents, a missing member, a refused one.
      {"scene.buildRenderPlan", "{\"document\":{},\"document\":" + doc + "," + view + "}"},
      {"scene.buildRenderPlan", "{\"document\":" + doc + "}"},
      {"scene.buildRenderPlan", "{\"document\":{\"id\":1}," + view + "}"},
      {"scene.buildRenderPlan", "[]"},
      {"scene.buildRenderPlan", "{\"document\":" + doc + "," + view + "} ]"},
      {"scene.validate", "{\"document\":" + doc + "}"},
      {"projects.list", "null"},
      {"projects.get", "{\"projectId\":\" \"}"},
      {"no.such.command", "{}"},
      {"no.such.command", "{"},
  };
  for (const auto& c : cases) {
    // The expectation is computed by the other road instead of written down, so the test compares
    // the two roads and stays valid when an answer or a message is reworded.
    std::string expected;
    if (auto payload = json::parse(c.payload)) {
      expected = outcome(invoke(c.command, std::move(*payload)));
    } else {
      expected = payload.error().message();
    }
    // For an unknown command the lookup gives a null row. The name is passed beside it, and the
    // expected refusal contains that name.
    auto answer =
        fakes::run_task(run_command_text(find_command(c.command), c.command, c.payload, handle()));
    ASSERT_TRUE(answer) << "did not finish";
    // Two layers are opened here: the outer one says whether the task finished, checked just
    // above, and the inner one holds either the answer's text or the error.
    EXPECT_EQ(*answer ? **answer : answer->error().message(), expected)
        << c.command << " " << c.payload;
  }
}

// The text entry makes a progress sink only for a command that reports progress, for the
// request id of its payload, once the payload is read.
TEST_F(RouterTest, TheTextEntryAsksForAProgressSinkOnlyForACommandThatReportsProgress) {
  // Without grants the invocation cannot be carried out, and it need not be: the test looks only
  // at which sinks were asked for, not at the answers.
  const service::DesktopServiceHandle stranger{service::testing::kStranger, runtime_};
  const std::string invocation =
      R"({"requestId":"r-1","model":"m","kind":"text","prompt":"p","media":[]})";
  const struct {
    const char* command;
    std::string payload;
    // The request ids handed to the road, in order. `{""}` and `{}` differ: a requestId that is a
    // number still asks for a sink, under an empty id, whereas a payload that does not parse, or a
    // command without progress, asks for none.
    std::vector<std::string> asked;
  } cases[] = {
      {"pelm.test.invoke", invocation, {"r-1"}},
      {"pelm.test.invoke", R"({"requestId":7,"model":"m","kind":"k","prompt":"p"})", {""}},
      {"pelm.test.invoke", "{", {}},
      {"projects.list", invocation, {}},
      {"debug.status", invocation, {}},
      {"no.such.command", invocation, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    // A fresh list for each case, so a request made by one command cannot be counted for the next.
    std::vector<std::string> asked;
    ProgressRoad road = [&asked](std::string request_id) {
      asked.push_back(request_id);
      // The sink throws its progress away, because the test is about the request for it and not
      // about what is reported.
      return ProgressSink(sdk::discard_invoke_progress);
    };
    auto answer = fakes::run_task(
        run_command_text(find_command(c.command), c.command, c.payload, stranger, std::move(road)));
    ASSERT_TRUE(answer) << "did not finish";
    EXPECT_EQ(asked, c.asked);
  }
}

// Agent detection looks at the environment the runtime was given at start, not at the
// process's environment of the moment.
TEST_F(RouterTest, AgentsAreFoundInTheEnvironmentGivenAtStart) {
  const fs::path bin = data_.path() / "agent-bin";
  fs::create_directories(bin);
  ASSERT_TRUE(files::write_file_atomic(bin / "codex", "#!/bin/sh\nexit 0\n"));
  // Gives the file its execute permission, as an installed program would have.
  fs::permissions(bin / "codex", fs::perms::owner_all);
  // The search path consists of that one folder, and the home directory lies within the test's
  // data, so programs of the real user stay out of sight. The process's own environment is not
  // touched.
  use_environment(env::Environment(env::Environment::Variables{
      {"PATH", bin.string()}, {"HOME", (data_.path() / "home").string()}}));

  const Value answer = ok("agents.list", "null");
  // Points into `answer`, which is const and lives to the end of the test, so the pointer stays
  // valid after the loop.
  const Value* codex = nullptr;
  for (const Value& agent : answer["agents"]) {
    if (agent["id"] == "codex") codex = &agent;
  }
  // Fatal, because the lines below dereference the pointer. On failure the complete answer is
  // printed, which shows what was detected instead.
  ASSERT_NE(codex, nullptr) << json::write(answer);
  EXPECT_EQ((*codex)["installed"], true);
  EXPECT_EQ((*codex)["cliPath"], (bin / "codex").string());
}

}  // namespace
}  // namespace pelm::router
