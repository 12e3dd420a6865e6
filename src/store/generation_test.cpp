/*
 * Exercises the generation store through its public functions, for the most part against a fresh
 * store from memory_store() with a clock that moves only when a test advances it. The input tests
 * cover appending, listing, the Run now rows of a slot revision and the decision that writes such
 * a row; the slot tests cover saving, revisions, results, listings, heads and bindings to missing
 * nodes. Small builders give valid records in project "p", and each test changes just the part it
 * is about. Where a stored text has to be malformed or carry a chosen time, a test writes it with
 * plain SQL, and then reads it back through the store.
 */
#include "store/generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "store/projects.hpp"
#include "store/scene_persistence.hpp"
#include "store/store_test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using records::GenerationInputQuery;
using records::GenerationInputRecord;
using records::GenerationSlotQuery;
using records::GenerationSlotSave;
using testing::memory_store;
using testing::seq_uuid;

// Builds a valid input of project "p" and scene "scene" with the payload {"prompt": "x"}; a test
// picks only what listings tell rows apart by: id, node and time.
GenerationInputRecord input(std::string id, std::string node, std::string requested_at) {
  // The initializer is positional: id, project, scene, node, input, requested_at. Five of the six
  // are strings, so a swapped pair would still compile and show up only in the results.
  return GenerationInputRecord{
      std::move(id),          "p", "scene", std::move(node), Value{{"prompt", "x"}},
      std::move(requested_at)};
}

