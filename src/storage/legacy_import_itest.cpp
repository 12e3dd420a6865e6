/*
 * Runs the legacy import, the text-record sync and the start-up count on a store and a folder
 * tree, and checks the lists and files they leave. Each test fills a StorageFixture with list
 * values, files, scenes or rows, calls an entry point with the fixture's parts and reads the state
 * back by key or path. Several tests call twice, since a repeat must add nothing. The fixture's
 * clock makes the times in entries exact.
 */
#include <gtest/gtest.h>

#include "storage/legacy_import.hpp"
#include "storage/test_support.hpp"
#include "storage/text_records.hpp"
#include "store/assets.hpp"
#include "store/projects.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::StorageFixture;

// The pointer leads into the given list, so that list must outlive it. The first match wins; an
// entry without an id reads as "".
const Value* entry_with_id(const Value& list, std::string_view id) {
  for (const auto& entry : list) {
    if (entry.value("id", "") == id) return &entry;
  }
  return nullptr;
}

// A failed read and a missing entry both give -1, so equal revisions prove that nothing was saved
// only where the entry is known to exist.
std::int64_t revision_of(const StorageFixture& fx, std::string_view key) {
  auto entry = store::get_workspace_state(fx.store(), key);
  return entry && *entry ? (*entry)->revision : -1;
}

// Of four tasks two come through: the one with an empty id and the one with none are left out, as
// entries are matched by id.
TEST(LegacyImport, ImportsTasksOnceAndMapsTheirKinds) {
  StorageFixture fx;
  fx.set_state(kLegacyTasksKey, Value::parse(R"([
    {"id":"t1","kind":"asset","title":"old","text":"hello there"},
    {"id":"t2","prompt":"p","outputText":"out"},
    {"id":"","kind":"script"},
    {"kind":"script"}
  ])"));
  migrate_legacy_frontend_storage(fx.parts());
  const Value first = fx.state(kGlobalBucketKey);
  ASSERT_EQ(first.size(), 2u);

  const Value* t1 = entry_with_id(first, "t1");
  ASSERT_NE(t1, nullptr);
  EXPECT_EQ((*t1)["kind"], "image");
  EXPECT_EQ((*t1)["type"], "image");
  EXPECT_EQ((*t1)["title"], "old");
  EXPECT_EQ((*t1)["status"], "success");
  EXPECT_EQ((*t1)["model"], "text-model");
  EXPECT_EQ((*t1)["text"], "hello there");
  EXPECT_EQ((*t1)["createdAt"], time::unix_millis(fx.clock().now()));
  EXPECT_FALSE(t1->contains("textFilePath"));  // not a text entry: left to itself

  const Value* t2 = entry_with_id(first, "t2");
  ASSERT_NE(t2, nullptr);
  // A task without a kind becomes a text entry; its text comes from outputText, as it has no text
  // of its own.
  EXPECT_EQ((*t2)["kind"], "text");
  EXPECT_EQ((*t2)["title"], "生成记录");
  EXPECT_EQ((*t2)["text"], "out");
  EXPECT_EQ((*t2)["textFileName"], "t2.txt");
  // Only the end is compared, since header lines come before the prompt and result sections.
  EXPECT_TRUE(fx.read("bucket/text/t2.txt").ends_with("【请求内容】\np\n\n【生成结果】\nout"));

  // A second run (which also reads back the record files the first one wrote) adds nothing.
  const auto revision = revision_of(fx, kGlobalBucketKey);
  // Time moves on so that an entry built or stamped anew would differ in createdAt and fail the
  // comparison below.
  fx.clock().advance(std::chrono::seconds(5));
  migrate_legacy_frontend_storage(fx.parts());
  EXPECT_EQ(fx.state(kGlobalBucketKey), first);
  EXPECT_EQ(revision_of(fx, kGlobalBucketKey), revision);
}

