#include "agents/list.hpp"

#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "net/url.hpp"

namespace pelm::agents {

using records::LocalAgentDetectionRecord;

std::string mask_credential(std::string_view credential) {
  std::string hint = credential.starts_with("sk-") ? "sk-" : "key-";
  hint += "\u2026";
  const std::string valid = utf8::decode_lossy(credential);
  const std::size_t count = utf8::count_code_points(valid);
  if (count > 8)
    hint += std::string_view(valid).substr(utf8::cut_code_points(valid, count - 4).size());
  return hint;
}

namespace {

std::string decoded(std::string_view encoded) {
  const auto text = boost::urls::make_pct_string_view(encoded);
  return text ? text->decode() : std::string(encoded);
}

// "user:password" masked part by part, as the user information of an authority is.
std::string mask_user_information(std::string_view encoded) {
  const auto colon = encoded.find(':');
  std::string out = mask_credential(decoded(encoded.substr(0, colon)));
  if (colon != std::string_view::npos) {
    out += ':';
    out += mask_credential(decoded(encoded.substr(colon + 1)));
  }
  return out;
}

// A query key is shown as written only when it reads as a plain parameter name: a lower-case
// ASCII letter, then at most 31 more of lower-case letters, "_", "-" and ".", and not starting
// with "sk-" (a credential's prefix). Such names ("api-version", "key", "access_token") are
// what an endpoint carries; a key with capitals, digits, escapes or anything else may be a
// token given as a key ("?SECRET=1") and is masked.
bool is_plain_parameter_name(std::string_view key) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return !key.empty() && key.size() <= 32 && lower(key.front()) && !key.starts_with("sk-") &&
         std::all_of(key.begin(), key.end(),
                     [&](char c) { return lower(c) || c == '_' || c == '-' || c == '.'; });
}

}  // namespace

std::string mask_endpoint(std::string_view endpoint) {
  auto parsed = net::parse_absolute_url(endpoint);
  if (!parsed) {
    // Without its parts there is no telling where a secret would stand.
    if (endpoint.find_first_of("@?#") == std::string_view::npos) return std::string(endpoint);
    return mask_credential(endpoint);
  }
  const boost::urls::url_view url(*parsed);
  const std::string_view path = url.encoded_path();
  // Without an authority, or with an empty host, other readers take what stands before an "@"
  // of the path as user information ("https:alice:pw@h/v1" as "https://alice:pw@h/v1"):
  // everything after the path's leading "/" up to its last "@" is masked as such.
  const std::size_t path_at =
      !url.has_authority() || url.encoded_host().empty() ? path.rfind('@') : std::string_view::npos;
  if (!url.has_userinfo() && path_at == std::string_view::npos && !url.has_query() &&
      !url.has_fragment()) {
    return std::string(endpoint);
  }
  // "user:pw@host" names no scheme to other readers: there, what reads as one here is the user
  // name. Only a web scheme is shown as one ("https:alice:pw@h/v1").
  const std::string scheme = utf8::to_lower(url.scheme());
  const bool scheme_is_user = path_at != std::string_view::npos && !url.has_authority() &&
                              scheme != "https" && scheme != "http";
  std::string out = scheme_is_user ? mask_credential(url.scheme()) : std::string(url.scheme());
  out += ':';
  if (url.has_authority()) out += "//";
  if (url.has_userinfo()) {
    out += mask_credential(url.user());
    if (url.has_password()) {
      out += ':';
      out += mask_credential(url.password());
    }
    out += '@';
  }
  out += url.encoded_host_and_port();
  if (path_at == std::string_view::npos) {
    out += path;
  } else {
    const std::size_t start = std::min(path.find_first_not_of('/'), path_at);
    out += path.substr(0, start);
    out += mask_user_information(path.substr(start, path_at - start));
    out += path.substr(path_at);
  }
  if (url.has_query()) {
    out += '?';
    bool first = true;
    for (const auto& param : url.encoded_params()) {
      if (!first) out += '&';
      first = false;
      // A key without a value ("?SECRET") is masked whatever it looks like: a token passed as
      // the whole query is a common form.
      if (!param.key.empty()) {
        out += param.has_value && is_plain_parameter_name(param.key)
                   ? std::string(param.key)
                   : mask_credential(param.key.decode());
      }
      if (!param.has_value) continue;
      out += '=';
      if (!param.value.empty()) out += mask_credential(param.value.decode());
    }
  }
  // A fragment may carry a token ("#access_token=..."): masked whole.
  if (url.has_fragment()) {
    out += '#';
    if (!url.encoded_fragment().empty()) out += mask_credential(url.fragment());
  }
  return out;
}

std::vector<LocalAgentDetectionRecord> collect_agent_detections(
    const std::vector<std::string>& folders, const AgentConfigSnapshot& codex,
    const AgentConfigSnapshot& claude, const AgentContext& context, const SearchProfile& profile,
    const FileProbe& probe) {
  static const AgentConfigSnapshot kNoSettings;
  std::vector<LocalAgentDetectionRecord> records;
  for (const auto& agent : agent_definitions()) {
    const AgentConfigSnapshot& settings = agent.id == "codex"    ? codex
                                          : agent.id == "claude" ? claude
                                                                 : kNoSettings;
    LocalAgentDetectionRecord record;
    record.id = agent.id;
    record.label = agent.label;
    if (auto found = detect_local_agent(agent, folders, context, profile, probe)) {
      record.installed = true;
      record.cli_path = std::move(found->path);
      record.source = found->source;
    } else {
      bool usable = false;
      if (agent.id == "deepseek") {
        const auto key = context.environment.get("DEEPSEEK_API_KEY");
        usable = key && !utf8::is_blank(*key);
      } else if (agent.id == "codex" || agent.id == "claude") {
        usable = !settings.models.empty() || settings.api_key.has_value();
      }
      record.installed = usable;
      if (usable) record.source = "cc-switch";
    }
    record.download_url = agent.download_url;
    record.active_model = settings.active_model;
    if (settings.base_url) record.base_url = mask_endpoint(*settings.base_url);
    if (settings.api_key) record.api_key = mask_credential(*settings.api_key);
    record.wire_api = settings.wire_api;
    if (!settings.models.empty()) record.models = settings.models;
    records.push_back(std::move(record));
  }
  return records;
}

AgentsListAnswer agents_list(const AgentContext& context) {
  const SearchProfile& profile = host_profile();
  const HostFileProbe probe;
  const auto folders = agent_search_directories(context, profile);
  AgentSkillIndex index = locate_agent_skill_index(context);
  AgentsListAnswer answer{
      collect_agent_detections(folders, read_codex_model_config(context),
                               read_claude_settings(context), context, profile, probe),
      std::move(index.workspace_root), std::move(index.skill_index_path)};
  LocalAgentDetectionRecord own;
  own.id = "pelm";
  own.label = "Pelm Agent";
  own.installed = true;
  own.cli_path = "pelm://local-runtime";
  own.source = "runtime";
  answer.agents.push_back(std::move(own));
  return answer;
}

}  // namespace pelm::agents
