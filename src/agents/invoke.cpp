/*
 * Runs one prompt through an installed command-line agent and turns the outcome of the process
 * into an answer or an error. agents_invoke sends prepare to the blocking pool, where the request
 * is checked, the agent located and its command line built; the resulting Prepared then feeds
 * process::run. Only the command and the input are moved out before the run, because the other
 * fields are still needed for the answer or the error message. The remaining functions settle the
 * prompt text, the model, the arguments of each agent and the way Windows scripts are started.
 */
#include "agents/invoke.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "net/runtime.hpp"
#include "process/process.hpp"

namespace pelm::agents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(utf8::trim(*text)) : std::string();
}

// An embedded NUL is refused up front, as system calls would see the path cut off there. With the
// error_code overload, a path that cannot be examined counts as no folder instead of throwing.
bool is_existing_folder(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// Everything up to the start of the child, done on the blocking pool.
struct Prepared {
  std::string agent_id;
  std::optional<std::string> model;
  std::string cli_path;
  std::string skill_index_path;
  process::Command command;
  std::string input;
  Clock::time_point started;
};

// The order of the checks decides which error is reported: agent id, prompt, unknown agent, agent
// not installed, then model. A bad model for an agent that is not installed is therefore reported
// as not installed.
Result<Prepared> prepare(const AgentContext& context, const AgentInvokeRequest& request) {
  Prepared out;
  out.agent_id = utf8::trim(request.agent_id);
  if (out.agent_id.empty()) return fail(std::string(kAgentIdRequired));
  const std::string_view prompt = utf8::trim(request.prompt);
  if (prompt.empty()) return fail(std::string(kPromptRequired));
  const std::string system_prompt = trimmed(request.system_prompt);
  std::optional<std::string> requested_model;
  // "auto" and "default", in exactly these letters, mean the same as no model at all.
  if (const std::string model = trimmed(request.model);
      !model.empty() && model != "auto" && model != "default") {
    requested_model = model;
  }
  const std::string cwd = trimmed(request.cwd);

  AgentSkillIndex index = locate_agent_skill_index(context);
  // A missing or unusable cwd is not an error; the child then starts in the workspace root found
  // with the skill index.
  const std::string working_folder =
      is_existing_folder(cwd) ? std::string(cwd) : index.workspace_root;
  const SearchProfile& profile = host_profile();
  const auto folders = agent_search_directories(context, profile);
  const LocalAgentDefinition* agent = find_agent_definition(out.agent_id);
  if (agent == nullptr) return fail(kNotCliBacked, out.agent_id);
  auto detected = detect_local_agent(*agent, folders, context, profile, HostFileProbe());
  if (!detected) return fail(kNotInstalled, out.agent_id);
  if (requested_model && !is_acceptable_model(*requested_model)) {
    return fail(std::string(kModelInvalid));
  }
  out.cli_path = std::move(detected->path);
  out.skill_index_path = std::move(index.skill_index_path);

  const std::string full_prompt = build_agent_prompt(prompt, system_prompt, out.skill_index_path);
  out.started = Clock::now();
  // The configuration is read for codex alone; other agents get an empty snapshot, which
  // agent_model_used does not look at.
  out.model = agent_model_used(
      out.agent_id, requested_model,
      out.agent_id == "codex" ? read_codex_model_config(context) : AgentConfigSnapshot{});
  auto line = agent_program_line(profile, out.cli_path,
                                 agent_arguments(out.agent_id, full_prompt, out.model));
  if (!line)
    return fail(Error(Error::with_detail(kSpawnFailed, out.cli_path).message(), line.error()));
  out.command = process::Command{std::move(line->program), std::move(line->arguments),
                                 working_folder, context.environment.variables()};
  // Pairs with the "-" that agent_arguments gives codex in place of the prompt. The two must
  // change together, or codex would get its prompt twice or not at all.
  if (out.agent_id == "codex") out.input = full_prompt;
  return out;
}

// For a failed start the new message names the executable and replaces the process layer's own,
// keeping the cause beneath it; without a cause the whole error is kept instead. A timeout carries
// no cause.
Error invoke_error(const Error& error, const std::string& cli_path) {
  if (error.is(process::kSpawnFailed)) {
    const std::string message = Error::with_detail(kSpawnFailed, cli_path).message();
    return error.cause() ? Error(message, *error.cause()) : Error(message, error);
  }
  if (error.is(process::kTimedOut)) return Error(std::string(kTimedOut));
  return Error(std::string(kWaitFailed), error);
}

// Output bytes as trimmed text, invalid UTF-8 replaced; valid output is trimmed in place.
std::string to_text(std::string bytes) {
  if (!utf8::is_valid(bytes)) bytes = utf8::decode_lossy(bytes);
  const std::string_view trimmed = utf8::trim(bytes);
  // The offset is taken while the view still points into unchanged bytes. The tail is cut before
  // the head so that it stays valid: two spaces, "ok" and a newline give start 2, a resize to 4,
  // then an erase of 2.
  const std::size_t start = static_cast<std::size_t>(trimmed.data() - bytes.data());
  bytes.resize(start + trimmed.size());
  bytes.erase(0, start);
  return bytes;
}

}  // namespace

// The skill index is mentioned only when there is no system prompt; a system prompt takes its
// place entirely.
std::string build_agent_prompt(std::string_view prompt, std::string_view system_prompt,
                               std::string_view skill_index_path) {
  std::string out;
  if (!system_prompt.empty()) {
    out.append(system_prompt).append("\n\n## User Request\n");
  } else {
    out.append("[Pelm Skill Index: ").append(skill_index_path).append("]\n\n");
  }
  out.append(prompt);
  return out;
}

