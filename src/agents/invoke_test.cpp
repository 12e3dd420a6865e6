#include "agents/invoke.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/list.hpp"
#include "json/json.hpp"

namespace pelm::agents {
namespace {

using Arguments = std::vector<std::string>;

TEST(AgentPrompt, SystemPromptOrSkillIndexPointer) {
  EXPECT_EQ(build_agent_prompt("do it", "be brief", "/w/skills/pelm-agent/INDEX.md"),
            "be brief\n\n## User Request\ndo it");
  EXPECT_EQ(build_agent_prompt("do it", "", "skills/pelm-agent/INDEX.md"),
            "[Pelm Skill Index: skills/pelm-agent/INDEX.md]\n\ndo it");
}

TEST(AgentArguments, ByAgent) {
  const std::optional<std::string> model = "m-1";
  const struct {
    std::string agent;
    std::optional<std::string> model;
    Arguments arguments;
  } cases[] = {
      {"codex", model, {"exec", "--skip-git-repo-check", "--color", "never", "-m", "m-1", "-"}},
      {"codex", std::nullopt, {"exec", "--skip-git-repo-check", "--color", "never", "-"}},
      {"claude", model, {"-p", "P", "--model", "m-1"}},
      {"claude", std::nullopt, {"-p", "P"}},
      {"gemini", model, {"-p", "P", "-m", "m-1"}},
      {"gemini", std::nullopt, {"-p", "P"}},
      {"qwen", model, {"-p", "P"}},
      {"kimi", model, {"-p", "P"}},
      {"cursor", model, {"-p", "P"}},
      {"copilot", model, {"-p", "P"}},
      {"opencode", model, {"run", "P"}},
      {"deepseek", model, {"P"}},
      {"codebuddy", model, {"P"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_arguments(c.agent, "P", c.model), c.arguments) << c.agent;
  }
}

TEST(AgentModel, AnyTextButAnOptionOrAControlCharacter) {
  const struct {
    std::string model;
    bool acceptable;
  } cases[] = {
      {"vendor-model@20240620", true},
      {"sonnet[1m]", true},
      {"a b", true},
      {"gpt-5.1:low", true},
      {"模型/x", true},
      {"a-", true},
      {"--dangerous-flag", false},
      {"-m", false},
      {"-", false},
      {"a\x01"
       "b",
       false},
      {"tab\there", false},
      {"line\nbreak", false},
      {std::string("nul\0byte", 8), false},
      {"del\x7f", false},
      {"c1\u0085", false},  // NEL
      {"c1\u009f", false},
      {"\u00a0nbsp", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_model(c.model), c.acceptable) << c.model;
  }
}

TEST(AgentModel, CodexPrefersItsSettingsUnlessTheRequestNamesAListedModel) {
  AgentConfigSnapshot codex;
  codex.models = {{"gpt-5", "GPT-5", "d"}, {"o3", "o3", "d"}};
  codex.active_model = "gpt-5";
  AgentConfigSnapshot bare;
  const struct {
    std::string agent;
    std::optional<std::string> requested;
    const AgentConfigSnapshot* settings;
    std::optional<std::string> used;
  } cases[] = {
      {"codex", "O3", &codex, "O3"},          // listed, in other letters
      {"codex", "unknown", &codex, "gpt-5"},  // not listed: the configured model
      {"codex", std::nullopt, &codex, "gpt-5"},
      {"codex", "unknown", &bare, "unknown"},
      {"codex", std::nullopt, &bare, std::nullopt},
      {"claude", std::nullopt, &codex, std::nullopt},
      {"claude", "sonnet", &codex, "sonnet"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_model_used(c.agent, c.requested, *c.settings), c.used)
        << c.agent << " " << c.requested.value_or("-");
  }
}

TEST(AgentProgramLine, CmdScriptsRunThroughCmdExeOnWindowsOnly) {
  auto linux_line = agent_program_line(linux_profile(), "/opt/x/claude.cmd", {"-p", "a b"});
  ASSERT_TRUE(linux_line);
  EXPECT_EQ(*linux_line, (ProgramLine{"/opt/x/claude.cmd", {"-p", "a b"}}));

  auto exe = agent_program_line(windows_profile(), "C:\\npm\\claude.exe", {"-p", "a & b"});
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, (ProgramLine{"C:\\npm\\claude.exe", {"-p", "a & b"}}));

  auto script = agent_program_line(windows_profile(), "C:\\npm\\claude.CMD", {"-p", "hello there"});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, (ProgramLine{"cmd.exe",
                                  {"/d", "/s", "/c", "C:\\npm\\claude.CMD", "-p", "hello there"}}));
}

TEST(AgentProgramLine, RefusesWhatCmdExeWouldReadAgain) {
  for (const std::string& argument :
       std::vector<std::string>{"a & b", "a|b", "<in", "out>", "^", "%PATH%", "!x!", "\"q\"", "(x)",
                                "line\nbreak", "cr\rhere", std::string("nul\0byte", 8)}) {
    auto line = agent_program_line(windows_profile(), "C:\\npm\\gemini.bat", {"-p", argument});
    ASSERT_FALSE(line) << argument;
    EXPECT_EQ(line.error().message(), "cmd_argument_refused");
  }
  EXPECT_FALSE(agent_program_line(windows_profile(), "C:\\a&b\\gemini.bat", {"-p", "x"}));
  // The codex line is fixed text and a checked model: it passes.
  EXPECT_TRUE(agent_program_line(windows_profile(), "C:\\npm\\codex.cmd",
                                 agent_arguments("codex", "any\nprompt", "gpt-5.1:low")));
}

TEST(QuoteWindowsArgument, AsTheCRuntimeReadsItBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"q\"", "q\\\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_windows_argument(argument), quoted) << argument;
  }
}

TEST(MaskCredential, ShowsAHintNeverTheCredential) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"sk-ant-api03-abcdefghijklmnop", "sk-\u2026mnop"},
      {"tok_1234567890", "key-\u20267890"},
      {"short123", "key-\u2026"},
      {"sk-12", "sk-\u2026"},
      {"", "key-\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "key-\u2026\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& [credential, hint] : cases)
    EXPECT_EQ(mask_credential(credential), hint);
}

TEST(AgentInvokeAnswer, WritesItsMembersWithANullModel) {
  AgentInvokeAnswer answer{
      "claude", std::nullopt, "/bin/claude", "skills/pelm-agent/INDEX.md", "hi", "", 12};
  EXPECT_EQ(json::write(json::encode(answer)),
            R"({"agentId":"claude","cliPath":"/bin/claude","content":"hi","durationMs":12,)"
            R"("model":null,"skillIndexPath":"skills/pelm-agent/INDEX.md","stderr":""})");
}

}  // namespace
}  // namespace pelm::agents
