/*
 * Checks agent detection against an in-memory file system, so the Windows rules can be exercised
 * on any platform. Detection tests start from an AgentContext built out of a map of variables,
 * register paths in a FakeProbe, and let detect derive the search folders before it asks for the
 * executable. Because the probe answers by exact path text, a match confirms the joining, the
 * folder order and the name order together. The other tests call the table lookup, path joining,
 * folder list and script check directly with literal input.
 */
#include "agents/detection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace pelm::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Leaves current_folder unset and takes the home folder from the argument alone: a HOME entry
// among the variables would not fill it, since from_environment is not used here.
AgentContext context(env::Environment::Variables variables,
                     std::optional<std::string> home = std::nullopt) {
  AgentContext out;
  out.environment = env::Environment(std::move(variables));
  out.home = std::move(home);
  return out;
}

// A file system of paths and sizes (none: the size cannot be read), with folder listings.
class FakeProbe final : public FileProbe {
 public:
  // The file counts as runnable even with size 0 or none. Registering a path again replaces its
  // size.
  FakeProbe& file(std::string path, std::optional<std::uint64_t> size = 100) {
    files_[std::move(path)] = size;
    return *this;
  }
  // Listings and files are separate: a name listed here is not a file, and a path added with
  // file() appears in no listing. A test of code that lists a folder and then probes inside it
  // must register both.
  FakeProbe& folder(std::string path, std::vector<std::string> names) {
    folders_[std::move(path)] = std::move(names);
    return *this;
  }
  FileFacts facts(const std::string& path) const override {
    // Plain text lookup that folds neither letter case nor separators, even under the Windows
    // profile, so the expected path must be spelled exactly as the code joins it.
    const auto found = files_.find(path);
    // An unregistered path is not runnable, while a registered one is runnable even when its size
    // is none. That keeps a missing file apart from one whose size cannot be read.
    return found == files_.end() ? FileFacts{} : FileFacts{true, found->second};
  }
  std::vector<std::string> entries(const std::string& folder) const override {
    const auto found = folders_.find(folder);
    return found == folders_.end() ? std::vector<std::string>{} : found->second;
  }

 private:
  std::map<std::string, std::optional<std::uint64_t>> files_;
  std::map<std::string, std::vector<std::string>> folders_;
};

// Folders and detection must use the same context and profile. The id has to be in the table,
// since a null lookup result would be dereferenced.
std::optional<DetectedAgent> detect(std::string_view id, const AgentContext& c,
                                    const SearchProfile& profile, const FileProbe& probe) {
  return detect_local_agent(*find_agent_definition(id), agent_search_directories(c, profile), c,
                            profile, probe);
}

TEST(AgentTable, HoldsTheTenAgentsInListOrder) {
  std::vector<std::string_view> ids;
  for (const auto& agent : agent_definitions()) {
    ids.push_back(agent.id);
    EXPECT_TRUE(agent.download_url.starts_with("https://")) << agent.id;
  }
  EXPECT_THAT(ids, ElementsAre("codex", "claude", "deepseek", "gemini", "cursor", "kimi", "qwen",
                               "opencode", "codebuddy", "copilot"));
  EXPECT_EQ(find_agent_definition("pelm"), nullptr);
  // Letter case counts in ids, so a capital C is enough to miss.
  EXPECT_EQ(find_agent_definition("Codex"), nullptr);
}

