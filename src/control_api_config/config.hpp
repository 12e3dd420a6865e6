#pragma once
// The local control API's settings, read once from the environment at start-up and never
// changed afterwards.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/error.hpp"

namespace pelm::control_api {

// Failure codes of the configuration.
inline constexpr std::string_view kLimitInvalid = "control_api_limit_invalid";  // :<variable>
// :<variable>:<min>-<max>
inline constexpr std::string_view kLimitOutOfRange = "control_api_limit_out_of_range";
inline constexpr std::string_view kScopeInvalid = "control_api_scope_invalid";  // :<scope>
inline constexpr std::string_view kBindInvalid = "control_api_bind_invalid";
inline constexpr std::string_view kLoopbackBindRequired = "control_api_loopback_bind_required";
inline constexpr std::string_view kTokenTooShort = "control_api_token_minimum_32_characters";

// What a caller of the control API may reach.
enum class ControlApiScope : std::uint8_t {
  PelmRead,
  PelmInvoke,
  SceneRead,
  SceneWrite,
  PluginExecute
};

inline constexpr std::array<ControlApiScope, 5> kAllControlApiScopes = {
    ControlApiScope::PelmRead, ControlApiScope::PelmInvoke, ControlApiScope::SceneRead,
    ControlApiScope::SceneWrite, ControlApiScope::PluginExecute};

// "pelm-read", ...: the spelling PELM_CONTROL_API_SCOPES accepts.
std::string_view control_api_scope_spelling(ControlApiScope scope);
// "PelmRead", ...: the name error messages print.
std::string_view control_api_scope_name(ControlApiScope scope);

// An IP address with a port; host names have no place here.
struct IpSocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> address{};  // network order; an IPv4 address uses the first 4
  std::uint16_t port = 0;

  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // "127.0.0.1:4817" or "[::1]:4817".
  std::string to_string() const;

  friend bool operator==(const IpSocketAddress&, const IpSocketAddress&) = default;
};

// "a.b.c.d:port" or "[ipv6]:port", exactly as given (no blanks, no host names). None when the
// text is neither.
std::optional<IpSocketAddress> parse_ip_socket_address(std::string_view text);

struct ControlApiConfig {
  bool enabled = false;
  IpSocketAddress bind{IpSocketAddress::Family::V4, {127, 0, 0, 1}, 4817};  // always loopback
  std::string bearer_token;                // also the text that error messages redact
  std::optional<std::string> cors_origin;  // none, "*" or one origin
  std::set<ControlApiScope> scopes{kAllControlApiScopes.begin(), kAllControlApiScopes.end()};
  std::uint64_t max_body_bytes = 1'048'576;
  std::uint64_t max_concurrency = 32;
  std::uint64_t invokes_per_minute = 0;  // 0: no limit
  std::chrono::seconds timeout{600};

  friend bool operator==(const ControlApiConfig&, const ControlApiConfig&) = default;
};

// The settings with nothing configured: the API off.
ControlApiConfig default_control_api_config();

// Reads the PELM_CONTROL_API_ variables; the first bad value ends the read with its error
// ("control_api_bind_invalid", "control_api_loopback_bind_required",
// "control_api_token_minimum_32_characters", "control_api_scope_invalid:<item>",
// "control_api_limit_invalid:<name>", "control_api_limit_out_of_range:<name>:<min>-<max>").
Result<ControlApiConfig> load_control_api_config(const env::Environment& environment);

// The variable `name` as an unsigned number within [minimum, maximum]; `fallback` when it is
// unset or blank.
Result<std::uint64_t> parse_bounded_env(const env::Environment& environment, std::string_view name,
                                        std::uint64_t fallback, std::uint64_t minimum,
                                        std::uint64_t maximum);

// A comma-separated list of scope spellings (items trimmed, any letter case).
Result<std::set<ControlApiScope>> parse_control_api_scopes(std::string_view text);

}  // namespace pelm::control_api
