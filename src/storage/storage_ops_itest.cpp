/*
 * Drives the storage and workspace-state operations through a whole desktop runtime and checks
 * both the answers and what is left on disk. The storage root starts out as the fixture's data
 * directory and moves when a configuration names another. The root in use shows in three places:
 * the asset importer, storage-config.json in the data directory and the stored configuration
 * entry. Tests of refused or failed moves check that these still agree on the old root, and some
 * then import an asset to see where it lands.
 */
#include "storage/storage_ops.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "platform/folder_opener.hpp"
#include "sdk/session_test_support.hpp"
#include "service/asset_operations.hpp"
#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "storage/summary.hpp"
#include "storage/workspace_state_ops.hpp"
#include "store/workspace_state.hpp"

namespace pelm::storage {
namespace {

namespace fs = std::filesystem;
using json::Value;
using service::testing::kStranger;

// The helpers call as the fixture's registered client, client_. A failed answer is recorded as a
// test failure and comes back as a null Value, so a test that expects an error calls the operation
// directly.
class StorageOpsTest : public service::testing::RuntimeFixture {
 protected:
  // Names the data directory even after a move; the new storage root is then the test's own target
  // path.
  fs::path root() const { return data_.path(); }
  // Makes missing parents and replaces an existing file. Binary mode keeps the byte counts exact,
  // which the clearing tests rely on.
  void put(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The answers in the JSON form the router gives them.
  Value summary() {
    auto answer = storage_get_summary(*runtime_, client_);
    // The streamed part is evaluated only when the check fails, so error() is not asked of a
    // successful answer.
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? records::encode_storage_summary(*answer) : Value();
  }
  Value configure(const StorageConfigurationChange& change) {
    auto answer = storage_set_configuration(*runtime_, client_, change);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? records::encode_storage_summary(*answer) : Value();
  }
  Value clear_cache() {
    auto answer = storage_clear_cache(*runtime_, client_);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? records::encode_storage_clear_result(*answer) : Value();
  }
};

TEST_F(StorageOpsTest, EveryOperationChecksItsCapabilityFirst) {
  // Brings the operations' different result types down to Result<void>, keeping the error, so that
  // one table can hold them all.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const fs::path elsewhere = root() / "elsewhere";
  struct Case {
    std::string label;
    std::function<Result<void>()> call;
    std::string expected;
  };
  const std::string assets_read = "capability_denied:AssetsRead";
  const std::string assets_write = "capability_denied:AssetsWrite";
  const std::vector<Case> cases = {
      {"getSummary", [&] { return drop(storage_get_summary(*runtime_, kStranger)); }, assets_read},
      {"setConfiguration",
       [&] {
         return drop(
             storage_set_configuration(*runtime_, kStranger, {.storage_root = elsewhere.string()}));
       },
       assets_write},
      {"clearCache", [&] { return drop(storage_clear_cache(*runtime_, kStranger)); }, assets_write},
      {"clearBucket", [&] { return drop(storage_clear_bucket(*runtime_, "", {"text"})); },
       assets_write},
      {"openDirectory",
       [&] { return drop(storage_open_directory(*runtime_, kStranger, {"cache"})); }, assets_read},
      {"saveBucketText",
       [&] { return drop(storage_save_bucket_text(*runtime_, kStranger, {.content = "x"})); },
       assets_write},
      {"workspace.getState",
       [&] {
         return drop(workspace_get_state(*runtime_, kStranger, {std::string(kGlobalBucketKey)}));
       },
       "capability_denied:ProjectsRead"},
      {"workspace.saveState",
       [&] {
         return drop(workspace_save_state(*runtime_, kStranger, {"k", Value(1), -1}));
       },
       "capability_denied:ProjectsWrite"},
  };
  // Would be gone if clearCache did its work before the check; the lines after the loop look for
  // such traces of the other calls.
  put(root() / "cache" / "keep.bin", "x");
  for (const auto& c : cases) {
    const auto result = c.call();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.expected) << c.label;
  }
  EXPECT_TRUE(fs::exists(root() / "cache" / "keep.bin"));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_FALSE(fs::exists(root() / "bucket" / "text" / "text-request.txt"));
  // The outer dereference is for the store's result, the inner optional for the entry: the read
  // worked and nothing is stored under "k".
  EXPECT_EQ(*store::get_workspace_state(runtime_->store, "k"), std::nullopt);
}

TEST_F(StorageOpsTest, AFreshDataDirectoryAnswersEmptyFolders) {
  const Value answer = summary();
  EXPECT_EQ(answer["storageRoot"], root().string());
  EXPECT_EQ(answer["quotaBytes"], kDefaultQuotaBytes);
  EXPECT_EQ(answer["isCustomRoot"], false);
  EXPECT_EQ(answer["totalFiles"], 0);
  for (const auto& [name, entry] : answer["categories"].items()) {
    EXPECT_EQ(entry["bytes"], 0) << name;
  }
  // The workspace database lies in the root and is all that is used.
  EXPECT_GT(answer["sqliteBytes"].get<std::uint64_t>(), 0u);
  // All categories are 0 bytes here, so the total can only be the database's size.
  EXPECT_EQ(answer["totalUsedBytes"], answer["sqliteBytes"]);
  // No test step made these folders; asking for the summary did.
  EXPECT_TRUE(fs::is_directory(root() / "bucket" / "music"));
  EXPECT_TRUE(fs::is_directory(root() / "cache" / "thumbs"));
}

TEST_F(StorageOpsTest, AQuotaAloneKeepsTheRoot) {
  Value answer = configure({.quota_bytes = 1000});
  EXPECT_EQ(answer["quotaBytes"], 1000);
  EXPECT_EQ(answer["storageRoot"], root().string());
  // The root did not change, so no file naming it is written; the quota lives in the workspace
  // entry alone.
  EXPECT_FALSE(fs::exists(root() / "storage-config.json"));

  // A blank root is no root; the stored quota stays when none is given.
  answer = configure({.storage_root = "   "});
  EXPECT_EQ(answer["quotaBytes"], 1000);
  EXPECT_EQ(answer["storageRoot"], root().string());
  const auto entry = store::get_workspace_state(runtime_->store, kStorageConfigurationKey);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->revision, 1);
  // The entry holds the root in full although neither call gave a usable one.
  EXPECT_EQ((*entry)->value["storageRoot"], root().string());
}

// The old asset stays where it was and the new root counts none. The spaces around the target are
// trimmed before the path is used.
TEST_F(StorageOpsTest, MovingWithoutMigrationCopiesNothing) {
  put(root() / "assets" / "image" / "ab" / "a.png", "png");
  const fs::path target = root() / "moved";
  const Value answer =
      configure({.storage_root = "  " + target.string() + "  ", .migrate_existing = false});
  EXPECT_EQ(answer["storageRoot"], target.string());
  EXPECT_EQ(answer["isCustomRoot"], true);
  EXPECT_EQ(answer["categories"]["assets"]["files"], 0);
  // The importer must follow the move, or later imports would land in the old root.
  EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), target / "assets");
  EXPECT_TRUE(fs::is_directory(target / "bucket" / "text"));
  EXPECT_TRUE(fs::exists(root() / "assets" / "image" / "ab" / "a.png"));

  // Read from the data directory, not from the target: it stays put while the root moves, so that
  // a start can find the new root.
  const std::string written = file("storage-config.json");
  EXPECT_EQ(Value::parse(written)["storageRoot"], target.string());
  EXPECT_TRUE(written.starts_with("{\n  \"storageRoot\": "));
}

