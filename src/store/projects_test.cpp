/*
 * Pins down how projects are created, read, saved, listed and deleted, each test working on its
 * own in-memory store with a hand-driven clock and predictable uuids. A project starts at revision
 * 0 and a save moves it up by one, so the revisions passed in follow from the writes made before
 * them. States that the write functions would not produce, such as broken JSON or a column of the
 * wrong type, are put in with raw SQL. The reads are then checked for the overlaid scene or for
 * the exact failure code.
 */
#include "store/projects.hpp"

#include <gtest/gtest.h>

#include "store/assets.hpp"
#include "store/outbox.hpp"
#include "store/scene_persistence.hpp"
#include "store/store_test_support.hpp"

#include "json/test_support.hpp"

namespace pelm::store {
namespace {

using json::Value;
using testing::memory_store;
using testing::seq_uuid;

using json::testing::json_of;

// The store's uuid source counts from 1 and its clock stands still, so the generated id and both
// timestamps can be compared with fixed text.
TEST(ProjectsTest, CreateGeneratesIdAndReadsBack) {
  auto t = memory_store();
  auto created = create_project(*t, std::nullopt, "First", 1, json_of(R"({"title":"First"})"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id, "project_" + seq_uuid(1));
  EXPECT_EQ(created->name, "First");
  EXPECT_EQ(created->schema_version, 1);
  EXPECT_EQ(created->revision, 0);
  EXPECT_EQ(created->document, json_of(R"({"title":"First"})"));
  EXPECT_EQ(created->created_at, "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(created->updated_at, created->created_at);

  auto got = get_project(*t, created->id);
  ASSERT_TRUE(got && *got);
  // Comparing the encoded JSON checks all encoded members of the two records at once: create must
  // answer what a later read finds.
  EXPECT_EQ(json::write(records::encode_project_record(**got)),
            json::write(records::encode_project_record(*created)));
  // An unknown id is a successful read holding no record, not a failure; value() relies on that.
  EXPECT_EQ(get_project(*t, "missing").value(), std::nullopt);
}

TEST(ProjectsTest, WritesAppendTheirEventWithTheStoredProject) {
  auto t = memory_store();
  // The payload function may dereference its argument unchecked, since after a create it is given
  // the stored project. Only a delete hands it null.
  const ProjectOutboxEvent created_event{
      "dev", "project.created", true,
      [](const records::ProjectRecord* stored) { return records::encode_project_record(*stored); }};
  auto created = create_project(*t, "p1", "A", 1, json_of(R"({"title":"A"})"), &created_event);
  ASSERT_TRUE(created) << created.error().message();
  // The payload is the revision after the write: the save expects 0 and stores 1, so the row must
  // carry 1. A payload built before the update would carry 0.
  const ProjectOutboxEvent saved_event{
      "dev", "project.saved", true,
      [](const records::ProjectRecord* stored) { return Value(stored->revision); }};
  ASSERT_TRUE(save_project(*t, "p1", 0, json_of(R"({"title":"B"})"), &saved_event));
  // row_names_project is false because the project row no longer exists once the delete is done.
  // The payload records whether it was given null, which is how a delete calls it.
  const ProjectOutboxEvent deleted_event{
      "dev", "project.deleted", false,
      [](const records::ProjectRecord* stored) { return Value(stored == nullptr); }};
  // The save above moved the project from revision 0 to 1, so the delete has to expect 1.
  ASSERT_TRUE(delete_project(*t, "p1", 1, &deleted_event));

  // The clock has not moved since the writes, so this also shows that new rows are due at once.
  // They come back in the order they were written.
  auto listed = list_due_outbox_items(*t, t.clock->now(), 10);
  ASSERT_TRUE(listed) << listed.error().message();
  const auto& due = listed->items;
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due[0].operation_type, "project.created");
  EXPECT_EQ(due[0].payload["name"], "A");
  EXPECT_EQ(due[0].project_id, std::nullopt);  // the project is gone: its rows let go of it
  EXPECT_EQ(due[1].payload, Value(1));
  EXPECT_EQ(due[2].payload, Value(true));
  EXPECT_EQ(due[2].project_id, std::nullopt);

  // A conflicting write appends nothing.
  ASSERT_TRUE(create_project(*t, "p2", "A", 1, Value::object()));
  // Revision 5 is expected while p2 is stored at 0, so the save conflicts and its event goes with
  // it. Creating p2 without an event added no row either, which leaves the earlier 3.
  EXPECT_FALSE(save_project(*t, "p2", 5, Value::object(), &saved_event));
  EXPECT_EQ(list_due_outbox_items(*t, t.clock->now(), 10)->items.size(), 3u);
}

// The second create neither overwrites nor renames the first project; the caller sees SQLite's own
// constraint message rather than a project failure code.
TEST(ProjectsTest, CreateWithTakenIdFails) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  auto again = create_project(*t, "p", "b", 1, Value::object());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: projects.id");
}

// Only a string title names the project, and an empty string counts as one. A missing title, a
// number, null, or a document that is no object at all gives the untitled name, never the name
// held before.
TEST(ProjectsTest, SaveNamesProjectAfterStringTitle) {
  struct Case {
    const char* document;
    const char* name;
  };
  const Case cases[] = {
      {R"({"title":"Poster"})", "Poster"},
      {R"({"title":""})", ""},
      {R"({})", "未命名项目"},
      {R"({"title":7})", "未命名项目"},
      {R"({"title":null})", "未命名项目"},
      {R"(["title"])", "未命名项目"},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps the expected revision at 0 and the result at 1.
    auto t = memory_store();
    ASSERT_TRUE(create_project(*t, "p", "before", 1, Value::object()));
    auto saved = save_project(*t, "p", 0, json_of(c.document));
    ASSERT_TRUE(saved) << c.document;
    EXPECT_EQ(saved->name, c.name) << c.document;
    EXPECT_EQ(saved->revision, 1);
    EXPECT_EQ(saved->document, json_of(c.document));
  }
}

TEST(ProjectsTest, SaveStampsUpdatedAtAndKeepsCreatedAt) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  // 08:15:30 plus 1500 ms is 08:15:31.500. The fraction is written only when there is one, as the
  // created_at without it shows.
  t.clock->advance(std::chrono::milliseconds(1500));
  auto saved = save_project(*t, "p", 0, Value::object());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->created_at, "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(saved->updated_at, "2025-03-01T08:15:31.500+00:00");
}

// One create and one save leave p at revision 1, so 0 is behind, 2 is ahead and -1 matches
// nothing. The last case passes the right number with an unknown id and gets the same code, so
// callers can't tell a missing project from a stale one.
TEST(ProjectsTest, StaleOrMissingRevisionConflictsAndChangesNothing) {
  struct Case {
    const char* id;
    std::int64_t revision;
  };
  const Case cases[] = {{"p", 0}, {"p", 2}, {"p", -1}, {"missing", 1}};
  for (const Case& c : cases) {
    auto t = memory_store();
    ASSERT_TRUE(create_project(*t, "p", "a", 1, json_of(R"({"v":0})")));
    ASSERT_TRUE(save_project(*t, "p", 0, json_of(R"({"v":1})")));

    auto saved = save_project(*t, c.id, c.revision, json_of(R"({"v":2})"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "project_revision_conflict");
    auto deleted = delete_project(*t, c.id, c.revision);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "project_revision_conflict");

    // Reads p even when the case named another id, so a write that matched on the revision alone
    // would show up here.
    auto stored = get_project(*t, "p");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->revision, 1);
    EXPECT_EQ((*stored)->document, json_of(R"({"v":1})"));
  }
}

