/*
 * Finds where an agent's command-line program is installed and where the skill index lies, working
 * from a snapshot of the environment, home folder and current folder.
 * AgentContext::from_environment takes that snapshot, agent_search_directories turns it into an
 * ordered folder list, and detect_local_agent walks that list before trying narrower install
 * places. Path rules come from a SearchProfile, and detection looks at files only through a
 * FileProbe, so the search itself does not depend on the host. Order is preference throughout: the
 * first accepted candidate ends the search.
 */
#include "agents/detection.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace pelm::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkillIndex = "skills/pelm-agent/INDEX.md";

// Search folders in order, each once.
class FolderList {
 public:
  explicit FolderList(const SearchProfile& profile) : profile_(profile) {}

  // Empty pieces are dropped, so an empty PATH entry does not stand for the current folder. With
  // fold_case the lower-cased text is only the key: after "C:\Tools", "c:\tools" is skipped and
  // the first spelling stays. Nothing else is normalised, so "/bin" and "/bin/" count as two
  // folders.
  void add(std::string folder) {
    if (folder.empty() || (profile_.absolute_only && !folder.starts_with('/'))) return;
    if (seen_.insert(profile_.fold_case ? utf8::to_lower(folder) : folder).second) {
      folders_.push_back(std::move(folder));
    }
  }
  // Empties the list, hence the && qualifier: a caller has to write std::move and should not use
  // the list afterwards.
  std::vector<std::string> take() && { return std::move(folders_); }

 private:
  // Held by reference, so the profile has to outlive the list.
  const SearchProfile& profile_;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> folders_;
};

// A variable that is set but empty counts as unset, which lets callers go on to their fallback.
std::optional<std::string> non_empty(const env::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The roaming and local application-data folders: the variable, else under the home folder.
std::optional<std::string> app_data(const AgentContext& context, const SearchProfile& profile,
                                    std::string_view variable, std::string_view under_home) {
  // The result is empty only when the variable gives nothing and there is no home folder;
  // agent_search_directories relies on this.
  if (auto value = non_empty(context.environment, variable)) return value;
  if (!context.home) return std::nullopt;
  return join_path(profile, *context.home, under_home);
}

// Both tests look at the whole lower-cased path, so a folder name can trigger them as well as the
// file name.
bool passes_filter(std::string_view agent_id, const std::string& path, const FileFacts& facts) {
  const std::string lower = utf8::to_lower(path);
  if (agent_id == "copilot" && lower.find("copilot-shim") != std::string::npos) return false;
  // Store-app aliases in WindowsApps are empty placeholders until the app is installed.
  return !(lower.find("windowsapps") != std::string::npos && facts.size == std::uint64_t{0});
}

// The one gate for candidates from every search stage, so a rule added here or in passes_filter
// applies to them all.
bool accepts(std::string_view agent_id, const std::string& path, const FileProbe& probe) {
  const FileFacts facts = probe.facts(path);
  return facts.runnable && passes_filter(agent_id, path, facts);
}

struct ExtensionLayout {
  std::string_view agent;
  // Entry names are lower-cased before the comparison, so a capital letter here would never match.
  std::string_view prefix;  // of the extension folder's name, lower-cased
  // Relative to the extension's folder, in order of preference.
  std::vector<std::string_view> candidates;
};

const std::array<ExtensionLayout, 2>& extension_layouts() {
  static const std::array<ExtensionLayout, 2> layouts = {
      ExtensionLayout{"codex",
                      "openai.chatgpt-",
                      {"bin/windows-x86_64/codex.exe", "bin/windows-aarch64/codex.exe",
                       "bin/darwin-arm64/codex", "bin/darwin-x86_64/codex",
                       "bin/linux-x86_64/codex", "bin/codex.exe", "bin/codex"}},
      ExtensionLayout{"claude",
                      "anthropic.claude-code-",
                      {"resources/native-binary/claude.exe", "resources/native-binary/claude",
                       "bin/claude.exe", "bin/claude"}},
  };
  return layouts;
}

// Relative to the home folder. An accepted program under an earlier root wins whatever the later
// roots hold.
constexpr std::array<std::string_view, 3> kExtensionRoots = {
    ".vscode/extensions", ".vscode-insiders/extensions", ".cursor/extensions"};

std::optional<DetectedAgent> found(std::string path, std::string_view source) {
  return DetectedAgent{std::move(path), source};
}

}  // namespace

