#include "agents/settings.hpp"

#include <algorithm>
#include <filesystem>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace pelm::agents {
namespace {

namespace fs = std::filesystem;
using records::LocalAgentModelRecord;

// Settings files are small; anything larger is not one.
constexpr std::size_t kMaxSettingsBytes = std::size_t{16} << 20;
// The switcher's database is scanned whole, up to this size.
constexpr std::size_t kMaxDatabaseBytes = std::size_t{64} << 20;

std::optional<std::string> read_bytes(const fs::path& path, std::size_t cap) {
  auto bytes = files::read_file(path, cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A settings file as text: none when missing, unreadable, too large or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = read_bytes(path, kMaxSettingsBytes);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

std::optional<json::Value> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The first of the members `first`, `second` that the object has (whatever its type), or null.
const json::Value* first_member(const json::Value& object, std::string_view first,
                                std::string_view second = {}) {
  if (!object.is_object()) return nullptr;
  for (const auto name : {first, second}) {
    if (name.empty()) continue;
    const auto found = object.find(name);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

std::optional<std::string> text_of(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The code point at `at` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view valid, std::size_t at) {
  const auto lead = static_cast<unsigned char>(valid[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length && at + i < valid.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(valid[at + i]) & 0x3F);
  }
  return {value, length};
}

bool ends_switcher_token(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  return c == U'"' || c == U'\\' || control || utf8::is_white_space(c);
}

bool is_model_slug(std::string_view token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

const LocalAgentModelRecord* find_agent_model(const std::vector<LocalAgentModelRecord>& models,
                                              std::string_view id) {
  const auto found = std::find_if(models.begin(), models.end(), [&](const auto& model) {
    return ascii::equals_ignoring_case(model.id, id);
  });
  return found == models.end() ? nullptr : &*found;
}

void add_agent_model(std::vector<LocalAgentModelRecord>& models, std::string_view id,
                     std::string_view label, std::string_view description) {
  const std::string_view trimmed_id = utf8::trim(id);
  if (trimmed_id.empty() || find_agent_model(models, trimmed_id) != nullptr) return;
  const std::string_view trimmed_label = utf8::trim(label);
  models.push_back(LocalAgentModelRecord{
      std::string(trimmed_id), std::string(trimmed_label.empty() ? trimmed_id : trimmed_label),
      std::string(description)});
}

std::optional<std::string> toml_line_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = utf8::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || utf8::trim(line.substr(0, equals)) != key) continue;
    const std::string_view value = utf8::trim(
        ascii::strip_both(ascii::strip_both(utf8::trim(line.substr(equals + 1)), '"'), '\''));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

void add_catalog_models(const json::Value& catalog, std::vector<LocalAgentModelRecord>& models) {
  const json::Value* list = first_member(catalog, "models");
  if (list == nullptr || !list->is_array()) return;
  for (const auto& item : *list) {
    const auto id = text_of(first_member(item, "slug", "id"));
    if (!id) continue;
    const auto label = text_of(first_member(item, "display_name", "label"));
    const auto description = text_of(first_member(item, "description"));
    add_agent_model(models, *id, label.value_or(""),
                    description ? "CC-Switch ???? ? " + *description : "CC-Switch ??????");
  }
}

void add_switcher_models(std::string_view database_bytes,
                         std::vector<LocalAgentModelRecord>& models) {
  const std::string text = utf8::decode_lossy(database_bytes);
  constexpr std::string_view kNeedle = "model = ";
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(kNeedle, from)) != std::string::npos;) {
    from = at + 9;
    std::size_t start = at + kNeedle.size();
    while (start < text.size() && text[start] == '\\')
      ++start;
    while (start < text.size() && text[start] == '"')
      ++start;
    std::size_t end = start;
    while (end < text.size()) {
      const auto [c, length] = code_point_at(text, end);
      if (ends_switcher_token(c)) break;
      end += length;
    }
    const std::size_t distance = end - start;
    if (end >= text.size() || distance < 2 || distance > 64) continue;
    const std::string_view token = utf8::trim(std::string_view(text).substr(start, distance));
    if (is_model_slug(token))
      add_agent_model(models, token, token, "CC-Switch ??? Provider ??slug");
  }
}

void apply_claude_settings(const json::Value& settings, AgentConfigSnapshot& snapshot) {
  if (auto model = text_of(first_member(settings, "model"))) {
    snapshot.active_model = *model;
    add_agent_model(snapshot.models, *model, *model, "Claude Code ??????");
  }
  const json::Value* environment = first_member(settings, "env");
  if (environment == nullptr || !environment->is_object()) return;
  if (auto model = text_of(
          first_member(*environment, "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL"))) {
    if (!snapshot.active_model) snapshot.active_model = *model;
    add_agent_model(snapshot.models, *model, *model, "CC-Switch / Claude ??????");
  }
  if (auto base_url = text_of(first_member(*environment, "ANTHROPIC_BASE_URL"))) {
    snapshot.base_url = std::move(base_url);
  }
  if (auto key = text_of(first_member(*environment, "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"))) {
    snapshot.api_key = std::move(key);
  }
}

AgentConfigSnapshot read_codex_model_config(const AgentContext& context) {
  AgentConfigSnapshot snapshot;
  if (!context.home) return snapshot;
  const fs::path home = *context.home;
  const fs::path codex = home / ".codex";

  const std::string config = read_text(codex / "config.toml").value_or("");
  if (auto model = toml_line_value(config, "model")) {
    snapshot.models.push_back(
        LocalAgentModelRecord{*model, *model, "CC-Switch / ~/.codex/config.toml ??????"});
    snapshot.active_model = std::move(model);
  }
  snapshot.base_url = toml_line_value(config, "base_url");
  snapshot.api_key = toml_line_value(config, "experimental_bearer_token");
  snapshot.wire_api = toml_line_value(config, "wire_api");

  std::vector<fs::path> catalogs = {codex / "cc-switch-model-catalog.json"};
  if (auto named = toml_line_value(config, "model_catalog_json")) {
    fs::path path = *named;
    if (!path.is_absolute()) path = codex / path;
    if (std::find(catalogs.begin(), catalogs.end(), path) == catalogs.end()) {
      catalogs.insert(catalogs.begin(), path);
    }
  }
  for (const auto& catalog : catalogs) {
    if (auto value = read_json(catalog)) add_catalog_models(*value, snapshot.models);
  }

  if (auto database = read_bytes(home / ".cc-switch" / "cc-switch.db", kMaxDatabaseBytes)) {
    add_switcher_models(*database, snapshot.models);
  }
  if (!snapshot.active_model && !snapshot.models.empty()) {
    snapshot.active_model = snapshot.models.front().id;
  }
  return snapshot;
}

AgentConfigSnapshot read_claude_settings(const AgentContext& context) {
  AgentConfigSnapshot snapshot;
  if (!context.home) return snapshot;
  const fs::path claude = fs::path(*context.home) / ".claude";
  for (const auto name : {"settings.json", "config.json"}) {
    if (auto settings = read_json(claude / name)) apply_claude_settings(*settings, snapshot);
  }
  return snapshot;
}

}  // namespace pelm::agents
