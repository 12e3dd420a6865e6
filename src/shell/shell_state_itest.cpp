/*
 * Tests the recent-project list against real files: loading, the exact text written, recording,
 * syncing and failed writes. Small helpers build JSON by hand and read the file back as raw bytes,
 * so the expected text does not depend on the encoder under test. The state tests change a
 * `DesktopNativeServiceState`, then compare its list in memory with the list loaded again from
 * disk, or with the file's bytes.
 */
#include "shell/shell_state.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_file_faults.hpp"
#include "shell/test_support.hpp"

namespace pelm::shell {
namespace {

using Mode = RecentProjectMode;

// Binary mode keeps line ends as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened reads as empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // test loads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Nothing is escaped, so ids and modes passed in must not contain quotes or backslashes.
std::string entry_json(std::string_view id, std::string_view mode = "workbench") {
  return R"({"projectId":")" + std::string(id) + R"(","title":"T","mode":")" + std::string(mode) +
         R"(","openedAt":5})";
}

std::string document_of(const std::vector<std::string>& entries) {
  std::string text = R"({"entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i)
    text += (i ? "," : "") + entries[i];
  return text + "]}";
}

// Joins id and mode, as in "p1/canvas", so one comparison covers membership, order and mode.
// Titles and times are left out.
std::vector<std::string> ids_of(const std::vector<RecentProjectEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries)
    ids.push_back(entry.project_id + "/" + std::string(to_text(entry.mode)));
  return ids;
}

class RecentProjectsTest : public testing::ShellFixture {};

TEST_F(RecentProjectsTest, LoadKeepsValidFilesAndEmptiesOnAnyFault) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i)
    twelve.push_back(entry_json("p" + std::to_string(i)));
  std::vector<std::string> two_blank = twelve;
  // The ideographic space U+3000 counts as blank too. Two blanks among twelve leave exactly ten;
  // cutting to ten first and dropping blanks afterwards would leave eight.
  two_blank[1] = entry_json(" \u3000 ");
  two_blank[4] = entry_json("");

  struct Case {
    std::string_view name;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> ids;
  };
  // Several rows hold a single bad value and expect an empty list; in "unknown mode" the valid
  // entry "a" is lost along with "b". The time 9223372036854775808 is one more than a signed
  // 64-bit integer can hold. Duplicates survive loading, because only recording removes them.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}},
      {"no entries key", R"({"other":1})", {}},
      {"twelve entries",
       document_of(twelve),
       {"p0/workbench", "p1/workbench", "p2/workbench", "p3/workbench", "p4/workbench",
        "p5/workbench", "p6/workbench", "p7/workbench", "p8/workbench", "p9/workbench"}},
      {"blank ids dropped before the cut",
       document_of(two_blank),
       {"p0/workbench", "p2/workbench", "p3/workbench", "p5/workbench", "p6/workbench",
        "p7/workbench", "p8/workbench", "p9/workbench", "p10/workbench", "p11/workbench"}},
      {"duplicates and order kept, unknown keys ignored, array form",
       R"({"entries":[{"projectId":"b","title":"","mode":"canvas","openedAt":1,"x":0},)"
       R"(["a","A","workbench",9],{"projectId":"b","title":"","mode":"canvas","openedAt":3}]})",
       {"b/canvas", "a/workbench", "b/canvas"}},
      {"unknown mode", document_of({entry_json("a"), entry_json("b", "Canvas")}), {}},
      {"fractional time",
       R"({"entries":[{"projectId":"a","title":"","mode":"canvas","openedAt":1.5}]})",
       {}},
      {"time beyond 64 bits",
       R"({"entries":[{"projectId":"a","title":"","mode":"canvas","openedAt":9223372036854775808}]})",
       {}},
      {"missing member", R"({"entries":[{"projectId":"a","mode":"canvas","openedAt":1}]})", {}},
      {"key given twice",
       R"({"entries":[{"projectId":"a","projectId":"b","title":"","mode":"canvas","openedAt":1}]})",
       {}},
      {"not JSON", "{", {}},
      {"not UTF-8",
       "{\"entries\":[{\"projectId\":\"\xff\",\"title\":\"\",\"mode\":\"canvas\",\"openedAt\":1}]}",
       {}},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, so a row without text really runs with no file.
    std::filesystem::remove(recent_file_);
    if (c.text) write_text(recent_file_, *c.text);
    EXPECT_EQ(ids_of(load_recent_projects(recent_file_)), c.ids) << c.name;
    if (c.text) {
      EXPECT_EQ(read_text(recent_file_), *c.text) << c.name << ": the file is not touched";
    }
  }
}