// Copying fills gaps only: same.txt exists in both roots and the target's content wins.
// unrelated.txt lies outside the storage folders and is not taken along.
TEST_F(StorageOpsTest, MovingWithMigrationCopiesAndKeepsTheTargetsFiles) {
  put(root() / "assets" / "image" / "ab" / "a.png", "png");
  put(root() / "projects" / "p" / "workbench.json", "{}");
  put(root() / "bucket" / "text" / "same.txt", "old root");
  put(root() / "unrelated.txt", "stays");
  const fs::path first = root() / "first";
  put(first / "bucket" / "text" / "same.txt", "new root");

  // migrate_existing is not given, and the files are copied, so copying is the default.
  const Value answer = configure({.storage_root = first.string()});
  EXPECT_EQ(answer["categories"]["assets"]["files"], 1);
  EXPECT_EQ(answer["categories"]["projects"]["files"], 1);
  // (The summary's legacy import has since given the record its header lines.)
  EXPECT_EQ(parse_text_record_file(file("first/bucket/text/same.txt")).output, "new root");
  EXPECT_FALSE(fs::exists(first / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(root() / "assets" / "image" / "ab" / "a.png"));  // nothing deleted

  // A second move: the data directory's file names the latest root.
  const fs::path second = root() / "second";
  configure({.storage_root = second.string()});
  EXPECT_EQ(Value::parse(file("storage-config.json"))["storageRoot"], second.string());
  // The second move starts from the first target, so the asset has by now been copied twice.
  EXPECT_TRUE(fs::exists(second / "assets" / "image" / "ab" / "a.png"));
}

TEST_F(StorageOpsTest, TheRootFileGoesToTheRuntimesDataDirectory) {
  // The data directory is the runtime's own, wherever the database file lies.
  const fs::path data_dir = root() / "data";
  fs::create_directories(data_dir);
  // Shares the store and importer of the fixture's runtime and differs in its data directory, so
  // the place of the root file can only come from there.
  const auto runtime = service::new_desktop_service_runtime(service::DesktopServiceParts{
      .data_dir = data_dir,
      .device_id = "d",
      .session = sdk::testing::open_test_session(data_dir / "pelm-sdk"),
      .blocking = pool_,
      .store = runtime_->store,
      .asset_importer = runtime_->asset_importer,
      .package_registry = runtime_->package_registry,
      .folder_opener = opener_,
  });
  // The capability check is made against this runtime, so the client has to be registered with it.
  const std::string client = service::register_desktop_client(*runtime);
  const fs::path target = root() / "moved";
  ASSERT_TRUE(storage_set_configuration(
      *runtime, client, {.storage_root = target.string(), .migrate_existing = false}));
  EXPECT_EQ(Value::parse(file("data/storage-config.json"))["storageRoot"], target.string());
  EXPECT_FALSE(fs::exists(root() / "storage-config.json"));
}

// A relative folder would be read against whatever folder the program was started in: it is
// refused, and nothing is made, copied or recorded.
TEST_F(StorageOpsTest, ARelativeRootIsRefusedAndChangesNothing) {
  put(root() / "assets" / "image" / "ab" / "a.png", "png");
  const fs::path previous = fs::current_path();
  // Were a relative path accepted, its folder would now appear below root(), where the checks
  // after the loop can find it.
  fs::current_path(root());
  for (const std::string relative : {"rel/../relative", "relative", " ./here ", "~/pelm"}) {
    const auto answer = storage_set_configuration(*runtime_, client_, {.storage_root = relative});
    ASSERT_FALSE(answer) << relative;
    // The message carries the trimmed text and not a resolved path: " ./here " gives
    // "storage_root_not_absolute:./here".
    EXPECT_EQ(answer.error().message(),
              "storage_root_not_absolute:" + std::string(utf8::trim(relative)));
  }
  fs::current_path(previous);
  EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), root() / "assets");
  // "~" is looked for as a plain folder name, since "~/pelm" is not expanded to a home directory.
  // "relative" answers for the first two inputs.
  for (const char* made : {"relative", "here", "~", "storage-config.json"}) {
    EXPECT_FALSE(fs::exists(root() / made)) << made;
  }
  const auto entry = store::get_workspace_state(runtime_->store, kStorageConfigurationKey);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
}