TEST(GenerationInputsTest, AppendStoresEveryFieldAsGiven) {
  auto t = memory_store();
  auto appended = append_generation_input(*t, input("i1", "n1", "2024-01-01T00:00:00Z"));
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(appended->requested_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(appended->input, (Value{{"prompt", "x"}}));
  // Node and limit stay unset, which means inputs of any node under the default limit of 100.
  GenerationInputQuery query;
  query.project_id = "p";
  const auto listed = list_generation_inputs(*t, query).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "i1");
  EXPECT_EQ(listed[0].input, (Value{{"prompt", "x"}}));

  // The time "t" is no timestamp, yet the failure is the unique constraint on the id: a request
  // time only has to be non-blank, and the duplicate is found by the insert itself, not by an
  // earlier check.
  auto again = append_generation_input(*t, input("i1", "n1", "t"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: generation_inputs.id");
}

TEST(GenerationInputsTest, BlankIdentityIsRefusedBeforeWriting) {
  auto t = memory_store();
  // One pass for each required text. The record is built anew every time, so exactly one field is
  // blank in a pass and the refusal can only come from that one.
  for (int field = 0; field < 5; ++field) {
    auto record = input("i", "n", "t");
    // The pointers lead into this pass's record, so writing through texts[field] blanks the member
    // itself. A space and a tab are used because whitespace alone counts as blank, not just an
    // empty text.
    std::string* texts[] = {&record.id, &record.project_id, &record.scene_id, &record.node_id,
                            &record.requested_at};
    *texts[field] = " \t";
    auto appended = append_generation_input(*t, record);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "generation_input_identity_required");
  }
  // Counts after all five refusals: had one of them failed only after its insert, a row would be
  // left here.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_inputs"), 0);
}

TEST(GenerationInputsTest, ListFiltersOrdersAndLimits) {
  auto t = memory_store();
  // 120 rows are more than the default limit of 100 and fewer than the maximum of 1000, so both
  // the cut and the full list can be seen. Even numbers go to node "even", odd ones to "odd".
  for (int i = 0; i < 120; ++i) {
    char time[64];  // room for any int, as the format check counts
    // Spreads the rows one second apart: row 119 gets 00:01:59, as 119 / 60 is 1 and 119 % 60 is
    // 59. The zero padding keeps the order of the texts equal to the order of the times.
    std::snprintf(time, sizeof time, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    ASSERT_TRUE(append_generation_input(
        *t, input("i" + std::to_string(i), i % 2 == 0 ? "even" : "odd", time)));
  }
  // This row shares the node name "even" and has a later time than the rest, so if the project
  // filter did not hold it would come first in the lists below.
  ASSERT_TRUE(append_generation_input(
      *t, GenerationInputRecord{"other", "q", "s", "even", Value(), "2030"}));

  auto list = [&](std::optional<std::string> node, std::optional<std::uint64_t> limit) {
    return list_generation_inputs(*t, GenerationInputQuery{"p", std::move(node), limit});
  };
  // With no limit given the newest 100 of the 120 come back, so the front is the last row added,
  // i119.
  auto all = list(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ(all->front().id, "i119");
  // A blank node filters nothing, unlike a blank definition in the slot listing, which matches no
  // slot. 1000 is the largest limit accepted, so this also checks the upper bound from inside.
  EXPECT_EQ(list("   ", 1000)->size(), 120u);
  // The even rows from the newest down are i118, i116 and i114: the limit counts rows of the node,
  // not rows looked at before the filter.
  auto even = list("even", 3);
  ASSERT_TRUE(even);
  ASSERT_EQ(even->size(), 3u);
  EXPECT_EQ(even->at(0).id, "i118");
  EXPECT_EQ(even->at(2).id, "i114");

  // The two values just outside the accepted range of 1 to 1000. An out-of-range limit is an error
  // and is not clamped to the nearest bound.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1001}}) {
    auto refused = list(std::nullopt, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "generation_input_limit_out_of_range");
  }
  // Both the project and the limit are wrong here, and the project's error is the one expected: it
  // is checked first.
  auto no_project = list_generation_inputs(*t, GenerationInputQuery{" ", std::nullopt, 0});
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message(), "generation_input_project_required");
}

// Builds a save that always names the same place: project "p", definition "def", instance key
// "main". A second save in the same store therefore overwrites the first unless the test changes
// one of these, and `base` decides whether that is allowed.
GenerationSlotSave slot_save(std::optional<std::int64_t> base, std::string readiness = "draft") {
  GenerationSlotSave save;
  save.project_id = "p";
  save.definition_id = "def";
  save.instance_key = "main";
  save.base_revision = base;
  save.capability = "image.generate";
  save.object_binding = Value{{"nodeId", "n1"}};
  save.input = Value{{"size", 1}};
  save.prompt = "a cat";
  save.references = Value::array();
  save.readiness_status = std::move(readiness);
  return save;
}

TEST(GenerationSlotsTest, CreateThenOverwriteFilesHistory) {
  auto t = memory_store();
  auto created = save_generation_slot(*t, slot_save(std::nullopt));
  ASSERT_TRUE(created) << created.error().message();
  // Takes the first id of the sequence. The history row further down has the second one, so
  // neither storing a result nor the overwrite draws an id for anything else.
  EXPECT_EQ(created->id, "slot_" + seq_uuid(1));
  EXPECT_EQ(created->revision, 0);
  EXPECT_EQ(created->edit_status, "committed");
  EXPECT_EQ(created->current_result, std::nullopt);
  // A missing result is written as an explicit null, not left out, so a reader of the JSON finds
  // the member in either case.
  EXPECT_EQ(
      json::write(json::encode(*created)).find(R"("currentResult":null)") != std::string::npos,
      true);

  // The expected revision is 0 and stays 0: a result belongs to the revision it was made for, and
  // storing it turns "draft" into "ready" without filing history.
  auto with_result = set_generation_slot_result(*t, created->id, 0, Value{{"url", "u"}});
  ASSERT_TRUE(with_result);
  EXPECT_EQ(with_result->revision, 0);
  EXPECT_EQ(with_result->readiness_status, "ready");
  EXPECT_EQ(with_result->current_result, (Value{{"url", "u"}}));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_slot_history"), 0);

  // Moves the clock from 08:15:30 to 08:15:31, so that updated_at can be told from created_at,
  // which an overwrite must keep.
  t.clock->advance(std::chrono::seconds(1));
  // The base revision 0 matches the stored one, which makes this an overwrite to revision 1.
  auto next = slot_save(0, "queued");
  // The place, not the id, finds the slot: an id given with an overwrite is ignored, and the slot
  // keeps the one it was created with.
  next.id = "slot_ignored";
  next.prompt = "a dog";
  auto saved = save_generation_slot(*t, next);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, created->id);
  EXPECT_EQ(saved->revision, 1);
  EXPECT_EQ(saved->readiness_status, "queued");
  EXPECT_EQ(saved->prompt, "a dog");
  // The result was made from the old prompt, so the overwrite clears it; it lives on only in the
  // history row checked below.
  EXPECT_EQ(saved->current_result, std::nullopt);
  EXPECT_EQ(saved->created_at, created->created_at);
  EXPECT_EQ(saved->updated_at, "2025-03-01T08:15:31+00:00");

  // The history row holds the column texts as strings, not nested values.
  EXPECT_EQ(t.text("SELECT id FROM generation_slot_history"), "slot_history_" + seq_uuid(2));
  // History carries the revision that was replaced, 0, not the new revision 1.
  EXPECT_EQ(t.scalar("SELECT revision FROM generation_slot_history"), 0);
  EXPECT_EQ(t.text("SELECT reason FROM generation_slot_history"), "replaced");
  // Every member is the column's JSON text put into a string, hence the escapes. The prompt is
  // quoted twice because its column already holds the JSON string "a cat" with its own quotes. The
  // filed result shows that the snapshot is taken before the result is cleared.
  EXPECT_EQ(t.text("SELECT snapshot_json FROM generation_slot_history"),
            R"({"input":"{\"size\":1}","prompt":"\"a cat\"","references":"[]",)"
            R"("result":"{\"url\":\"u\"}"})");
}

