#include "shell/desktop_invoke.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/application_double.hpp"
#include "platform/updater_linux.hpp"
#include "shell/shell_state.hpp"

namespace pelm::shell {
namespace {

namespace asio = boost::asio;
using json::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct LoggedLine {
  std::string tag;
  std::optional<double> latency_ms;
  std::string message;
  friend bool operator==(const LoggedLine&, const LoggedLine&) = default;
};

void PrintTo(const LoggedLine& line, std::ostream* out) {
  *out << "[" << line.tag << "] " << line.message;
}

struct RoutedCall {
  std::string road;  // "desktop", "service", "progress", "text" (its payload: the text as sent)
  std::string command;
  Value payload;
  friend bool operator==(const RoutedCall&, const RoutedCall&) = default;
};

// The routes answer what the test scripts and record what reached them.
class DesktopInvokeTest : public ::testing::Test {
 protected:
  DesktopInvokeTest() {
    settings_.routes.desktop =
        [this](const DesktopCommandHost&, std::string caller,
               DesktopCommandRequest request) -> asio::awaitable<DesktopCommandOutcome> {
      callers_.push_back(caller);
      calls_.push_back({"desktop", request.command, request.payload});
      ordered_.push_back(request.ordered_payload ? json::write(*request.ordered_payload)
                                                 : std::string("<none>"));
      co_return desktop_answer_;
    };
    settings_.routes.service =
        [this](std::string command, Value payload,
               service::DesktopServiceHandle handle) -> asio::awaitable<Result<Value>> {
      EXPECT_EQ(handle.client_id, "desktop-client");
      calls_.push_back({"service", command, payload});
      co_return service_answer_;
    };
    settings_.routes.service_text =
        [this](std::string command, std::string payload,
               service::DesktopServiceHandle) -> asio::awaitable<Result<std::string>> {
      // As the router's text entry: the payload is read before anything runs.
      calls_.push_back({"text", command, payload});
      if (auto parsed = json::parse(payload); !parsed) co_return fail(std::move(parsed.error()));
      if (!service_answer_) co_return std::unexpected(service_answer_.error());
      co_return json::write(*service_answer_);
    };
    settings_.routes.desktop_owns = is_desktop_command;
    settings_.routes.service_with_progress =
        [this](std::string command, Value payload, service::DesktopServiceHandle,
               router::ProgressSink progress) -> asio::awaitable<Result<Value>> {
      calls_.push_back({"progress", command, payload});
      progress(records::PelmInvokeProgress{
          .state = "running", .progress_percent = 50.0, .delta = std::nullopt});
      co_return service_answer_;
    };
    settings_.console_enabled = [this] { return console_on_; };
    settings_.log = [this](std::string_view tag, std::optional<double> latency,
                           std::string_view message) {
      lines_.push_back({std::string(tag), latency, std::string(message)});
    };
    // Each reading of the clock is 2.5 ms after the one before.
    settings_.now = [this] {
      ticks_ += 1;
      return std::chrono::steady_clock::time_point(std::chrono::microseconds(2500 * ticks_));
    };
  }

  Result<std::string> invoke(std::string command, Value payload = nullptr) {
    asio::io_context io;
    auto answer = asio::co_spawn(
        io, desktop_invoke(host_, "main", {std::move(command), std::move(payload)}, settings_),
        asio::use_future);
    io.run();
    return answer.get();
  }

  Result<std::string> invoke_payload_text(std::string command, std::string payload) {
    asio::io_context io;
    auto answer = asio::co_spawn(io,
                                 desktop_invoke_payload_text(host_, "main", std::move(command),
                                                             std::move(payload), settings_),
                                 asio::use_future);
    io.run();
    return answer.get();
  }

  // A call as the bridge hands it over (desktop_invoke_call).
  Result<std::string> call(std::optional<std::string> command, std::string text) {
    asio::io_context io;
    auto answer = asio::co_spawn(
        io, desktop_invoke_call(host_, "main", std::move(command), std::move(text), settings_),
        asio::use_future);
    io.run();
    return answer.get();
  }

