// Detection and invocation on a real file system: a temporary home and PATH holding fake
// agents (shell scripts) and their settings files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/invoke.hpp"
#include "agents/list.hpp"
#include "json/json.hpp"
#include "net/runtime.hpp"
#include "process/test_support.hpp"

namespace pelm::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process::testing::TempFolder;
using ::testing::ElementsAre;

// Prints its arguments, working folder, standard input and whether it sees our token.
constexpr std::string_view kEchoAgent =
    "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
    "printf 'cwd:%s\\n' \"$(pwd)\"\n"
    "printf 'stdin:%s\\n' \"$(/bin/cat)\"\n"
    "printf 'token:%s\\n' \"${PELM_CONTROL_API_TOKEN:-none}\"";

class AgentsHere : public ::testing::Test {
 protected:
  AgentsHere() {
    fs::create_directories(home());
    fs::create_directories(work());
    folder_.put("work/skills/pelm-agent/INDEX.md", "# skills\n");
    context_.environment = env::Environment({{"PATH", bin().string()},
                                             {"HOME", home().string()},
                                             {"PELM_CONTROL_API_TOKEN", "control-secret"}});
    context_.home = home().string();
    context_.current_folder = work().string();
  }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path bin() const { return folder_.path() / "bin"; }
  fs::path work() const { return folder_.path() / "work"; }
  std::string index() const { return (work() / "skills/pelm-agent/INDEX.md").string(); }

  void agent(const std::string& name, std::string_view body) const {
    folder_.script("bin/" + name, std::string(body));
  }
  void home_file(const std::string& relative, const std::string& content) const {
    folder_.put("home/" + relative, content);
  }
  void set_variable(const std::string& name, const std::string& value) {
    auto variables = context_.environment.variables();
    variables[name] = value;
    context_.environment = env::Environment(std::move(variables));
  }

  Result<AgentInvokeAnswer> invoke(AgentInvokeRequest request, AgentInvokeLimits limits = {30s}) {
    return runtime_.block_on(
        agents_invoke(runtime_.blocking_executor(), context_, std::move(request), limits));
  }

  TempFolder folder_;
  AgentContext context_;
  net::Runtime runtime_;
};

const records::LocalAgentDetectionRecord& record(const AgentsListAnswer& answer,
                                                 std::string_view id) {
  for (const auto& agent : answer.agents) {
    if (agent.id == id) return agent;
  }
  ADD_FAILURE() << "no record " << id;
  static const records::LocalAgentDetectionRecord none;
  return none;
}

std::vector<std::string> model_ids(const records::LocalAgentDetectionRecord& agent) {
  std::vector<std::string> out;
  for (const auto& model : agent.models.value_or(std::vector<records::LocalAgentModelRecord>{})) {
    out.push_back(model.id);
  }
  return out;
}

