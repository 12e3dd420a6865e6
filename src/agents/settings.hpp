#pragma once
// The model and endpoint settings that codex and claude keep under the home folder, read
// leniently: a file that is missing, unreadable, too large or malformed gives nothing.
//
// Thread safety: free functions without shared state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/detection.hpp"
#include "json/value_fwd.hpp"
#include "records/agents.hpp"

namespace pelm::agents {

struct AgentConfigSnapshot {
  std::vector<records::LocalAgentModelRecord> models;
  std::optional<std::string> active_model;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> wire_api;
};

// The listed model whose id equals `id` (ASCII letters in any case), or null.
const records::LocalAgentModelRecord* find_agent_model(
    const std::vector<records::LocalAgentModelRecord>& models, std::string_view id);

// Appends {trimmed id, trimmed label or else the id, description}, unless the trimmed id is
// empty or already listed (ASCII letters in any case).
void add_agent_model(std::vector<records::LocalAgentModelRecord>& models, std::string_view id,
                     std::string_view label, std::string_view description);

// The value of `key` by a line scan of a TOML text (not a TOML reader): the first line, in any
// section, that is not blank, not a comment, holds "=" and whose trimmed part before it is
// `key`; the value trimmed, stripped of surrounding double and then single quotes, trimmed
// again. Lines with an empty value are passed over.
std::optional<std::string> toml_line_value(std::string_view text, std::string_view key);

// The models of a codex model catalog: its list "models" of {slug or id, display_name or
// label, description}.
void add_catalog_models(const json::Value& catalog,
                        std::vector<records::LocalAgentModelRecord>& models);

// The provider models that the switcher's database names, found by a scan of its raw bytes
// for `model = "<slug>"` (the file is not opened as a database).
void add_switcher_models(std::string_view database_bytes,
                         std::vector<records::LocalAgentModelRecord>& models);

// Applies one claude settings document: its "model", and under "env" the model, base URL and
// credential variables.
void apply_claude_settings(const json::Value& settings, AgentConfigSnapshot& snapshot);

// Codex: ~/.codex/config.toml, its model catalogs and the switcher's database.
AgentConfigSnapshot read_codex_model_config(const AgentContext& context);
// Claude: ~/.claude/settings.json, then ~/.claude/config.json.
AgentConfigSnapshot read_claude_settings(const AgentContext& context);

}  // namespace pelm::agents
