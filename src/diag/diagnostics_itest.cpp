/*
 * Exercises the log functions on a real file system, inside a folder made for each test and
 * removed after it. The tests put files, links, folders and FIFOs at the log's path, then check
 * both the answer and what is left on disk. The folder choice is tested with environments built by
 * hand, so the variables of the machine play no part in the expected results.
 */
#include "diag/diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/ids.hpp"

namespace pelm::diag {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so `root_` is set anew by SetUp and no test sees
// another's files.
class DiagnosticsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelm-diag-" + ids::hex32());
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With the error_code overload, a failed clean-up does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// A failed read becomes a visible text, so a comparison fails with a message instead of
// dereferencing an empty result.
std::string read(const fs::path& path) {
  return files::read_file(path, 1 << 20).value_or("<unreadable>");
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed lstat gives mode 0 and cannot pass for 0600. lstat reports on a link
  // itself, not on its target.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(DiagnosticsFilesTest, PrivateLogsAreAppendedWithMode0600) {
  const fs::path log = generation_log_path(root_);
  EXPECT_EQ(log.filename(), "pelm-generation.log");
  EXPECT_TRUE(append_private_log_line(log, "first"));
  EXPECT_TRUE(append_private_log_line(log, "second"));
  EXPECT_EQ(read(log), "first\nsecond\n");
  EXPECT_EQ(mode_of(log), 0600u);

  // An existing file with a wider mode is narrowed; one that is gone is made again.
  ::chmod(log.c_str(), 0644);
  EXPECT_TRUE(append_private_log_line(log, "third"));
  EXPECT_EQ(mode_of(log), 0600u);
  fs::remove(log);
  EXPECT_TRUE(append_private_log_line(log, "again"));
  EXPECT_EQ(read(log), "again\n");
}

TEST_F(DiagnosticsFilesTest, PlantedLinksAndForeignFilesAreRefused) {
  const fs::path target = root_ / "victim";
  // The target exists and belongs to this user, so only the link itself can be the reason for the
  // refusal.
  ASSERT_TRUE(files::write_file_atomic(target, "keep").has_value());
  const fs::path log = generation_log_path(root_);
  fs::create_symlink(target, log);
  EXPECT_FALSE(append_private_log_line(log, "line"));
  EXPECT_EQ(read(target), "keep");

  const fs::path folder = root_ / "a-folder";
  fs::create_directory(folder);
  // A folder cannot be opened for writing. In the next check O_CREAT makes a file but no parent
  // folder, so the open fails too.
  EXPECT_FALSE(append_private_log_line(folder, "line"));
  EXPECT_FALSE(append_private_log_line(root_ / "missing" / "log", "line"));

  // A FIFO without a reader is refused at once (a blocking open would wait for one forever).
  const fs::path fifo = root_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(append_private_log_line(fifo, "line"));

  if (::geteuid() == 0) {
    // Only root can give a file away; as root, a file of another user must be refused too.
    const fs::path foreign = root_ / "foreign.log";
    ASSERT_TRUE(files::write_file_atomic(foreign, "").has_value());
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // Root may open the file whatever its mode, so this refusal comes from the comparison of
    // owners.
    EXPECT_FALSE(append_private_log_line(foreign, "line"));
  }
}

TEST_F(DiagnosticsFilesTest, PerUserFolderPrefersTheRuntimeFolder) {
  const std::string runtime = (root_ / "runtime").string();
  const std::string tmp = (root_ / "tmp").string();
  fs::create_directories(runtime);
  fs::create_directories(tmp);
  using Vars = env::Environment::Variables;
  struct Case {
    Vars variables;
    fs::path folder;
  };
  // Each row drops one condition: both folders usable, the first missing, the first relative, the
  // first empty with the second relative, and neither variable set.
  const std::vector<Case> cases = {
      {Vars{{"XDG_RUNTIME_DIR", runtime}, {"TMPDIR", tmp}}, runtime},
      {Vars{{"XDG_RUNTIME_DIR", root_.string() + "/gone"}, {"TMPDIR", tmp}}, tmp},
      {Vars{{"XDG_RUNTIME_DIR", "relative/run"}, {"TMPDIR", tmp}}, tmp},
      {Vars{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "relative"}}, "/tmp"},
      {Vars{}, "/tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(per_user_log_folder(env::Environment(c.variables)), c.folder);
  }
}

}  // namespace
}  // namespace pelm::diag