TEST(JoinPath, UsesTheProfilesSeparatorOnce) {
  EXPECT_EQ(join_path(linux_profile(), "/home/u", ".local/bin"), "/home/u/.local/bin");
  // A base that already ends in the separator gets no second one. An empty relative part, tried
  // last, adds nothing, not even a trailing separator.
  EXPECT_EQ(join_path(linux_profile(), "/home/u/", "a"), "/home/u/a");
  EXPECT_EQ(join_path(windows_profile(), "C:\\Users\\u", "AppData/Roaming"),
            "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(join_path(windows_profile(), "C:\\", "npm"), "C:\\npm");
  EXPECT_EQ(join_path(windows_profile(), "D:\\pnpm", ""), "D:\\pnpm");
}

// Of the eight PATH entries, the empty one, "." and "bin" are not absolute and the second /usr/bin
// is a repeat, which leaves four. The last of these is also an installer folder and keeps its
// earlier PATH position. PNPM_HOME adds a folder of its own, while the relative VOLTA_HOME and the
// empty NVM_SYMLINK add none.
TEST(SearchDirectories, LinuxTakesAbsolutePathEntriesOnceThenTheInstallerFolders) {
  const auto folders = agent_search_directories(
      context({{"PATH", "/usr/bin::.:bin:/opt/Tools:/usr/bin:/opt/tools:/home/u/.local/bin"},
               {"PNPM_HOME", "/home/u/.pnpm"},
               {"VOLTA_HOME", "relative/volta"},
               {"NVM_SYMLINK", ""}},
              "/home/u"),
      linux_profile());
  EXPECT_THAT(folders, ElementsAreArray<std::string>({
                           "/usr/bin",
                           "/opt/Tools",
                           "/opt/tools",  // exact comparison: another folder on Linux
                           "/home/u/.local/bin",
                           "/home/u/.bun/bin",
                           "/home/u/scoop/shims",
                           "/home/u/.cargo/bin",
                           "/home/u/AppData/Roaming/npm",
                           "/home/u/.pnpm",
                           "/home/u/AppData/Local/pnpm",
                           "/home/u/AppData/Local/Volta/bin",
                           "/home/u/AppData/Local/Yarn/bin",
                           "/home/u/AppData/Local/Microsoft/WinGet/Links",
                           "/home/u/AppData/Local/Microsoft/WindowsApps",
                           "/home/u/AppData/Local/Programs/cursor/resources/app/bin",
                       }));
}

// APPDATA is set to an absolute folder here, yet it is ignored: without a home folder the whole
// installer list is left out, not just the entries built from home.
TEST(SearchDirectories, WithoutAHomeFolderOnlyPath) {
  EXPECT_THAT(
      agent_search_directories(context({{"PATH", "/a:/b"}, {"APPDATA", "/r"}}), linux_profile()),
      ElementsAre("/a", "/b"));
  EXPECT_THAT(agent_search_directories(context({}), linux_profile()), ElementsAre());
}

// The first spelling of a folder is kept, so C:\Tools stays and c:\tools is dropped. VOLTA_HOME
// gets "bin" appended, whereas NVM_SYMLINK is searched as it stands.
TEST(SearchDirectories, WindowsSplitsAtSemicolonsAndComparesLowerCased) {
  const auto folders = agent_search_directories(
      context({{"PATH", "C:\\Tools;;c:\\tools;C:\\Windows;C:\\Users\\u\\AppData\\Roaming\\NPM"},
               {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
               {"VOLTA_HOME", "C:\\Volta"},
               {"NVM_SYMLINK", "C:\\nvm4w\\nodejs"}},
              "C:\\Users\\u"),
      windows_profile());
  EXPECT_THAT(folders, ElementsAreArray<std::string>({
                           "C:\\Tools",
                           "C:\\Windows",
                           "C:\\Users\\u\\AppData\\Roaming\\NPM",
                           "C:\\Users\\u\\.local\\bin",
                           "C:\\Users\\u\\.bun\\bin",
                           "C:\\Users\\u\\scoop\\shims",
                           "C:\\Users\\u\\.cargo\\bin",
                           // roaming "npm" was already there in other letters
                           "C:\\Users\\u\\AppData\\Local\\pnpm",
                           "C:\\Volta\\bin",
                           "C:\\Users\\u\\AppData\\Local\\Volta\\bin",
                           "C:\\nvm4w\\nodejs",
                           "C:\\Users\\u\\AppData\\Local\\Yarn\\bin",
                           "C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Links",
                           "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps",
                           "C:\\Users\\u\\AppData\\Local\\Programs\\cursor\\resources\\app\\bin",
                       }));
}

// LOCALAPPDATA points outside the home folder and APPDATA is unset, so local folders lie under
// C:\Local and roaming ones under C:\U\AppData\Roaming. GoogleTest builds a new fixture for each
// test, so probe_ starts empty.
class WindowsDetection : public ::testing::Test {
 protected:
  AgentContext context_ =
      context({{"PATH", "C:\\Windows;C:\\Tools"}, {"LOCALAPPDATA", "C:\\Local"}}, "C:\\U");
  FakeProbe probe_;
};

TEST_F(WindowsDetection, TriesEachFolderNameAndExtensionInOrder) {
  // Names before extensions within a folder; folders before names.
  probe_.file("C:\\Tools\\deepseek.exe").file("C:\\Tools\\dsh.exe").file("C:\\Tools\\deepseek.bat");
  // No PATH folder holds codex, so the search has to reach the roaming npm folder, and there the
  // ".cmd" name.
  probe_.file("C:\\U\\AppData\\Roaming\\npm\\codex.cmd");
  probe_.file("C:\\U\\.deepseek\\bin\\dsh.exe");

  auto deepseek = detect("deepseek", context_, windows_profile(), probe_);
  ASSERT_TRUE(deepseek);
  EXPECT_EQ(deepseek->path, "C:\\Tools\\deepseek.exe");
  EXPECT_EQ(deepseek->source, "path");

  auto codex = detect("codex", context_, windows_profile(), probe_);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->path, "C:\\U\\AppData\\Roaming\\npm\\codex.cmd");
  EXPECT_EQ(codex->source, "path");
}

// The "local" copy wins although it is a ".cmd" and the one in "bin" an ".exe": the order of the
// home folders outranks the order of the extensions.
TEST_F(WindowsDetection, TheAgentsHomeFoldersComeAfterTheSearchFolders) {
  probe_.file("C:\\U\\.claude\\bin\\claude.exe").file("C:\\U\\.claude\\local\\claude.cmd");
  auto claude = detect("claude", context_, windows_profile(), probe_);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->path, "C:\\U\\.claude\\local\\claude.cmd");
}

