/*
 * Feeds hand-made reports through the event sink and the stream sink and compares what they pass
 * on with literal JSON text. The callbacks write each value to text at once and append it to a
 * list, so the members, their order and the order of the reports are all checked. A last table
 * covers how the request id is read from a payload.
 */
#include "router/progress_sink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::router {
namespace {

using json::testing::json_of;
using records::PelmInvokeProgress;

// A percent or delta passed as nullopt is missing from the JSON form rather than null, so the
// arguments here decide which members a test expects.
PelmInvokeProgress progress_report(std::string state, std::optional<double> percent,
                                   std::optional<std::string> delta = std::nullopt) {
  PelmInvokeProgress progress;
  progress.state = std::move(state);
  progress.progress_percent = percent;
  progress.delta = std::move(delta);
  return progress;
}

TEST(ProgressSinkTest, EventSinkBroadcastsEachReportWithItsRequestId) {
  std::vector<std::pair<std::string, std::string>> emitted;
  const ProgressSink sink = event_progress_sink(
      [&](std::string_view event, const json::Value& payload) {
        // The event arrives as a view; the pair stores it as a std::string, so the record does not
        // depend on how long the viewed text lives.
        emitted.emplace_back(event, json::write(payload));
      },
      "req-1");
  sink(progress_report("submitted", 0.0));
  sink(progress_report("token", std::nullopt, "He"));
  sink(progress_report("processing", 42.5));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pelm://generation-progress",
       R"({"progressPercent":0.0,"requestId":"req-1","state":"submitted"})"},
      {"pelm://generation-progress", R"({"delta":"He","requestId":"req-1","state":"token"})"},
      {"pelm://generation-progress",
       R"({"progressPercent":42.5,"requestId":"req-1","state":"processing"})"},
  };
  EXPECT_EQ(emitted, expected);
}

TEST(ProgressSinkTest, StreamSinkSendsProgressFramesInOrder) {
  std::vector<std::string> frames;
  ProgressSink sink =
      stream_progress_sink([&](json::Value frame) { frames.push_back(json::write(frame)); }, "");
  sink(progress_report("submitted", 0.0));
  sink(progress_report("token", std::nullopt, "llo \"x\""));
  sink(progress_report("completed", 100.0));
  // A percent that is not finite is still a frame (written null), never a lost report.
  sink(progress_report("processing", std::nan("")));

  // The empty request id still appears as a member. An absent percent leaves its member out, as in
  // the token frame, while NaN keeps it as null.
  const std::vector<std::string> expected = {
      R"({"data":{"progressPercent":0.0,"requestId":"","state":"submitted"},"type":"progress"})",
      R"({"data":{"delta":"llo \"x\"","requestId":"","state":"token"},"type":"progress"})",
      R"({"data":{"progressPercent":100.0,"requestId":"","state":"completed"},"type":"progress"})",
      R"({"data":{"progressPercent":null,"requestId":"","state":"processing"},"type":"progress"})",
  };
  EXPECT_EQ(frames, expected);
}

TEST(ProgressSinkTest, RequestIdOfARoadIsThePayloadsTextAsSent) {
  struct Case {
    const char* payload;
    const char* request_id;
  };
  // Blanks come back untrimmed. The number 12, a null member, an absent one, an array that merely
  // holds the text "requestId" and a bare null all give the empty text.
  const Case cases[] = {
      {R"({"requestId":"r-7"})", "r-7"}, {R"({"requestId":"  "})", "  "},
      {R"({"requestId":""})", ""},       {R"({"requestId":12})", ""},
      {R"({"requestId":null})", ""},     {R"({})", ""},
      {R"(["requestId"])", ""},          {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(progress_request_id(json_of(c.payload)), c.request_id);
  }
}

}  // namespace
}  // namespace pelm::router
