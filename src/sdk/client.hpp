#pragma once
// The remote service client: its configuration, the kind of its credential, and its
// construction (base URL normalised and checked, HTTP client with time limits, user agent and
// proxy, cache folder prepared), with the small operations on a built client.
//
// Thread safety: an SdkClient is immutable after construction and may be shared by reference
// between threads and concurrent requests; its HTTP client pools connections internally.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "json/value_fwd.hpp"
#include "net/blocking.hpp"
#include "net/http.hpp"
#include "sdk/catalog.hpp"
#include "sdk/error.hpp"

namespace pelm::diag {
class DebugConsole;
}  // namespace pelm::diag

namespace pelm::sdk {

// The service's own HTTPS origin, used when no base URL is configured.
inline constexpr std::string_view kDefaultServiceEndpoint = "https://api.pelm.app";
// The SDK's user-agent text.
inline constexpr std::string_view kSdkUserAgent = "pelm-sdk/0.2.4";
// Credential prefixes: the product's user tokens and the vendor-style API keys.
inline constexpr std::string_view kUserTokenPrefix = "pelm_ut_";
inline constexpr std::string_view kApiKeyPrefix = "sk-";

inline constexpr std::chrono::milliseconds kSdkConnectTimeout{20'000};

struct SdkClientConfig {
  std::string base_url;  // blank: kDefaultServiceEndpoint
  std::string credential;
  std::filesystem::path cache_dir;
  std::optional<std::string> proxy;  // for every request when set
  std::chrono::milliseconds catalog_ttl{60'000};
  std::chrono::milliseconds contract_ttl{300'000};
  std::chrono::milliseconds request_time_limit{300'000};  // total time of one HTTP request
  std::chrono::milliseconds poll_deadline{1'800'000};
  std::chrono::milliseconds poll_interval{2'000};  // first wait between status requests
  std::uint32_t max_attempts = 2;                  // tries of one request (at least 1)
};

// The configuration with the defaults above and no proxy.
SdkClientConfig default_sdk_client_config(std::string credential, std::string base_url,
                                          std::filesystem::path cache_dir);
// Sets the proxy to `proxy` when it is not blank after trimming; otherwise leaves it unset.
SdkClientConfig apply_sdk_proxy(SdkClientConfig config, std::string_view proxy);

// Waits the pause between two attempts of a request (cancellable through the awaiting
// coroutine's cancellation slot).
using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct SdkClient {
  SdkClientConfig config;  // credential trimmed
  boost::urls::url api_url;
  net::Client http_client;

  // The surroundings the requests and caches use. new_sdk_client leaves the defaults; the
  // program sets `blocking` to its runtime's pool, tests replace the others.
  // Cache files are read and written on this pool; none: on the calling thread.
  net::BlockingPool* blocking = nullptr;
  // "Now" of the cache documents (fetchedAt and their age).
  std::shared_ptr<const time::Clock> clock = time::system_clock();
  // The pause between attempts; empty: an Asio timer on the coroutine's executor.
  RetryWait wait_before_retry{};
  // Where request lines go; none: the process's debug console.
  diag::DebugConsole* console = nullptr;
};

// Trims the credential ("api_key_or_user_token_required" when empty); normalises the base URL
// (blank: the default endpoint; no "://": https:// in front; trailing "/" removed; the path's
// trailing "/api/oss", "/api" or "/oss" removed in any letter case, query and fragment dropped)
// and checks it (the parser's message; plain http only to a loopback host, else
// "insecure_remote_http_not_allowed"); builds the HTTP client (connect limit 20 s, total limit
// `request_time_limit`, the SDK's user agent, the proxy: a refused proxy is Transport
// "proxy_config_failed: <reason>"); creates <cache_dir>/contracts (Cache on failure).
SdkResult<SdkClient> new_sdk_client(SdkClientConfig config);

// The text of `api_url` without trailing "/" characters.
std::string sdk_client_base_url(const SdkClient& client);

// After trimming: the user-token prefix, or three non-empty parts separated by "." (a signed
// web token), is a user token; the API-key prefix an API key; anything else Unknown.
CredentialKind credential_kind_of(std::string_view credential);
CredentialKind client_credential_kind(const SdkClient& client);
// InvalidConfiguration "user_token_required" unless the client holds a user token.
SdkResult<void> require_user_token(const SdkClient& client);

// Header names are lower-cased; setting a name again replaces its value.
using HeaderMap = std::map<std::string, std::string>;
net::Headers to_net_headers(const HeaderMap& headers);

// The headers an operation (or a status description) asks for: the members of its "recommended"
// object, else of the value itself when it is an object, in name order; "host" and
// "content-length" and invalid names skipped; a non-text value sent empty; "{api_key}" replaced
// by the credential; a value that cannot be sent (CR, LF or NUL) skipped; then content-type
// "application/json", replacing any value given.
HeaderMap operation_request_headers(const SdkClient& client, const json::Value& headers);

// The text of a failed exchange: the message, or "<message>; detail=<diagnostic>" when the
// error has causes, with every occurrence of `secret` replaced by "<redacted>".
std::string transport_error_text(const Error& error, std::string_view secret);

}  // namespace pelm::sdk
