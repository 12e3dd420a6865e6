// The Run now rows the store keeps between reads: a revision read again answers what the
// database holds, however its rows were written since, and costs no read while nothing naming
// its slot was written.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/generation.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using records::GenerationInputRecord;

// Answers come back in this order, so index 0 is s1 and index 1 is s2 throughout the tests. The
// revision matches the one run_row writes.
const std::vector<SlotRevision> kAsked = {{"s1", 2}, {"s2", 2}};

// A Run now row of `slot` at revision 2, as the host writes its trace.
GenerationInputRecord run_row(std::string id, std::string slot, std::string at) {
  // The request id comes from the slot alone, so two rows made for s1 both carry r-s1 and differ
  // only in id and time.
  return GenerationInputRecord{.id = std::move(id),
                               .project_id = "p",
                               .scene_id = "scene",
                               .node_id = "n",
                               .input = Value{{"requestId", "r-" + slot},
                                              {"revision", 2},
                                              {"road", "run"},
                                              {"sent", true},
                                              {"slotId", slot}},
                               .requested_at = std::move(at)};
}

// The ids of the rows read for each asked revision.
std::vector<std::vector<std::string>> ids_of(const testing::TestStore& t) {
  // Goes through the store's own read, so each call both checks what is kept and fills it for the
  // next one. The function returns a value, which rules out ASSERT here; a failed read is reported
  // and gives an empty list.
  auto found = list_run_now_rows(*t, "p", kAsked);
  EXPECT_TRUE(found) << found.error().message();
  std::vector<std::vector<std::string>> ids;
  if (!found) return ids;
  for (const RunNowRows& rows : *found) {
    // Added before the rows are looked at, so a revision without rows still shows as an empty list
    // in its place.
    ids.emplace_back();
    for (const GenerationInputRecord& row : rows->rows)
      ids.back().push_back(row.id);
  }
  return ids;
}

// Has the id, slot, revision and time of the row the first two cases append, so one expected list
// serves all four cases that add it. At 09:00 it comes after row a at 08:00.
constexpr std::string_view kRawS1Row =
    "INSERT INTO generation_inputs(id,project_id,scene_id,node_id,input_json,requested_at) "
    "VALUES('raw','p','scene','n','{\"requestId\":\"x\",\"revision\":2,\"road\":\"run\","
    "\"slotId\":\"s1\"}','2025-03-01T09:00:00.000Z')";