  platform::RecordingApplication app_;
  platform::LinuxUpdaterBackend updater_;
  DesktopCommandHost host_{
      .app = app_,
      .state = std::make_shared<DesktopNativeServiceState>(
          std::make_shared<const service::DesktopServiceHandle>(
              service::DesktopServiceHandle{"desktop-client", nullptr}),
          std::filesystem::temp_directory_path() / "pelm-invoke-test-unused.json"),
      .updater = updater_,
      .local_data_folder = {},
      .launcher = nullptr};
  DesktopInvokeSettings settings_;
  DesktopCommandOutcome desktop_answer_;  // not handled unless set
  Result<Value> service_answer_ = Value::object();
  bool console_on_ = true;
  int ticks_ = 0;
  std::vector<std::string> callers_;
  std::vector<RoutedCall> calls_;
  std::vector<std::string> ordered_;  // the desktop road's ordered payloads, as text
  std::vector<LoggedLine> lines_;
};

TEST_F(DesktopInvokeTest, ADesktopCommandIsAnsweredByTheDesktopRouterAlone) {
  desktop_answer_ = Result<json::OrderedValue>(json::OrderedValue{{"z", 1}, {"a", 2}});
  EXPECT_EQ(invoke("window.minimize", Value{{"projectId", "p1"}}), R"({"z":1,"a":2})");
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"desktop", "window.minimize", {{"projectId", "p1"}}}));
  EXPECT_THAT(callers_, ElementsAre("main"));
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{
                          "BE-IPC", 2.5, "cmd=window.minimize (projectId=p1) -> OK (platform)"}));
}

TEST_F(DesktopInvokeTest, ADesktopFailureIsTheCallsErrorText) {
  desktop_answer_ = Result<json::OrderedValue>(
      std::unexpected(Error("video_frame_ffmpeg_join_failed", Error("thread gone"))));
  auto answer = invoke("assets.readVideoFrame");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "video_frame_ffmpeg_join_failed");
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{
                          "BE-ERR", 2.5,
                          "cmd=assets.readVideoFrame -> ERR: video_frame_ffmpeg_join_failed"}));
}

TEST_F(DesktopInvokeTest, OtherCommandsGoOnToTheServiceRouterWithTheirPayload) {
  service_answer_ = Value{{"id", "p1"}, {"name", "n"}};
  EXPECT_EQ(invoke("projects.get", Value{{"projectId", "p1"}}), R"({"id":"p1","name":"n"})");
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"service", "projects.get", {{"projectId", "p1"}}}));
  EXPECT_THAT(lines_,
              ElementsAre(LoggedLine{"BE-IPC", 2.5, "cmd=projects.get (projectId=p1) -> OK"}));

  lines_.clear();
  service_answer_ = std::unexpected(Error("ipc_command_not_allowed:nope"));
  auto failed = invoke("nope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ipc_command_not_allowed:nope");
  // A call without payload: nothing between the command and the outcome.
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{"BE-ERR", 2.5,
                                             "cmd=nope -> ERR: ipc_command_not_allowed:nope"}));
}

TEST_F(DesktopInvokeTest, TestInvocationsReportProgressToTheWindowsUnderTheirRequestId) {
  struct Case {
    Value request_id;
    std::string stamped;
  };
  const std::vector<Case> cases = {{"r-7", "r-7"}, {42, ""}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request_id.dump());
    calls_.clear();
    ASSERT_TRUE(invoke("pelm.test.invoke", Value{{"requestId", cases[i].request_id}}));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].road, "progress");
    const auto events = app_.events();
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i].name, "pelm://generation-progress");
    EXPECT_EQ(events[i].payload["requestId"], cases[i].stamped);
    EXPECT_EQ(events[i].payload["progressPercent"], 50.0);
  }
}

TEST_F(DesktopInvokeTest, AResolvedAssetPathPassesOnlyWhenTheAssetSchemeMayServeIt) {
  service_answer_ = Value{{"path", "/data/assets/a1.png"}, {"size", 3}};
  EXPECT_EQ(invoke("assets.resolvePath", Value{{"assetId", "a1"}}),
            R"({"path":"/data/assets/a1.png","size":3})");
  lines_.clear();
  for (const std::string path : {"assets/a1.png", "/data/../etc/passwd", ""}) {
    SCOPED_TRACE(path);
    service_answer_ = Value{{"path", path}};
    auto resolved = invoke("assets.resolvePath", Value{{"assetId", "a1"}});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "asset_protocol_path_rejected");
  }
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(DesktopInvokeTest, AResolvedAssetPathMustBeAText) {
  for (const Value& answer : {Value::object(), Value{{"path", 7}}, Value{{"path", nullptr}}}) {
    SCOPED_TRACE(answer.dump());
    lines_.clear();
    service_answer_ = answer;
    auto resolved = invoke("assets.resolvePath", Value{{"assetId", "a1"}});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "asset_path_missing");
    EXPECT_THAT(lines_, IsEmpty());
  }
}