// The updates fall at 0 s for a, 1 s for b and 2 s for c; the save then stamps a at 3 s. Newest
// first gives a, c, b, which differs from both the order of creation and its reverse.
TEST(ProjectsTest, ListsNewestUpdateFirst) {
  auto t = memory_store();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(create_project(*t, id, id, 1, Value::object()));
    t.clock->advance(std::chrono::seconds(1));
  }
  ASSERT_TRUE(save_project(*t, "a", 0, Value::object()));

  auto projects = list_projects(*t);
  ASSERT_TRUE(projects);
  std::vector<std::string> ids;
  for (const auto& p : *projects)
    ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));

  // The summaries must follow the same order as the full list, with a at revision 1 after its
  // save.
  auto summaries = list_project_summaries(*t);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 3u);
  EXPECT_EQ((*summaries)[0].id, "a");
  EXPECT_EQ((*summaries)[0].revision, 1);
  EXPECT_EQ((*summaries)[2].id, "b");
}

// The overlay exists only in what a read returns. The stored document gains no scene until a save
// puts one there.
TEST(ProjectsTest, ReadsOverlayANewerSnapshotWithoutWritingIt) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, json_of(R"({"title":"a"})")));
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 1, json_of(R"({"id":"s","revision":1})")));

  auto got = get_project(*t, "p");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->document, json_of(R"({"canvasScene":{"id":"s","revision":1},"title":"a"})"));
  // Looks at the column itself, because any read through the store would show the overlaid scene.
  EXPECT_EQ(t.text("SELECT document_json FROM projects"), R"({"title":"a"})");
  auto listed = list_projects(*t);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).document, (*got)->document);

  // The document's own scene wins when it is newer.
  ASSERT_TRUE(save_project(*t, "p", 0, json_of(R"({"canvasScene":{"revision":5}})")));
  // The document's scene at revision 5 beats the snapshot's 1, so the saved document comes back
  // unchanged.
  got = get_project(*t, "p");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->document, json_of(R"({"canvasScene":{"revision":5}})"));
}