// The table is built once and never changed, so pointers into it stay valid while the program
// runs. Within an entry, executable names are in order of preference, and the home folders are
// searched after the shared list.
const std::vector<LocalAgentDefinition>& agent_definitions() {
  static const std::vector<LocalAgentDefinition> table = {
      {"codex", "Codex", {"codex"}, {".codex/bin"}, "https://github.com/openai/codex"},
      {"claude",
       "Claude Code",
       {"claude"},
       {".claude/local", ".claude/bin"},
       "https://docs.anthropic.com/en/docs/claude-code/setup"},
      {"deepseek",
       "DeepSeek",
       {"deepseek", "dsh"},
       {".deepseek/bin"},
       "https://platform.deepseek.com/"},
      {"gemini", "Gemini CLI", {"gemini"}, {}, "https://github.com/google-gemini/gemini-cli"},
      {"cursor", "Cursor", {"cursor-agent", "cursor"}, {".cursor/bin"}, "https://cursor.com/cli"},
      {"kimi", "Kimi Code", {"kimi"}, {".kimi-code/bin"}, "https://github.com/MoonshotAI/kimi-cli"},
      {"qwen", "Qwen Code", {"qwen"}, {}, "https://github.com/QwenLM/qwen-code"},
      {"opencode", "OpenCode", {"opencode"}, {".opencode/bin"}, "https://opencode.ai/"},
      {"codebuddy", "CodeBuddy", {"codebuddy", "cbc"}, {}, "https://www.codebuddy.ai/cli"},
      {"copilot", "GitHub Copilot", {"copilot"}, {}, "https://github.com/github/copilot-cli"},
  };
  return table;
}

// The id must match exactly, including case; an unknown one gives nullptr.
const LocalAgentDefinition* find_agent_definition(std::string_view id) {
  for (const auto& agent : agent_definitions()) {
    if (agent.id == id) return &agent;
  }
  return nullptr;
}

const SearchProfile& linux_profile() {
  static constexpr SearchProfile profile{':', '/', false, true, false};
  return profile;
}

const SearchProfile& windows_profile() {
  static constexpr SearchProfile profile{';', '\\', true, false, true};
  return profile;
}

const SearchProfile& host_profile() {
#ifdef _WIN32
  return windows_profile();
#else
  return linux_profile();
#endif
}

// The relative part is written with '/' and rejoined with the profile's separator: "C:\Users\a"
// and "AppData/Roaming" give "C:\Users\a\AppData\Roaming". The base is copied unchanged, and an
// empty relative part returns it as it is.
std::string join_path(const SearchProfile& profile, std::string_view base,
                      std::string_view relative) {
  std::string out(base);
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // Skips what leading, doubled or trailing slashes leave behind, so they add no separator.
    if (part.empty()) continue;
    // A base may already end in '/' even when the profile's separator is a backslash; neither gets
    // a second one.
    const bool ends_with_separator =
        !out.empty() && (out.back() == profile.path_separator || out.back() == '/');
    if (!out.empty() && !ends_with_separator) out += profile.path_separator;
    out += part;
  }
  return out;
}

AgentContext AgentContext::from_environment(env::Environment environment) {
  AgentContext context;
  context.environment = std::move(environment);
  // Reads the context's copy, because the parameter has just been moved from.
  context.home = non_empty(context.environment, "HOME");
  if (!context.home) {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* result = nullptr;
    // A user without an entry yields 0 with a null result, so both are checked. If the lookup
    // fails, home stays unset.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
      // pw_dir points into the local buffer, so the text is copied out before the buffer goes.
      context.home = std::string(result->pw_dir);
    }
  }
  std::error_code ec;
  const auto current = fs::current_path(ec);
  // The lookup can fail, for instance when the folder was deleted; the field then stays unset.
  if (!ec) context.current_folder = current.string();
  return context;
}

FileFacts HostFileProbe::facts(const std::string& path) const {
  // stat follows links, so a link to a program counts. The regular-file test is needed because
  // folders usually carry the execute bit too.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), X_OK) != 0) {
    return {};
  }
  return FileFacts{true, static_cast<std::uint64_t>(info.st_size)};
}

// A missing or unreadable folder gives an empty list, and an error midway keeps the names read so
// far. The order is whatever the file system returns, so a caller that needs one must sort.
std::vector<std::string> HostFileProbe::entries(const std::string& folder) const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// PATH comes first and the well-known install folders after it; a folder named in both keeps its
// PATH position.
std::vector<std::string> agent_search_directories(const AgentContext& context,
                                                  const SearchProfile& profile) {
  FolderList folders(profile);
  if (auto path = context.environment.get("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto separator = rest.find(profile.list_separator);
      // The last piece has no separator after it, so it is added before the loop ends.
      // "/usr/bin::/bin" gives three pieces, and add drops the empty middle one.
      folders.add(std::string(rest.substr(0, separator)));
      if (separator == std::string_view::npos) break;
      rest.remove_prefix(separator + 1);
    }
  }
  // Without a home folder the result is PATH alone, even if variables such as PNPM_HOME are set.
  if (!context.home) return std::move(folders).take();

  const std::string& home = *context.home;
  for (const auto relative : {".local/bin", ".bun/bin", "scoop/shims", ".cargo/bin"}) {
    folders.add(join_path(profile, home, relative));
  }
  // Dereferencing is sound here because home is known to be set, so app_data has a fallback.
  const std::string roaming = *app_data(context, profile, "APPDATA", "AppData/Roaming");
  const std::string local = *app_data(context, profile, "LOCALAPPDATA", "AppData/Local");
  // Adds nothing when the variable is unset or empty. An empty relative part adds the variable's
  // own value.
  const auto variable = [&](std::string_view name, std::string_view relative) {
    if (auto value = non_empty(context.environment, name)) {
      folders.add(join_path(profile, *value, relative));
    }
  };
  folders.add(join_path(profile, roaming, "npm"));
  variable("PNPM_HOME", "");
  folders.add(join_path(profile, local, "pnpm"));
  variable("VOLTA_HOME", "bin");
  folders.add(join_path(profile, local, "Volta/bin"));
  variable("NVM_SYMLINK", "");
  folders.add(join_path(profile, local, "Yarn/bin"));
  folders.add(join_path(profile, local, "Microsoft/WinGet/Links"));
  folders.add(join_path(profile, local, "Microsoft/WindowsApps"));
  folders.add(join_path(profile, local, "Programs/cursor/resources/app/bin"));
  return std::move(folders).take();
}