// With copying on, a root within a folder that is copied would be both source and target. The
// three cases are a new folder in assets, the cache folder itself and a folder two levels down in
// bucket.
TEST_F(StorageOpsTest, ARootInsideACopiedFolderIsRefused) {
  put(root() / "assets" / "image" / "ab" / "a.png", "png");
  for (const fs::path& inside :
       {root() / "assets" / "nested", root() / "cache", root() / "bucket" / "image" / "deeper"}) {
    const auto answer =
        storage_set_configuration(*runtime_, client_, {.storage_root = inside.string()});
    ASSERT_FALSE(answer) << inside;
    EXPECT_EQ(answer.error().message(), "storage_root_inside_source") << inside;
  }
  EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), root() / "assets");
  EXPECT_FALSE(fs::exists(root() / "assets" / "nested"));
  EXPECT_FALSE(fs::exists(root() / "storage-config.json"));

  // Without a copy there is no loop to fear.
  const Value moved = configure(
      {.storage_root = (root() / "assets" / "nested").string(), .migrate_existing = false});
  EXPECT_EQ(moved["storageRoot"], (root() / "assets" / "nested").string());
}

TEST_F(StorageOpsTest, ARootWithANulCannotBeMadeAndChangesNothing) {
  // Cut at the NUL, the root would be an existing folder; kept whole, no folder can have it.
  const fs::path shortened = root() / "elsewhere";
  // The length 5 counts the NUL and the four letters; without it the string would end at the NUL
  // and be empty.
  const std::string with_nul = shortened.string() + std::string("\0tail", 5);
  const auto answer = storage_set_configuration(*runtime_, client_, {.storage_root = with_nul});
  ASSERT_FALSE(answer);
  // The message shows the NUL as a backslash and a zero, so the text after it stays readable.
  EXPECT_EQ(answer.error().message(), "create_folder_failed:" + shortened.string() + "\\0tail");
  ASSERT_NE(answer.error().cause(), nullptr);
  // This is the system's own error, kept as the cause beneath the storage error.
  EXPECT_EQ(answer.error().cause()->message(), "Invalid argument");
  EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), root() / "assets");
  EXPECT_FALSE(fs::exists(shortened));
  EXPECT_FALSE(fs::exists(root() / "storage-config.json"));
  const auto entry = store::get_workspace_state(runtime_->store, kStorageConfigurationKey);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
  // Imports still land in the root in use.
  const auto stored =
      service::assets_import(*runtime_, client_, {"a.png", "image/png", base64::encode("png")});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(fs::exists(root() / "assets" / stored->relative_path));
}

