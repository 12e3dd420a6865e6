/*
 * Exercises the asset store against real files in a scratch folder: commits whole and streamed,
 * name locks, image sizes, path resolution, deletion, retargeting and injected write faults. Many
 * tests end by comparing the complete file listing below the root with the expected paths, so a
 * leftover temporary fails them as surely as a missing file. The fixture opens a fresh store for
 * each test, and reader_of turns a string into the chunk reader that streamed commits pull from.
 * Tests that hold a returned lock must let it go before committing the same content again.
 */
#include "assets/importer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "assets/image_size.hpp"
#include "assets/layout.hpp"
#include "assets/test_fixtures.hpp"
#include "base/digest.hpp"
#include "base/test_file_faults.hpp"

namespace pelm::assets {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

using testing::read_all;
using testing::write;

// Every regular file below `folder`, as paths relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> out;
  // Hidden files are listed too, which is how leftover temporaries show up. Folders are left out,
  // so empty two-digit folders do not disturb a comparison.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), folder).generic_string());
  }
  // Directory iteration has no fixed order, so callers can compare against a sorted list.
  std::sort(out.begin(), out.end());
  return out;
}

// Hands out `data` in pieces of at most `piece` bytes.
ChunkReader reader_of(std::string data, std::size_t piece = 7) {
  // Shared, because a ChunkReader may be copied and the lambda is not mutable: copies go on from
  // the same position.
  auto offset = std::make_shared<std::size_t>(0);
  return [data = std::move(data), piece, offset](std::span<char> buffer) -> Result<std::size_t> {
    // With the default piece, 20 bytes come out as 7, 7, 6 and then 0, which is the end signal the
    // commit loop expects.
    const std::size_t n = std::min({piece, buffer.size(), data.size() - *offset});
    std::copy_n(data.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

// Gives each test its own store at <scratch>/assets, with the scratch folder itself as the storage
// root.
class ImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_asset_importer(scratch_.path() / "assets");
    // A fatal failure here keeps the test body from running with a null importer_.
    ASSERT_TRUE(opened) << opened.error().message();
    importer_ = *opened;
  }
  fs::path root() const { return scratch_.path() / "assets"; }

  // Declared before importer_, so the folder outlives the store at teardown.
  ScratchFolder scratch_;
  AssetImporter importer_;
};

TEST_F(ImporterTest, OpeningCreatesTheCategoryFolders) {
  for (const auto category : kAssetCategories)
    EXPECT_TRUE(fs::is_directory(root() / category));
  EXPECT_EQ(asset_importer_root(*importer_), root());
  // The storage root is the parent of "assets".
  EXPECT_EQ(asset_storage_root(*importer_), scratch_.path());
}

TEST_F(ImporterTest, SameBytesAreStoredOnceUnderTheirDigest) {
  const std::string bytes = "the same song";
  const auto first = commit_asset_cas_file(*importer_, "Theme.mp3", "audio/mpeg", bytes);
  ASSERT_TRUE(first) << first.error().message();
  const std::string digest = digest::sha256_hex(bytes);
  EXPECT_EQ(first->hash, digest);
  EXPECT_EQ(first->relative_path, "music/" + digest.substr(0, 2) + "/" + digest + ".mp3");
  EXPECT_EQ(first->absolute_path, root() / "music" / digest.substr(0, 2) / (digest + ".mp3"));
  EXPECT_EQ(first->kind, "audio");
  EXPECT_EQ(first->size, bytes.size());
  // Audio has no dimensions, so the optional stays empty rather than zero.
  EXPECT_FALSE(first->width);
  EXPECT_EQ(read_all(first->absolute_path), bytes);

  struct stat before {};
  // Remembers the inode: a file that was written anew and renamed over the old one would have
  // another.
  ASSERT_EQ(::stat(first->absolute_path.c_str(), &before), 0);
  // Another name with the same extension must lead to the same path, as only type, extension and
  // digest enter into it.
  const auto second = commit_asset_cas_file(*importer_, "other name.mp3", "audio/mpeg", bytes);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_EQ(second->relative_path, first->relative_path);
  struct stat after {};
  ASSERT_EQ(::stat(first->absolute_path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // nothing was written the second time
  EXPECT_EQ(files_below(root()), std::vector<std::string>{first->relative_path});
}

// Zero bytes take the ordinary route through temporary and move. The test also shows that category
// and kind are separate: a text file lands in "cards" while its kind is "text".
TEST_F(ImporterTest, EmptyBytesAreAnEmptyFileNamedAfterTheDigestOfNothing) {
  const auto committed = commit_asset_cas_file(*importer_, "empty.txt", "", "");
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->relative_path,
            "cards/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.txt");
  EXPECT_EQ(committed->kind, "text");
  EXPECT_EQ(fs::file_size(committed->absolute_path), 0u);
}

TEST_F(ImporterTest, SixteenWritersOfTheSameBytesLeaveOneFileAndNoTemporary) {
  std::string bytes(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the 64 KiB piece size, so lost or
  // swapped pieces would change the content.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 131 % 251);
  // Starts out as failures, so a writer that stored no result is noticed. Each thread assigns only
  // its own element, and the vector is not resized, so no lock is needed.
  std::vector<Result<CommittedAssetFile>> results(16, fail("not run"));
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      // Even writers commit the whole buffer and odd ones stream it in 48 pieces of 64 KiB, so
      // both routes race for one content name.
      if (i % 2 == 0) {
        results[i] = commit_asset_cas_file(*importer_, "clip.mp4", "video/mp4", bytes);
      } else {
        auto locked = commit_asset_cas_stream_locked(*importer_, "clip.mp4", "video/mp4",
                                                     reader_of(bytes, 64 << 10));
        // The lock in `locked` ends with this branch; until then the other writers of this content
        // wait for the name.
        if (locked) {
          results[i] = std::move(locked->file);
        } else {
          results[i] = fail(locked.error());
        }
      }
    });
  }
  for (auto& w : writers)
    w.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->relative_path, results[0]->relative_path);
  }
  // One path in the listing means one stored copy and no temporary from any of the sixteen.
  EXPECT_EQ(files_below(root()), std::vector<std::string>{results[0]->relative_path});
  EXPECT_EQ(read_all(results[0]->absolute_path), bytes);
}