// Shows how a record file finds its entry: by its 记录ID line, as a.txt finds "short", or, without
// one, by the file name less its extension, as for note.txt, which becomes a new third entry.
TEST(LegacyImport, LinksAndImportsTextRecordFiles) {
  StorageFixture fx;
  fx.set_state(kGlobalBucketKey, Value::parse(R"([
    {"id":"short","kind":"image","text":"ok"},
    {"id":"long","kind":"image","text":"kept text","textFilePath":"/elsewhere/long.txt"}
  ])"));
  fx.put("bucket/text/note.txt", "just a loose line\n");
  fx.put("bucket/text/NOTE.TXT", "ignored: the extension test is exact\n");
  fx.put("bucket/text/a.txt", "记录ID: short\n【生成结果】\nfrom file\n");
  fx.put("bucket/text/b.txt", "记录ID: long\n【生成结果】\nfrom file\n");
  // These two bytes are not valid UTF-8; the file must be passed over without stopping the import
  // of the others.
  fx.put("bucket/text/bad.txt", std::string("\xff\xfe", 2));

  migrate_legacy_frontend_storage(fx.parts());
  const Value list = fx.state(kGlobalBucketKey);
  ASSERT_EQ(list.size(), 3u);

  const Value* shorter = entry_with_id(list, "short");
  // The file's nine characters replace the two of "ok", in outputText as well, although the entry
  // is an image: the link goes by id, not by kind.
  EXPECT_EQ((*shorter)["text"], "from file");
  EXPECT_EQ((*shorter)["outputText"], "from file");
  EXPECT_EQ((*shorter)["textFilePath"], (fx.root() / "bucket" / "text" / "a.txt").string());
  EXPECT_EQ((*shorter)["textFileName"], "a.txt");

  const Value* longer = entry_with_id(list, "long");
  // This text is as long as the file's, and the entry already has a path; both stay as they were.
  EXPECT_EQ((*longer)["text"], "kept text");
  EXPECT_EQ((*longer)["textFilePath"], "/elsewhere/long.txt");

  const Value* note = entry_with_id(list, "note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["title"], "note · 文本");
  EXPECT_EQ((*note)["text"], "just a loose line");
  EXPECT_EQ((*note)["kind"], "text");
  EXPECT_EQ((*note)["model"], "text-model");
  EXPECT_EQ(entry_with_id(list, "NOTE"), nullptr);
  EXPECT_EQ(entry_with_id(list, "bad"), nullptr);
}

// Covers three places for a link: a file in the text bucket, a whole project folder, and a scene
// file in a real project folder. real.txt is the control that shows the scan ran.
TEST(LegacyImport, LinksInTheTextBucketAndUnderProjectsAreNotFollowed) {
  // Files of the user elsewhere, reached only through links.
  StorageFixture fx;
  fx.put("outside/secret.txt", "记录ID: leaked\n【生成结果】\nprivate key\n");
  const std::string scene = R"({"projectId":"px","title":"X",
      "nodes":[{"id":"stolen","data":{"outputText":"private notes"}}]})";
  fx.put("outside/project/canvas_scene.json", scene);
  fx.put("outside/scene.json", scene);
  fx.put("bucket/text/real.txt", "记录ID: real\n【生成结果】\nmine\n");
  fs::create_symlink(fx.root() / "outside" / "secret.txt", fx.root() / "bucket/text/leak.txt");
  fs::create_directories(fx.root() / "projects" / "p3");
  fs::create_directory_symlink(fx.root() / "outside" / "project", fx.root() / "projects/linked");
  fs::create_symlink(fx.root() / "outside" / "scene.json",
                     fx.root() / "projects/p3/canvas_scene.json");

  migrate_legacy_frontend_storage(fx.parts());
  const Value list = fx.state(kGlobalBucketKey);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "real");
  EXPECT_EQ(list[0]["text"], "mine");
  EXPECT_FALSE(fx.exists("bucket/text/stolen.txt"));
  // The sync of a saved list scans the same folders.
  const auto synced = sync_text_bucket_records(
      fx.parts(), Value::parse(R"([{"id":"t","kind":"text","projectId":"px","prompt":"p"}])"));
  // The entry belongs to px and has no text, so the linked scene's output is what could have
  // filled it.
  EXPECT_FALSE(synced.value[0].contains("text"));
  EXPECT_FALSE(fx.exists("bucket/text/stolen.txt"));
}

