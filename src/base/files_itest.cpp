/*
 * Runs the file helpers against a real file system: atomic writes, bounded reads, copies to a new
 * name, and the creation and tightening of folders; a last test checks which names count as
 * temporary. The fixture gives a test its own random folder, and an operation is judged by its
 * result or error text, by the bytes or mode found afterwards, and by the sorted listing of that
 * folder, where a leftover temporary would show up. Failures come from real obstacles, such as a
 * missing folder, a FIFO or a lowered size limit, or from injected faults confined to a block.
 */
#include "base/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/ids.hpp"
#include "base/test_file_faults.hpp"

namespace pelm::files {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system temporary folder, removed afterwards.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random digits keep runs that share the temporary folder apart. create_directory returns
    // false for a folder that already exists, so the assertion below also rules out starting among
    // foreign entries.
    root_ = fs::temp_directory_path() / ("pelm-files-" + ids::hex32());
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Names of the entries of `folder`, sorted.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no specified order, while the tests compare against
    // fixed lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also holds the file type; 07777 keeps the permission, set-id and sticky bits, so a
    // regular file gives 0640 and not 0100640.
    return info.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(FilesTest, WritesThenOverwritesLeavingOnlyTheTarget) {
  const fs::path target = root_ / "state.json";
  // The order matters: the four bytes of "last" follow more than 3 MiB, so a tail left over from
  // the longer content would make the read fail. The explicit 9 counts 4 + 1 + 3 + 1 bytes;
  // without it the string would end at the embedded NUL.
  const std::vector<std::string> contents = {"first", "", std::string("with\0nul\xFF", 9),
                                             std::string(3 * 1024 * 1024 + 7, 'x'), "last"};
  for (const auto& content : contents) {
    SCOPED_TRACE(content.size());
    const auto written = write_file_atomic(target, content);
    ASSERT_TRUE(written.has_value()) << written.error().diagnostic();
    const auto read = read_file(target, content.size());
    ASSERT_TRUE(read.has_value()) << read.error().diagnostic();
    EXPECT_EQ(*read, content);
    EXPECT_EQ(entries(root_), std::vector<std::string>{"state.json"});
  }
}

TEST_F(FilesTest, PiecesAreWrittenOneAfterTheOther) {
  const fs::path target = root_ / "assembled.json";
  const std::string large(2 * 1024 * 1024 + 3, 'y');
  const std::vector<std::string_view> pieces = {"{", "", large, "}"};
  ASSERT_TRUE(write_file_atomic(target, pieces).has_value());
  EXPECT_EQ(read_file(target, 1 << 30).value(), "{" + large + "}");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"assembled.json"});
}

TEST_F(FilesTest, NewFileIsPrivateAndReplacementKeepsTheMode) {
  // Even under the most open umask a new file is the user's alone.
  const mode_t umask_before = ::umask(0);
  const fs::path target = root_ / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "a").has_value());
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(target, "b").has_value());
  EXPECT_EQ(mode_of(target), 0640u);
  ::umask(umask_before);
}