TEST_F(ImporterTest, StreamedCommitMatchesTheBytesCommit) {
  const std::string bytes = testing::png_bytes(640, 480);
  // Pieces of 7 bytes make the image header arrive split over several writes.
  auto streamed = commit_asset_cas_stream_locked(*importer_, "shot.png", "", reader_of(bytes));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(streamed->lock.owns_lock());
  auto streamed_file = std::move(streamed->file);
  // Needed before the next commit: it locks the same file name on this thread, and the lock is not
  // reentrant, so it would wait forever.
  streamed->lock.unlock();
  const auto whole = commit_asset_cas_file(*importer_, "shot.png", "", bytes);
  ASSERT_TRUE(whole);
  EXPECT_EQ(streamed_file.relative_path, whole->relative_path);
  EXPECT_EQ(streamed_file.hash, whole->hash);
  EXPECT_EQ(streamed_file.size, bytes.size());
  EXPECT_EQ(streamed_file.width, 640u);
  EXPECT_EQ(streamed_file.height, 480u);
  EXPECT_EQ(whole->width, 640u);
  EXPECT_EQ(files_below(root()), std::vector<std::string>{whole->relative_path});
}

// The reader delivers two single bytes and fails on the third call, so the temporary already holds
// data when the error arrives.
TEST_F(ImporterTest, AFailingReaderLeavesNothingBehind) {
  int calls = 0;
  const ChunkReader failing = [&calls](std::span<char> buffer) -> Result<std::size_t> {
    if (++calls > 2) return fail("asset_path_read_failed");
    buffer[0] = 'x';
    return 1;
  };
  const auto committed = commit_asset_cas_stream_locked(*importer_, "a.bin", "", failing);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "asset_path_read_failed");
  EXPECT_TRUE(files_below(root()).empty());
}

TEST_F(ImporterTest, AStreamFedPieceByPieceLeavesNothingUntilItFinishes) {
  const std::string bytes = testing::png_bytes(64, 48);
  auto stream = begin_asset_cas_stream(*importer_, "shot.png", "");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_EQ(stream->mime(), "image/png");
  // substr shortens the last piece by itself when fewer than 100 bytes remain.
  for (std::size_t at = 0; at < bytes.size(); at += 100) {
    ASSERT_TRUE(stream->write(std::string_view(bytes).substr(at, 100)));
  }
  EXPECT_EQ(stream->size(), bytes.size());
  // Only the stream's own temporary so far, hidden in the category folder.
  const auto pending = files_below(root());
  // The target name depends on the digest, so nothing can appear under a content name before
  // finish().
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].starts_with("image/.incoming-")) << pending[0];

  auto committed = stream->finish();
  ASSERT_TRUE(committed) << committed.error().message();
  committed->lock.unlock();
  EXPECT_EQ(committed->file.hash, digest::sha256_hex(bytes));
  EXPECT_EQ(committed->file.width, 64u);
  EXPECT_EQ(files_below(root()), std::vector<std::string>{committed->file.relative_path});
  EXPECT_EQ(read_all(committed->file.absolute_path), bytes);

  // Dropped or discarded before finishing: the temporary goes, nothing is stored.
  for (const bool drop : {true, false}) {
    auto abandoned = begin_asset_cas_stream(*importer_, "other.bin", "");
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write("unfinished"));
    if (drop) {
      // Assigning an error destroys the stream inside the Result, which is the "dropped" case.
      abandoned = fail("gone");
    } else {
      abandoned->discard();
      // A discarded stream is spent, so finish() must refuse instead of storing the partial
      // content.
      EXPECT_FALSE(abandoned->finish());
    }
    EXPECT_EQ(files_below(root()), std::vector<std::string>{committed->file.relative_path});
  }
}

