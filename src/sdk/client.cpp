/*
 * Builds a service client from its configuration and answers small questions about it.
 * new_sdk_client works in a fixed order: the credential is trimmed and checked, the base URL
 * normalised and checked, the HTTP client created, and the contracts folder made last. The first
 * failure is returned, so a refused setting leaves no new folder behind. The credential's kind is
 * read from its text alone. Request headers put the credential in for a placeholder, and error
 * texts have it taken out again.
 */
#include "sdk/client.hpp"

#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "json/json.hpp"
#include "net/http_rules.hpp"
#include "net/url.hpp"
#include "sdk/cache.hpp"
#include "sdk/text_rules.hpp"

namespace pelm::sdk {
namespace {

namespace fs = std::filesystem;

// Returns a view into the caller's text, which must outlive the result. "a//" gives "a", and text
// made only of slashes gives an empty view.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

// The base URL text before parsing: trimmed, without trailing "/", the default endpoint when
// empty, https:// in front when it names no scheme.
std::string base_url_text(std::string_view configured) {
  const std::string_view trimmed = trim_trailing_slashes(utf8::trim(configured));
  if (trimmed.empty()) return std::string(kDefaultServiceEndpoint);
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  std::string out = "https://";
  out.append(trimmed);
  return out;
}

// The service's root: the path without trailing "/" and without one of its API endings, in
// whatever letter case they are written.
std::string root_path(std::string_view path) {
  path = trim_trailing_slashes(path);
  // "/api/oss" has to come before "/oss": with "/oss" tried first, "/v2/api/oss" would end as
  // "/v2/api" instead of "/v2". One ending at most is removed, so "/v1/oss/api" becomes "/v1/oss".
  for (const std::string_view ending : {"/api/oss", "/api", "/oss"}) {
    // The size test keeps the subtraction from wrapping on a short path. The slash that starts
    // each ending makes it match from a segment's start: "/rapi" stays.
    if (path.size() >= ending.size() &&
        ascii::equals_ignoring_case(path.substr(path.size() - ending.size()), ending)) {
      path.remove_suffix(ending.size());
      break;
    }
  }
  return path.empty() ? std::string("/") : std::string(path);
}

// Scheme and host in lower case and a default port dropped, as a browser writes them.
std::string origin_text(const boost::urls::url& url) {
  const std::string scheme = ascii::to_lower(url.scheme());
  std::string out = scheme;
  out.append("://");
  if (url.has_userinfo()) {
    // User name and password keep their letter case and percent-encoding; the text is parsed again
    // in api_url_of.
    out.append(url.encoded_userinfo());
    out.push_back('@');
  }
  out.append(ascii::to_lower(url.encoded_host()));
  // The port is compared with the default of its own scheme: https drops 443, while http with 443
  // keeps it.
  const bool default_port =
      (scheme == "https" && url.port() == "443") || (scheme == "http" && url.port() == "80");
  if (url.has_port() && !default_port && !url.port().empty()) {
    out.push_back(':');
    out.append(url.port());
  }
  return out;
}

SdkResult<boost::urls::url> api_url_of(std::string_view configured) {
  auto parsed = net::parse_absolute_url(base_url_text(configured));
  if (!parsed) return sdk_fail(SdkError::invalid_configuration(parsed.error().message()));
  const bool web_scheme = ascii::equals_ignoring_case(parsed->scheme(), "https") ||
                          ascii::equals_ignoring_case(parsed->scheme(), "http");
  if (web_scheme && parsed->encoded_host().empty()) {
    return sdk_fail(SdkError::invalid_configuration("empty host"));
  }
  if (!net::is_allowed_endpoint(parsed->scheme(), parsed->encoded_host())) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kInsecureRemoteHttp)));
  }
  // Rebuilt from text: the service root, with neither query nor fragment.
  std::string text = origin_text(*parsed);
  text.append(root_path(parsed->encoded_path()));
  auto root = net::parse_absolute_url(text);
  if (!root) return sdk_fail(SdkError::invalid_configuration(root.error().message()));
  return std::move(*root);
}

}  // namespace

SdkClientConfig default_sdk_client_config(std::string credential, std::string base_url,
                                          fs::path cache_dir) {
  SdkClientConfig config;
  config.credential = std::move(credential);
  config.base_url = std::move(base_url);
  config.cache_dir = std::move(cache_dir);
  return config;
}