// One row shares its id with a list entry and the other is new, so the library grows from one
// entry to two.
TEST(LegacyImport, AppendsAssetRowsToTheAssetLibrary) {
  StorageFixture fx;
  fx.set_state(kAssetLibraryKey, Value::parse(R"([{"id":"asset_known"}])"));
  auto known = store::testing::new_asset(std::nullopt, "h0");
  known.id = "asset_known";
  ASSERT_TRUE(store::register_asset(fx.store(), known));
  auto fresh = store::testing::new_asset(std::nullopt, "h1", "pic.png");
  fresh.width = 4;
  auto registered = store::register_asset(fx.store(), fresh);
  ASSERT_TRUE(registered);

  migrate_legacy_frontend_storage(fx.parts());
  const Value library = fx.state(kAssetLibraryKey);
  ASSERT_EQ(library.size(), 2u);
  const Value* entry = entry_with_id(library, registered->id);
  ASSERT_NE(entry, nullptr);
  // The whole entry is compared: a measure the row lacks, here height and duration, appears as
  // null and is not left out.
  EXPECT_EQ(*entry,
            Value::parse(R"({"createdAt":)" + std::to_string(time::unix_millis(fx.clock().now())) +
                         R"(,"data":{"durationMs":null,"height":null,
                                 "relativePath":"image/h1.png","width":4},"hash":"h1",
                                 "id":")" +
                         registered->id +
                         R"(","kind":"image","mime":"image/png","name":"pic.png",
                                 "size":3,"type":"image"})"));
  const auto revision = revision_of(fx, kAssetLibraryKey);
  migrate_legacy_frontend_storage(fx.parts());
  EXPECT_EQ(revision_of(fx, kAssetLibraryKey), revision);
}

// Gives each test three scene files. In p1, n1 has an id and an output, n2's output is blank and
// the last node has no id. The broken scene must not stop the others from being read.
class TextBucketSync : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.put("projects/p1/canvas_scene.json", R"({"projectId":"p1","title":"Plan · 画布",
      "nodes":[{"id":"n1","data":{"outputText":"  scene output  ","modelId":"m1","prompt":"q"}},
               {"id":"n2","data":{"outputText":"   "}},
               {"data":{"outputText":"no id"}}]})");
    fx.put("projects/p2/canvas_scene.json", R"({"projectId":"p2","title":"Other",
      "nodes":[{"id":"n9","data":{"outputText":"other output"}}]})");
    fx.put("projects/broken/canvas_scene.json", "{not json");
  }
  StorageFixture fx;
};

// A value that is not an array ends the list part alone: the scenes are still read and their
// records written.
TEST_F(TextBucketSync, WritesRecordsForSceneNodes) {
  const auto synced = sync_text_bucket_records(fx.parts(), Value("not a list"));
  EXPECT_EQ(synced.value, "not a list");
  EXPECT_FALSE(synced.changed);
  const auto n1 = parse_text_record_file(fx.read("bucket/text/n1.txt"));
  // The ending "· 画布" of the scene title is swapped for "· 文本".
  EXPECT_EQ(n1.title, "Plan · 文本");
  EXPECT_EQ(n1.model, "m1");
  EXPECT_EQ(n1.record_id, "n1");
  EXPECT_EQ(n1.prompt, "q");
  EXPECT_EQ(n1.output, "scene output");
  EXPECT_TRUE(fx.exists("bucket/text/n9.txt"));
  EXPECT_FALSE(fx.exists("bucket/text/n2.txt"));
}