// Names that share a hash bucket of a striped table: with 64 stripes, 65 names always do.
TEST_F(ImporterTest, OneHolderMayLockManyNamesAtOnce) {
  // The vector moves its locks as it grows, so this also checks that a moved lock keeps its name
  // held and stays releasable.
  std::vector<StoredFileLock> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(importer_->lock_stored_file("image/ab/" + std::to_string(i) + ".png"));
    ASSERT_TRUE(held.back().owns_lock());
  }
  // Another thread gets a name nobody holds at once, while all of these are held.
  std::thread other(
      [&] { EXPECT_TRUE(importer_->lock_stored_file("video/x/free.mp4").owns_lock()); });
  // If the free name had to wait for one of the held ones, this join would not return.
  other.join();
}

TEST_F(ImporterTest, TheSameNameWaitsForItsHolderWhateverItsFolder) {
  auto lock = importer_->lock_stored_file("image/ab/same.png");
  std::atomic<bool> entered{false};
  // Another folder, the same file name: the same stored file.
  std::thread waiter([&] {
    // Blocks although the folder differs, because only "same.png" is the key.
    auto mine = importer_->lock_stored_file("legacy/same.png");
    entered = true;
  });
  // Gives the waiter time to reach the lock. A slow start cannot cause a false failure, since
  // `entered` then is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);  // never true while the lock is held, however long the wait
  // A lock moves to another thread and is let go there.
  std::thread releaser([lock = std::move(lock)]() mutable { lock.unlock(); });
  releaser.join();
  // Returns only if the release on the other thread really woke the waiter.
  waiter.join();
  EXPECT_TRUE(entered);
  // The moved-from lock owns nothing, so its destructor will not release the name again.
  EXPECT_FALSE(lock.owns_lock());
}

TEST_F(ImporterTest, ImageSizesComeFromTheHeaders) {
  struct Case {
    std::string name;
    std::string mime;
    std::string bytes;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
  };
  // Width and height differ in most rows, so swapped values would be caught.
  const std::vector<Case> cases = {
      {"a.png", "image/png", testing::png_bytes(3, 2), 3, 2},
      {"b.jpg", "image/jpeg", testing::jpeg_bytes(17, 9), 17, 9},
      {"c.webp", "image/webp", testing::webp_bytes(5, 4), 5, 4},
      {"d.webp", "image/webp", testing::webp_bytes(6, 7, true), 6, 7},
      // Declared as another image type: the header decides.
      {"e", "image/gif", testing::png_bytes(8, 8), 8, 8},
      // Not an image type: no sizes are read.
      {"f.bin", "application/x-thing", testing::png_bytes(8, 9), std::nullopt, std::nullopt},
      // Damaged headers leave the sizes empty and do not fail the commit.
      {"g.jpg", "image/jpeg", testing::jpeg_bytes(4, 4).substr(0, 20), std::nullopt, std::nullopt},
      {"h.png", "image/png", "\x89PNG\r\n\x1a\n", std::nullopt, std::nullopt},
      {"i.webp", "image/webp", "RIFF\x10\x00\x00\x00WEBPVP8 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto committed = commit_asset_cas_file(*importer_, c.name, c.mime, c.bytes);
    // The commit must succeed even for the damaged rows; only the sizes may be missing.
    ASSERT_TRUE(committed) << c.name;
    EXPECT_EQ(committed->width, c.width) << c.name;
    EXPECT_EQ(committed->height, c.height) << c.name;
  }
}

TEST(ImageSizeTest, ExtendedWebpHeaderAloneGivesTheCanvas) {
  ScratchFolder scratch;
  // RIFF, WEBP, a VP8X chunk with a 300 x 200 canvas, and nothing after it.
  std::string bytes("RIFF\x00\x10\x00\x00WEBPVP8X\x0a\x00\x00\x00\x10\x00\x00\x00", 24);
  // The header stores each side minus one, as 24 bits with the low byte first: 2b 01 00 is 299, so
  // 300 wide, and c7 00 00 is 199, so 200 high. The explicit lengths keep the zero bytes inside
  // the literals.
  bytes += std::string("\x2b\x01\x00\xc7\x00\x00", 6);
  write(scratch.path() / "x.webp", bytes);
  EXPECT_EQ(read_image_size(scratch.path() / "x.webp"), (ImageSize{300, 200}));
  // An unreadable file gives no size rather than an error.
  EXPECT_EQ(read_image_size(scratch.path() / "missing.webp"), std::nullopt);
}

TEST_F(ImporterTest, ResolutionFallsBackToAnotherCategoryFolder) {
  // Written directly, without a commit, so the name need not be a digest.
  write(root() / "image/ab/abc.png", "png");
  // Nothing exists under "cards", so the search goes on with the parent "ab" and the file name
  // through the category folders.
  const auto moved = resolve_stored_asset_path(*importer_, "cards/ab/abc.png");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, root() / "image/ab/abc.png");

  write(root() / "ab/top.png", "png");  // root / parent / file comes first
  write(root() / "image/ab/top.png", "png");
  EXPECT_EQ(*resolve_stored_asset_path(*importer_, "video/ab/top.png"), root() / "ab/top.png");

  // Nothing anywhere: the guarded path all the same.
  EXPECT_EQ(*resolve_stored_asset_path(*importer_, "music/cd/none.mp3"),
            root() / "music/cd/none.mp3");
  // The guard runs before any fallback, so an escaping path is an error and not a search.
  EXPECT_EQ(resolve_stored_asset_path(*importer_, "../x").error().message(),
            "asset path escapes root");
}