TEST(RunNowMemoTest, ARevisionReadAgainAnswersWhatTheDatabaseHoldsHoweverItsRowsWereWritten) {
  struct Case {
    const char* how;
    std::function<void(const testing::TestStore&, const std::filesystem::path&)> write;
    std::vector<std::vector<std::string>> expected;
  };
  const std::vector<std::vector<std::string>> unchanged = {{"a"}, {"b"}};
  const std::vector<std::vector<std::string>> added = {{"a", "raw"}, {"b"}};
  const std::vector<Case> cases = {
      {"appended by the store",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         ASSERT_TRUE(append_generation_input(*t, run_row("raw", "s1", "2025-03-01T09:00:00.000Z")));
       },
       added},
      {"appended in a decision's transaction",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         // The decision ignores its arguments and returns a row, so the insert happens inside the
         // transaction that decide_slot_request runs.
         auto decided = decide_slot_request(
             *t, "p", SlotRevision{"s1", 2},
             [](const auto&, auto) -> Result<std::optional<GenerationInputRecord>> {
               return run_row("raw", "s1", "2025-03-01T09:00:00.000Z");
             });
         ASSERT_TRUE(decided) << decided.error().message();
       },
       added},
      {"raw SQL on the store's connection",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         t.exec(std::string(kRawS1Row));
       },
       added},
      {"another connection",
       [](const testing::TestStore&, const std::filesystem::path& path) {
         // The update hook belongs to the store's connection and does not see this insert; only
         // the changed data_version tells catch_up to forget.
         auto other = sqlite::Connection::open(path);
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE(other->execute_batch(kRawS1Row));
       },
       added},
      {"written, then rolled back",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         // The hook has noted the rowid, but the row is gone when catch_up looks it up, which
         // makes it forget everything and read again.
         t.exec("BEGIN; " + std::string(kRawS1Row) + "; ROLLBACK;");
       },
       unchanged},
      {"a row of another slot updated onto the slot",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         // Row b leaves s2 and joins s1, so both lists change, yet its new text names only s1.
         // That is why an update forgets everything and not just the slot named.
         t.exec(
             "UPDATE generation_inputs SET input_json=json_set(input_json,'$.slotId','s1') "
             "WHERE id='b'");
       },
       {{"a", "b"}, {}}},
      {"a row deleted",
       [](const testing::TestStore& t, const std::filesystem::path&) {
         t.exec("DELETE FROM generation_inputs WHERE id='a'");
       },
       {{}, {"b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    testing::TempDir dir;
    // A file and not a memory database, because one case opens the same database a second time.
    // Each case gets its own directory, so no rows carry over.
    const std::filesystem::path path = dir.path() / "workspace.sqlite3";
    auto t = testing::file_store(path);
    ASSERT_TRUE(append_generation_input(*t, run_row("a", "s1", "2025-03-01T08:00:00.000Z")));
    ASSERT_TRUE(append_generation_input(*t, run_row("b", "s2", "2025-03-01T08:00:00.000Z")));
    // This read fills what is kept; without it the read after the write would have nothing stale
    // to return and the case would prove nothing.
    ASSERT_EQ(ids_of(t), unchanged);
    c.write(t, path);
    EXPECT_EQ(ids_of(t), c.expected);
  }
}

// While nothing naming a slot is written, its revision's rows are those read before (the same
// list, not read again); a row of another slot or another revision leaves them kept.
TEST(RunNowMemoTest, RowsAreKeptUntilARowNamingTheirSlotIsWritten) {
  auto t = testing::memory_store();
  ASSERT_TRUE(append_generation_input(*t, run_row("a", "s1", "2025-03-01T08:00:00.000Z")));
  auto first = list_run_now_rows(*t, "p", kAsked);
  ASSERT_TRUE(first);
  // A row without slotId: its lookup yields NULL for the slot, so nothing is dropped on its
  // account.
  GenerationInputRecord plain = run_row("plain", "s2", "2025-03-01T08:30:00.000Z");
  plain.input = Value{{"prompt", "x"}};
  ASSERT_TRUE(append_generation_input(*t, plain));
  ASSERT_TRUE(append_generation_input(*t, run_row("b", "s2", "2025-03-01T09:00:00.000Z")));
  auto second = list_run_now_rows(*t, "p", kAsked);
  ASSERT_TRUE(second);
  // These compare shared pointers, not contents: equal means the very list read before. Since
  // first still holds its lists, a list read anew cannot reuse their address, so unequal means it
  // was read again.
  EXPECT_EQ((*first)[0], (*second)[0]);
  EXPECT_NE((*first)[1], (*second)[1]);
  // Only b is counted; the plain row has no slotId and belongs to no slot revision.
  ASSERT_EQ((*second)[1]->rows.size(), 1U);

  // Another revision of the slot is read, and then kept in place of the first.
  const std::vector<SlotRevision> newer = {{"s1", 3}};
  // s1 is kept at revision 2, so asking for 3 finds no match and reads the database. The empty
  // answer is kept as well, under the same project and slot.
  auto third = list_run_now_rows(*t, "p", newer);
  ASSERT_TRUE(third);
  EXPECT_TRUE((*third)[0]->rows.empty());
  auto again = list_run_now_rows(*t, "p", kAsked);
  ASSERT_TRUE(again);
  // Revision 3 has taken the slot's only place, so revision 2 had to be read again and comes back
  // as a new list.
  EXPECT_NE((*first)[0], (*again)[0]);
  EXPECT_EQ(ids_of(t), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

}  // namespace
}  // namespace pelm::store
