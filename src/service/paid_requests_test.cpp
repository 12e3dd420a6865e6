#include "service/paid_requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/test_support.hpp"

namespace pelm::service {
namespace {

using json::Value;
using json::testing::json_of;
using records::GenerationInputRecord;

// One row of slot s1 as list_run_now_rows hands it over (the store keeps the order made).
struct Row {
  std::string node;
  std::string input;  // JSON text
};

// A Run now's trace as a window or the host writes it, and a row of how one ended.
std::string trace(const std::string& request, const std::string& revision = "2") {
  return R"({"kind":"image","prompt":"a cat","requestId":")" + request + R"(","revision":)" +
         revision + R"(,"road":"run","run":"now","sent":true,"slotId":"s1"})";
}
std::string ended(const std::string& request, const std::string& how) {
  return R"({"kind":"image","requestId":")" + request +
         R"(","revision":2,"road":"run","slotId":"s1",)" + how + "}";
}

std::vector<GenerationInputRecord> rows_of(const std::vector<Row>& rows) {
  std::vector<GenerationInputRecord> out;
  for (const Row& row : rows) {
    out.push_back(GenerationInputRecord{.id = "in" + std::to_string(out.size()),
                                        .project_id = "p",
                                        .scene_id = "scene",
                                        .node_id = row.node,
                                        .input = json_of(row.input),
                                        .requested_at = "2025-03-01T08:00:00.000Z"});
  }
  return out;
}

// What the rows of a slot say of one revision: its latest Run now (its request, its state when
// this process has nothing of it in flight, whether its window closed) and whether a Run now of
// the revision ended with its result. A latest Run now without an end is the one that holds the
// revision back from auto-generation.
TEST(PaidRequestsTest, ASlotRevisionsLatestRunNowIsReadFromItsRows) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::int64_t revision;
    std::optional<std::string> latest;  // its request id; none: no Run now
    std::string state;                  // as read with nothing in flight
    bool closed;
    bool paid_result;
  };
  const Case cases[] = {
      {"no rows", {}, 2, std::nullopt, "", false, false},
      {"a trace alone", {{"n1", trace("r1")}}, 2, "r1", "interrupted", false, false},
      {"ended with a result, on another node",
       {{"n1", trace("r1")}, {"n2", ended("r1", R"("result":{"text":"x"})")}},
       2,
       "r1",
       "done",
       false,
       true},
      {"ended with an error",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("error":"503")")}},
       2,
       "r1",
       "failed",
       false,
       false},
      {"cancelled after it was sent",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("cancelled":true,"paid":true)")}},
       2,
       "r1",
       "cancelled",
       false,
       false},
      {"dismissed later",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("dismissed":true)")}},
       2,
       "r1",
       "dismissed",
       false,
       false},
      // A Run now whose window closed while it ran is cut off as by the program's end, until
      // the person dismisses it.
      {"its window closed",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("interrupted":true)")}},
       2,
       "r1",
       "interrupted",
       true,
       false},
      {"its window closed, then dismissed",
       {{"n1", trace("r1")},
        {"n1", ended("r1", R"("interrupted":true)")},
        {"n1", ended("r1", R"("dismissed":true)")}},
       2,
       "r1",
       "dismissed",
       true,
       false},
      // Of several ends of one request, a dismissal is the last word, wherever it stands.
      {"dismissed, then a late answer",
       {{"n1", trace("r1")},
        {"n1", ended("r1", R"("dismissed":true)")},
        {"n1", ended("r1", R"("result":{})")}},
       2,
       "r1",
       "dismissed",
       false,
       true},
      {"an older trace cut off, a newer Run now ended",
       {{"n1", trace("r1")}, {"n1", trace("r2")}, {"n1", ended("r2", R"("result":{})")}},
       2,
       "r2",
       "done",
       false,
       true},
      // An older Run now's result still counts as paid for the revision.
      {"a newer trace after an older Run now ended",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("result":{})")}, {"n1", trace("r2")}},
       2,
       "r2",
       "interrupted",
       false,
       true},
      {"a trace added after an end of the same time",
       {{"n1", trace("r1")}, {"n1", ended("r1", R"("error":"x")")}, {"n1", trace("r2")}},
       2,
       "r2",
       "interrupted",
       false,
       false},
      {"the trace of another revision",
       {{"n1", trace("r1", "1")}, {"n1", trace("r2")}, {"n1", ended("r2", R"("result":{})")}},
       1,
       "r1",
       "interrupted",
       false,
       false},
      {"a revision written as a fraction",
       {{"n1", trace("r1", "2.0")}, {"n1", trace("r2", "2.5")}},
       2,
       "r1",
       "interrupted",
       false,
       false},
      // Later rows that count for nothing change nothing.
      {"rows without a text request id or a number revision",
       {{"n1", trace("r1")},
        {"n1", R"({"requestId":5,"result":{},"revision":2,"road":"run","slotId":"s1"})"},
        {"n1", R"({"result":{},"revision":2,"road":"run","slotId":"s1"})"},
        {"n1", R"({"requestId":"r3","revision":"2","road":"run","sent":true,"slotId":"s1"})"},
        {"n1", R"({"requestId":"r4","road":"run","sent":true,"slotId":"s1"})"},
        {"n1", R"({"requestId":"r5","revision":null,"result":{},"road":"run","slotId":"s1"})"}},
       2,
       "r1",
       "interrupted",
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GenerationInputRecord> rows = rows_of(c.rows);
    const SlotRevisionRequests read = read_slot_revision(rows, c.revision);
    EXPECT_EQ(read.paid_result, c.paid_result);
    ASSERT_EQ(read.latest.has_value(), c.latest.has_value());
    if (!read.latest) continue;
    EXPECT_EQ(read.latest->request_id, *c.latest);
    EXPECT_EQ(request_state(*read.latest, false), c.state);
    EXPECT_EQ(read.latest->closed, c.closed);
    ASSERT_TRUE(read.latest->trace);
    EXPECT_EQ((*read.latest->trace).input["requestId"], *c.latest);
    EXPECT_EQ((*read.latest->trace).input["sent"], true);
  }
}