// An array has no place for a "canvasScene" member, so laying a snapshot over it must fail. With
// no snapshot there is nothing to lay over it, and the same array reads back as stored.
TEST(ProjectsTest, DocumentThatIsNotAnObjectFailsOnlyWithASnapshot) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, json_of("[1,2]")));
  auto plain = get_project(*t, "p");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->document, json_of("[1,2]"));

  // Even an empty scene at revision 0 is enough to call for the overlay.
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 0, Value::object()));
  auto got = get_project(*t, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "project_document_invalid");
  auto listed = list_projects(*t);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "project_document_invalid");
}

// Takes one bad column at a time: the document, then the revision, then the snapshot's scene.
// Damage in the document or the scene gives the same code, while a wrong column type is reported
// with its position and name.
TEST(ProjectsTest, UndecodableColumnsFailReadsAndLists) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "good", "g", 1, Value::object()));
  ASSERT_TRUE(create_project(*t, "bad", "b", 1, Value::object()));
  t.exec("UPDATE projects SET document_json='{broken' WHERE id='bad'");
  auto got = get_project(*t, "bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "deserialize_repository_json");
  // The failure keeps the underlying error as its cause, so the reason for the broken text is not
  // lost behind the code.
  ASSERT_NE(got.error().cause(), nullptr);
  // One unreadable document fails the whole list; the good project is not returned alone. The
  // summaries still succeed, because they never decode documents.
  EXPECT_FALSE(list_projects(*t));
  EXPECT_TRUE(list_project_summaries(*t));

  // The document is made valid again so that the revision is the only thing left to fail. SQLite
  // stores text in an integer column when it can't be converted to a number, hence the type check
  // on reading.
  t.exec("UPDATE projects SET document_json='{}', revision='one' WHERE id='bad'");
  got = get_project(*t, "bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "invalid column type: column 3 (revision) holds text, expected integer");

  ASSERT_TRUE(create_project(*t, "snap", "s", 1, Value::object()));
  t.exec("INSERT INTO scene_snapshots VALUES('snap',0,'nope','t')");
  got = get_project(*t, "snap");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "deserialize_repository_json");
}

