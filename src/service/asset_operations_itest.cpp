/*
 * Exercises the asset operations against a real SQLite database and a real asset tree in a scratch
 * directory, checking both the rows that come back and the files on disk. The fixture builds a
 * fresh runtime for a test, registers one client and creates two projects, and the tests pass that
 * client's id to the operations. A row's relative path leads from the catalogue to the stored
 * file, so a test can follow an import, a deletion or a damaged file on both sides. Error texts
 * are compared exactly, which makes them part of the tested contract.
 */
#include "service/asset_operations.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "assets/layout.hpp"
#include "assets/test_fixtures.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "json/decode.hpp"
#include "packages/registry.hpp"
#include "sdk/session_test_support.hpp"
#include "service/asset_store.hpp"
#include "service/database.hpp"
#include "service/runtime.hpp"
#include "store/assets.hpp"
#include "store/projects.hpp"

namespace pelm::service {
namespace {

namespace fs = std::filesystem;
using records::AssetRecord;

using assets::testing::read_all;
using assets::testing::write;

// A runtime over a real database and asset tree in a scratch data directory.
class AssetOperationsTest : public ::testing::Test {
 protected:
  // A failed assertion here returns from SetUp, and GoogleTest then skips the test body, so tests
  // may use runtime_ and client_ without checking them.
  void SetUp() override {
    DesktopServiceConfig config;
    config.database_path = data_.path() / "workspace.sqlite3";
    config.asset_root = data_.path() / "assets";
    auto store = open_workspace_database(config);
    ASSERT_TRUE(store) << store.error().diagnostic();
    auto importer = assets::open_asset_importer(config.asset_root);
    ASSERT_TRUE(importer);
    // The registry takes its clock from the store, so it has to load before the store is moved
    // into the runtime's parts below.
    auto registry = packages::load_package_registry(data_.path() / "packages" / "registry.json",
                                                    store->clock());
    ASSERT_TRUE(registry);
    runtime_ = new_desktop_service_runtime(
        DesktopServiceParts{.data_dir = data_.path(),
                            .device_id = "d",
                            .session = sdk::testing::open_test_session(data_.path() / "pelm-sdk"),
                            .blocking = pool_,
                            .store = std::move(*store),
                            .asset_importer = std::move(*importer),
                            .package_registry = *registry});
    client_ = register_desktop_client(*runtime_);
    // Assets refer to projects through a foreign key, so the projects that tests import into must
    // exist first.
    for (const char* id : {"project_a", "project_b"}) {
      ASSERT_TRUE(
          store::create_project(runtime_->store, std::string(id), id, 1, json::Value::object()));
    }
  }

  // Takes raw bytes and encodes them, so that tests go through the same base64 entry point as a
  // client. A failure is recorded without stopping the test, because the ASSERT macros cannot be
  // used in a function that returns a value; the caller then goes on with an empty record.
  AssetRecord import(std::string_view name, std::string_view mime, std::string_view bytes,
                     std::optional<std::string> project = std::nullopt) {
    auto row = assets_import(
        *runtime_, client_, {std::string(name), std::string(mime), base64::encode(bytes), project});
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : AssetRecord{};
  }

  // Joins the path by hand instead of asking the operations, so that their answers can be compared
  // with an independent one.
  fs::path stored(const AssetRecord& row) const {
    return data_.path() / "assets" / row.relative_path;
  }