// The rows the reading keeps of the latest Run now: its trace and the end that stands, each the
// row as stored (its node and time are what a window draws).
TEST(PaidRequestsTest, TheLatestRunNowKeepsItsTraceAndTheEndThatStands) {
  const std::vector<GenerationInputRecord> rows =
      rows_of({{"n1", trace("r1")},
               {"n2", ended("r1", R"("interrupted":true)")},
               {"n3", ended("r1", R"("error":"503")")},
               {"n4", ended("r1", R"("dismissed":true)")},
               {"n5", ended("r1", R"("cancelled":true)")}});
  const SlotRevisionRequests read = read_slot_revision(rows, 2);
  ASSERT_TRUE(read.latest);
  ASSERT_TRUE(read.latest->trace);
  EXPECT_EQ(read.latest->trace->id, "in0");
  EXPECT_EQ(read.latest->trace->node_id, "n1");
  ASSERT_TRUE(read.latest->end);
  EXPECT_EQ(read.latest->end->id, "in3");
  EXPECT_EQ(read.latest->end->node_id, "n4");
  EXPECT_TRUE(read.latest->closed);

  // A request known by its end alone (written before traces were) has no trace.
  const std::vector<GenerationInputRecord> untraced = rows_of({{"n1", ended("r9", "\"x\":1")}});
  const SlotRevisionRequests end_alone = read_slot_revision(untraced, 2);
  ASSERT_TRUE(end_alone.latest);
  EXPECT_FALSE(end_alone.latest->trace);
  EXPECT_EQ(request_state(*end_alone.latest, false), "done");
  EXPECT_FALSE(end_alone.paid_result) << "an end without a result object paid for nothing";
}

// The state a window draws: an end says how it ended, whatever this process holds in flight;
// without one, in flight here is running, else it was cut off.
TEST(PaidRequestsTest, RunNowStateIsItsEndOrWhetherItIsInFlight) {
  struct Case {
    std::optional<std::string> end;  // the end row's input; none without an end
    bool in_flight;
    std::string state;
  };
  const Case cases[] = {
      {std::nullopt, true, "running"},
      {std::nullopt, false, "interrupted"},
      {R"({"result":{"text":"x"}})", false, "done"},
      {R"({"result":{"text":"x"}})", true, "done"},
      {R"({"error":"PelmAPI HTTP 503"})", false, "failed"},
      {R"({"cancelled":true,"paid":true})", true, "cancelled"},
      {R"({"dismissed":true})", false, "dismissed"},
      // A cancel that records the error the request ended with is a failure.
      {R"({"cancelled":true,"error":"x"})", false, "failed"},
      {R"({"cancelled":false,"dismissed":false})", false, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.value_or("no end") + (c.in_flight ? " in flight" : ""));
    RequestReading reading{.request_id = "r1", .trace = std::nullopt, .end = std::nullopt};
    if (c.end) {
      reading.end = GenerationInputRecord{.id = "end",
                                          .project_id = "p",
                                          .scene_id = "scene",
                                          .node_id = "n1",
                                          .input = json_of(*c.end),
                                          .requested_at = "2025-03-01T08:00:00.000Z"};
    }
    EXPECT_EQ(request_state(reading, c.in_flight), c.state);
  }
}

// Which rows pay for the revision: an end with a result object that says nothing else of how
// it ended, of any Run now of that revision.
TEST(PaidRequestsTest, APaidResultIsAnEndWithAResultObjectOfTheRevision) {
  struct Case {
    const char* end;  // after a trace of r1 at revision 2
    bool paid;
  };
  const Case cases[] = {
      {R"("result":{"assetId":"a1","mime":"image/png","name":"cat.png"})", true},
      {R"("result":{})", true},
      {R"("result":"a cat")", false},
      {R"("result":null)", false},
      {R"("result":{},"error":"x")", false},
      {R"("result":{},"cancelled":true)", false},
      {R"("result":{},"dismissed":true)", false},
      {R"("result":{},"interrupted":true)", false},
      {R"("result":{},"cancelled":false,"dismissed":false)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    const std::vector<GenerationInputRecord> rows =
        rows_of({{"n1", trace("r1")}, {"n1", ended("r1", c.end)}});
    EXPECT_EQ(read_slot_revision(rows, 2).paid_result, c.paid);
    EXPECT_FALSE(read_slot_revision(rows, 3).paid_result);
  }
  // A trace that carries a result (a request's members as sent) is no end.
  const std::vector<GenerationInputRecord> traced = rows_of(
      {{"n1",
        R"({"requestId":"r1","result":{},"revision":2,"road":"run","sent":true,"slotId":"s1"})"}});
  EXPECT_FALSE(read_slot_revision(traced, 2).paid_result);
}

}  // namespace
}  // namespace pelm::service