TEST_F(DesktopInvokeTest, FrontendLogCallsAndASilentConsoleWriteNoLine) {
  service_answer_ = std::unexpected(Error("ipc_message_required"));
  EXPECT_FALSE(invoke("debug.frontendLog"));
  service_answer_ = Value::object();
  EXPECT_TRUE(invoke("debug.frontendLog"));
  EXPECT_THAT(lines_, IsEmpty());

  console_on_ = false;
  EXPECT_EQ(invoke("projects.list", Value{{"projectId", "p1"}}), "{}");
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(DesktopInvokeTest, ThePayloadTextFormAnswersAsTheParsedPayloadWould) {
  desktop_answer_ = Result<json::OrderedValue>(json::OrderedValue{{"z", 1}, {"a", 2}});
  struct Case {
    std::string command;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"projects.get", R"({"projectId":"p1"})"},
      {"projects.get", R"( { "force": true , "projectId" : "p2", "x": [1, {"y": null}] } )"},
      {"projects.list", "null"},
      {"window.minimize", R"({"projectId":"p1"})"},
      {"pelm.test.invoke", R"({"requestId":"r-1"})"},
      {"assets.resolvePath", R"({"assetId":"a1"})"},
  };
  for (const Result<Value>& service : {Result<Value>(Value{{"path", "/data/a.png"}}),
                                       Result<Value>(std::unexpected(Error("nope", Error("c"))))}) {
    service_answer_ = service;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + " " + c.payload);
      lines_.clear();
      const auto expected = invoke(c.command, *json::parse(c.payload));
      const auto expected_lines = lines_;
      lines_.clear();
      const auto answer = invoke_payload_text(c.command, c.payload);
      ASSERT_EQ(answer.has_value(), expected.has_value());
      if (answer) {
        EXPECT_EQ(*answer, *expected);
      } else {
        EXPECT_EQ(answer.error().message(), expected.error().message());
      }
      EXPECT_EQ(lines_, expected_lines);
    }
  }
}

TEST_F(DesktopInvokeTest, APayloadTextThatDoesNotParseFailsWithTheReadersMessageOnEveryRoad) {
  const std::string broken = R"({"projectId":"p1",})";
  const std::string message = json::parse(broken).error().message();
  for (const std::string command : {"projects.get", "window.minimize", "assets.resolvePath"}) {
    SCOPED_TRACE(command);
    lines_.clear();
    auto answer = invoke_payload_text(command, broken);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), message);
    EXPECT_THAT(lines_,
                ElementsAre(LoggedLine{"BE-ERR", 2.5, "cmd=" + command + " -> ERR: " + message}));
  }
  // Only the plain service road saw the text; nothing ran.
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"text", "projects.get", broken}));
}

TEST_F(DesktopInvokeTest, ACallIsTheArgumentObjectOrACommandWithItsPayloadText) {
  service_answer_ = Value{{"id", "p1"}};
  EXPECT_EQ(call(std::nullopt, R"({"request":{"command":"projects.get","payload":{"a":1}}})"),
            R"({"id":"p1"})");
  EXPECT_EQ(call("projects.get", R"({"a":1})"), R"({"id":"p1"})");
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"service", "projects.get", {{"a", 1}}},
                                  RoutedCall{"text", "projects.get", R"({"a":1})"}));
  auto refused = call(std::nullopt, R"({"request":{"payload":1}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            decode_desktop_invoke_args(R"({"request":{"payload":1}})").error().message());
}