TEST_F(AgentsHere, ListsExecutablesAndSettingsWithoutACredentialInClear) {
  agent("claude", kEchoAgent);
  folder_.put("bin/gemini", "#!/bin/sh\n", 0644);  // not executable: not an agent
  folder_.script("home/.codex/bin/codex", "");     // an agent's own home folder
  home_file(".codex/config.toml",
            "# codex\nmodel = \"gpt-5\"\nbase_url = \"https://codex.example/v1\"\n"
            "experimental_bearer_token = \"sk-codex-secret-1234\"\nwire_api = \"responses\"\n");
  home_file(".codex/cc-switch-model-catalog.json",
            R"({"models": [{"slug": "o3", "display_name": "O3"}, {"slug": "GPT-5"}]})");
  home_file(".cc-switch/cc-switch.db",
            std::string("SQLite format 3\0\xff", 17) + "{\"c\":\"model = \\\"kimi-k2\\\"\"}");
  home_file(".claude/settings.json",
            R"({"model": "sonnet", "env": {"ANTHROPIC_AUTH_TOKEN": "anthropic-token-secret-9876",
                "ANTHROPIC_BASE_URL":
                  "https://alice:hunter2-secret@proxy.example/v1?key=query-secret-4321"}})");
  set_variable("DEEPSEEK_API_KEY", " \t ");

  const AgentsListAnswer answer = agents_list(context_);
  ASSERT_EQ(answer.agents.size(), 11u);
  EXPECT_EQ(answer.workspace_root, work().string());
  EXPECT_EQ(answer.skill_index_path, index());

  const auto& codex = record(answer, "codex");
  EXPECT_TRUE(codex.installed);
  EXPECT_EQ(codex.cli_path, (home() / ".codex/bin/codex").string());
  EXPECT_EQ(codex.source, "path");
  EXPECT_EQ(codex.active_model, "gpt-5");
  EXPECT_THAT(model_ids(codex), ElementsAre("gpt-5", "o3", "kimi-k2"));
  EXPECT_EQ(codex.base_url, "https://codex.example/v1");
  EXPECT_EQ(codex.api_key, "sk-\u20261234");
  EXPECT_EQ(codex.wire_api, "responses");

  const auto& claude = record(answer, "claude");
  EXPECT_TRUE(claude.installed);
  EXPECT_EQ(claude.cli_path, (bin() / "claude").string());
  EXPECT_EQ(claude.active_model, "sonnet");
  EXPECT_EQ(claude.base_url,
            "https://key-\u2026:key-\u2026cret@proxy.example/v1?key=key-\u20264321");
  EXPECT_EQ(claude.api_key, "key-\u20269876");

  for (const auto id : {"deepseek", "gemini", "opencode"}) {
    const auto& other = record(answer, id);
    EXPECT_FALSE(other.installed) << id;
    EXPECT_FALSE(other.cli_path) << id;
    EXPECT_FALSE(other.source) << id;
    EXPECT_FALSE(other.models) << id;
    EXPECT_TRUE(other.download_url) << id;
  }

  const auto& own = answer.agents.back();
  EXPECT_EQ(own.id, "pelm");
  EXPECT_EQ(own.label, "Pelm Agent");
  EXPECT_TRUE(own.installed);
  EXPECT_EQ(own.cli_path, "pelm://local-runtime");
  EXPECT_EQ(own.source, "runtime");
  EXPECT_FALSE(own.download_url);

  const std::string text = json::write(json::encode(answer));
  EXPECT_EQ(text.find("codex-secret"), std::string::npos);
  EXPECT_EQ(text.find("token-secret"), std::string::npos);
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("query-secret"), std::string::npos);
}

TEST_F(AgentsHere, StoredSettingsAloneMakeAnAgentUsable) {
  home_file(".claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": "t0k3n-abcdefgh"}})");
  home_file(".codex/cc-switch-model-catalog.json", R"({"models": [{"id": "o3"}]})");
  set_variable("DEEPSEEK_API_KEY", "ds-key");
  const AgentsListAnswer answer = agents_list(context_);
  for (const auto id : {"codex", "claude", "deepseek"}) {
    const auto& agent = record(answer, id);
    EXPECT_TRUE(agent.installed) << id;
    EXPECT_EQ(agent.source, "cc-switch") << id;
    EXPECT_FALSE(agent.cli_path) << id;
  }
  EXPECT_EQ(record(answer, "claude").api_key, "key-\u2026efgh");
  EXPECT_EQ(record(answer, "codex").active_model, "o3");
  EXPECT_FALSE(record(answer, "deepseek").api_key);
}

TEST_F(AgentsHere, EditorExtensionsAreSearchedForClaudeAndCodex) {
  folder_.script(
      "home/.cursor/extensions/anthropic.claude-code-1.0.9/resources/native-binary/claude", "");
  folder_.script("home/.cursor/extensions/anthropic.claude-code-1.0.10/bin/claude", "");
  const AgentsListAnswer answer = agents_list(context_);
  const auto& claude = record(answer, "claude");
  EXPECT_EQ(claude.source, "vscode-ext");
  EXPECT_EQ(
      claude.cli_path,
      (home() / ".cursor/extensions/anthropic.claude-code-1.0.9/resources/native-binary/claude")
          .string());
}

TEST_F(AgentsHere, TheSkillIndexIsFoundUpToThreeFoldersUp) {
  const fs::path deep = work() / "a/b/c/d";
  fs::create_directories(deep);
  const struct {
    fs::path current;
    std::string root;
    std::string index;
  } cases[] = {
      {work(), work().string(), index()},
      {work() / "a/b/c", work().string(), index()},
      {deep, deep.string(), "skills/pelm-agent/INDEX.md"},  // four folders up: too far
  };
  for (const auto& c : cases) {
    context_.current_folder = c.current.string();
    const AgentSkillIndex found = locate_agent_skill_index(context_);
    EXPECT_EQ(found.workspace_root, c.root) << c.current;
    EXPECT_EQ(found.skill_index_path, c.index) << c.current;
  }
  context_.current_folder.reset();
  EXPECT_EQ(locate_agent_skill_index(context_).workspace_root, ".");
}