// The read that leaves the document as text answers what the value read answers: the same
// record and document (the snapshot laid over it or not), the scene's place in the text, and
// the same failures. Stored texts are set by hand, blanks and doubled members included.
TEST(ProjectsTest, ReadAsTextAnswersWhatTheValueReadAnswers) {
  // A case without a snapshot gets no snapshot row at all, which differs from a snapshot holding
  // an empty object.
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> snapshot;
  };
  // The scene revisions meet from both sides and level: 1 against a snapshot's 2, 5 against 2, and
  // 2 against 2 with only updatedAt to decide. In blanks_and_doubled the snapshot's 2 lies between
  // the doubled scenes' 1 and 3, so a reader that took the first and one that took the last would
  // choose differently. The byte 0xff in bad_utf8 can't occur in valid UTF-8.
  const Case cases[] = {
      {"no_snapshot", R"({"canvasScene":{"id":"s","nodes":[{"id":"n"}],"revision":2},"title":"a"})",
       std::nullopt},
      {"no_scene", R"({"title":"a"})", std::nullopt},
      {"older_scene", R"({"a":1,"canvasScene":{"revision":1,"nodes":[]},"z":[2]})",
       R"({"revision":2,"nodes":[{"id":"m"}]})"},
      {"newer_scene", R"({"canvasScene":{"revision":5}})", R"({"revision":2})"},
      {"same_revision_by_time", R"({"canvasScene":{"revision":2,"updatedAt":"b"}})",
       R"({"revision":2,"updatedAt":"c"})"},
      {"scene_added", R"({"title":"a"})", R"({"revision":0})"},
      {"scene_added_to_empty", " { } ", R"({"revision":0})"},
      {"scene_not_object", R"({"canvasScene":7,"x":null})", R"({"revision":0})"},
      {"snapshot_not_object", R"({"canvasScene":{"revision":-3}})", "[1]"},
      {"blanks_and_doubled",
       R"( { "canvasScene" : {"revision":1} , "canvasScene": {"revision":3} } )",
       R"( {"revision":2} )"},
      {"document_not_object", "[1,2]", std::nullopt},
      {"document_not_object_with_snapshot", "[1,2]", R"({})"},
      {"document_broken", "{broken", std::nullopt},
      {"snapshot_broken", R"({"canvasScene":{}})", "nope"},
      {"bad_utf8", "{\"t\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = memory_store();
    ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
    // Makes an SQL string literal, in which a single quote is written twice.
    auto quoted = [](const std::string& text) {
      std::string out = "'";
      for (const char ch : text)
        out += ch == '\'' ? std::string("''") : std::string(1, ch);
      return out + "'";
    };
    // The update needs no WHERE, as p is the only project. It replaces the placeholder document,
    // since create_project takes a parsed value and could not store broken text or chosen blanks.
    t.exec("UPDATE projects SET document_json=" + quoted(c.document));
    if (c.snapshot) {
      t.exec("INSERT INTO scene_snapshots VALUES('p',0," + quoted(*c.snapshot) + ",'t')");
    }
    const auto value = get_project(*t, "p");
    const auto text = get_project_text(*t, "p");
    // From here on both reads have succeeded or both have failed, so testing one of them is
    // enough.
    ASSERT_EQ(text.has_value(), value.has_value()) << c.name;
    if (!value) {
      EXPECT_EQ(text.error().message(), value.error().message()) << c.name;
      continue;
    }
    ASSERT_TRUE(*value && *text) << c.name;
    const records::ProjectRecord& read = **value;
    const ProjectText& got = **text;
    // Compares values, not characters: the text may keep blanks and doubled members that the
    // parsed document no longer has.
    EXPECT_EQ(json::parse(got.document.text).value(), read.document) << c.name;
    // The text read leaves the record's document null, so the copy's is cleared before the other
    // members are compared.
    records::ProjectRecord record = read;
    record.document = nullptr;
    EXPECT_EQ(records::encode_project_record(got.record), records::encode_project_record(record))
        << c.name;
    // Null when the document is not an object or has no scene; the text read must then give no
    // place for one. Objects are checked for first, as some cases hold an array.
    const Value* scene = read.document.is_object() && read.document.contains("canvasScene")
                             ? &read.document["canvasScene"]
                             : nullptr;
    ASSERT_EQ(got.document.scene.has_value(), scene != nullptr) << c.name;
    if (scene != nullptr) {
      // The place is a pair of offsets into the text, the end exclusive. In
      // {"canvasScene":{"revision":5}} the scene runs from 15 to 29, and cutting out those 14
      // characters must give JSON that parses to the same scene.
      const auto [begin, end] = *got.document.scene;
      EXPECT_EQ(json::parse(got.document.text.substr(begin, end - begin)).value(), *scene)
          << c.name;
    }
  }
  auto t = memory_store();
  // An unknown id answers as in get_project: success with no value.
  const auto none = get_project_text(*t, "p");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A list decodes and overlays each project before the next one: the first project in list
// order that fails names the failure, whichever step it fails in.
TEST(ProjectsTest, ListFailsWithTheFirstFailingProjectInOrder) {
  // The two projects fail in different steps: "newer" parses but can't take its snapshot, "older"
  // doesn't parse. Decoding all rows before overlaying any would report the older one's parse
  // failure first.
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "older", "o", 1, Value::object()));
  t.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(create_project(*t, "newer", "n", 1, json_of("[1]")));
  ASSERT_TRUE(upsert_scene_snapshot(*t, "newer", 0, Value::object()));
  t.exec("UPDATE projects SET document_json='{broken' WHERE id='older'");

  auto listed = list_projects(*t);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "project_document_invalid");

  // Moving "newer" back to the year 2000 puts it last, so the other failure is now met first. The
  // outcome follows list order, not the kind of failure.
  t.exec("UPDATE projects SET updated_at='2000-01-01T00:00:00+00:00' WHERE id='newer'");
  listed = list_projects(*t);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "deserialize_repository_json");
}