TEST(GenerationSlotsTest, RevisionRules) {
  struct Case {
    const char* label;
    bool exists;
    std::optional<std::int64_t> base;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"new_without_base", false, std::nullopt, nullptr},
      {"new_with_minus_one", false, -1, nullptr},
      {"new_with_base", false, 3, "generation_slot_not_found"},
      {"existing_without_base", true, std::nullopt, "generation_slot_revision_required"},
      {"existing_stale", true, 5, "generation_slot_revision_conflict"},
      {"existing_minus_one", true, -1, "generation_slot_revision_conflict"},
      {"existing_current", true, 0, nullptr},
  };
  // A store for each case keeps the counts below exact: 0 or 1 slot, depending on whether the case
  // created one first.
  for (const Case& c : cases) {
    auto t = memory_store();
    if (c.exists) {
      ASSERT_TRUE(save_generation_slot(*t, slot_save(std::nullopt)));
    }
    // The readiness "later" differs from the "draft" of the first save, so reading it back proves
    // that this save was the one stored.
    auto saved = save_generation_slot(*t, slot_save(c.base, "later"));
    if (c.error == nullptr) {
      ASSERT_TRUE(saved) << c.label << ": " << saved.error().message();
      EXPECT_EQ(saved->readiness_status, "later") << c.label;
    } else {
      ASSERT_FALSE(saved) << c.label;
      EXPECT_EQ(saved.error().message(), c.error) << c.label;
      // A refused save must leave no trace: no history filed for an overwrite that did not happen,
      // and no slot added.
      EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_slot_history"), 0) << c.label;
      EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_slots"), c.exists ? 1 : 0) << c.label;
    }
    // Back in autocommit means that the save ended its transaction on the failing paths as well as
    // on success. One left open would swallow the writes of the next caller on this connection.
    EXPECT_TRUE(t.store->locked([](sqlite::Connection& db) { return db.autocommit(); }));
  }
}

TEST(GenerationSlotsTest, BlankIdentityAndStaleResults) {
  auto t = memory_store();
  auto blank = slot_save(std::nullopt);
  blank.capability = "";
  auto refused = save_generation_slot(*t, blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "generation_slot_identity_required");

  auto slot = save_generation_slot(*t, slot_save(std::nullopt));
  ASSERT_TRUE(slot);
  // Overwrites the slot so that it stands at revision 1, which makes a result for revision 0
  // stale.
  ASSERT_TRUE(save_generation_slot(*t, slot_save(0)));
  // An outdated revision and an id that no slot has get the same answer, a revision conflict;
  // setting a result does not report "not found" apart.
  for (const auto& [id, revision] : {std::pair<std::string, std::int64_t>{slot->id, 0},
                                     std::pair<std::string, std::int64_t>{"slot_none", 1}}) {
    auto result = set_generation_slot_result(*t, id, revision, Value(1));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "generation_slot_revision_conflict");
  }
}

TEST(GenerationSlotsTest, ListByProjectAndDefinition) {
  auto t = memory_store();
  // The clock advances after each save so that newest-first has one possible order, with no ties
  // between the slots.
  for (const char* definition : {"a", "b", "a"}) {
    auto save = slot_save(std::nullopt);
    save.definition_id = definition;
    // The number of slots so far serves as the key: "0", "1", "2". Without it the second "a" would
    // name the place of the first, and with no base revision that save would be refused.
    save.instance_key = std::to_string(t.scalar("SELECT COUNT(*) FROM generation_slots"));
    ASSERT_TRUE(save_generation_slot(*t, save));
    t.clock->advance(std::chrono::seconds(1));
  }
  auto list = [&](std::optional<std::string> definition, std::optional<std::uint64_t> limit) {
    return list_generation_slots(*t, GenerationSlotQuery{"p", std::move(definition), limit});
  };
  auto all = list(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().instance_key, "2");
  EXPECT_EQ(list("a", std::nullopt)->size(), 2u);
  // An empty definition is a filter that no slot meets, not an absent filter; only nullopt lists
  // every definition.
  EXPECT_EQ(list("", std::nullopt)->size(), 0u);
  EXPECT_EQ(list(std::nullopt, 1)->size(), 1u);
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{5001}}) {
    auto refused = list(std::nullopt, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "generation_slot_limit_out_of_range");
  }
  // As with inputs, the blank project is reported before the limit of 0.
  auto no_project = list_generation_slots(*t, GenerationSlotQuery{"", std::nullopt, 0});
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error().message(), "generation_slot_project_required");
}