// A size of 0 rules a file out under WindowsApps but not under .claude\bin, and an unreadable size
// does not count as 0. For copilot the folder decides: the same file name with the same size is
// accepted in C:\Tools and passed over in Copilot-Shim.
TEST_F(WindowsDetection, PassesOverEmptyStoreAliasesAndCopilotShims) {
  const std::string apps = "C:\\Local\\Microsoft\\WindowsApps\\";
  const struct {
    std::string id;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> files;
    std::optional<std::string> found;
  } cases[] = {
      {"claude", {{apps + "claude.exe", 0}}, std::nullopt},
      {"claude",
       {{apps + "claude.exe", 0}, {"C:\\U\\.claude\\bin\\claude.exe", 0}},
       "C:\\U\\.claude\\bin\\claude.exe"},
      {"claude", {{apps + "claude.exe", 12}}, apps + "claude.exe"},
      {"claude", {{apps + "claude.exe", std::nullopt}}, apps + "claude.exe"},
      {"copilot", {{"C:\\Tools\\copilot.exe", 50}}, "C:\\Tools\\copilot.exe"},
      {"copilot", {{"C:\\Tools\\Copilot-Shim\\copilot.exe", 50}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new probe for each case, otherwise files from earlier cases would answer later ones.
    FakeProbe probe;
    for (const auto& [path, size] : c.files)
      probe.file(path, size);
    // A folder whose path carries the shim's name.
    AgentContext with_shim = context_;
    // This replaces the whole environment, so LOCALAPPDATA must be repeated for the WindowsApps
    // paths above to be searched.
    with_shim.environment = env::Environment(
        {{"PATH", "C:\\Tools\\Copilot-Shim;C:\\Tools"}, {"LOCALAPPDATA", "C:\\Local"}});
    auto found = detect(c.id, with_shim, windows_profile(), probe);
    EXPECT_EQ(found ? std::optional(found->path) : std::nullopt, c.found) << c.id;
  }
}

// Both files exist, so only the order decides: "b-2" is listed first and wins, although "a-1"
// would come first if the names were sorted.
TEST_F(WindowsDetection, CodexFallsBackToTheDesktopAppInListingOrder) {
  probe_.folder("C:\\Local\\OpenAI\\Codex\\bin", {"b-2", "a-1"})
      .file("C:\\Local\\OpenAI\\Codex\\bin\\a-1\\codex.exe")
      .file("C:\\Local\\OpenAI\\Codex\\bin\\b-2\\codex.exe");
  auto codex = detect("codex", context_, windows_profile(), probe_);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->path, "C:\\Local\\OpenAI\\Codex\\bin\\b-2\\codex.exe");
  EXPECT_EQ(codex->source, "codex-app");
}

// The mixed-case Anthropic folder is still recognised, so extension names are matched without
// regard to letter case. Both codex files exist, one in a platform subfolder and one directly in
// "bin" without an extension.
TEST_F(WindowsDetection, EditorExtensionsAreTriedInDescendingNameOrder) {
  const std::string root = "C:\\U\\.vscode\\extensions";
  probe_
      .folder(root, {"openai.chatgpt-0.4.12", "openai.chatgpt-0.4.9", "other.ext-1",
                     "Anthropic.Claude-Code-2.0.1"})
      .file(root + "\\openai.chatgpt-0.4.12\\bin\\windows-x86_64\\codex.exe")
      .file(root + "\\openai.chatgpt-0.4.9\\bin\\codex")
      .file(root + "\\Anthropic.Claude-Code-2.0.1\\bin\\claude.exe")
      .file(root + "\\Anthropic.Claude-Code-2.0.1\\resources\\native-binary\\claude");
  auto codex = detect("codex", context_, windows_profile(), probe_);
  ASSERT_TRUE(codex);
  // "0.4.9" sorts after "0.4.12" byte by byte, so it is tried first.
  EXPECT_EQ(codex->path, root + "\\openai.chatgpt-0.4.9\\bin\\codex");
  EXPECT_EQ(codex->source, "vscode-ext");

  // Both claude files are in one extension folder, so this pins the order inside it:
  // resources\native-binary comes before bin, even without ".exe".
  auto claude = detect("claude", context_, windows_profile(), probe_);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->path, root + "\\Anthropic.Claude-Code-2.0.1\\resources\\native-binary\\claude");

  // Other agents never look into the extensions.
  EXPECT_FALSE(detect("gemini", context_, windows_profile(), probe_));
}

// Only the last path component counts, so the dot in C:\a.cmd\claude does not matter, and a bare
// ".cmd" is a name without an extension. Both "\" and "/" paths are covered because the function
// takes no profile.
TEST(IsCmdOrBatScript, ByExtensionInAnyCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"C:\\npm\\claude.cmd", true},
      {"C:\\npm\\claude.CMD", true},
      {"x.Bat", true},
      {"C:\\npm\\claude.exe", false},
      {"claude", false},
      {"C:\\a.cmd\\claude", false},
      {".cmd", false},
      {"/usr/bin/run.bat", true},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(is_cmd_or_bat_script(path), expected) << path;
}

}  // namespace
}  // namespace pelm::agents