// Rows in other tables meet different ends: snapshots and scene operations are deleted, assets and
// outbox rows stay with a null project.
TEST(ProjectsTest, DeleteCascadesSnapshotsAndDetachesAssetsAndOutbox) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  ASSERT_TRUE(upsert_scene_snapshot(*t, "p", 0, Value::object()));
  t.exec(
      "INSERT INTO scene_operations VALUES('p','op','s',0,1,'[]','t');"
      "INSERT INTO generation_inputs VALUES('in','p','s','n','{}','t');");
  ASSERT_TRUE(register_asset(*t, testing::new_asset("p", "h")));
  ASSERT_TRUE(append_outbox_item(*t, "p", "dev", "project.saved", Value::object(), std::nullopt));

  ASSERT_TRUE(delete_project(*t, "p", 0));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_snapshots"), 0);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM scene_operations"), 0);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets WHERE project_id IS NULL"), 1);
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM sync_outbox WHERE project_id IS NULL"), 1);
  // Generation inputs are neither deleted nor detached: the row still names the project that is
  // gone.
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM generation_inputs WHERE project_id='p'"), 1);
}

// Detaching an asset whose file is already catalogued without a project would duplicate that
// row; the project's copy goes and the global row stays.
TEST(ProjectsTest, DeleteDropsAssetRowsThatWouldDuplicateAGlobalRow) {
  auto t = memory_store();
  ASSERT_TRUE(create_project(*t, "p", "a", 1, Value::object()));
  // File "h" is registered for the project and again without one, giving two rows, while "other"
  // belongs to the project alone. Only the first would become a duplicate once detached.
  auto twin_row = register_asset(*t, testing::new_asset("p", "h"));
  auto own_row = register_asset(*t, testing::new_asset("p", "other"));
  auto global_row = register_asset(*t, testing::new_asset(std::nullopt, "h"));
  ASSERT_TRUE(twin_row && own_row && global_row);

  // A conflicting revision deletes nothing, the twin included.
  ASSERT_FALSE(delete_project(*t, "p", 3));
  EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM assets"), 3);

  ASSERT_TRUE(delete_project(*t, "p", 0));
  // Of the three rows the project's "h" is gone, "other" remains without a project and the global
  // "h" is untouched.
  EXPECT_EQ(get_asset(*t, twin_row->id).value(), std::nullopt);
  auto kept = get_asset(*t, own_row->id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->project_id, std::nullopt);
  EXPECT_TRUE(get_asset(*t, global_row->id).value().has_value());
}

}  // namespace
}  // namespace pelm::store