TEST(GenerationSlotsTest, UndecodableResultFailsTheRow) {
  auto t = memory_store();
  auto slot = save_generation_slot(*t, slot_save(std::nullopt));
  ASSERT_TRUE(slot);
  // Goes around the store, which writes only encoded JSON, to leave a text that cannot be decoded.
  t.exec("UPDATE generation_slots SET current_result_json='nope'");
  auto got = get_generation_slot(*t, slot->id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "deserialize_repository_json");
  // One unreadable row fails the whole listing; it is neither skipped nor returned with its result
  // left out.
  EXPECT_FALSE(list_generation_slots(*t, GenerationSlotQuery{"p", std::nullopt, std::nullopt}));
}

// Heads list the same slots in the same order as the full listing, tell an operation only when
// it is a string, and know a result is there without reading it: one that cannot be decoded
// fails the full listing but not the heads.
TEST(GenerationSlotsTest, HeadsMatchTheListingWithoutReadingResults) {
  auto t = memory_store();
  struct Case {
    Value input;
    bool with_result;
    std::optional<std::string> operation;
  };
  // The four shapes an input can have here: no operation, a text one, one that is a number, and an
  // input that is not an object at all. Only the text one gives the head an operation; the others
  // leave it empty without failing.
  const std::vector<Case> cases = {
      {Value{{"size", 1}}, false, std::nullopt},
      {Value{{"operation", "storyboard.analyzeScript"}}, false, "storyboard.analyzeScript"},
      {Value{{"operation", 7}}, true, std::nullopt},
      {Value::array(), true, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto save = slot_save(std::nullopt, i % 2 == 0 ? "ready" : "draft");
    save.instance_key = "k" + std::to_string(i);
    save.input = cases[i].input;
    auto slot = save_generation_slot(*t, save);
    ASSERT_TRUE(slot) << slot.error().message();
    if (cases[i].with_result) {
      // The result must name revision 0, where a newly created slot stands. Its 70000 characters
      // make it a large one, the kind a head is meant to tell of without loading.
      ASSERT_TRUE(
          set_generation_slot_result(*t, slot->id, 0, Value{{"text", std::string(70000, 'x')}}));
    }
    t.clock->advance(std::chrono::seconds(1));
  }
  const GenerationSlotQuery query{"p", std::nullopt, std::nullopt};
  auto full = list_generation_slots(*t, query);
  auto heads = list_generation_slot_heads(*t, query);
  ASSERT_TRUE(full);
  ASSERT_TRUE(heads) << heads.error().message();
  ASSERT_EQ(heads->size(), cases.size());
  for (std::size_t i = 0; i < heads->size(); ++i) {
    const auto& slot = (*full)[i];
    const auto& head = (*heads)[i];
    // The cases were saved oldest first and the heads come newest first, so with four cases head 0
    // belongs to case 3 and head 3 to case 0.
    const Case& c = cases[cases.size() - 1 - i];  // newest first
    // Compares the whole head with the full record's fields. The three members not given here
    // (run_now_open, run_now_paid, bound_node_missing) take their default of false, so this also
    // checks that the listing leaves them unset.
    EXPECT_EQ(head,
              (GenerationSlotHead{slot.id, slot.project_id, slot.definition_id, slot.revision,
                                  slot.edit_status, slot.readiness_status, slot.capability,
                                  slot.instance_key, c.operation, slot.current_result.has_value()}))
        << i;
    EXPECT_EQ(head.has_result, c.with_result) << i;
  }
  EXPECT_EQ(list_generation_slot_heads(*t, GenerationSlotQuery{"p", "def", 1})->size(), 1u);
  EXPECT_EQ(
      list_generation_slot_heads(*t, GenerationSlotQuery{"p", std::nullopt, 0}).error().message(),
      "generation_slot_limit_out_of_range");

  // Spoils only the results already stored, leaving slots without one untouched, so exactly two
  // heads should still report a result.
  t.exec(
      "UPDATE generation_slots SET current_result_json='nope' WHERE current_result_json IS NOT "
      "NULL");
  EXPECT_FALSE(list_generation_slots(*t, query));
  auto still = list_generation_slot_heads(*t, query);
  ASSERT_TRUE(still);
  EXPECT_EQ(std::count_if(still->begin(), still->end(), [](const auto& h) { return h.has_result; }),
            2);
}

// Many projects' heads in one read: each project answered as its own listing would answer it,
// in the order asked, a project whose row cannot be read failing alone.
TEST(GenerationSlotsTest, HeadsOfManyProjectsAnswerEachProjectAsItsOwnListing) {
  // Three slots for each project against a limit of 2 below: the limit has to apply to each
  // project by itself, not to the read as a whole.
  auto t = memory_store();
  for (const std::string project : {"a", "b", "broken"}) {
    for (int i = 0; i < 3; ++i) {
      auto save = slot_save(std::nullopt, i == 1 ? "ready" : "draft");
      save.project_id = project;
      save.instance_key = "k" + std::to_string(i);
      ASSERT_TRUE(save_generation_slot(*t, save));
      t.clock->advance(std::chrono::seconds(1));
    }
  }
  // The heads do read the input, to find its operation, so an undecodable input fails them where
  // an undecodable result would not.
  t.exec("UPDATE generation_slots SET input_json='nope' WHERE project_id='broken'");
  // The order is neither that of the saves nor alphabetical, and it mixes in a project without
  // slots and a blank id, so answers that were sorted, or skipped for the odd ones, would land in
  // the wrong place.
  const std::vector<std::string> projects = {"b", "none", " ", "broken", "a"};

  auto heads = list_generation_slot_heads_of_projects(*t, projects, 2);
  ASSERT_EQ(heads.size(), projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    // The single listing is the yardstick: the same success or failure, the same heads, the same
    // message.
    auto alone = list_generation_slot_heads(*t, GenerationSlotQuery{projects[i], std::nullopt, 2});
    ASSERT_EQ(heads[i].has_value(), alone.has_value()) << projects[i];
    if (alone) {
      EXPECT_EQ(*heads[i], *alone) << projects[i];
    } else {
      EXPECT_EQ(heads[i].error().message(), alone.error().message()) << projects[i];
    }
  }
  EXPECT_EQ(heads[0]->size(), 2u);
  // An unknown project is an empty list, not an error, whereas the blank id next to it is refused.
  EXPECT_TRUE(heads[1]->empty());
  EXPECT_EQ(heads[2].error().message(), "generation_slot_project_required");
  EXPECT_FALSE(heads[3]);

  // The limit of 0 is the error for each project, the blank one included, so here the limit is
  // judged before the project ids.
  for (const auto& out_of_range : list_generation_slot_heads_of_projects(*t, projects, 0))
    EXPECT_EQ(out_of_range.error().message(), "generation_slot_limit_out_of_range");
  EXPECT_TRUE(list_generation_slot_heads_of_projects(*t, {}, 2).empty());
}

// A generation input of `project` on `node` whose stored input is the text `input`, as it
// stands (JSON or not).
void add_input(const testing::TestStore& t, const std::string& id, const std::string& project,
               const std::string& input, const std::string& requested_at) {
  const std::string node = "n";
  auto added = t.store->locked([&](sqlite::Connection& db) -> Result<std::int64_t> {
    // A plain insert, since append_generation_input takes a decoded JSON value and so could not
    // store a text that is not JSON.
    auto insert = db.prepare(
        "INSERT INTO generation_inputs(id,project_id,scene_id,node_id,input_json,requested_at) "
        "VALUES(?1,?2,'scene',?3,?4,?5)");
    if (!insert) return fail_from(insert);
    if (auto bound = sqlite::bind(*insert, id, project, node, input, requested_at); !bound)
      return fail_from(bound);
    return insert->run();
  });
  // ASSERT_TRUE returns only from this helper: the failure is recorded, but the calling test
  // carries on with its next row.
  ASSERT_TRUE(added) << added.error().message();
}

// The Run now rows of each asked slot revision: project p's inputs of road "run" naming the slot
// and the revision (2.0 is 2), in the order they were made (time, then the row added first),
// whatever the project holds beside.
TEST(GenerationInputsTest, RunNowRowsAreTheSlotRevisionsOwnInTheOrderMade) {
  auto t = memory_store();
  const std::string t1 = "2025-03-01T08:00:00.000Z";
  const std::string t2 = "2025-03-01T09:00:00.000Z";
  struct Row {
    const char* id;
    const char* project;
    std::string input;
    std::string at;
  };
  // "late" is inserted first but has the later time, so time outranks insertion; "first" and "tie"
  // share a time, so insertion decides between them. Most of the rest miss the revision s1/2 by a
  // single condition: revision, its type, slot, project, road, or a closing brace. "slot_not_text"
  // has the number 1 for its slot, which names no slot.
  const Row rows[] = {
      {"late", "p", R"({"requestId":"r2","revision":2,"road":"run","sent":true,"slotId":"s1"})",
       t2},
      {"first", "p", R"({"requestId":"r1","revision":2,"road":"run","sent":true,"slotId":"s1"})",
       t1},
      {"tie", "p", R"({"requestId":"r1","result":{},"revision":2.0,"road":"run","slotId":"s1"})",
       t1},
      {"older_revision", "p", R"({"requestId":"r0","revision":1,"road":"run","slotId":"s1"})", t1},
      {"revision_text", "p", R"({"requestId":"r7","revision":"2","road":"run","slotId":"s1"})", t1},
      {"other_slot", "p",
       R"({"requestId":"r3","revision":2,"road":"run","sent":true,"slotId":"s2"})", t1},
      {"other_project", "q",
       R"({"requestId":"r4","revision":2,"road":"run","sent":true,"slotId":"s1"})", t1},
      {"auto_road", "p", R"({"requestId":"r5","revision":2,"road":"auto","slotId":"s1"})", t1},
      {"not_json", "p", R"({"revision":2,"road":"run","slotId":"s1")", t1},
      {"slot_not_text", "p", R"({"requestId":"r6","revision":2,"road":"run","slotId":1})", t1},
  };
  for (const Row& row : rows)
    add_input(t, row.id, row.project, row.input, row.at);
  // The slots are asked out of order and two of the five have no rows. The answer has to keep one
  // list for each question, in the same position, with an empty one where nothing was found.
  const std::vector<SlotRevision> asked = {{"s1", 2}, {"none", 2}, {"s2", 2}, {"s1", 1}, {"s2", 1}};
  auto found = list_run_now_rows(*t, "p", asked);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::vector<std::string>> ids;
  for (const RunNowRows& slot : *found) {
    ids.emplace_back();
    for (const GenerationInputRecord& row : slot->rows)
      ids.back().push_back(row.id);
  }
  // For s1 at revision 2 the order is "first", "tie" (both 08:00, in order of insertion), then
  // "late" (09:00). "tie" is there although its revision is written 2.0.
  EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{
                     {"first", "tie", "late"}, {}, {"other_slot"}, {"older_revision"}, {}}));
}