TEST_F(TextBucketSync, FillsAMissingTextOnlyFromTheSameProject) {
  auto synced = sync_text_bucket_records(fx.parts(), Value::parse(R"([
    {"id":"same","kind":"Script","projectId":"p1","prompt":"q","text":"q"},
    {"id":"stranger","kind":"text","projectId":"p3","title":"Plan","model":"m1","prompt":"ask"},
    {"id":"none","kind":"text","prompt":"ask"},
    {"id":"img","kind":"image","text":"left alone"},
    {"id":"json","type":"text","text":"{\"text\":\"from json\"}",
     "response":{"text":"old"}},
    {"id":"empty","kind":"text"}
  ])"));
  EXPECT_TRUE(synced.changed);
  const Value& list = synced.value;

  // The entry's text equals its prompt "q", so it counts as no result and gives way to the output
  // of n1. The kind "Script" also shows that case does not matter.
  EXPECT_EQ(list[0]["text"], "scene output");
  EXPECT_EQ(list[0]["outputText"], "scene output");
  EXPECT_EQ(list[0]["textFileName"], "same.txt");
  EXPECT_TRUE(
      fx.read("bucket/text/same.txt").ends_with("【请求内容】\nq\n\n【生成结果】\nscene output"));

  // Another project's output (even with the same title and model) never fills it.
  EXPECT_FALSE(list[1].contains("text"));
  EXPECT_EQ(list[1]["textFileName"], "stranger.txt");
  // A prompt alone is enough for a record, which then ends after the request section.
  EXPECT_TRUE(fx.read("bucket/text/stranger.txt").ends_with("【请求内容】\nask"));
  EXPECT_FALSE(list[2].contains("text"));

  EXPECT_EQ(list[3], Value::parse(R"({"id":"img","kind":"image","text":"left alone"})"));

  // The text is itself JSON; the string inside is taken out and written to the entry and to its
  // response, which is linked to the file too.
  EXPECT_EQ(list[4]["text"], "from json");
  EXPECT_EQ(list[4]["response"]["text"], "from json");
  EXPECT_EQ(list[4]["response"]["textFileName"], "json.txt");

  EXPECT_FALSE(list[5].contains("textFilePath"));
  EXPECT_FALSE(fx.exists("bucket/text/empty.txt"));

  // Synced again, nothing changes.
  EXPECT_FALSE(sync_text_bucket_records(fx.parts(), list).changed);
}

// The comparison is with the trimmed text. "answer" is already current, so the stale outputText
// beside it stays; "  answer  " becomes "answer", which is a difference, so outputText is
// rewritten along with text.
TEST_F(TextBucketSync, OnlyATextThatDiffersRewritesTextAndOutputText) {
  const auto synced = sync_text_bucket_records(fx.parts(), Value::parse(R"([
    {"id":"kept","kind":"text","prompt":"ask","text":"answer","outputText":"stale",
     "textFilePath":"elsewhere","response":{"text":"answer","outputText":"old"}},
    {"id":"changed","kind":"text","prompt":"ask","text":"  answer  ","outputText":"stale"}
  ])"));
  const Value& list = synced.value;
  EXPECT_EQ(list[0]["text"], "answer");
  EXPECT_EQ(list[0]["outputText"], "stale");
  EXPECT_EQ(list[0]["response"]["outputText"], "old");
  EXPECT_EQ(list[0]["textFileName"], "kept.txt");
  EXPECT_EQ(list[1]["text"], "answer");
  EXPECT_EQ(list[1]["outputText"], "answer");

  // A list whose texts are current and whose files are linked is no change, whatever its
  // outputText members say.
  EXPECT_FALSE(sync_text_bucket_records(fx.parts(), list).changed);
}

// Two rows against a list of three give 3 for the library. The global bucket holds an object and
// counts 0. Of three files, the one directly in bucket lies in no kind's folder, which leaves 2.
TEST(StartupInventory, CountsWhatIsThere) {
  StorageFixture fx;
  EXPECT_EQ(count_startup_inventory(fx.parts()), StartupInventory{});
  ASSERT_TRUE(store::create_project(fx.store(), std::nullopt, "p", 1, Value::object()));
  ASSERT_TRUE(store::register_asset(fx.store(), store::testing::new_asset(std::nullopt, "h1")));
  ASSERT_TRUE(store::register_asset(fx.store(), store::testing::new_asset(std::nullopt, "h2")));
  fx.set_state(kAssetLibraryKey, Value::parse("[1,2,3]"));
  fx.set_state(kGlobalBucketKey, Value::parse(R"({"not":"a list"})"));
  fx.put("bucket/image/a.png", "x");
  fx.put("bucket/text/b.txt", "x");
  fx.put("bucket/elsewhere.txt", "x");
  EXPECT_EQ(count_startup_inventory(fx.parts()), (StartupInventory{.projects = 1,
                                                                   .asset_library_entries = 3,
                                                                   .global_bucket_entries = 0,
                                                                   .bucket_files = 2}));
}

}  // namespace
}  // namespace pelm::storage