TEST_F(FilesTest, CreatedFoldersArePrivateAndExistingOnesKeepTheirMode) {
  // The umask belongs to the whole process. At 0 it masks nothing, so a 0700 found below must come
  // from the call itself, and "open" really gets its 0755.
  const mode_t umask_before = ::umask(0);
  ASSERT_EQ(::mkdir((root_ / "open").c_str(), 0755), 0);
  struct Case {
    fs::path folder;
    std::vector<std::pair<fs::path, mode_t>> modes;
  };
  // The trailing slash in "f/" leaves the path's last component empty, yet "e" and "f" must both
  // be made. In the "open" rows the folder already there keeps 0755 while the new "g" gets 0700,
  // and asking for an existing folder is a success.
  const std::vector<Case> cases = {
      {root_ / "a", {{root_ / "a", 0700}}},
      {root_ / "b" / "c" / "d", {{root_ / "b", 0700}, {root_ / "b" / "c" / "d", 0700}}},
      {root_ / "e" / "f/", {{root_ / "e", 0700}, {root_ / "e" / "f", 0700}}},
      {root_ / "open" / "g", {{root_ / "open", 0755}, {root_ / "open" / "g", 0700}}},
      {root_ / "open", {{root_ / "open", 0755}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(create_folders(c.folder).has_value()) << c.folder;
    for (const auto& [folder, mode] : c.modes)
      EXPECT_EQ(mode_of(folder), mode) << folder;
  }
  ::umask(umask_before);

  ASSERT_TRUE(write_file_atomic(root_ / "file", "x").has_value());
  const auto refused = create_folders(root_ / "file" / "below");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "create_folder_failed:" + (root_ / "file" / "below").string());
}

TEST_F(FilesTest, FailureLeavesNoTemporaryAndTheTargetAsItWas) {
  struct Case {
    std::string name;
    fs::path target;
    std::function<void()> prepare;
    fs::path untouched;  // a path that must still exist afterwards, if any
  };
  // Three different obstacles: a parent folder that does not exist, a non-empty folder that a file
  // cannot replace, and a path ending in ".." that names no file.
  const std::vector<Case> cases = {
      {"folder missing", root_ / "missing" / "state.json", [] {}, {}},
      {"target is a folder holding a file", root_ / "busy",
       [&] {
         fs::create_directory(root_ / "busy");
         ASSERT_TRUE(write_file_atomic(root_ / "busy" / "keep", "kept").has_value());
       },
       root_ / "busy" / "keep"},
      {"no file name", root_ / "..", [] {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Taken after prepare, so "busy" counts as present before the write, and a difference later
    // can only come from the failed write.
    const auto before = entries(root_);
    const auto written = write_file_atomic(c.target, "new content");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "write_file_failed:" + c.target.string());
    EXPECT_NE(written.error().cause(), nullptr);
    EXPECT_EQ(entries(root_), before);
    if (!c.untouched.empty()) {
      EXPECT_EQ(read_file(c.untouched, 100).value_or(""), "kept");
    }
  }
  // The writer must not create a missing parent. The listing below looks inside "busy", which the
  // comparison of root_ in the loop does not reach.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(entries(root_ / "busy"), std::vector<std::string>{"keep"});
}

TEST_F(FilesTest, ConcurrentWritersLeaveOneWholeContentAndReadersNeverSeeAPart) {
  const fs::path target = root_ / "shared.bin";
  constexpr int kWriters = 6;
  constexpr int kRounds = 15;
  constexpr std::size_t kSize = 256 * 1024;
  std::vector<std::string> contents;
  // Each content is one letter repeated, "a" to "f" for the six writers, so a mix of two writers
  // or a short read equals none of them.
  for (int w = 0; w < kWriters; ++w)
    contents.emplace_back(kSize, static_cast<char>('a' + w));
  // The target has to exist before the reader starts, because the reader counts a failed read as a
  // partial one.
  ASSERT_TRUE(write_file_atomic(target, contents[0]).has_value());

  const auto is_whole = [&](const std::string& s) {
    return std::find(contents.begin(), contents.end(), s) != contents.end();
  };
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> partial_reads{0};
  {
    // The scopes set the order of the joins. The inner block ends by joining the writers, then
    // writing becomes false, and only then does the outer block join the reader. The reader's
    // lambda takes no stop token, so clearing the flag after the outer block would leave that join
    // waiting for ever.
    std::jthread reader([&] {
      while (writing.load()) {
        const auto read = read_file(target, kSize);
        if (!read.has_value() || !is_whole(*read)) ++partial_reads;
      }
    });
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        // w is copied because the loop goes on changing it while the thread runs; the captured
        // references are to objects that outlive the block joining the writers.
        writers.emplace_back([&, w] {
          for (int r = 0; r < kRounds; ++r) {
            if (!write_file_atomic(target, contents[w]).has_value()) ++failures;
          }
        });
      }
    }
    writing.store(false);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(partial_reads.load(), 0);
  const auto final_content = read_file(target, kSize);
  ASSERT_TRUE(final_content.has_value());
  EXPECT_TRUE(is_whole(*final_content));
  EXPECT_EQ(entries(root_), std::vector<std::string>{"shared.bin"});
}

TEST_F(FilesTest, ReadRefusesMoreThanTheLimit) {
  const fs::path ten = root_ / "ten";
  ASSERT_TRUE(write_file_atomic(ten, "0123456789").has_value());
  ASSERT_TRUE(write_file_atomic(root_ / "empty", "").has_value());

  struct Case {
    fs::path path;
    std::size_t max_bytes;
    std::string content;  // expected content, or the expected error message
    bool ok;
  };
  // For the ten-byte file the limits 10 and 9 mark the boundary: equal to the size is accepted,
  // one less is refused. "fifo" is only a path here and is made before the loop runs.
  const std::vector<Case> cases = {
      {ten, 10, "0123456789", true},
      {ten, 1000, "0123456789", true},
      {ten, 9, "file_too_large:" + ten.string(), false},
      {root_ / "empty", 0, "", true},
      {root_ / "absent", 10, "read_file_failed:" + (root_ / "absent").string(), false},
      {root_, 10, "read_file_failed:" + root_.string(), false},
      // Devices and FIFOs are refused without waiting for them (a FIFO without a writer would
      // block a plain open).
      {"/dev/zero", 4096, "read_file_failed:/dev/zero", false},
      {root_ / "fifo", 10, "read_file_failed:" + (root_ / "fifo").string(), false},
  };
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " max " + std::to_string(c.max_bytes));
    const auto read = read_file(c.path, c.max_bytes);
    ASSERT_EQ(read.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *read : read.error().message(), c.content);
    if (!c.ok) {
      EXPECT_NE(read.error().cause(), nullptr);
    }
  }
  EXPECT_EQ(read_file(ten, 9).error().cause()->message(), "File too large");
  EXPECT_EQ(read_file(root_, 10).error().cause()->message(), "Is a directory");
}