// A slot's decision reads the slot and its rows and writes what it answers, in one
// transaction: a refusal writes nothing, and a slot of another project reads as none.
TEST(GenerationInputsTest, DecidingASlotRequestWritesOnlyWhatItAnswers) {
  auto t = memory_store();
  auto saved = save_generation_slot(*t, slot_save(std::nullopt, "ready"));
  ASSERT_TRUE(saved) << saved.error().message();
  // A trace as the host records it before a request goes out. Its road, slot id and revision are
  // what make it count as a Run now row of this slot the next time a decision is taken.
  const GenerationInputRecord trace{.id = "in1",
                                    .project_id = "p",
                                    .scene_id = "scene",
                                    .node_id = "n",
                                    .input = Value{{"requestId", "r1"},
                                                   {"revision", saved->revision},
                                                   {"road", "run"},
                                                   {"sent", true},
                                                   {"slotId", saved->id}},
                                    .requested_at = "2025-03-01T08:00:00.000Z"};
  // Starts at a number the store cannot hold here, so a later 0 shows that the callback ran and
  // was given no rows, not that it was never called.
  std::size_t rows_seen = 99;
  const auto write = [&](const std::optional<records::GenerationSlotRecord>& slot,
                         std::span<const GenerationInputRecord> rows)
      -> Result<std::optional<GenerationInputRecord>> {
    rows_seen = rows.size();
    // The callback itself turns a missing slot into an error: decide_slot_request passes none
    // along and leaves the verdict to the decision.
    if (!slot) return fail("no_slot");
    return std::optional(trace);
  };
  const SlotRevision revision{saved->id, saved->revision};
  auto decided = decide_slot_request(*t, "p", revision, write);
  ASSERT_TRUE(decided) << decided.error().diagnostic();
  EXPECT_EQ(rows_seen, 0u);
  // The slot id exists but belongs to "p", so for "q" the decision sees no slot. Its error comes
  // back unchanged, and the trace is not appended a second time.
  EXPECT_EQ(decide_slot_request(*t, "q", revision, write).error().message(), "no_slot");
  const auto refuse = [&](const std::optional<records::GenerationSlotRecord>&,
                          std::span<const GenerationInputRecord> rows)
      -> Result<std::optional<GenerationInputRecord>> {
    rows_seen = rows.size();
    return fail("refused");
  };
  EXPECT_EQ(decide_slot_request(*t, "p", revision, refuse).error().message(), "refused");
  // The refusing decision sees the row that the first one wrote. Had it been given the empty list
  // read before that write, this would be 0 and a second request could pass as the first.
  EXPECT_EQ(rows_seen, 1u);
  auto listed = list_generation_inputs(*t, GenerationInputQuery{"p", std::nullopt, std::nullopt});
  ASSERT_TRUE(listed);
  // Three decisions were taken and one row exists: the failures for "q" and from `refuse` added
  // nothing.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "in1");
}