TEST_F(RecentProjectsTest, FileIsIndentedJsonInDeclaredOrderWithoutFinalNewline) {
  ASSERT_TRUE(persist_recent_projects(recent_file_, {}));
  // An empty list is written as `[]` on one line, not spread over two.
  EXPECT_EQ(read_text(recent_file_), "{\n  \"entries\": []\n}");

  // Covers escaped quotes, Chinese text written unescaped, and a time before the epoch, which
  // passes through unchanged.
  const std::vector<RecentProjectEntry> entries = {{"p1", "项目 \"一\"", Mode::Canvas, -3},
                                                   {"p2", "B", Mode::Workbench, 1700000000000}};
  ASSERT_TRUE(persist_recent_projects(recent_file_, entries));
  EXPECT_EQ(
      read_text(recent_file_),
      "{\n  \"entries\": [\n    {\n      \"projectId\": \"p1\",\n      \"title\": \"项目 "
      "\\\"一\\\"\",\n      \"mode\": \"canvas\",\n      \"openedAt\": -3\n    },\n    {\n"
      "      \"projectId\": \"p2\",\n      \"title\": \"B\",\n      \"mode\": \"workbench\",\n"
      "      \"openedAt\": 1700000000000\n    }\n  ]\n}");
  EXPECT_EQ(load_recent_projects(recent_file_), entries);
}

TEST_F(RecentProjectsTest, RecordingMovesTheSameModeToTheFrontAndKeepsTen) {
  const auto state = make_state();
  EXPECT_TRUE(state->snapshot_recent_projects().empty());
  // Building the state only reads; the folder does not appear until something is recorded.
  EXPECT_FALSE(std::filesystem::exists(recent_file_.parent_path()));

  ASSERT_TRUE(state->record_recent_project("p1", "Demo", Mode::Workbench));
  ASSERT_TRUE(std::filesystem::exists(recent_file_))
      << "the first recording creates folder and file";
  clock_->advance(std::chrono::milliseconds(5));
  // The same id under another mode is a second entry, not a replacement.
  ASSERT_TRUE(state->record_recent_project("p1", "Demo", Mode::Canvas));
  EXPECT_EQ(ids_of(state->snapshot_recent_projects()),
            (std::vector<std::string>{"p1/canvas", "p1/workbench"}));

  clock_->advance(std::chrono::milliseconds(5));
  // The padded id must match the stored "p1" once trimmed, so the old workbench entry is replaced.
  // The clock has advanced twice by 5 ms, hence 1010 here and 1005 for the canvas entry.
  const auto list = state->record_recent_project(" p1 ", "  Renamed ", Mode::Workbench);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<RecentProjectEntry>{{"p1", "Renamed", Mode::Workbench, 1010},
                                                    {"p1", "Demo", Mode::Canvas, 1005}}));
  EXPECT_EQ(load_recent_projects(recent_file_), *list);
  EXPECT_EQ(state->recent_projects_by_mode(Mode::Canvas), std::vector<std::string>{"p1"});

  // Nine more recordings on top of two entries make eleven, so the one at the back, p1 as canvas,
  // falls out. The empty titles become the untitled name.
  for (int i = 2; i <= 10; ++i)
    ASSERT_TRUE(state->record_recent_project("p" + std::to_string(i), "", Mode::Workbench));
  const auto full = state->snapshot_recent_projects();
  ASSERT_EQ(full.size(), 10u);
  EXPECT_EQ(full.front().project_id, "p10");
  EXPECT_EQ(full.back(), (RecentProjectEntry{"p1", "Renamed", Mode::Workbench, 1010}))
      << "the eleventh distinct recording drops the oldest";
  EXPECT_TRUE(state->recent_projects_by_mode(Mode::Canvas).empty());
  EXPECT_EQ(full.front().title, "未命名项目");

  EXPECT_EQ(state->record_recent_project(" \t", "x", Mode::Canvas).error().message(),
            "recent_project_id_required");
  // A refused recording must leave the list exactly as it was.
  EXPECT_EQ(state->snapshot_recent_projects(), full);
}