TEST_F(AgentsHere, ClaudeGetsThePromptAsAnArgumentInTheChosenFolder) {
  agent("claude", kEchoAgent);
  fs::create_directories(folder_.path() / "elsewhere");
  const std::string elsewhere = (folder_.path() / "elsewhere").string();
  const struct {
    AgentInvokeRequest request;
    std::string expected_content;
    std::optional<std::string> model;
  } cases[] = {
      {{" claude ", "  hello \n", std::nullopt, " sonnet ", " " + elsewhere + " "},
       "arg:-p\narg:[Pelm Skill Index: " + index() +
           "]\n\nhello\narg:--model\narg:sonnet\ncwd:" + elsewhere + "\nstdin:\ntoken:none",
       "sonnet"},
      // "auto" is no model; a missing folder gives the workspace root; a blank system prompt
      // is none
      {{"claude", "hi", " ", "auto", (folder_.path() / "missing").string()},
       "arg:-p\narg:[Pelm Skill Index: " + index() + "]\n\nhi\ncwd:" + work().string() +
           "\nstdin:\ntoken:none",
       std::nullopt},
      {{"claude", "hi", "Be brief.", "default", std::nullopt},
       "arg:-p\narg:Be brief.\n\n## User Request\nhi\ncwd:" + work().string() +
           "\nstdin:\ntoken:none",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.request);
    ASSERT_TRUE(answer) << answer.error().diagnostic();
    EXPECT_EQ(answer->content, c.expected_content);
    EXPECT_EQ(answer->agent_id, "claude");
    EXPECT_EQ(answer->model, c.model);
    EXPECT_EQ(answer->cli_path, (bin() / "claude").string());
    EXPECT_EQ(answer->skill_index_path, index());
    EXPECT_EQ(answer->stderr_text, "");
    EXPECT_GE(answer->duration_ms, 0);
  }
}

TEST_F(AgentsHere, AModelNameReachesTheAgentAsOneArgument) {
  agent("claude", "for a in \"$@\"; do printf '<%s>' \"$a\"; done");
  for (const std::string model : {"vendor-model@20240620", "sonnet[1m]", "a b", "x;rm"}) {
    auto answer = invoke({"claude", "hi", "S", " " + model + " "});
    ASSERT_TRUE(answer) << model << ": " << answer.error().diagnostic();
    EXPECT_EQ(answer->model, model);
    EXPECT_EQ(answer->content, "<-p><S\n\n## User Request\nhi><--model><" + model + ">");
  }
}

TEST_F(AgentsHere, CodexReadsThePromptOnItsInputWithTheConfiguredModel) {
  agent("codex", kEchoAgent);
  home_file(".codex/config.toml", "model = \"gpt-5\"\n");
  auto answer = invoke({"codex", "fix it", "Rules.", "not-in-the-catalog", std::nullopt});
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_EQ(answer->model, "gpt-5");
  EXPECT_EQ(answer->content,
            "arg:exec\narg:--skip-git-repo-check\narg:--color\narg:never\narg:-m\narg:gpt-5\n"
            "arg:-\ncwd:" +
                work().string() + "\nstdin:Rules.\n\n## User Request\nfix it\ntoken:none");
}

