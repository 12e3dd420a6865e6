#pragma once
// agents.list: one record per agent of the table, then the system's own agent, with the skill
// index. Credentials found in an agent's settings, and those inside its endpoint, are shown only
// as a masked hint.
//
// Thread safety: free functions without shared state; each call reads the disk anew.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/detection.hpp"
#include "agents/settings.hpp"
#include "json/decode.hpp"
#include "records/agents.hpp"

namespace pelm::agents {

struct AgentsListAnswer {
  std::vector<records::LocalAgentDetectionRecord> agents;
  std::string workspace_root;
  std::string skill_index_path;

  static constexpr std::string_view kJsonName = "AgentsListAnswer";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("agents", &AgentsListAnswer::agents),
        field("workspaceRoot", &AgentsListAnswer::workspace_root),
        field("skillIndexPath", &AgentsListAnswer::skill_index_path),
    };
  }
};

// The hint shown in place of a credential, in the form of the session's credential hint:
// "sk-" when the credential starts with it, else "key-"; then "…"; then its last four
// characters when it has more than eight (a shorter one would be shown whole).
std::string mask_credential(std::string_view credential);

// An agent's endpoint as shown: a user name, a password, each query value and the fragment
// masked with mask_credential (an empty value stays empty), everything else as written. A URL
// without an authority or with an empty host has what its path holds before its last "@"
// masked as user name and password ("https:alice:pw@h/v1"), as other readers take it for them;
// without an authority, a scheme there other than http and https is masked as the user name
// ("user:pw@host").
// A query key is shown only when it has a value and is a plain lower-case name (letters, "_",
// "-", "."; at most 32; not starting with "sk-"); any other key is masked too. A text that is no
// absolute URL is shown as it is unless it holds "@", "?" or "#"; then it is masked whole.
std::string mask_endpoint(std::string_view endpoint);

// The records of the ten agents in table order: found executables, else the stored settings
// that make codex, claude (a model or a credential) or deepseek (DEEPSEEK_API_KEY) usable.
std::vector<records::LocalAgentDetectionRecord> collect_agent_detections(
    const std::vector<std::string>& folders, const AgentConfigSnapshot& codex,
    const AgentConfigSnapshot& claude, const AgentContext& context, const SearchProfile& profile,
    const FileProbe& probe);

// The answer of agents.list on this machine (the host profile and file system). It reads the
// file system: an asynchronous caller runs it on the blocking pool.
AgentsListAnswer agents_list(const AgentContext& context);

}  // namespace pelm::agents
