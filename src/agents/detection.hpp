#pragma once
// Finding the local command-line coding agents: the fixed agent table, the folders searched,
// the executable of one agent and the skill index offered to the agents.
//
// Searching follows a profile per platform. The Linux profile splits PATH at ":", keeps only
// absolute folders, compares folders exactly and takes executable regular files named as the
// agent's executables. The Windows profile splits at ";", compares folders lower-cased, joins
// with "\" and tries the names with ".exe", ".cmd" and ".bat"; it is path logic only (the file
// system is reached through a FileProbe), so it runs and is tested anywhere.
//
// Thread safety: everything here is a function of its arguments or immutable data; the host
// probe keeps no state. All may be used from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace pelm::agents {

struct LocalAgentDefinition {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> executables;   // in search order
  std::vector<std::string_view> home_folders;  // relative to the home folder, "/"-separated
  std::string_view download_url;
};

// The ten agents, in the order of agents.list.
const std::vector<LocalAgentDefinition>& agent_definitions();
// The table row with exactly this id, or null.
const LocalAgentDefinition* find_agent_definition(std::string_view id);

struct SearchProfile {
  char list_separator;  // between the entries of PATH
  char path_separator;  // between path components
  bool fold_case;       // folders compared lower-cased
  bool absolute_only;   // only folders starting with "/" are searched
  bool windows;         // executable extensions, cmd.exe for scripts
};
const SearchProfile& linux_profile();
const SearchProfile& windows_profile();
// The profile of the platform this program runs on.
const SearchProfile& host_profile();

// `base` joined with each "/"-separated component of `relative`, by the profile's separator.
std::string join_path(const SearchProfile& profile, std::string_view base,
                      std::string_view relative);

// What detection reads from the machine.
struct AgentContext {
  env::Environment environment{env::Environment::Variables{}};
  std::optional<std::string> home;            // the home folder, when known
  std::optional<std::string> current_folder;  // none when it cannot be read

  // `environment`, the home folder (its HOME, else the password database) and the process's
  // current folder.
  static AgentContext from_environment(env::Environment environment);
};

// What a probe knows of a path.
struct FileFacts {
  bool runnable = false;              // a file the profile would start
  std::optional<std::uint64_t> size;  // none when it cannot be read
};

class FileProbe {
 public:
  virtual ~FileProbe() = default;
  virtual FileFacts facts(const std::string& path) const = 0;
  // The names in a folder, in the order the listing gives them; none when it cannot be listed.
  virtual std::vector<std::string> entries(const std::string& folder) const = 0;
};

// The real file system: executable regular files (symbolic links followed) are runnable.
class HostFileProbe final : public FileProbe {
 public:
  FileFacts facts(const std::string& path) const override;
  std::vector<std::string> entries(const std::string& folder) const override;
};

// The folders searched for every agent, in order, without repeats: PATH, then the usual
// installer folders under the home folder (none without a home folder).
std::vector<std::string> agent_search_directories(const AgentContext& context,
                                                  const SearchProfile& profile);

struct DetectedAgent {
  std::string path;
  std::string_view source;  // "path", "codex-app" or "vscode-ext"
};

// The executable of `agent`: first in the search folders and the agent's own home folders,
// then (codex and claude) in the codex desktop app and the editor extensions.
std::optional<DetectedAgent> detect_local_agent(const LocalAgentDefinition& agent,
                                                const std::vector<std::string>& folders,
                                                const AgentContext& context,
                                                const SearchProfile& profile,
                                                const FileProbe& probe);

// True when the extension of `path` is "cmd" or "bat" in any letter case.
bool is_cmd_or_bat_script(std::string_view path);

struct AgentSkillIndex {
  std::string workspace_root;
  std::string skill_index_path;
};

// The nearest of the current folder and its three ancestors that holds
// "skills/pelm-agent/INDEX.md"; else the current folder (".") and the relative index path.
AgentSkillIndex locate_agent_skill_index(const AgentContext& context);

}  // namespace pelm::agents
