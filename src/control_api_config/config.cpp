/*
 * Builds the control API's settings from environment variables, starting from the defaults. Small
 * parsers turn text into ports, numbers, addresses and scope sets, and report bad input through an
 * empty optional or an error Result. load_control_api_config calls them in a fixed order and
 * returns at the first failure, so that order decides which error a caller sees when several
 * values are bad. Apart from the constant scope table, calls share no state here.
 */
#include "control_api_config/config.hpp"

#include <arpa/inet.h>

#include <limits>

#include "base/utf8.hpp"

namespace pelm::control_api {
namespace {

struct ScopeTexts {
  ControlApiScope scope;
  std::string_view spelling;
  std::string_view name;
};

// Rows stand in enumerator order because the two lookups below index the table with the
// enumerator's value; a row out of place gives a scope another's text. Spellings stay lower case,
// since parse_control_api_scopes lowers its input before comparing.
constexpr std::array<ScopeTexts, 5> kScopeTexts = {{
    {ControlApiScope::PelmRead, "pelm-read", "PelmRead"},
    {ControlApiScope::PelmInvoke, "pelm-invoke", "PelmInvoke"},
    {ControlApiScope::SceneRead, "scene-read", "SceneRead"},
    {ControlApiScope::SceneWrite, "scene-write", "SceneWrite"},
    {ControlApiScope::PluginExecute, "plugin-execute", "PluginExecute"},
}};

// Decimal digits only (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 before the next multiplication and cannot
    // wrap in 32 bits however long the text is: "00000065536" passes through 6553 and is refused
    // at 65536.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// An unsigned 64-bit decimal number: digits, one optional leading "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks whether value * 10 + digit would exceed kMax without computing it. For
    // 18446744073709551616 the last step has value 1844674407370955161 and digit 6, and (kMax - 6)
    // / 10 is 1844674407370955160, so it is refused; with a final 5 the quotient is
    // 1844674407370955161 and the number fits.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The variable's value when it is set and not blank.
std::optional<std::string> non_blank(const env::Environment& environment, std::string_view name) {
  auto value = environment.get(name);
  if (!value || utf8::is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::string_view control_api_scope_spelling(ControlApiScope scope) {
  return kScopeTexts[static_cast<std::size_t>(scope)].spelling;
}

std::string_view control_api_scope_name(ControlApiScope scope) {
  return kScopeTexts[static_cast<std::size_t>(scope)].name;
}

bool IpSocketAddress::is_loopback() const {
  if (family == Family::V4) return address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return address == kLoopback6;
}

std::string IpSocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::V4 ? AF_INET : AF_INET6;
  ::inet_ntop(af, address.data(), text, sizeof text);
  std::string out;
  out.reserve(sizeof text + 8);
  if (family == Family::V6) out.push_back('[');
  out.append(text);
  if (family == Family::V6) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

std::optional<IpSocketAddress> parse_ip_socket_address(std::string_view text) {
  IpSocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes before text[close + 1] is read: in "[::1]" close is 4 and the size 5, so
    // the text is refused for want of a port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.family = IpSocketAddress::Family::V6;
  } else {
    // Without brackets the text is taken as IPv4, so "::1:4817" splits into "::1" and "4817" and
    // inet_pton then refuses the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    out.family = IpSocketAddress::Family::V4;
  }
  // c_str() would end at an embedded NUL, and inet_pton would judge only the part before it.
  if (host.find('\0') != std::string::npos) return std::nullopt;
  // inet_pton takes dotted-decimal IPv4 only (four parts, no leading zeros) and the textual
  // IPv6 forms; nothing is resolved.
  const int af = out.family == IpSocketAddress::Family::V4 ? AF_INET : AF_INET6;
  // IPv4 fills four bytes only; the other twelve stay zero from the initializer, which the
  // defaulted equality relies on.
  if (::inet_pton(af, host.c_str(), out.address.data()) != 1) return std::nullopt;
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  out.port = *port;
  return out;
}

ControlApiConfig default_control_api_config() {
  return ControlApiConfig{};
}

Result<std::uint64_t> parse_bounded_env(const env::Environment& environment, std::string_view name,
                                        std::uint64_t fallback, std::uint64_t minimum,
                                        std::uint64_t maximum) {
  const auto value = environment.get(name);
  if (!value || utf8::is_blank(*value)) return fallback;
  const auto number = parse_u64(*value);
  if (!number) return fail(kLimitInvalid, name);
  if (*number < minimum || *number > maximum) {
    return fail(kLimitOutOfRange,
                std::string(name) + ":" + std::to_string(minimum) + "-" + std::to_string(maximum));
  }
  return *number;
}

Result<std::set<ControlApiScope>> parse_control_api_scopes(std::string_view text) {
  std::set<ControlApiScope> scopes;
  std::size_t start = 0;
  // Each pass takes one item, and the last has no comma after it. For "pelm-read," start becomes
  // 10, the text's size, so the second item is empty and fails. Empty text fails likewise, so a
  // successful result holds at least one scope.
  while (true) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    const std::string item = utf8::to_lower(utf8::trim(text.substr(start, end - start)));
    bool known = false;
    for (const auto& entry : kScopeTexts) {
      if (entry.spelling == item) {
        scopes.insert(entry.scope);
        known = true;
        break;
      }
    }
    if (!known) return fail(kScopeInvalid, item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return scopes;
}

Result<ControlApiConfig> load_control_api_config(const env::Environment& environment) {
  ControlApiConfig config = default_control_api_config();

  if (const auto value = environment.get("PELM_CONTROL_API_ENABLED")) {
    const std::string flag = utf8::to_lower(utf8::trim(*value));
    config.enabled = flag == "1" || flag == "true" || flag == "yes" || flag == "on";
  }

  if (const auto bind = non_blank(environment, "PELM_CONTROL_API_BIND")) {
    const auto parsed = parse_ip_socket_address(*bind);
    if (!parsed) return fail(std::string(kBindInvalid));
    config.bind = *parsed;
  }
  // Runs with the API off too; the default address passes it.
  if (!config.bind.is_loopback()) return fail(std::string(kLoopbackBindRequired));

  if (auto token = environment.get("PELM_CONTROL_API_TOKEN"))
    config.bearer_token = std::move(*token);

  if (const auto origin = non_blank(environment, "PELM_CONTROL_API_CORS_ORIGIN")) {
    config.cors_origin = std::string(utf8::trim(*origin));
  }

  // Values from the environment are valid UTF-8, so code points count characters.
  if (config.enabled && utf8::count_code_points(config.bearer_token) < 32) {
    return fail(std::string(kTokenTooShort));
  }

  if (const auto scopes = non_blank(environment, "PELM_CONTROL_API_SCOPES")) {
    auto parsed = parse_control_api_scopes(*scopes);
    if (!parsed) return fail_from(parsed);
    config.scopes = std::move(*parsed);
  }

  struct Limit {
    std::string_view name;
    std::uint64_t minimum;
    std::uint64_t maximum;
    std::uint64_t fallback;
    std::uint64_t* target;
  };
  std::uint64_t timeout_seconds = 600;
  // The fallbacks repeat the member defaults in ControlApiConfig and overwrite them when a
  // variable is unset, so change both together. Row order decides which bad limit is reported.
  const std::array<Limit, 4> limits = {{
      {"PELM_CONTROL_API_MAX_BODY_BYTES", 4096, 8'388'608, 1'048'576, &config.max_body_bytes},
      {"PELM_CONTROL_API_MAX_CONCURRENCY", 1, 32, 32, &config.max_concurrency},
      {"PELM_CONTROL_API_INVOKES_PER_MINUTE", 0, 100'000, 0, &config.invokes_per_minute},
      {"PELM_CONTROL_API_TIMEOUT_SECONDS", 1, 1800, 600, &timeout_seconds},
  }};
  for (const auto& limit : limits) {
    auto value =
        parse_bounded_env(environment, limit.name, limit.fallback, limit.minimum, limit.maximum);
    if (!value) return fail_from(value);
    *limit.target = *value;
  }
  config.timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(timeout_seconds));
  return config;
}

}  // namespace pelm::control_api