  // Members are destroyed in reverse order: the runtime goes before the pool it was given, and the
  // scratch folder goes last, once nothing above it has files open there.
  assets::testing::ScratchFolder data_{"pelm-service-assets"};
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<DesktopServiceRuntime> runtime_;
  std::string client_;
};

// The arguments are otherwise valid, so an operation that skipped its check would succeed and fail
// the test. The last case passes an empty client id, which must be refused like an unknown one.
TEST_F(AssetOperationsTest, EveryOperationChecksItsCapabilityFirst) {
  const AssetRecord row = import("a.png", "image/png", "a");
  const std::string stranger = "4f1c2d3e-0000-4000-8000-000000000000";
  const fs::path outside = data_.path() / "outside.txt";
  write(outside, "x");
  struct Case {
    std::string label;
    std::function<Result<void>()> call;
    std::string expected;
  };
  // Reduces results of different value types to Result<void>, keeping the error, so that the calls
  // fit in one table.
  const auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"list", [&] { return drop(assets_list(*runtime_, stranger)); },
       "capability_denied:AssetsRead"},
      {"query", [&] { return drop(assets_query(*runtime_, stranger, {})); },
       "capability_denied:AssetsRead"},
      {"get", [&] { return drop(assets_get(*runtime_, stranger, {row.id})); },
       "capability_denied:AssetsRead"},
      {"resolvePath", [&] { return drop(assets_resolve_path(*runtime_, stranger, {row.id})); },
       "capability_denied:AssetsRead"},
      {"readBase64", [&] { return drop(assets_read_base64(*runtime_, stranger, {row.id})); },
       "capability_denied:AssetsRead"},
      {"import",
       [&] {
         // "Yg==" is valid base64 for "b", so the refusal cannot come from the decoder.
         return drop(assets_import(*runtime_, stranger, {"b", "", "Yg=="}));
       },
       "capability_denied:AssetsWrite"},
      {"importPath",
       [&] {
         return drop(assets_import_path(*runtime_, stranger, {outside, {}, {}, {}}));
       },
       "capability_denied:AssetsWrite"},
      {"delete", [&] { return drop(assets_delete(*runtime_, "", {row.id})); },
       "capability_denied:AssetsWrite"},
  };
  for (const auto& c : cases) {
    const auto result = c.call();
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().message(), c.expected) << c.label;
  }
  // Nothing was touched: one row, the same file.
  EXPECT_EQ(assets_list(*runtime_, client_)->size(), 1u);
  EXPECT_TRUE(fs::exists(stored(row)));
  // The control API's file route checks nothing.
  EXPECT_TRUE(resolve_asset_file(*runtime_, row.id));
}

// The MIME type goes in with upper case and a parameter, and the row must hold the bare lower-case
// form. The image size has to come from the PNG bytes, as the request carries none.
TEST_F(AssetOperationsTest, ImportRegistersTheCommittedFile) {
  const std::string png = assets::testing::png_bytes(12, 34);
  const AssetRecord row = import("Shot.png", "IMAGE/PNG; q=1", png, "project_a");
  const std::string digest = digest::sha256_hex(png);
  EXPECT_TRUE(row.id.starts_with("asset_"));
  EXPECT_EQ(row.project_id, "project_a");
  EXPECT_EQ(row.name, "Shot.png");
  EXPECT_EQ(row.kind, "image");
  EXPECT_EQ(row.hash, digest);
  EXPECT_EQ(row.mime, "image/png");
  EXPECT_EQ(row.size, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(row.width, 12);
  EXPECT_EQ(row.height, 34);
  EXPECT_EQ(row.duration_ms, std::nullopt);
  // The stored path is derived from content alone: a digest starting "ab12" lands in image/ab/
  // with the full digest as its file name. The given name plays no part in that digest.
  EXPECT_EQ(row.relative_path, "image/" + digest.substr(0, 2) + "/" + digest + ".png");
  EXPECT_EQ(read_all(stored(row)), png);

  // The bucket copy: a link to the stored file named after 16 digits of the digest.
  const fs::path bucket = data_.path() / "bucket" / "image" / (digest.substr(0, 16) + ".png");
  ASSERT_TRUE(fs::exists(bucket));
  // Equivalence holds for two names of one file, not for two files with equal bytes, so this needs
  // a scratch file system with hard links; the copy fallback would fail here.
  EXPECT_TRUE(fs::equivalent(bucket, stored(row)));
  EXPECT_TRUE(fs::is_directory(data_.path() / "cache" / "temp_media"));

  // The same bytes again in the same project: the same row, whatever the new name.
  const AssetRecord again = import("renamed.png", "image/png", png, "project_a");
  EXPECT_EQ(again.id, row.id);
  EXPECT_EQ(again.name, "Shot.png");

  const auto got = assets_get(*runtime_, client_, {row.id});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->id, row.id);
  // A total of 1 shows that the repeated import added no second row.
  records::AssetQuery query;
  query.limit = 10;
  const auto page = assets_query(*runtime_, client_, query);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1u);
}