TEST_F(DesktopInvokeTest, BothRoadsKeepTheMembersOrderForCommandsThatPassThePayloadOn) {
  desktop_answer_ = Result<json::OrderedValue>(json::OrderedValue());
  const std::string payload = R"({"zeta":{"y":1,"b":2},"alpha":[{"k":1,"c":2}]})";
  struct Case {
    std::string command;
    std::string ordered;  // what the desktop road gets beside the payload
  };
  const std::vector<Case> cases = {
      {"notifications.show", payload},
      {"canvasWindow.open", payload},
      {"canvasWindow.project.save", payload},
      {"window.state.get", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ordered_.clear();
    ASSERT_TRUE(call(c.command, payload));
    ASSERT_TRUE(call(std::nullopt, R"({"request":{"command":")" + c.command + R"(","payload":)" +
                                       payload + "}}"));
    ASSERT_TRUE(call(std::nullopt, R"({"request":[")" + c.command + R"(",)" + payload + "]}"));
    EXPECT_THAT(ordered_, ElementsAre(c.ordered, c.ordered, c.ordered));
  }
  ordered_.clear();
  ASSERT_TRUE(call(std::nullopt, R"({"request":["notifications.show"]})"));
  EXPECT_THAT(ordered_, ElementsAre("<none>"));
}

TEST_F(DesktopInvokeTest, ThePlainServiceRoadGetsThePayloadTextAsSent) {
  service_answer_ = Value{{"nodes", Value::array()}};
  const std::string payload = R"({ "document": {"b":1, "a":[2, 3]}, "projectId" : "p1" })";
  EXPECT_EQ(invoke_payload_text("scene.buildRenderPlan", payload), R"({"nodes":[]})");
  EXPECT_EQ(invoke_payload_text("projects.list", "null"), R"({"nodes":[]})");
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"text", "scene.buildRenderPlan", payload},
                                  RoutedCall{"text", "projects.list", "null"}));
  EXPECT_THAT(lines_, ElementsAre(LoggedLine{"BE-IPC", 2.5,
                                             "cmd=scene.buildRenderPlan (projectId=p1) -> OK"},
                                  LoggedLine{"BE-IPC", 2.5, "cmd=projects.list -> OK"}));

  lines_.clear();
  service_answer_ = std::unexpected(Error("scene_document_invalid", Error("why")));
  auto failed = invoke_payload_text("scene.buildRenderPlan", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "scene_document_invalid");
  EXPECT_THAT(lines_,
              ElementsAre(LoggedLine{"BE-ERR", 2.5,
                                     "cmd=scene.buildRenderPlan -> ERR: scene_document_invalid"}));
}

TEST_F(DesktopInvokeTest, OwnedCommandsReachTheDesktopRoadAloneAndTheGuardedOnesTheValueRoad) {
  desktop_answer_ = Result<json::OrderedValue>(json::OrderedValue(nullptr));
  EXPECT_EQ(invoke_payload_text("window.minimize", R"({"a":[1]})"), "null");
  service_answer_ = Value{{"path", "/data/assets/a1.png"}};
  EXPECT_EQ(invoke_payload_text("assets.resolvePath", R"({"assetId":"a1"})"),
            R"({"path":"/data/assets/a1.png"})");
  EXPECT_TRUE(invoke_payload_text("pelm.test.invoke", R"({"requestId":"r"})"));
  EXPECT_THAT(calls_,
              ElementsAre(RoutedCall{"desktop", "window.minimize", {{"a", {1}}}},
                          RoutedCall{"service", "assets.resolvePath", {{"assetId", "a1"}}},
                          RoutedCall{"progress", "pelm.test.invoke", {{"requestId", "r"}}}));

  // A command owned and declined goes on without its payload.
  calls_.clear();
  desktop_answer_.reset();
  service_answer_ = Value::object();
  EXPECT_EQ(invoke("window.minimize", Value{{"a", 1}}), "{}");
  EXPECT_THAT(calls_, ElementsAre(RoutedCall{"desktop", "window.minimize", {{"a", 1}}},
                                  RoutedCall{"service", "window.minimize", nullptr}));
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
    Value payload;
  };
  const std::vector<Case> cases = {
      {R"({"request":{"command":"a.b","payload":{"x":1}}})", "a.b", {{"x", 1}}},
      {R"({"request":{"command":"a.b","extra":true}})", "a.b", nullptr},
      {R"({"request":["a.b",[1]]})", "a.b", Value::array({1})},
      {R"({"request":["a.b"]})", "a.b", nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = decode_desktop_invoke_args(c.args);
    ASSERT_TRUE(decoded) << c.args << ": " << decoded.error().message();
    EXPECT_EQ(decoded->command, c.command);
    EXPECT_EQ(decoded->payload, c.payload);
  }
  for (const std::string args : {R"({"request":{"payload":1}})", R"({"request":{"command":1}})",
                                 R"({"request":{"command":"a","command":"b"}})",
                                 R"({"request":["a",1,2]})", R"({})", "null"}) {
    EXPECT_FALSE(decode_desktop_invoke_args(args)) << args;
  }
}

}  // namespace
}  // namespace pelm::shell