TEST_F(ImporterTest, DeletionRemovesRegularFilesOnly) {
  const auto committed = commit_asset_cas_file(*importer_, "a.txt", "text/plain", "hello");
  ASSERT_TRUE(committed);
  EXPECT_EQ(delete_stored_asset_file(*importer_, committed->relative_path), true);
  EXPECT_FALSE(fs::exists(committed->absolute_path));
  // A second deletion is an ordinary "false", not an error.
  EXPECT_EQ(delete_stored_asset_file(*importer_, committed->relative_path), false);
  EXPECT_EQ(delete_stored_asset_file(*importer_, "image"), false);  // a folder
  EXPECT_TRUE(fs::is_directory(root() / "image"));
  // Refused by the path guard before the file system is asked to remove anything.
  EXPECT_EQ(delete_stored_asset_file(*importer_, "C:\\x").error().message(),
            "asset path escapes root");
}

TEST_F(ImporterTest, RetargetingMovesNewCommitsAndKeepsTheRootOnFailure) {
  const fs::path other = scratch_.path() / "elsewhere" / "assets";
  const auto moved = retarget_asset_importer(*importer_, other);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, other);
  for (const auto category : kAssetCategories)
    EXPECT_TRUE(fs::is_directory(other / category));
  // The importer is the same object as before; only its root changed, and the new commit must
  // follow it.
  const auto committed = commit_asset_cas_file(*importer_, "x.png", "image/png", "x");
  ASSERT_TRUE(committed);
  EXPECT_TRUE(committed->absolute_path.string().starts_with(other.string()));

  write(scratch_.path() / "plain-file", "x");
  // A path that runs through a regular file cannot be created whatever the user's permissions, so
  // the failure is dependable.
  const fs::path impossible = scratch_.path() / "plain-file" / "assets";
  const auto refused = retarget_asset_importer(*importer_, impossible);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create_asset_root:" + impossible.string());
  // The refused call must leave the root of the earlier, successful move in place.
  EXPECT_EQ(asset_importer_root(*importer_), other);
}