// A leading "-" is refused because the agent could read the model as an option. An empty name
// passes, but prepare has already turned that into no model.
bool is_acceptable_model(std::string_view model) {
  if (model.starts_with('-')) return false;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const auto byte = static_cast<unsigned char>(model[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < model.size()) {
      const auto next = static_cast<unsigned char>(model[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// For codex a requested model counts only if its configuration lists it. With "x" requested but
// unlisted and "y" active, the result is "y"; with no active model, "x" is used after all.
std::optional<std::string> agent_model_used(std::string_view agent_id,
                                            const std::optional<std::string>& requested,
                                            const AgentConfigSnapshot& codex) {
  if (agent_id != "codex") return requested;
  if (requested && find_agent_model(codex.models, *requested) != nullptr) return requested;
  if (codex.active_model) return codex.active_model;
  return requested;
}

// Model options are added for codex, claude and gemini; the other agents ignore the model here.
std::vector<std::string> agent_arguments(std::string_view agent_id, const std::string& prompt,
                                         const std::optional<std::string>& model) {
  std::vector<std::string> out;
  const auto model_option = [&](const char* option) {
    if (model) out.insert(out.end(), {option, *model});
  };
  if (agent_id == "codex") {
    out = {"exec", "--skip-git-repo-check", "--color", "never"};
    model_option("-m");
    out.push_back("-");
  } else if (agent_id == "claude") {
    out = {"-p", prompt};
    model_option("--model");
  } else if (agent_id == "gemini") {
    out = {"-p", prompt};
    model_option("-m");
  } else if (agent_id == "opencode") {
    out = {"run", prompt};
  } else if (agent_id == "deepseek" || agent_id == "codebuddy") {
    out = {prompt};
  } else {  // qwen, kimi, cursor, copilot
    out = {"-p", prompt};
  }
  return out;
}

Result<ProgramLine> agent_program_line(const SearchProfile& profile, const std::string& executable,
                                       std::vector<std::string> arguments) {
  if (!profile.windows || !is_cmd_or_bat_script(executable)) {
    return ProgramLine{executable, std::move(arguments)};
  }
  // These characters have a meaning to cmd.exe itself, so an argument holding one could be altered
  // or split into further commands. The length is given explicitly because the set contains a NUL,
  // where the view would otherwise end.
  const auto unsafe = [](std::string_view text) {
    return text.find_first_of(std::string_view("&|<>^%!\"()\r\n\0", 14)) != std::string_view::npos;
  };
  if (unsafe(executable) || std::any_of(arguments.begin(), arguments.end(), unsafe)) {
    return fail(std::string(kCmdArgumentRefused));
  }
  // /d skips AutoRun commands, /s selects the simple quote stripping rule, and /c ends the shell
  // after the script.
  ProgramLine line{"cmd.exe", {"/d", "/s", "/c", executable}};
  line.arguments.insert(line.arguments.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
  return line;
}

std::string quote_windows_argument(std::string_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The n backslashes before the quote are already written, so n+1 more give 2n+1. One
      // backslash and a quote become three backslashes and a quote.
      if (c == '"') out.append(backslashes + 1, '\\');  // 2n+1 backslashes before a quote
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');  // 2n backslashes before the closing quote
    out += '"';
  }
  return out;
}

asio::awaitable<Result<AgentInvokeAnswer>> agents_invoke(asio::thread_pool::executor_type blocking,
                                                         AgentContext context,
                                                         AgentInvokeRequest request,
                                                         AgentInvokeLimits limits) {
  // Locals, not temporaries inside the co_await expressions: g++ 12 mishandles those.
  auto preparation = [&context, &request] { return prepare(context, request); };
  // The lambda holds references to context and request. They stay valid across the suspension
  // because both are by-value parameters, stored in the coroutine frame.
  auto prepared = co_await net::run_blocking(blocking, std::move(preparation));
  if (!prepared) co_return fail_from(prepared);
  process::RunOptions options;
  options.input = std::move(prepared->input);
  options.time_limit = limits.time_limit;
  options.output_cap = limits.output_cap;
  auto outcome = co_await process::run(std::move(prepared->command), std::move(options));
  const auto elapsed = Clock::now() - prepared->started;
  if (!outcome) co_return fail(invoke_error(outcome.error(), prepared->cli_path));

  std::string output = to_text(std::move(outcome->output));
  std::string error_output = to_text(std::move(outcome->error_output));
  // A child ended by a signal gets -1, which counts as a failure if it wrote no output.
  const int exit_code = outcome->term_signal != 0 ? -1 : outcome->exit_code;
  std::string content;
  // Any output makes the call succeed, even with a nonzero exit code. Error output stands in for
  // it only after exit code 0.
  if (!output.empty()) {
    content = std::move(output);
  } else if (exit_code == 0) {
    // Copied, not moved, because the answer also returns error_output as a field of its own.
    content = error_output;
  } else {
    co_return fail(std::string(kFailed) + ":" + std::to_string(exit_code) + ":" +
                   (error_output.empty() ? std::string("empty output") : error_output));
  }
  AgentInvokeAnswer answer{std::move(prepared->agent_id),
                           std::move(prepared->model),
                           std::move(prepared->cli_path),
                           std::move(prepared->skill_index_path),
                           std::move(content),
                           std::move(error_output),
                           std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()};
  co_return answer;
}

}  // namespace pelm::agents
