#pragma once
// agents.invoke: runs one local command-line agent on a prompt and answers with what it
// printed. The agent runs through src/process: no shell, its own process group, our secrets
// kept out of its environment, the prompt on its command line (codex: on its standard input),
// one time limit for everything, killed with its group on time-out or when the caller goes.
//
// Thread safety: free functions without shared state; any number of invocations may run at
// once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents/detection.hpp"
#include "agents/settings.hpp"
#include "base/error.hpp"
#include "json/decode.hpp"
#include "process/process.hpp"

namespace pelm::agents {

// Failure codes.
inline constexpr std::string_view kAgentIdRequired = "ipc_agentId_required";
inline constexpr std::string_view kPromptRequired = "ipc_prompt_required";
// A model that an agent would read as an option (it starts with "-") or that holds a control
// character.
inline constexpr std::string_view kModelInvalid = "agent_model_invalid";
inline constexpr std::string_view kNotCliBacked = "agent_not_cli_backed";     // :<agent id>
inline constexpr std::string_view kNotInstalled = "agent_cli_not_installed";  // :<agent id>
inline constexpr std::string_view kSpawnFailed = "agent_cli_spawn_failed";    // :<path>, cause
inline constexpr std::string_view kTimedOut = "agent_cli_timeout";
inline constexpr std::string_view kWaitFailed = "agent_cli_wait_failed";  // cause
inline constexpr std::string_view kFailed = "agent_cli_failed";  // :<exit code>:<error text>
// The cause of kSpawnFailed when an argument cannot pass through cmd.exe unchanged.
inline constexpr std::string_view kCmdArgumentRefused = "cmd_argument_refused";

inline constexpr std::chrono::milliseconds kAgentTimeLimit{120'000};

struct AgentInvokeLimits {
  std::chrono::milliseconds time_limit = kAgentTimeLimit;
  std::size_t output_cap = process::kDefaultOutputCap;  // per stream
};

struct AgentInvokeRequest {
  std::string agent_id;
  std::string prompt;
  std::optional<std::string> system_prompt{};
  std::optional<std::string> model{};  // empty, "auto" and "default" mean none
  std::optional<std::string> cwd{};    // the working folder when it is an existing folder
};

struct AgentInvokeAnswer {
  std::string agent_id;
  std::optional<std::string> model;  // the model used
  std::string cli_path;
  std::string skill_index_path;
  std::string content;
  std::string stderr_text;
  std::int64_t duration_ms = 0;

  static constexpr std::string_view kJsonName = "AgentInvokeAnswer";
  static constexpr auto json_fields() {
    using namespace pelm::json;
    return std::tuple{
        field("agentId", &AgentInvokeAnswer::agent_id),
        field("model", &AgentInvokeAnswer::model, Read::Optional),
        field("cliPath", &AgentInvokeAnswer::cli_path),
        field("skillIndexPath", &AgentInvokeAnswer::skill_index_path),
        field("content", &AgentInvokeAnswer::content),
        field("stderr", &AgentInvokeAnswer::stderr_text),
        field("durationMs", &AgentInvokeAnswer::duration_ms),
    };
  }
};

// The prompt handed to the agent: the system prompt, a blank line, "## User Request" and the
// prompt; without a system prompt, a pointer to the skill index, a blank line and the prompt.
std::string build_agent_prompt(std::string_view prompt, std::string_view system_prompt,
                               std::string_view skill_index_path);

// The model used: for codex a requested model listed in its settings, else the settings'
// active model, else the requested one; for the others the requested model.
std::optional<std::string> agent_model_used(std::string_view agent_id,
                                            const std::optional<std::string>& requested,
                                            const AgentConfigSnapshot& codex);

// Whether a requested model (already trimmed, not empty) may be passed to an agent: any text
// but one starting with "-" or holding a control character (C0, DEL or C1).
bool is_acceptable_model(std::string_view model);

// The arguments after the program, by agent.
std::vector<std::string> agent_arguments(std::string_view agent_id, const std::string& prompt,
                                         const std::optional<std::string>& model);

struct ProgramLine {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const ProgramLine&, const ProgramLine&) = default;
};

// The program and arguments that run `executable`. On Windows a .cmd or .bat script runs as
// cmd.exe /d /s /c <script> <arguments>; since cmd.exe reads that line again, a script or
// argument holding a cmd.exe metacharacter (& | < > ^ % ! " ( )), a line break or NUL is
// refused with kCmdArgumentRefused.
Result<ProgramLine> agent_program_line(const SearchProfile& profile, const std::string& executable,
                                       std::vector<std::string> arguments);

// One argument of a Windows command line as the C runtime reads it back: quoted when empty or
// holding a blank or tab, inner quotes escaped, backslashes before a quote doubled.
std::string quote_windows_argument(std::string_view argument);

// Runs the agent of `request` on this machine. The file-system steps run on `blocking`. An
// output stream longer than the cap fails the call with kWaitFailed, caused by
// "process_output_too_large:<stream>".
boost::asio::awaitable<Result<AgentInvokeAnswer>> agents_invoke(
    boost::asio::thread_pool::executor_type blocking, AgentContext context,
    AgentInvokeRequest request, AgentInvokeLimits limits = {});

}  // namespace pelm::agents