// The root file is written before the move counts as done, so its failure must leave the importer
// and the workspace entry on the old root.
TEST_F(StorageOpsTest, AMoveWhoseRootFileCannotBeWrittenFailsAndKeepsTheOldRoot) {
  // A folder in the file's place: the next start could not learn the new root.
  fs::create_directories(root() / "storage-config.json");
  const fs::path target = root() / "moved";
  const auto answer = storage_set_configuration(
      *runtime_, client_, {.storage_root = target.string(), .migrate_existing = false});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "write_file_failed:" + (root() / "storage-config.json").string());

  EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), root() / "assets");
  const auto entry = store::get_workspace_state(runtime_->store, kStorageConfigurationKey);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(*entry);
  const Value after = summary();
  EXPECT_EQ(after["storageRoot"], root().string());
  EXPECT_EQ(after["isCustomRoot"], false);
  const auto stored =
      service::assets_import(*runtime_, client_, {"a.png", "image/png", base64::encode("png")});
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(fs::exists(root() / "assets" / stored->relative_path));
  // relative_path is the same under either root, so looking in both shows which one the importer
  // used.
  EXPECT_FALSE(fs::exists(target / "assets" / stored->relative_path));
}

// A move that fails leaves the new root as it found it: what the call made there (the root
// itself, its missing parents, copies, asset folders) goes again, and what was there stays.
TEST_F(StorageOpsTest, AFailedMoveLeavesNothingInTheNewRoot) {
  put(root() / "assets" / "image" / "ab" / "a.png", "png");
  put(root() / "bucket" / "text" / "old.txt", "old root");
  // Every path below `folder` (not following links) but the database's, with the contents of
  // its files.
  const auto tree = [](const fs::path& folder) {
    // Keyed by relative path, so two trees compare equal whatever order the directories are read
    // in. A folder has the marker "<folder>" as its content, which also covers empty folders.
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // The prefix also covers the files SQLite keeps beside the database, which may change while
      // the store is in use.
      if (it->path().filename().string().starts_with("workspace.sqlite3")) continue;
      std::string content = "<folder>";
      if (it->is_regular_file()) {
        std::ifstream in(it->path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      }
      found[it->path().lexically_relative(folder).string()] = content;
    }
    return found;
  };
  struct Case {
    const char* target;                                      // below the data folder
    std::vector<std::pair<const char*, const char*>> there;  // files in it before the move
    bool block_root_file;
    std::string error;  // after the target's path
  };
  const fs::path config_file = root() / "storage-config.json";
  // The first target lacks three levels of folders, which must all go again. The second has files
  // that must stay. In the third a plain file named assets stands where the asset folder belongs,
  // so the move fails there without a blocked root file.
  for (const Case& c : {
           Case{"new/deeper/root", {}, true, "write_file_failed:" + config_file.string()},
           Case{"kept",
                {{"notes.txt", "mine"}, {"bucket/text/mine.txt", "mine"}},
                true,
                "write_file_failed:" + config_file.string()},
           Case{"file-in-the-way", {{"assets", "a file"}}, false, "create_asset_root:"},
       }) {
    SCOPED_TRACE(c.target);
    const fs::path target = root() / c.target;
    for (const auto& [path, content] : c.there)
      put(target / path, content);
    if (c.block_root_file) fs::create_directories(config_file);
    // Taken after the blocking folder is made, so that folder is in both snapshots.
    const auto before = tree(root());

    const auto answer =
        storage_set_configuration(*runtime_, client_, {.storage_root = target.string()});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with(c.error)) << answer.error().message();
    // The targets lie below root(), so this one comparison covers the old root, the new one and
    // the parents made for it.
    EXPECT_EQ(tree(root()), before);
    EXPECT_EQ(assets::asset_importer_root(*runtime_->asset_importer), root() / "assets");
    // The third case needs a free path here, or the blocked root file could be what fails.
    fs::remove_all(config_file);
  }
}