// Which asked slots of project p are bound to a node gone from p's scene, as the project read
// answers the scene (a newer snapshot laid over the document's), where the save of that scene
// came after the slot's revision: a scene saved before it lacks nodes that were added on a canvas
// not saved since.
TEST(GenerationSlotsTest, SlotsBoundToMissingNodes) {
  const auto binding = [](const char* kind, const char* project, const char* scene,
                          const char* node) {
    return Value{{"kind", kind}, {"nodeId", node}, {"projectId", project}, {"sceneId", scene}};
  };
  // Slots of p, each bound to node n9 (which the scenes below lack) unless it says otherwise.
  const std::vector<std::pair<std::string, Value>> slots = {
      {"there", binding("scene.node", "p", "sc", "n1")},
      {"gone", binding("scene.node", "p", "sc", "n9")},
      {"other_scene", binding("scene.node", "p", "old", "n9")},
      {"other_kind", binding("asset", "p", "sc", "n9")},
      {"other_project", binding("scene.node", "q", "sc", "n9")},
      {"node_not_text",
       Value{{"kind", "scene.node"}, {"nodeId", 9}, {"projectId", "p"}, {"sceneId", "sc"}}},
      {"unbound", Value::object()},
      {"unreadable", binding("scene.node", "p", "sc", "n9")},  // its text is cut below
      {"not_asked", binding("scene.node", "p", "sc", "n8")},
      {"undated", binding("scene.node", "p", "sc", "n9")},  // its time is not one, below
      // Committed after every save below: its node is on a canvas not saved since.
      {"committed_later", binding("scene.node", "p", "sc", "n9")},
  };
  // The slots' revisions are saved at 08:15:30 (committed_later's at 10:15:30), the scenes at
  // 09:00 unless a case says otherwise.
  static constexpr const char* before = "2025-03-01T08:00:00+00:00";
  // Later than the slots' 08:15:30 and earlier than committed_later's 10:15:30, so one save time
  // puts the scene after the first group and before the last slot.
  static constexpr const char* after = "2025-03-01T09:00:00+00:00";
  // `gone` is the expected answer. The two times default to `after`, so a case that is only about
  // the scene's content need not give them.
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> snapshot;
    std::vector<std::string> gone;
    std::string document_saved_at = after;
    std::string snapshot_saved_at = after;
  };
  const std::string without_n9 = R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"}]}})";
  // Across the cases only the slot "gone" can be reported. The offsets work out as follows:
  // 09:00+01:00 is 08:00 UTC, before the slot's 08:15:30, though its text sorts after it;
  // 07:30-01:00 is 08:30 UTC, after it, though its text sorts before. The "nanosecond" case has
  // ten fraction digits, 1.9 ns, and still counts as later.
  const Case cases[] = {
      {"a node there, a node gone",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n2"}]},"title":"t"})",
       std::nullopt,
       {"gone"}},
      {"nodes that are not objects, ids that are not texts",
       R"({"canvasScene":{"id":"sc","nodes":["n9",{"id":9},{"nodeId":"n9"},{"id":"n1"}]}})",
       std::nullopt,
       {"gone"}},
      {"every node there",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}]}})",
       std::nullopt,
       {}},
      {"another scene id",
       R"({"canvasScene":{"id":"new","nodes":[{"id":"n1"}]}})",
       std::nullopt,
       {}},
      {"no canvasScene", R"({"title":"t"})", std::nullopt, {}},
      {"no nodes array", R"({"canvasScene":{"id":"sc","nodes":{"n1":{}}}})", std::nullopt, {}},
      {"a document that does not read",
       R"({"canvasScene":{"id":"sc","nodes":[]})",
       std::nullopt,
       {}},
      {"a newer snapshot without the node",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":1}})",
       R"({"id":"sc","nodes":[{"id":"n1"}],"revision":5})",
       {"gone"}},
      {"a newer snapshot with the node",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"}],"revision":1}})",
       R"({"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":5})",
       {}},
      {"an older snapshot with the node",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"}],"revision":5}})",
       R"({"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":1})",
       {"gone"}},
      // The node was added and the slot committed; the canvas has not been saved since.
      {"a scene saved before the slot, without the node", without_n9, std::nullopt, {}, before},
      // The node was deleted; the canvas has not been saved since.
      {"a scene saved before the slot, with the node",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}]}})",
       std::nullopt,
       {},
       before},
      {"a scene saved as the slot was", without_n9, std::nullopt, {}, "2025-03-01T08:15:30+00:00"},
      // The times are read as instants, whatever their form.
      {"the same instant written otherwise", without_n9, std::nullopt, {}, "2025-03-01T08:15:30Z"},
      {"an earlier instant at another offset",
       without_n9,
       std::nullopt,
       {},
       "2025-03-01T09:00:00+01:00"},
      {"a later instant at another offset",
       without_n9,
       std::nullopt,
       {"gone"},
       "2025-03-01T07:30:00-01:00"},
      {"a nanosecond later", without_n9, std::nullopt, {"gone"}, "2025-03-01t08:15:30.0000000019z"},
      {"a save time that is not one", without_n9, std::nullopt, {}, "2025-03-01 9:00"},
      // The time of the scene read counts, the snapshot's when it is laid over.
      {"a newer snapshot saved before the slot, over a document saved after it",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":1}})",
       R"({"id":"sc","nodes":[{"id":"n1"}],"revision":5})",
       {},
       after,
       before},
      {"a newer snapshot saved after the slot, over a document saved before it",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":1}})",
       R"({"id":"sc","nodes":[{"id":"n1"}],"revision":5})",
       {"gone"},
       before,
       after},
      {"an older snapshot saved after the slot, under a document saved before it",
       R"({"canvasScene":{"id":"sc","nodes":[{"id":"n1"}],"revision":5}})",
       R"({"id":"sc","nodes":[{"id":"n1"},{"id":"n9"}],"revision":1})",
       {},
       before,
       after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = memory_store();
    ASSERT_TRUE(create_project(*t, "p", "p", 1, Value::object()));
    // Runs one statement with two bound texts. What ?1 and ?2 mean is up to each statement: below
    // they are first document and time, then project id and time.
    const auto update = [&](const char* sql, const std::string& first, const std::string& second) {
      auto updated = t.store->locked([&](sqlite::Connection& db) -> Result<std::int64_t> {
        auto statement = db.prepare(sql);
        if (!statement) return fail_from(statement);
        if (auto bound = sqlite::bind(*statement, first, second); !bound) return fail_from(bound);
        return statement->run();
      });
      ASSERT_TRUE(updated) << updated.error().message();
    };
    // No WHERE is needed, as the store holds the one project just created. Writing the text
    // directly also lets a case store a document that does not parse.
    update("UPDATE projects SET document_json=?1,updated_at=?2", c.document, c.document_saved_at);
    if (c.snapshot) {
      ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 0, json::parse(*c.snapshot).value()));
      // Has to follow the upsert, since an UPDATE changes nothing until the snapshot's row exists.
      // It replaces the snapshot's time with the one the case wants.
      update("UPDATE scene_snapshots SET updated_at=?2 WHERE project_id=?1", "p",
             c.snapshot_saved_at);
    }
    std::vector<std::string> asked;
    for (const auto& [id, object_binding] : slots) {
      // Moves the clock from 08:15:30 to 10:15:30. This works only because committed_later is the
      // last slot in the list: any slot after it would be saved at the later time too.
      if (id == "committed_later") t.clock->advance(std::chrono::hours(2));
      auto save = slot_save(std::nullopt, "ready");
      // A new slot keeps the id it is given, which lets the expected answers name the slots; the
      // id doubles as instance key so that each is a place of its own.
      save.id = id;
      save.instance_key = id;
      save.object_binding = object_binding;
      ASSERT_TRUE(save_generation_slot(*t, save));
      // "not_asked" is bound to n8, which none of the scenes holds, so it would be reported if the
      // answer covered the project's slots and not just those named.
      if (id != "not_asked") asked.push_back(id);
    }
    // Both texts are spoiled after the saves, which write proper ones. Each of the two slots is
    // otherwise bound just like "gone", so only the unreadable binding or time keeps it out of the
    // answer.
    t.exec("UPDATE generation_slots SET object_binding_json='{\"kind\":' WHERE id='unreadable'");
    t.exec("UPDATE generation_slots SET updated_at='soon' WHERE id='undated'");
    // An id that no slot has is passed over in silence, without failing the call.
    asked.push_back("no_such_slot");
    auto gone = slots_bound_to_missing_nodes(*t, "p", asked);
    ASSERT_TRUE(gone) << gone.error().message();
    EXPECT_EQ(*gone, c.gone);
    // With no slots asked the answer is an empty list, also in the cases whose document does not
    // read.
    EXPECT_EQ(slots_bound_to_missing_nodes(*t, "p", {}).value(), std::vector<std::string>());
  }
}

}  // namespace
}  // namespace pelm::store