// Tries the search folders, then for "codex" the application's own folder, then editor extensions.
// The source text records which stage matched.
std::optional<DetectedAgent> detect_local_agent(const LocalAgentDefinition& agent,
                                                const std::vector<std::string>& folders,
                                                const AgentContext& context,
                                                const SearchProfile& profile,
                                                const FileProbe& probe) {
  std::vector<std::string> searched = folders;
  if (context.home) {
    for (const auto relative : agent.home_folders) {
      searched.push_back(join_path(profile, *context.home, relative));
    }
  }
  static constexpr std::array<std::string_view, 3> kWindowsExtensions = {".exe", ".cmd", ".bat"};
  static constexpr std::array<std::string_view, 1> kNoExtension = {""};
  const auto extensions = profile.windows ? std::span<const std::string_view>(kWindowsExtensions)
                                          : std::span<const std::string_view>(kNoExtension);
  // The folder is the outer loop, so an earlier folder beats a preferred name in a later one.
  // Within a folder, the Windows order for "deepseek" is its .exe, .cmd and .bat, then the same
  // three for "dsh".
  for (const auto& folder : searched) {
    for (const auto name : agent.executables) {
      for (const auto extension : extensions) {
        std::string candidate =
            join_path(profile, folder, std::string(name) + std::string(extension));
        if (accepts(agent.id, candidate, probe)) return found(std::move(candidate), "path");
      }
    }
  }

  // Stands before the home check because LOCALAPPDATA alone is enough for it. Each entry of the
  // bin folder is tried as a subfolder holding codex.exe.
  if (agent.id == "codex") {
    if (auto local = app_data(context, profile, "LOCALAPPDATA", "AppData/Local")) {
      const std::string bin = join_path(profile, *local, "OpenAI/Codex/bin");
      for (const auto& entry : probe.entries(bin)) {
        std::string candidate = join_path(profile, join_path(profile, bin, entry), "codex.exe");
        if (accepts(agent.id, candidate, probe)) return found(std::move(candidate), "codex-app");
      }
    }
  }

  if (!context.home) return std::nullopt;
  for (const auto& layout : extension_layouts()) {
    if (layout.agent != agent.id) continue;
    for (const auto root_relative : kExtensionRoots) {
      const std::string root = join_path(profile, *context.home, root_relative);
      std::vector<std::string> matching;
      for (auto& entry : probe.entries(root)) {
        // The name is compared before it is moved, and its original case is kept for building the
        // path.
        if (utf8::to_lower(entry).starts_with(layout.prefix)) matching.push_back(std::move(entry));
      }
      // Entries of one folder: descending path order is descending name order, byte by byte.
      std::sort(matching.begin(), matching.end(), std::greater<>());
      // If the first folder holds no accepted program, the next one is tried.
      for (const auto& entry : matching) {
        const std::string folder = join_path(profile, root, entry);
        for (const auto relative : layout.candidates) {
          std::string candidate = join_path(profile, folder, relative);
          if (accepts(agent.id, candidate, probe)) return found(std::move(candidate), "vscode-ext");
        }
      }
    }
  }
  return std::nullopt;
}

// Accepts either separator on any host. "C:\npm\codex.CMD" is reduced to "codex.CMD", whose
// extension folds to "cmd", so it matches; a dot in a folder name is ignored, and a bare ".bat"
// has no extension.
bool is_cmd_or_bat_script(std::string_view path) {
  const auto last_separator = path.find_last_of("/\\");
  const std::string_view name =
      last_separator == std::string_view::npos ? path : path.substr(last_separator + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = utf8::to_lower(name.substr(dot + 1));
  return extension == "cmd" || extension == "bat";
}

AgentSkillIndex locate_agent_skill_index(const AgentContext& context) {
  if (context.current_folder) {
    fs::path folder = *context.current_folder;
    // Looks in the current folder and at most three parents: from /a/b/c/d/e the last one tried is
    // /a/b. An error while checking counts as not found.
    for (int level = 0; level < 4; ++level) {
      const fs::path index = folder / kSkillIndex;
      std::error_code ec;
      if (fs::is_regular_file(index, ec)) return {folder.string(), index.string()};
      if (!folder.has_relative_path()) break;  // the root has no parent
      folder = folder.parent_path();
    }
  }
  // This fallback is not checked for existence, and its index path stays relative, unlike a match,
  // which is joined to its folder.
  return {context.current_folder.value_or("."), std::string(kSkillIndex)};
}

}  // namespace pelm::agents