TEST_F(ImporterTest, FailuresToCreateFoldersNameTheFolder) {
  write(root() / "video", "");  // a file where the category folder should be
  // remove() also takes an empty folder, which frees the name for the plain file written next.
  fs::remove(root() / "video");
  write(root() / "video", "not a folder");
  const auto refused = ensure_asset_folders(root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create_asset_category_dir:" + (root() / "video").string());

  const auto committed = commit_asset_cas_file(*importer_, "v.mp4", "video/mp4", "v");
  ASSERT_FALSE(committed);
  // The message names the two-digit folder the commit asked for, not the "video" file that blocks
  // it.
  const std::string shard = digest::sha256_hex("v").substr(0, 2);
  EXPECT_EQ(committed.error().message(),
            "create_folder_failed:" + (root() / "video" / shard).string());
  ASSERT_NE(committed.error().cause(), nullptr);  // the system's own text
}

// Every write of a commit goes through the file-fault seam: a failed commit leaves no
// temporary and nothing under a content name, and what was stored before stays; short writes
// are carried on.
TEST_F(ImporterTest, CommitsUnderInjectedFaultsLoseNothing) {
  const auto kept = commit_asset_cas_file(*importer_, "kept.txt", "text/plain", "kept bytes");
  ASSERT_TRUE(kept);
  // The expected listing, extended after each fault that lets writes succeed; the failing ones
  // must leave it as it is.
  std::vector<std::string> stored = {kept->relative_path};
  for (const auto& fault : files::standard_file_faults()) {
    SCOPED_TRACE(fault.name);
    // Different for each fault and for each of the two commits: content that was already stored
    // would be found and not written, and the fault would not be met.
    const std::string bytes = fault.name + std::string(100, '.');
    const std::string streamed_bytes = fault.name + std::string(100, '~');
    Result<CommittedAssetFile> whole = fail("not run");
    Result<LockedCommit> streamed = fail("not run");
    {
      // The inner scope ends the fault before the checks below touch the files.
      const files::InjectedFileFault injected(fault);
      whole = commit_asset_cas_file(*importer_, "a.bin", "", bytes);
      streamed = commit_asset_cas_stream_locked(*importer_, "b.bin", "", reader_of(streamed_bytes));
    }
    if (fault.write_succeeds) {
      ASSERT_TRUE(whole) << whole.error().diagnostic();
      ASSERT_TRUE(streamed) << streamed.error().diagnostic();
      EXPECT_EQ(read_all(whole->absolute_path), bytes);
      EXPECT_EQ(read_all(streamed->file.absolute_path), streamed_bytes);
      stored.push_back(whole->relative_path);
      stored.push_back(streamed->file.relative_path);
      // files_below returns sorted paths, so the expected list must be sorted as well.
      std::sort(stored.begin(), stored.end());
    } else {
      // Takes the write error when the fault has one, otherwise the fsync error, because a commit
      // reports whichever step failed first.
      const std::string reason =
          system_error_text(fault.write_error != 0 ? fault.write_error : fault.fsync_error);
      ASSERT_FALSE(whole);
      ASSERT_FALSE(streamed);
      for (const Error* error : {&whole.error(), &streamed.error()}) {
        // Only the beginning is compared, since the temporary's name has a random part; ".bin"
        // files belong to "cards".
        EXPECT_TRUE(
            error->message().starts_with("write_asset_temporary:" + (root() / "cards").string()))
            << error->message();
        ASSERT_NE(error->cause(), nullptr);
        EXPECT_EQ(error->cause()->message(), reason);
      }
    }
    EXPECT_EQ(files_below(root()), stored);
    EXPECT_EQ(read_all(kept->absolute_path), "kept bytes");
  }
}

TEST_F(ImporterTest, StorageLayoutAndUsage) {
  const auto storage_root = ensure_storage_layout(*importer_);
  ASSERT_TRUE(storage_root);
  EXPECT_EQ(*storage_root, scratch_.path());
  // "assets" appears beside "bucket", "projects" and "cache", because the layout is created one
  // level above the asset root.
  for (const char* folder :
       {"bucket/image", "bucket/video", "bucket/tts", "bucket/music", "bucket/text", "assets/image",
        "assets/video", "assets/tts", "assets/music", "assets/text", "assets/cards", "projects",
        "cache/thumbs", "cache/temp_media"}) {
    EXPECT_TRUE(fs::is_directory(scratch_.path() / folder)) << folder;
  }

  write(scratch_.path() / "bucket/image/a.png", "12345");
  write(scratch_.path() / "bucket/image/deep/er/b.png", "123");
  fs::create_symlink(scratch_.path() / "bucket/image/a.png", scratch_.path() / "bucket/link.png");
  fs::create_directory_symlink(scratch_.path() / "bucket/image", scratch_.path() / "bucket/loop");
  // 5 + 3 bytes in 2 files. The links add nothing: counting the file link or following the folder
  // link would count "a.png" again.
  EXPECT_EQ(measure_directory_usage(scratch_.path() / "bucket"), (DirectoryUsage{8, 2}));
  // A missing folder measures as empty rather than failing.
  EXPECT_EQ(measure_directory_usage(scratch_.path() / "missing"), (DirectoryUsage{0, 0}));
}

}  // namespace
}  // namespace pelm::assets