TEST_F(AgentsHere, TheAnswerFollowsOutputAndExitCode) {
  const struct {
    std::string body;
    std::string content;  // when the call succeeds
    std::string error;    // else
  } cases[] = {
      {"printf '  answer \\n'; exit 1", "answer", ""},
      {"printf 'warning\\n' >&2; exit 0", "warning", ""},
      {"exit 3", "", "agent_cli_failed:3:empty output"},
      {"printf '  boom \\n' >&2; exit 2", "", "agent_cli_failed:2:boom"},
      {"kill -KILL $$", "", "agent_cli_failed:-1:empty output"},
      {"printf '\\377ok\\300\\n'", "\uFFFDok\uFFFD", ""},
  };
  for (const auto& c : cases) {
    agent("kimi", c.body);
    auto answer = invoke({"kimi", "p"});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error().diagnostic();
      EXPECT_EQ(answer->content, c.content) << c.body;
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

TEST_F(AgentsHere, BothStreamsFloodingAtOnce) {
  agent("qwen",
        "(/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' b >&2) &\n"
        "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' a\nwait");
  auto answer = invoke({"qwen", "p"});
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_TRUE(answer->content == std::string(3000000, 'a'));
  EXPECT_TRUE(answer->stderr_text == std::string(3000000, 'b'));
}

TEST_F(AgentsHere, OutputOverTheCapFailsTheCall) {
  agent("cursor-agent", "/usr/bin/head -c 1001 /dev/zero | /usr/bin/tr '\\0' a");
  auto over = invoke({"cursor", "p"}, {30s, 1000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "agent_cli_wait_failed");
  ASSERT_NE(over.error().cause(), nullptr);
  EXPECT_EQ(over.error().cause()->message(), "process_output_too_large:stdout");
}

TEST_F(AgentsHere, AnAgentThatNeverReadsItsInputCannotHangTheCall) {
  const std::string prompt(4 << 20, 'p');  // more than a pipe holds
  agent("codex", "echo done");
  auto quick = invoke({"codex", prompt});
  ASSERT_TRUE(quick) << quick.error().diagnostic();
  EXPECT_EQ(quick->content, "done");

  agent("codex", "exec /bin/sleep 30");
  auto stuck = invoke({"codex", prompt}, {1s});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "agent_cli_timeout");
}

TEST_F(AgentsHere, ATimeOutKillsTheAgentAndWhatItStarted) {
  const fs::path pid_file = folder_.path() / "grandchild";
  agent("gemini", "/bin/sleep 30 &\necho $! > '" + pid_file.string() + "'\n/bin/sleep 30");
  auto answer = invoke({"gemini", "p"}, {1s});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "agent_cli_timeout");
  const auto grandchild = process::testing::read_pid(pid_file);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(process::testing::ends(*grandchild));
}

TEST_F(AgentsHere, AnAgentThatLeavesItsOutputToASessionOfItsOwnStillAnswers) {
  const fs::path pid_file = folder_.path() / "outsider";
  const std::string file = pid_file.string();
  agent("claude", "/usr/bin/setsid /bin/sh -c 'echo $$ > \"" + file +
                      "\"; exec /bin/sleep 300' &\n"
                      "while ! /bin/grep -q . '" +
                      file +
                      "' 2>/dev/null; do /bin/sleep 0.01; done\n"
                      "echo answer");
  auto answer = invoke({"claude", "p"}, {10s});
  const auto outsider = process::testing::read_pid(pid_file);
  ASSERT_TRUE(outsider);
  ::kill(*outsider, SIGKILL);
  ASSERT_TRUE(answer) << answer.error().diagnostic();
  EXPECT_EQ(answer->content, "answer");
}

TEST_F(AgentsHere, RequestsThatCannotRun) {
  folder_.put("bin/opencode", "#!/nonexistent/interpreter\n", 0755);
  agent("claude", kEchoAgent);
  const struct {
    AgentInvokeRequest request;
    std::string error;
  } cases[] = {
      {{" ", "p"}, "ipc_agentId_required"},
      {{"claude", " \n "}, "ipc_prompt_required"},
      {{"claude", "p", std::nullopt, " --dangerous-flag "}, "agent_model_invalid"},
      {{"claude", "p", std::nullopt, "a\nb"}, "agent_model_invalid"},
      {{"pelm", "p"}, "agent_not_cli_backed:pelm"},
      // The agent is checked before its model.
      {{"pelm", "p", std::nullopt, "sonnet[1m]"}, "agent_not_cli_backed:pelm"},
      {{"pelm", "p", std::nullopt, "-x"}, "agent_not_cli_backed:pelm"},
      {{"gemini", "p", std::nullopt, "-x"}, "agent_cli_not_installed:gemini"},
      {{"Claude", "p"}, "agent_not_cli_backed:Claude"},
      {{"gemini", "p"}, "agent_cli_not_installed:gemini"},
      {{"opencode", "p"}, "agent_cli_spawn_failed:" + (bin() / "opencode").string()},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.request);
    ASSERT_FALSE(answer) << c.error;
    EXPECT_EQ(answer.error().message(), c.error);
  }
  auto spawn = invoke({"opencode", "p"});
  ASSERT_FALSE(spawn);
  ASSERT_NE(spawn.error().cause(), nullptr);
  EXPECT_EQ(spawn.error().cause()->message(), "No such file or directory");
}

}  // namespace
}  // namespace pelm::agents