// The two mp3 files share a MIME type, so only their names can send one to "tts" and the other to
// "music". The PDF shows the fallback: the "image" bucket and the extension "bin".
TEST_F(AssetOperationsTest, BucketKindFollowsTheCategory) {
  struct Case {
    std::string name;
    std::string mime;
    std::string bucket;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {"take.mp4", "video/mp4", "video", "mp4"},
      {"narration.mp3", "audio/mpeg", "tts", "mp3"},
      {"song.mp3", "audio/mpeg", "music", "mp3"},
      {"sheet.pdf", "application/pdf", "image", "bin"},
  };
  for (const auto& c : cases) {
    // The name is part of the content, which gives the cases different digests and so different
    // bucket files.
    const AssetRecord row = import(c.name, c.mime, "bytes of " + c.name);
    EXPECT_TRUE(fs::exists(data_.path() / "bucket" / c.bucket /
                           (row.hash.substr(0, 16) + "." + c.extension)))
        << c.name;
  }
}

TEST_F(AssetOperationsTest, Base64MustBeStrict) {
  // In order: no padding, too little padding, a space inside, unused bits that are not zero, data
  // after the padding, the URL-safe alphabet, and characters outside any base64 alphabet. In
  // "YR==" the R is 17, binary 010001, and its low four bits belong to no byte; the strict
  // spelling of that byte is "YQ==".
  const std::vector<std::string> refused = {
      "YQ", "YQ=", "Y Q==", "YR==", "YQ==YQ==", "Y-8=", "@@@@"};
  for (const auto& text : refused) {
    const auto row = assets_import(*runtime_, client_, {"a.txt", "text/plain", text});
    ASSERT_FALSE(row) << text;
    EXPECT_EQ(row.error().message(), "asset_base64_invalid") << text;
  }
  EXPECT_TRUE(assets_list(*runtime_, client_)->empty());
  // Empty text is valid base64 for zero bytes, so it makes a row of size 0. With a blank MIME
  // type, the type comes from the ".txt" name.
  const auto empty = assets_import(*runtime_, client_, {"empty.txt", "", ""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->mime, "text/plain");
}

// The file is committed before the row is registered, so a project that does not exist is noticed
// only when the insert fails. The file then stays on disk without a row.
TEST_F(AssetOperationsTest, RegistrationFailureKeepsTheCommittedFile) {
  const auto row = assets_import(
      *runtime_, client_, {"a.txt", "text/plain", base64::encode("orphan"), "project_missing"});
  ASSERT_FALSE(row);
  // This is SQLite's own text, passed up unchanged through register_committed.
  EXPECT_EQ(row.error().message(), "FOREIGN KEY constraint failed");
  const std::string digest = digest::sha256_hex("orphan");
  EXPECT_TRUE(
      fs::exists(data_.path() / "assets" / "cards" / digest.substr(0, 2) / (digest + ".txt")));
}

// Looking up or deleting an unknown id is a success that holds no row, so the outer result is
// checked before the inner optional. The calls that must produce a file have nothing to answer and
// fail instead.
TEST_F(AssetOperationsTest, UnknownIdsAnswerNullOrNotFound) {
  const auto got = assets_get(*runtime_, client_, {"asset_missing"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  const auto deleted = assets_delete(*runtime_, client_, {"asset_missing"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, std::nullopt);
  EXPECT_EQ(assets_resolve_path(*runtime_, client_, {"asset_missing"}).error().message(),
            "asset_not_found");
  EXPECT_EQ(assets_read_base64(*runtime_, client_, {"asset_missing"}).error().message(),
            "asset_not_found");
  EXPECT_EQ(resolve_asset_file(*runtime_, "asset_missing").error().message(), "asset_not_found");
}

TEST_F(AssetOperationsTest, ResolveAndReadBack) {
  const AssetRecord row = import("clip.txt", "text/plain", "hello asset");
  const auto resolved = assets_resolve_path(*runtime_, client_, {row.id});
  ASSERT_TRUE(resolved);
  // The size is the byte count of "hello asset", 5 + 1 + 5 = 11. Both sides are written as JSON
  // text, so field names and value types are compared too.
  EXPECT_EQ(json::write(json::encode(*resolved)),
            json::write(json::Value{{"mime", "text/plain"},
                                    {"name", "clip.txt"},
                                    {"path", stored(row).string()},
                                    {"size", 11}}));
  const auto read = assets_read_base64(*runtime_, client_, {row.id});
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write(json::encode(*read)),
            "{\"base64\":\"aGVsbG8gYXNzZXQ=\",\"mime\":\"text/plain\",\"name\":\"clip.txt\"}");
  const auto file = resolve_asset_file(*runtime_, row.id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, stored(row));
  EXPECT_EQ(file->mime, "text/plain");
  EXPECT_EQ(file->name, "clip.txt");

  // The file vanishes: the path is still answered, reading fails with the system's text as
  // the cause.
  fs::remove(stored(row));
  const auto still = assets_resolve_path(*runtime_, client_, {row.id});
  ASSERT_TRUE(still);
  EXPECT_EQ(still->path, stored(row).string());
  // The outer message names the failed step and the path, while the cause keeps the system's
  // reason; both are checked so that neither gets lost.
  const auto gone = assets_read_base64(*runtime_, client_, {row.id});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "read_file_failed:" + stored(row).string());
  ASSERT_NE(gone.error().cause(), nullptr);
  EXPECT_EQ(gone.error().cause()->message(), "No such file or directory");
}

// The row is planted directly through the store, because an import takes the relative path from
// the file it has just committed. Joined to the asset root, "../.." climbs above the data
// directory, and the three ways of resolving a file must refuse it with the same text.
TEST_F(AssetOperationsTest, ResolutionRefusesRowsThatEscapeTheRoot) {
  store::NewAssetRecord planted;
  planted.name = "evil";
  planted.kind = "text";
  planted.hash = "0";
  planted.mime = "text/plain";
  planted.relative_path = "../../etc/passwd";
  const auto row = store::register_asset(runtime_->store, planted);
  ASSERT_TRUE(row);
  EXPECT_EQ(assets_resolve_path(*runtime_, client_, {row->id}).error().message(),
            "asset path escapes root");
  EXPECT_EQ(assets_read_base64(*runtime_, client_, {row->id}).error().message(),
            "asset path escapes root");
  EXPECT_EQ(resolve_asset_file(*runtime_, row->id).error().message(), "asset path escapes root");
  // Deleting the row still answers it; the refused path is simply not removed.
  const auto deleted = assets_delete(*runtime_, client_, {row->id});
  ASSERT_TRUE(deleted && *deleted);
}

// Deduplication of rows is per project, while files are shared by content. Equal bytes in two
// projects therefore give two rows and one file, and that file may go only with the last row
// naming it.
TEST_F(AssetOperationsTest, DeleteKeepsAFileAnotherRowStillNames) {
  const AssetRecord in_a = import("a.txt", "text/plain", "shared", "project_a");
  const AssetRecord in_b = import("b.txt", "text/plain", "shared", "project_b");
  ASSERT_NE(in_a.id, in_b.id);
  // The rest of the test means something only if both rows really share a file, so this
  // precondition stops the test when it fails.
  ASSERT_EQ(in_a.relative_path, in_b.relative_path);

  const auto first = assets_delete(*runtime_, client_, {in_a.id});
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->id, in_a.id);
  EXPECT_TRUE(fs::exists(stored(in_a)));

  const auto second = assets_delete(*runtime_, client_, {in_b.id});
  ASSERT_TRUE(second && *second);
  // No row names the file any more, so the second deletion removes it.
  EXPECT_FALSE(fs::exists(stored(in_b)));
  // The bucket copy stays.
  EXPECT_TRUE(fs::exists(data_.path() / "bucket" / "image" / (in_a.hash.substr(0, 16) + ".txt")));
}

// Aims at the gap between committing a file and registering its row. Without the file's lock, an
// import could find the file present, the deleter could then remove the last row and the file, and
// the import would register a row for a file that is gone. Using the same bytes throughout makes
// both threads contend for one path.
TEST_F(AssetOperationsTest, ImportAndDeleteOfTheSameFileNeverLoseARowsFile) {
  const std::string bytes = "contended content";
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop) {
      const auto rows = assets_list(*runtime_, client_);
      if (rows) {
        for (const auto& row : *rows)
          (void)assets_delete(*runtime_, client_, {row.id});
      }
    }
  });
  // Only this thread imports, so a row that is still there after its file was found missing
  // lost its file: nothing else could have registered it again meanwhile.
  int lost = 0;
  // The race depends on timing, so it gets up to 1500 attempts; the first lost file ends the loop.
  for (int i = 0; i < 1500 && lost == 0; ++i) {
    const auto row =
        assets_import(*runtime_, client_, {"c.txt", "text/plain", base64::encode(bytes)});
    ASSERT_TRUE(row) << row.error().message();
    // A missing file alone is normal, since the deleter may already have removed the row along
    // with it.
    if (!fs::exists(stored(*row))) {
      const auto still = assets_get(*runtime_, client_, {row->id});
      if (still && *still) ++lost;
    }
  }
  // The deleter loops until it sees this flag, so it must be set before the join, which would
  // otherwise wait forever.
  stop = true;
  deleter.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(AssetOperationsTest, ImportPathRefusals) {
  const fs::path folder = data_.path() / "a-folder";
  fs::create_directory(folder);
  const fs::path fifo = data_.path() / "a-fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so an import that simply
  // opened the path could hang here instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  const fs::path present = data_.path() / "present.png";
  write(present, "png");
  // The strings with a NUL are built with an explicit length, as the plain constructor would stop
  // at the NUL and lose what the case is about: "\0.jpg" counts 5 characters. An empty path is
  // reported as not found, not as a wrong file type.
  const std::vector<Case> cases = {
      {data_.path() / "missing.png", "asset_path_not_found"},
      {folder, "asset_path_file_required"},
      {fifo, "asset_path_file_required"},
      {"", "asset_path_not_found"},
      // Cut at the NUL, the path would name a file that exists.
      {present.string() + std::string("\0.jpg", 5), "asset_path_not_found"},
      {std::string("\0", 1), "asset_path_not_found"},
  };
  for (const auto& c : cases) {
    const auto row = assets_import_path(*runtime_, client_, {c.path, {}, {}, {}});
    ASSERT_FALSE(row) << c.path;
    EXPECT_EQ(row.error().message(), c.error) << c.path;
  }
  // Root can read a file whatever its permission bits, so this case would not fail for that user
  // and is left out.
  if (::geteuid() != 0) {
    const fs::path locked = data_.path() / "locked.txt";
    write(locked, "secret");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(assets_import_path(*runtime_, client_, {locked, {}, {}, {}}).error().message(),
              "asset_path_read_failed");
  }
}

