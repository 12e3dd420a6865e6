/*
 * Calls the command functions directly, without the router's table, and compares their answers as
 * JSON text or error messages. The fixture supplies the runtime, the clock, a data directory and
 * the client identities. The console test writes to log files of its own and reads them back, the
 * sync test inspects the outbox after enqueuing, and the scene test encodes a good document and
 * then damages copies of it. Payloads with more than one defect pin down which error is reported
 * first.
 */
#include "router/own_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "fakes/run_task.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "scene/document.hpp"
#include "scene/test_builders.hpp"
#include "service/runtime_test_support.hpp"
#include "store/outbox.hpp"

namespace pelm::router {
namespace {

namespace fs = std::filesystem;
using json::testing::json_of;

std::string answer_text(const Result<json::Value>& result) {
  return result ? json::write(*result) : result.error().message();
}

class OwnCommandsTest : public service::testing::RuntimeFixture {
 protected:
  // Both handles share one runtime and differ only in the client id, so a difference between their
  // answers could come only from the client.
  service::DesktopServiceHandle handle() const { return {client_, runtime_}; }
  service::DesktopServiceHandle stranger() const { return {service::testing::kStranger, runtime_}; }

  // The debug-console log's lines, without their time and latency columns up to the label.
  static std::vector<std::string> log_lines(const fs::path& path) {
    std::vector<std::string> lines;
    auto text = files::read_file(path, 1 << 20);
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      const std::string line = text->substr(start, end - start);
      // The first "] [" closes the time column; adding 2 steps over the bracket and the space to
      // the label's own bracket. What is left begins like "[FE-LOG  ] [", without the time, which
      // changes from line to line.
      lines.push_back(line.substr(line.find("] [") + 2));  // from the label on
      // For a last line without a newline `end` is npos, and substr above has already cut the
      // count to what was left. Without this break, npos + 1 would wrap to 0 and the loop would
      // start over from the first line.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
};

TEST_F(OwnCommandsTest, FrontendLinesReachTheConsoleEscaped) {
  const fs::path on_path = data_.path() / "on.log";
  diag::DebugConsole on(true, on_path, clock_);
  // The console's other output goes to /dev/null; the test reads only the log file.
  on.set_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const char* payloads[] = {
      R"({"category":"FE-LOG","message":"plain","elapsedMs":12.5})",
      // Control characters cannot start a line of their own nor drive the terminal.
      R"({"message":"evil\n[00:00:00.000] [SYSTEM  ] forged\u001b[2J\u0007","elapsedMs":"5"})",
      R"({"category":"X\r\tY","message":"odd label"})",
      R"({"category":"","message":"empty label"})",
      // Nothing to write: answered all the same.
      R"({"category":"FE-LOG","message":""})",
      R"({"category":"FE-LOG"})",
      "null",
      R"(["message"])",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(json::write(debug_frontend_log_to(json_of(payload), on)), R"({"ok":true})");
  }
  // Eight payloads give four lines, since the last four have no message to write. The raw strings
  // hold each escape as visible characters: the newline in the message is a backslash and an n, so
  // the forged entry stays inside its own line. The second payload also shows the default label
  // and a dash for a latency that was sent as text.
  const std::vector<std::string> expected = {
      "[FE-LOG  ] [    12.5ms       ] plain",
      R"([FE-LOG  ] [   -             ] evil\n[00:00:00.000] [SYSTEM  ] forged\x1b[2J\x07)",
      R"([X\r\tY] [   -             ] odd label)",
      "[] [   -             ] empty label",
  };
  EXPECT_EQ(log_lines(on_path), expected);

  const fs::path off_path = data_.path() / "off.log";
  diag::DebugConsole off(false, off_path, clock_);
  EXPECT_EQ(json::write(debug_frontend_log_to(json_of(payloads[0]), off)), R"({"ok":true})");
  // With the console off the answer is the same, and the log file is not even created.
  EXPECT_FALSE(fs::exists(off_path));
}

TEST_F(OwnCommandsTest, SyncAnswersWithAndWithoutAnEndpoint) {
  const json::Value envelope = json_of(R"({"envelope":{"kind":"note"},"projectId":"p1"})");
  EXPECT_EQ(answer_text(sync_enqueue_command(envelope, handle())), R"({"enqueued":false})");
  auto flushed = fakes::run_task(sync_flush_command(json::Value(), handle()));
  // This checks only that the coroutine finished; whether the command itself succeeded shows in
  // the comparison below.
  ASSERT_TRUE(flushed);
  EXPECT_EQ(answer_text(*flushed),
            R"({"delivered":0,"enabled":false,"frozen":0,"pending":0,"retried":0})");

  enable_sync();
  struct Case {
    const char* payload;
    const char* answer;
  };
  // The second row has a wrong type and a missing envelope, and only the envelope is reported. The
  // third has the envelope present as null, which is enough.
  const Case cases[] = {
      {"null", "ipc_payload_object_required"},
      {R"({"operationType":7})", "ipc_envelope_required"},
      {R"({"operationType":7,"envelope":null})", R"({"enqueued":true})"},
      {R"({"operationType":"scene.commit","projectId":7,"envelope":{"a":1}})",
       R"({"enqueued":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(answer_text(sync_enqueue_command(json_of(c.payload), handle())), c.answer);
  }
  const auto queued = outbox();
  // Only the last two rows were queued: the enqueue made before sync was enabled and the two
  // refused payloads left nothing in the outbox.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].operation_type, "object-library.upsert");
  EXPECT_EQ(queued[1].operation_type, "scene.commit");
}

TEST_F(OwnCommandsTest, AutoGenerationStatusNeedsNoCapability) {
  // The built-in package is installed and switched off in a fresh registry.
  auto status = auto_generation_status_command(json::Value(), stranger());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["id"], "pelm.auto-generation");
  EXPECT_EQ((*status)["enabled"], false);
  // Only the presence of the setting is checked, so its default can change without touching this
  // test.
  EXPECT_TRUE((*status)["configuration"].contains("maxConcurrent"));
  EXPECT_EQ(answer_text(status),
            answer_text(auto_generation_status_command(json::Value(), handle())));
}

// A valid document with two nodes and an edge between them, as JSON.
json::Value scene_document(std::int64_t revision) {
  scene::SceneDocument document;
  document.version = "1";
  document.id = "s1";
  document.project_id = "p1";
  document.revision = revision;
  document.camera.zoom = 1;
  // Node b sits at x 5000, far outside a viewport 100 wide at zoom 1, so a plan for that view
  // should hold node a alone.
  document.nodes = {scene::testing::node("a", 0, 0), scene::testing::node("b", 5000, 0)};
  document.edges = {scene::testing::edge("e", "a", "b")};
  return scene::encode_scene_document(document);
}

TEST_F(OwnCommandsTest, SceneCommandsDecodeInOrderAndAnswerTheirObjects) {
  // The two damaged documents fail at different stages: this one still decodes and is caught by
  // the validation, while the one without its camera does not decode at all.
  json::Value broken = scene_document(1);
  broken["nodes"][1]["id"] = "a";  // a duplicate node id
  json::Value undecodable = scene_document(1);
  undecodable.erase("camera");

  const auto payload = [](json::Value document, const char* rest) {
    json::Value out = json_of(rest);
    // A null document leaves the member out, and `rest` supplies the other members of the payload.
    if (!document.is_null()) out["document"] = std::move(document);
    return out;
  };
  const json::Value move = json_of(R"({"type":"node.move","nodeIds":["a"],"delta":{"x":1,"y":2}})");

  // A negative revision is valid and comes back unchanged.
  EXPECT_EQ(answer_text(scene_validate_command(payload(scene_document(-3), "{}"), handle())),
            R"({"revision":-3,"valid":true})");
  EXPECT_EQ(answer_text(scene_validate_command(payload(broken, "{}"), handle())),
            "scene_node_id_duplicate:a");
  EXPECT_EQ(answer_text(scene_validate_command(json_of("{}"), handle())), "ipc_document_required");
  EXPECT_EQ(answer_text(scene_validate_command(json_of("[]"), handle())),
            "ipc_payload_object_required");
  // The document is read before the next member is looked at.
  EXPECT_EQ(answer_text(scene_apply_command_command(payload(undecodable, "{}"), handle())),
            "missing field `camera`");
  EXPECT_EQ(answer_text(scene_apply_command_command(payload(scene_document(1), "{}"), handle())),
            "ipc_command_required");
  json::Value apply = payload(scene_document(1), "{}");
  apply["command"] = move;
  auto applied = scene_apply_command_command(apply, handle());
  ASSERT_TRUE(applied) << applied.error().message();
  // The edit raises the revision from 1 to 2 and moves node a from (0, 0) by the delta (1, 2). The
  // position is expected as 1.0 and 2.0 although the delta was written with whole numbers.
  EXPECT_EQ((*applied)["revision"], 2);
  EXPECT_EQ((*applied)["nodes"][0]["position"], json_of(R"({"x":1.0,"y":2.0})"));

  EXPECT_EQ(answer_text(scene_build_render_plan_command(payload(undecodable, "{}"), handle())),
            "missing field `camera`");
  // Here the document decodes, so the complaint moves on to the camera; once a camera is added
  // below, it moves on to the viewport.
  EXPECT_EQ(
      answer_text(scene_build_render_plan_command(payload(scene_document(1), "{}"), handle())),
      "ipc_camera_required");
  EXPECT_EQ(answer_text(scene_build_render_plan_command(
                payload(scene_document(1), R"({"camera":{"x":0,"y":0,"zoom":1}})"), handle())),
            "ipc_viewport_required");
  // Only the node in view is planned, whichever way the payload is handed over.
  const json::Value plan =
      payload(scene_document(1),
              R"({"camera":{"x":0,"y":0,"zoom":1},"viewport":{"width":100,"height":100}})");
  auto copied = scene_build_render_plan_command(plan, handle());
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ((*copied)["nodes"].size(), 1u);
  // The total counts the whole document, including the node left out of the plan.
  EXPECT_EQ((*copied)["totalNodes"], 2);
  // The moving overload uses up its payload, so it gets a copy, and its answer must equal the one
  // from the untouched original.
  json::Value handed = plan;
  auto moved = scene_build_render_plan_command(std::move(handed));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *copied);
}

}  // namespace
}  // namespace pelm::router