// A blank `proxy` leaves config.proxy as it came in, so a value set earlier stays. A proxy that is
// not blank is stored as given, without trimming.
SdkClientConfig apply_sdk_proxy(SdkClientConfig config, std::string_view proxy) {
  if (!utf8::is_blank(proxy)) config.proxy = std::string(proxy);
  return config;
}

SdkResult<SdkClient> new_sdk_client(SdkClientConfig config) {
  // Headers later take the credential from the config as it stands, so it is trimmed here, before
  // the config moves into the client.
  config.credential = std::string(utf8::trim(config.credential));
  if (config.credential.empty()) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kCredentialRequired)));
  }
  auto api_url = api_url_of(config.base_url);
  if (!api_url) return sdk_fail(std::move(api_url.error()));

  net::ClientOptions options;
  options.connect_timeout = kSdkConnectTimeout;
  options.total_timeout = config.request_time_limit;
  options.proxy = config.proxy;
  options.user_agent = std::string(kSdkUserAgent);
  auto http = net::Client::create(std::move(options));
  if (!http) {
    if (http.error().is(net::kProxyInvalid)) {
      std::string text(kProxyConfigFailed);
      text.append(": ");
      text.append(http.error().message());
      return sdk_fail(SdkError::transport(std::move(text)));
    }
    return sdk_fail(SdkError::transport(http.error().message()));
  }

  const fs::path contracts = config.cache_dir / "contracts";
  std::error_code ec;
  files::create_folders(contracts, ec);
  if (ec) {
    return sdk_fail(
        SdkError::cache(system_error(kCacheFolderCreateFailed, contracts, ec).diagnostic()));
  }
  return SdkClient{std::move(config), std::move(*api_url), std::move(*http)};
}

std::string sdk_client_base_url(const SdkClient& client) {
  return std::string(trim_trailing_slashes(client.api_url.buffer()));
}

// The order of the tests decides the mixed cases: "sk-a.b.c" has three parts and is a user token
// despite its API-key prefix, while "sk-a.b" has two and goes on to ApiKey.
CredentialKind credential_kind_of(std::string_view credential) {
  const std::string_view text = utf8::trim(credential);
  if (text.starts_with(kUserTokenPrefix)) return CredentialKind::UserToken;
  std::size_t parts = 0;
  bool empty_part = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
    ++parts;
    // Two dots in a row, or a dot at either end, make a part of length zero: "a..b" counts three
    // parts but fails on the middle one.
    empty_part = empty_part || end == start;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts == 3 && !empty_part) return CredentialKind::UserToken;
  if (text.starts_with(kApiKeyPrefix)) return CredentialKind::ApiKey;
  return CredentialKind::Unknown;
}

CredentialKind client_credential_kind(const SdkClient& client) {
  return credential_kind_of(client.config.credential);
}

SdkResult<void> require_user_token(const SdkClient& client) {
  if (client_credential_kind(client) != CredentialKind::UserToken) {
    return sdk_fail(SdkError::invalid_configuration(std::string(kUserTokenRequired)));
  }
  return {};
}

net::Headers to_net_headers(const HeaderMap& headers) {
  net::Headers out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers)
    out.push_back(net::Header{name, value});
  return out;
}

HeaderMap operation_request_headers(const SdkClient& client, const json::Value& headers) {
  HeaderMap out;
  const json::Value* source = detail::member(headers, "recommended");
  // When "recommended" is present but is no object, the whole value is the source, and
  // "recommended" is then treated as a header name like the others.
  if (source == nullptr || !source->is_object()) source = headers.is_object() ? &headers : nullptr;
  if (source != nullptr) {
    for (const auto& [name, value] : source->items()) {
      std::string lower = ascii::to_lower(name);
      if (lower == "host" || lower == "content-length") continue;
      if (!net::is_valid_header_name(name)) continue;
      const std::string* text = detail::as_text(value);
      std::string filled =
          detail::replace_all(text ? *text : std::string(), "{api_key}", client.config.credential);
      // Checked after the replacement, so a credential that cannot stand in a header value drops
      // the header too.
      if (!net::is_valid_header_value(filled)) continue;
      out.insert_or_assign(std::move(lower), std::move(filled));
    }
  }
  out.insert_or_assign("content-type", "application/json");
  return out;
}

std::string transport_error_text(const Error& error, std::string_view secret) {
  std::string text = error.message();
  const std::string detail = error.diagnostic();
  if (detail != text) {
    text.append("; detail=");
    text.append(detail);
  }
  // Redaction comes last so that it covers the message and the appended detail alike.
  return diag::redact_secret(text, secret);
}

}  // namespace pelm::sdk