TEST_F(AssetOperationsTest, ImportPathNamesAndTypes) {
  const fs::path clip = data_.path() / "in" / "clip.MOV";
  write(clip, "movie bytes");
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> mime;
    std::string expected_name;
    std::string expected_mime;
  };
  // A blank name or type counts as not given, while any other name is kept with its spaces. "
  // Holiday " has no extension, so its type is application/octet-stream: the guess uses the
  // catalogued name, not the path's ".MOV". An explicit type wins over the guess.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "clip.MOV", "video/quicktime"},
      {std::string("  "), std::string(" "), "clip.MOV", "video/quicktime"},
      {std::string(" Holiday "), std::nullopt, " Holiday ", "application/octet-stream"},
      {std::nullopt, std::string("video/mp4"), "clip.MOV", "video/mp4"},
  };
  for (const auto& c : cases) {
    // A new project each time, so that every import registers its own row.
    const std::string project = "project_" + std::to_string(&c - cases.data());
    // The project's number is the case's index, taken from the address of the loop reference, so
    // `c` must stay a reference into the vector. In a shared project, later cases would get the
    // first row back with its old name and type.
    ASSERT_TRUE(store::create_project(runtime_->store, project, project, 1, json::Value::object()));
    const auto row = assets_import_path(*runtime_, client_, {clip, c.name, c.mime, project});
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->name, c.expected_name);
    EXPECT_EQ(row->mime, c.expected_mime);
    EXPECT_EQ(read_all(stored(*row)), "movie bytes");
  }
}