TEST_F(FilesTest, CopyAppearsWholeBesideWhatIsThereAndNeverReplacesIt) {
  const fs::path source = root_ / "source.bin";
  const std::string content(300 * 1024 + 5, 's');
  ASSERT_TRUE(write_file_atomic(source, content).has_value());
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);

  ASSERT_TRUE(copy_file_new(source, root_ / "copy.bin").has_value());
  EXPECT_EQ(read_file(root_ / "copy.bin", content.size()).value_or(""), content);
  EXPECT_EQ(mode_of(root_ / "copy.bin"), 0600u);

  // What the source lets others do, the copy does not.
  for (const auto& [source_mode, copy_mode] :
       std::vector<std::pair<mode_t, mode_t>>{{0644, 0600}, {0755, 0700}, {0400, 0400}}) {
    const fs::path copy = root_ / ("copy-" + std::to_string(source_mode));
    ASSERT_EQ(::chmod(source.c_str(), source_mode), 0);
    ASSERT_TRUE(copy_file_new(source, copy).has_value());
    // Expected is source_mode & 0700: 0755 gives 0700, and 0400 stays 0400 without gaining a write
    // bit.
    EXPECT_EQ(mode_of(copy), copy_mode) << copy;
    // Removed so that the listing at the end names only the lasting files. Deleting needs write
    // permission on the folder, not on the file, so the 0400 copy goes too.
    fs::remove(copy);
  }
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);

  ASSERT_TRUE(write_file_atomic(root_ / "kept.bin", "kept").has_value());
  const auto refused = copy_file_new(source, root_ / "kept.bin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "write_file_failed:" + (root_ / "kept.bin").string());
  EXPECT_EQ(read_file(root_ / "kept.bin", 100).value_or(""), "kept");

  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const auto from_fifo = copy_file_new(root_ / "fifo", root_ / "from-fifo");
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error().message(), "read_file_failed:" + (root_ / "fifo").string());
  EXPECT_EQ(entries(root_),
            (std::vector<std::string>{"copy.bin", "fifo", "kept.bin", "source.bin"}));
}

