// The pieces of the desktop bridge that need no runtime: the payload summaries of the debug
// console's lines, the argument object's decoding and the check of an answered local path. The
// roads themselves are tested on a real runtime in desktop_invoke_itest.cpp.
#include "shell/desktop_invoke.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/application_double.hpp"

namespace pelm::shell {
namespace {

using json::Value;

// Each report of a command that reports progress goes to the windows under the request id the
// road was given for the call.
TEST(WindowProgressRoad, SendsEachReportToTheWindowsUnderTheCallsRequestId) {
  platform::RecordingApplication app;
  const router::ProgressRoad road = window_progress_road(app);
  for (const std::string request_id : {"r-7", ""}) {
    SCOPED_TRACE(request_id);
    road(request_id)(records::PelmInvokeProgress{
        .state = "running", .progress_percent = 50.0, .delta = std::nullopt});
  }
  const auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  for (const std::size_t i : {0u, 1u}) {
    EXPECT_EQ(events[i].name, "pelm://generation-progress");
    EXPECT_EQ(events[i].payload["progressPercent"], 50.0);
  }
  EXPECT_EQ(events[0].payload["requestId"], "r-7");
  EXPECT_EQ(events[1].payload["requestId"], "");
}

// Only a text `path` that the asset scheme may serve passes; a refused answer says why.
TEST(CheckLocalPathAnswer, PassesOnlyATextPathTheAssetSchemeMayServe) {
  const struct {
    std::string answer;
    std::string refusal;  // empty: passes
  } cases[] = {
      {R"({"path":"/data/assets/a1.png","size":3})", ""},
      {R"({"path":"assets/a1.png"})", "asset_protocol_path_rejected"},
      {R"({"path":"/data/../etc/passwd"})", "asset_protocol_path_rejected"},
      {R"({"path":""})", "asset_protocol_path_rejected"},
      {R"({})", "asset_path_missing"},
      {R"({"path":7})", "asset_path_missing"},
      {R"({"path":null})", "asset_path_missing"},
      {R"(null)", "asset_path_missing"},
  };
  for (const auto& c : cases) {
    const auto checked = check_local_path_answer(c.answer);
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.refusal) << c.answer;
  }
}

TEST(SummarizeIpcPayload, SaysWhatTheListedKeysHoldInTheListsOrder) {
  const std::string sixty(60, 'x');
  std::string accented;
  for (int i = 0; i < 60; ++i)
    accented += "é";
  std::string accented_cut;
  for (int i = 0; i < 48; ++i)
    accented_cut += "é";
  struct Case {
    Value payload;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},
      {Value::array({1}), ""},
      {"projectId", ""},
      {Value::object(), ""},
      {{{"other", "x"}}, ""},
      {{{"force", true}, {"projectId", "p1"}}, " (projectId=p1, force=true)"},
      {{{"assetId", ""}, {"key", nullptr}, {"model", Value::array()}, {"kind", {{"a", 1}}}}, ""},
      {{{"refresh", false}, {"category", 3}, {"url", 1.5}},
       " (category=3, url=1.5, refresh=false)"},
      {{{"subpath", sixty}}, " (subpath=" + sixty.substr(0, 48) + ")"},
      {{{"storageRoot", accented}}, " (storageRoot=" + accented_cut + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summarize_ipc_payload(c.payload), c.summary) << c.payload.dump();
    EXPECT_EQ(summarize_ipc_payload_text(json::write(c.payload)), c.summary) << c.payload.dump();
  }
}

TEST(SummarizeIpcPayload, ReadFromTextTheLastOfARepeatedKeyCountsAndNonJsonSaysNothing) {
  EXPECT_EQ(
      summarize_ipc_payload_text(R"({"projectId":"a","big":[{"projectId":"x"}],"projectId":"b"})"),
      " (projectId=b)");
  EXPECT_EQ(summarize_ipc_payload_text(R"({"projectId":"a",)"), "");
  EXPECT_EQ(summarize_ipc_payload_text(""), "");
}

TEST(DecodeDesktopInvokeArgs, TakesTheRequestAsAnObjectOrAnArray) {
  struct Case {
    std::string args;
    std::string command;
    std::string payload_json;  // as it stands in the arguments
  };
  const std::vector<Case> cases = {
      {R"({"request":{"command":"a.b","payload":{"x":1}}})", "a.b", R"({"x":1})"},
      {R"({"request":{"command":"a.b","extra":true}})", "a.b", "null"},
      {R"({"request":["a.b",[1]]})", "a.b", "[1]"},
      {R"({"request":["a.b"]})", "a.b", "null"},
      {R"( { "request" : { "payload" : { "z" : 1, "a" : [ 2 ] } , "command" : "a.b" } } )", "a.b",
       R"({ "z" : 1, "a" : [ 2 ] })"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_desktop_invoke_args(c.args);
    ASSERT_TRUE(decoded) << c.args << ": " << decoded.error().message();
    EXPECT_EQ(decoded->command, c.command);
    EXPECT_EQ(decoded->payload_json, c.payload_json);
  }
  for (const std::string args : {R"({"request":{"payload":1}})", R"({"request":{"command":1}})",
                                 R"({"request":{"command":"a","command":"b"}})",
                                 R"({"request":["a",1,2]})", R"({})", "null"}) {
    EXPECT_FALSE(decode_desktop_invoke_args(args)) << args;
  }
}

}  // namespace
}  // namespace pelm::shell