TEST_F(RecentProjectsTest, SyncKeepsKnownProjectsRetitledInTheirOrder) {
  const auto state = make_state();
  // Recorded oldest first, so the list reads p2/workbench, p1/workbench, p2/canvas, p3/workbench
  // before the sync.
  for (const auto& [id, mode] :
       {std::pair{"p3", Mode::Workbench}, std::pair{"p2", Mode::Canvas},
        std::pair{"p1", Mode::Workbench}, std::pair{"p2", Mode::Workbench}}) {
    ASSERT_TRUE(state->record_recent_project(id, id, mode));
  }
  // p1 is absent and must go; p9 is not in the list and must not be added. The later " p2 "
  // overrides the first one, and its title applies to both modes of p2.
  const std::vector<RecentProjectIdentity> identities = {
      {"p2", "A"}, {"  ", "blank"}, {"p9", "unknown"}, {" p2 ", " B "}, {"p3", ""}};
  const auto list = state->sync_recent_projects(identities);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"p2/workbench", "p2/canvas", "p3/workbench"}));
  EXPECT_EQ((*list)[0].title, "B");
  EXPECT_EQ((*list)[1].title, "B");
  EXPECT_EQ((*list)[2].title, "未命名项目");
  EXPECT_EQ(load_recent_projects(recent_file_), *list);

  // An empty set of identities clears the list, and the file is rewritten as an empty document,
  // not removed.
  ASSERT_TRUE(state->sync_recent_projects({}));
  EXPECT_TRUE(state->snapshot_recent_projects().empty());
  EXPECT_EQ(read_text(recent_file_), "{\n  \"entries\": []\n}");
}

// An identity may be an object with extra keys or an array in declared order. A missing title, a
// numeric title, or a lone object where a list is expected fails the whole read.
TEST_F(RecentProjectsTest, IdentitiesAreReadStrictly) {
  const auto read = [](std::string_view text) {
    return json::decode_text<std::vector<RecentProjectIdentity>>(text);
  };
  EXPECT_EQ(*read(R"([{"projectId":"p","title":"t","x":1},["q","u"]])"),
            (std::vector<RecentProjectIdentity>{{"p", "t"}, {"q", "u"}}));
  EXPECT_FALSE(read(R"([{"projectId":"p"}])"));
  EXPECT_FALSE(read(R"([{"projectId":"p","title":1}])"));
  EXPECT_FALSE(read(R"({"projectId":"p","title":"t"})"));
}

TEST_F(RecentProjectsTest, FailedWriteKeepsTheChangeInMemoryAndTheFileWhole) {
  const auto state = make_state();
  ASSERT_TRUE(state->record_recent_project("p1", "One", Mode::Workbench));
  // Holds p1 alone. It is compared after each fault, so no failed write may change a byte of the
  // file.
  const std::string before = read_text(recent_file_);

  for (const files::FileFault& fault : files::standard_file_faults()) {
    // Faults that still let the write succeed give no error to check.
    if (fault.write_succeeds) continue;
    const auto kept = state->snapshot_recent_projects();
    files::InjectedFileFault injected(fault);
    const auto result = state->record_recent_project("c-" + fault.name, "Canvas", Mode::Canvas);
    ASSERT_FALSE(result) << fault.name;
    EXPECT_EQ(result.error().message(), "recent_project_persist_failed:" + recent_file_.string());
    // Failed recordings pile up in memory from one fault to the next; each has its own id, so the
    // newest must be at the front.
    EXPECT_EQ(state->recent_projects_by_mode(Mode::Canvas).front(), "c-" + fault.name)
        << fault.name << ": the list in memory keeps the change";
    EXPECT_EQ(read_text(recent_file_), before) << fault.name << ": the file is never torn";
  }
}

TEST_F(RecentProjectsTest, FolderThatCannotBeMadeIsNamed) {
  // A regular file where a parent folder is needed makes creating the folder fail, before any
  // write is tried.
  write_text(folder_ / "blocker", "a file where the folder should be");
  const std::filesystem::path file = folder_ / "blocker" / "desktop-shell" / "recent-projects.json";
  // The null handle does no harm here, because recording does not use it. Loading from this path
  // fails as well, so the list starts empty.
  DesktopNativeServiceState state(nullptr, file, clock_);
  const auto result = state.record_recent_project("p1", "", Mode::Workbench);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "recent_project_directory_create_failed:" + file.parent_path().string());
  // The system's own error must travel along as the cause, beneath the message that names the
  // folder.
  ASSERT_NE(result.error().cause(), nullptr);
  // The entry stays in memory here too, as it does after a failed write.
  EXPECT_EQ(state.snapshot_recent_projects().size(), 1u);
}

}  // namespace
}  // namespace pelm::shell