// Every write of the atomic writers goes through the fault seam: under each fault a failed
// write keeps the old target and leaves no temporary; short writes are carried on.
TEST_F(FilesTest, WritersUnderInjectedFaultsLoseNothing) {
  const fs::path target = root_ / "state.json";
  const fs::path source = root_ / "source.bin";
  const fs::path copy = root_ / "copy.bin";
  const std::string old_content = "old content";
  const std::string new_content(100, 'n');
  ASSERT_TRUE(write_file_atomic(source, new_content).has_value());
  for (const auto& fault : standard_file_faults()) {
    SCOPED_TRACE(fault.name);
    // A round whose write succeeds leaves the new content and a copy behind, so both are reset
    // before the next fault: the target must hold the old content, and copy_file_new refuses a
    // name that exists. The reset comes before the injection so that it runs without the fault.
    ASSERT_TRUE(write_file_atomic(target, old_content).has_value());
    fs::remove(copy);
    // Declared outside the block so that the results outlive the injected fault, and the reads and
    // listings below run without it.
    Result<void> written;
    Result<void> copied;
    {
      const InjectedFileFault injected(fault);
      written = write_file_atomic(target, new_content);
      copied = copy_file_new(source, copy);
    }
    if (fault.write_succeeds) {
      EXPECT_TRUE(written.has_value());
      EXPECT_TRUE(copied.has_value());
      EXPECT_EQ(read_file(target, 1000).value_or(""), new_content);
      EXPECT_EQ(read_file(copy, 1000).value_or(""), new_content);
      EXPECT_EQ(entries(root_), (std::vector<std::string>{"copy.bin", "source.bin", "state.json"}));
      continue;
    }
    const std::string reason =
        system_error_text(fault.write_error != 0 ? fault.write_error : fault.fsync_error);
    for (const auto* result : {&written, &copied}) {
      ASSERT_FALSE(result->has_value());
      ASSERT_NE(result->error().cause(), nullptr);
      EXPECT_EQ(result->error().cause()->message(), reason);
    }
    EXPECT_EQ(written.error().message(), "write_file_failed:" + target.string());
    EXPECT_EQ(copied.error().message(), "write_file_failed:" + copy.string());
    EXPECT_EQ(read_file(target, 1000).value_or(""), old_content);
    EXPECT_EQ(entries(root_), (std::vector<std::string>{"source.bin", "state.json"}));
  }
}

// An unflushed write never asks for a flush, so a failing flush cannot fail it; the write
// faults still fail it with the target kept and nothing left beside it.
TEST_F(FilesTest, UnflushedWriteIsWholeAndNeverFlushes) {
  const fs::path target = root_ / "cache.json";
  const std::string old_content = "old content";
  const std::string new_content(100, 'n');
  for (const auto& fault : standard_file_faults()) {
    SCOPED_TRACE(fault.name);
    ASSERT_TRUE(write_file_atomic(target, old_content).has_value());
    Result<void> written;
    {
      const InjectedFileFault injected(fault);
      written = write_file_atomic(target, new_content, Durability::kUnflushed);
    }
    // A fault with write_error 0 leaves the unflushed write nothing to fail on, whether it fails
    // the flush or only shortens writes, so the new content must be there.
    const bool only_the_flush_fails = fault.write_error == 0;
    EXPECT_EQ(written.has_value(), only_the_flush_fails);
    EXPECT_EQ(read_file(target, 1000).value_or(""),
              only_the_flush_fails ? new_content : old_content);
    EXPECT_EQ(entries(root_), std::vector<std::string>{"cache.json"});
  }
}

// Run in a child process: lowers RLIMIT_FSIZE below the content and writes. 0 when the write
// failed with EFBIG's text, the old content stayed and the process lived on.
int write_beyond_the_file_size_limit(const fs::path& target) {
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; with the signal
  // ignored the write fails with EFBIG instead. So this has to come before the write. The distinct
  // codes 2 to 5 tell which check failed.
  ignore_file_size_signal();
  rlimit limit{};
  limit.rlim_cur = 4096;
  // With the hard limit lowered too, an unprivileged process cannot raise it again, so this
  // belongs in a process of its own. 4096 is below the 65536 bytes written but above the three
  // bytes of "old".
  limit.rlim_max = 4096;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  const auto written = write_file_atomic(target, std::string(64 * 1024, 'x'));
  if (written.has_value() || written.error().cause() == nullptr) return 3;
  if (written.error().cause()->message() != system_error_text(EFBIG)) return 4;
  if (read_file(target, 100).value_or("") != "old") return 5;
  return 0;
}