TEST_F(AssetOperationsTest, ImportPathStreamsTheSameResultAsImport) {
  const std::string jpeg = assets::testing::jpeg_bytes(40, 30);
  const fs::path file = data_.path() / "photo.jpg";
  write(file, jpeg);
  const auto from_path =
      assets_import_path(*runtime_, client_, {file, {}, {}, std::string("project_a")});
  ASSERT_TRUE(from_path);
  const AssetRecord from_bytes = import("photo.jpg", "application/octet-stream", jpeg, "project_a");
  // Equal ids mean that the second import found the first one's row, so the file read in pieces
  // and the bytes passed whole gave the same digest.
  EXPECT_EQ(from_path->id, from_bytes.id);
  EXPECT_EQ(from_path->mime, "image/jpeg");
  EXPECT_EQ(from_path->width, 40);
  EXPECT_EQ(from_path->height, 30);
  // No temporary file is left in the asset tree.
  for (const auto& entry : fs::recursive_directory_iterator(data_.path() / "assets")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(AssetOperationsTest, ImportPathCapOnSparseFiles) {
  const fs::path exact = data_.path() / "exact.bin";
  const fs::path over = data_.path() / "over.bin";
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // Resizing sets the length without writing the data, which keeps the large files cheap where
  // sparse files are supported. The two sizes pin the limit as inclusive: exactly the cap is
  // accepted, and one byte more is refused.
  fs::resize_file(exact, kMaxAssetImportBytes);
  fs::resize_file(over, kMaxAssetImportBytes + 1);

  const auto refused = assets_import_path(*runtime_, client_, {over, {}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "asset_path_too_large");

  const auto imported = assets_import_path(*runtime_, client_, {exact, {}, {}, {}});
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(imported->size, static_cast<std::int64_t>(kMaxAssetImportBytes));
  EXPECT_EQ(imported->mime, "application/octet-stream");
  EXPECT_EQ(imported->kind, "application");
  EXPECT_EQ(fs::file_size(stored(*imported)), kMaxAssetImportBytes);
}

TEST_F(AssetOperationsTest, ReadBase64RefusesFilesBeyondTheImportCap) {
  const AssetRecord row = import("big.bin", "application/octet-stream", "small");
  // The stored file may share its data with the bucket copy through a hard link. Removing the name
  // and creating a new file leaves the bucket copy alone, whereas resizing in place would change
  // both.
  fs::remove(stored(row));
  std::ofstream(stored(row)).close();
  fs::resize_file(stored(row), kMaxAssetImportBytes + 1);  // replaced behind the store's back
  const auto read = assets_read_base64(*runtime_, client_, {row.id});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "file_too_large:" + stored(row).string());
  ASSERT_NE(read.error().cause(), nullptr);
  EXPECT_EQ(read.error().cause()->message(), "File too large");
}

}  // namespace
}  // namespace pelm::service