// The two files hold 4 and 2 bytes, hence 6 freed. The folder x belongs to no layout and stays
// gone, while thumbs and temp_media are made again.
TEST_F(StorageOpsTest, ClearingTheCacheReportsWhatWentAndRemakesTheLayout) {
  const Value empty = clear_cache();
  EXPECT_EQ(empty["freedBytes"], 0);
  EXPECT_EQ(empty["freedFiles"], 0);

  put(root() / "cache" / "thumbs" / "t.png", "1234");
  put(root() / "cache" / "x" / "y.bin", "12");
  const Value cleared = clear_cache();
  EXPECT_EQ(cleared["freedBytes"], 6);
  EXPECT_EQ(cleared["freedFiles"], 2);
  EXPECT_EQ(cleared["summary"]["categories"]["cache"]["files"], 0);
  EXPECT_TRUE(fs::is_directory(root() / "cache" / "thumbs"));
  EXPECT_TRUE(fs::is_directory(root() / "cache" / "temp_media"));
  EXPECT_FALSE(fs::exists(root() / "cache" / "x"));
}

TEST_F(StorageOpsTest, ClearingBucketsFollowsTheKind) {
  struct Case {
    std::optional<std::string> kind;
    std::vector<std::string> cleared;
  };
  const std::vector<std::string> all = {"image", "video", "tts", "music", "text"};
  // "script" stands for the text bucket, and the spaces around "video" are trimmed. No kind, a
  // blank one and "Image" with its capital letter select all five.
  const std::vector<Case> cases = {
      {"Image", all},      {"script", {"text"}}, {" video ", {"video"}},
      {std::nullopt, all}, {"  ", all},          {"text", {"text"}},
  };
  for (const auto& c : cases) {
    // Filled again each round, since the case before has emptied some or all of the folders.
    for (const auto& kind : all)
      put(root() / "bucket" / kind / "f.bin", "ab");
    const auto answer = storage_clear_bucket(*runtime_, client_, {c.kind});
    ASSERT_TRUE(answer) << c.kind.value_or("<none>");
    EXPECT_EQ(answer->freed_files, c.cleared.size()) << c.kind.value_or("<none>");
    // Each file holds the two bytes "ab": one cleared bucket frees 2 bytes, all five free 10.
    EXPECT_EQ(answer->freed_bytes, 2 * c.cleared.size());
    for (const auto& kind : all) {
      const bool gone = std::find(c.cleared.begin(), c.cleared.end(), kind) != c.cleared.end();
      EXPECT_EQ(fs::exists(root() / "bucket" / kind / "f.bin"), !gone) << kind;
      EXPECT_TRUE(fs::is_directory(root() / "bucket" / kind));
    }
  }
}