TEST_F(FilesTest, ALoweredFileSizeLimitFailsTheWriteAndNotTheProcess) {
  // In this style the child starts by running the test program again, so SetUp and the write of
  // "old" below happen in the child as well, before it lowers the limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path target = root_ / "limited.json";
  ASSERT_TRUE(write_file_atomic(target, "old").has_value());
  EXPECT_EXIT(std::_Exit(write_beyond_the_file_size_limit(target)), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EQ(entries(root_), std::vector<std::string>{"limited.json"});
}

TEST_F(FilesTest, OwnFoldersLoseWhatGroupAndOthersMayDo) {
  struct Case {
    mode_t mode;
    // The mode before the change, or none when nothing was changed.
    std::optional<mode_t> changed;
    mode_t after;
  };
  // The mode afterwards is mode & 0700 in these rows. 0700 and 0500 have no group or other bits,
  // so nothing changes and 0500 does not gain a write bit.
  const std::vector<Case> cases = {
      {0755, 0755, 0700}, {0775, 0775, 0700},         {0711, 0711, 0700},
      {0750, 0750, 0700}, {0700, std::nullopt, 0700}, {0500, std::nullopt, 0500},
  };
  for (const auto& c : cases) {
    const fs::path folder = root_ / ("folder-" + std::to_string(c.mode));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Written while the folder is still 0700: under 0500 an ordinary owner could not create an
    // entry in it.
    ASSERT_TRUE(write_file_atomic(folder / "kept", "x").has_value());
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(make_folder_private(folder), c.changed) << folder;
    EXPECT_EQ(mode_of(folder), c.after) << folder;
    // Gives write permission back, without which TearDown could not delete "kept" from the 0500
    // folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  // Nothing to do for what is missing or no folder; the file's own mode is not touched.
  EXPECT_EQ(make_folder_private(root_ / "missing"), std::nullopt);
  ASSERT_TRUE(write_file_atomic(root_ / "file", "x").has_value());
  ASSERT_EQ(::chmod((root_ / "file").c_str(), 0644), 0);
  EXPECT_EQ(make_folder_private(root_ / "file"), std::nullopt);
  EXPECT_EQ(mode_of(root_ / "file"), 0644u);
}

TEST(TemporaryNames, TheProgramsOwnTemporariesAndNothingElse) {
  // Two shapes are accepted, both with exactly 16 lower-case hexadecimal digits. In one the digits
  // end the name after ".tmp-", with either a leading dot or a decimal process id in between; in
  // the other a leading dot opens the name and ".tmp" follows the digits. Several refused rows
  // break just one condition, such as the empty process id in "session.tmp--".
  const std::vector<std::pair<std::string, bool>> cases = {
      {".workbench.json.tmp-0123456789abcdef", true},
      {".registry.json.tmp-fedcba9876543210", true},
      {"session.tmp-4242-0123456789abcdef", true},
      {".incoming-0123456789abcdef.tmp", true},
      {"." + std::string(64, 'a') + "-0123456789abcdef.tmp", true},
      {"workbench.json", false},
      {".workbench.json.tmp-0123456789ABCDEF", false},  // upper case is never ours
      {".workbench.json.tmp-0123456789abcde", false},   // 15 digits
      {"workbench.json.tmp-0123456789abcdef", false},   // no leading dot, no process id
      {"session.tmp--0123456789abcdef", false},
      {"session.tmp-x1-0123456789abcdef", false},
      {"incoming-0123456789abcdef.tmp", false},
      {".incoming-0123456789abcdefg.tmp", false},
      {"notes.tmp", false},
      {".tmp", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(is_temporary_name(name), expected) << name;
  // What the writers really make is recognised.
  const auto made = TemporaryFile::create(::testing::TempDir(), ".incoming-", ".tmp");
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(is_temporary_name(made->path().filename().string()));
}

}  // namespace
}  // namespace pelm::files