TEST_F(StorageOpsTest, OpenDirectoryHandsTheFolderToTheRuntimesOpener) {
  // A subpath is a name to look up and not a path to join: "../.." stays at the root, as do the
  // unknown "images" and no subpath. Spaces around a name are trimmed.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {"bucket", root() / "bucket"},
      {" bucket_text ", root() / "bucket" / "text"},
      {"bucket/text", root() / "bucket" / "text"},
      {"text", root() / "bucket" / "text"},
      {"projects", root() / "projects"},
      {"images", root()},
      {std::nullopt, root()},
      {"../..", root()},
  };
  for (const auto& [subpath, folder] : cases) {
    const auto answer = storage_open_directory(*runtime_, client_, {subpath});
    ASSERT_TRUE(answer);
    EXPECT_EQ(records::encode_opened_directory(*answer),
              (Value{{"opened", true}, {"path", folder.string()}}));
  }
  // One opening for each call, in the order of the table, so index 1 below is " bucket_text ".
  ASSERT_EQ(opener_->opened().size(), std::size(cases));
  EXPECT_EQ(opener_->opened()[1], root() / "bucket" / "text");
}

TEST_F(StorageOpsTest, TextRecordsTakeTheTimeFromTheRuntimesClock) {
  // A name with nothing left after cleaning becomes "txt-<milliseconds of now>".
  const auto answer =
      storage_save_bucket_text(*runtime_, client_, {.title = "???", .content = "c"});
  ASSERT_TRUE(answer) << answer.error().message();
  // The expected name is worked out after the call, which holds because the fixture's clock has
  // not moved in between.
  EXPECT_EQ(answer->file_name, "txt-" + std::to_string(time::unix_millis(clock_->now())) + ".txt");
}

TEST_F(StorageOpsTest, SaveBucketTextAnswersTheWrittenFile) {
  const auto answer = storage_save_bucket_text(
      *runtime_, client_, {.title = "Q3 / plan?", .prompt = "p", .content = "c"});
  ASSERT_TRUE(answer) << answer.error().message();
  // The space, slash and space each become an underscore, and the question mark at the end leaves
  // nothing: "Q3 / plan?" gives "Q3___plan".
  const fs::path path = root() / "bucket" / "text" / "Q3___plan.txt";
  // bytes is the size of the whole file with its headers and prompt, not the one byte of the
  // content.
  EXPECT_EQ(records::encode_written_text_record(*answer), (Value{{"bytes", fs::file_size(path)},
                                                                 {"fileName", "Q3___plan.txt"},
                                                                 {"path", path.string()}}));
}

TEST_F(StorageOpsTest, TheGlobalBucketKeyIsKeptInStepWithTheTextRecords) {
  // Revision -1 is for a key that has no entry yet.
  ASSERT_TRUE(store::save_workspace_state(runtime_->store, kLegacyTasksKey, -1,
                                          Value::parse(R"([{"id":"t1","text":"hello"}])")));
  // Reading the key runs the import first.
  const auto read = workspace_get_state(*runtime_, client_, {std::string(kGlobalBucketKey)});
  ASSERT_TRUE(read && *read);
  ASSERT_EQ((*read)->value.size(), 1u);
  EXPECT_EQ((*read)->value[0]["id"], "t1");

  // Saving it stores the synced value, not the given one.
  const Value given = Value::parse(R"([{"id":"n1","kind":"text","text":"result","prompt":"ask"}])");
  // The import has just saved this list, so the save must carry the revision that the read
  // returned. The given list replaces the one with t1.
  const auto saved = workspace_save_state(
      *runtime_, client_, {std::string(kGlobalBucketKey), given, (*read)->revision});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->value[0]["textFileName"], "n1.txt");
  EXPECT_EQ(saved->value[0]["textFilePath"], (root() / "bucket" / "text" / "n1.txt").string());
  EXPECT_TRUE(fs::exists(root() / "bucket" / "text" / "n1.txt"));

  // Other keys are stored as given, with the store's revision rules.
  const auto other = workspace_save_state(*runtime_, client_, {"ui.layout", given, -1});
  ASSERT_TRUE(other);
  // The same text entry gets no file link under this key; only the global bucket key goes through
  // the sync.
  EXPECT_EQ(other->value, given);
  // The entry was saved once, so 5 is not its revision and the save is refused.
  const auto stale = workspace_save_state(*runtime_, client_, {"ui.layout", given, 5});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "workspace_revision_conflict");
  // A missing key is a successful answer without an entry, not an error.
  EXPECT_EQ(*workspace_get_state(*runtime_, client_, {"missing"}), std::nullopt);
}

}  // namespace
}  // namespace pelm::storage
