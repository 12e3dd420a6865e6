#pragma once
// Fetching one remote media file: the URL rule (https, or plain http to a loopback host), the
// proxy, the diagnostic lines, the size cap checked before and while reading, and the name and
// MIME type the file is stored under. The body streams into a content-addressed commit that
// the caller finishes and catalogues.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/importer.hpp"
#include "base/error.hpp"
#include "net/blocking.hpp"

namespace pelm::assets {

// The largest body a download takes (512 MiB); exactly this size is accepted.
inline constexpr std::uint64_t kMaxRemoteDownloadBytes = 536'870'912;
inline constexpr std::chrono::seconds kRemoteConnectTimeout{20};
inline constexpr std::chrono::seconds kRemoteTotalTimeout{300};
// Redirects followed, each to a URL that passes the same rule as the first.
inline constexpr std::size_t kRemoteMaxRedirects = 10;

inline constexpr std::string_view kRemoteUrlInvalid = "asset_remote_url_invalid";
inline constexpr std::string_view kRemoteHttpsRequired = "asset_remote_https_required";
inline constexpr std::string_view kRemoteDownloadFailed = "asset_remote_download_failed";
inline constexpr std::string_view kRemoteDownloadHttp = "asset_remote_download_http";  // :<status>
inline constexpr std::string_view kRemoteTooLarge = "asset_remote_too_large";
inline constexpr std::string_view kRemoteBodyFailed = "asset_remote_body_failed";
inline constexpr std::string_view kGeneratedMediaName = "generated-media";

// What a download asks of its surroundings; tests replace them. The three functions are
// called on the blocking pool, one at a time, never concurrently within one download.
struct RemoteDownloadHooks {
  // The proxy to use (none: a direct connection). Default: a direct connection.
  std::function<std::optional<std::string>()> resolve_proxy;
  // One diagnostic line for standard error. Default: the line and a line feed to stderr.
  std::function<void(std::string_view)> standard_error;
  // One line for the generation log. Default: diag::append_generation_log.
  std::function<void(std::string_view)> generation_log;
  std::uint64_t max_bytes = kMaxRemoteDownloadBytes;
};

// The URL parsed, if its scheme is https, or http with the host localhost, 127.0.0.1 or
// [::1]. "asset_remote_url_invalid", "asset_remote_https_required".
Result<boost::urls::url> check_remote_media_url(std::string_view url);

// `given` when it holds more than white space; else the URL's last path segment (percent
// escapes kept) when that does; else "generated-media".
std::string remote_media_name(const std::optional<std::string>& given, const boost::urls::url& url);

// `given` when it holds more than white space; else the answer's type; else
// "application/octet-stream".
std::string remote_media_mime(const std::optional<std::string>& given,
                              const std::optional<std::string>& response_mime);

// A fetched body, written whole into a stream that is not finished yet, with the name and
// MIME type it is to be catalogued under. For one thread at a time.
struct RemoteMedia {
  std::string name;
  std::string mime;
  AssetCasStream body;
};

// Checks the URL, asks for the proxy, writes "[Pelm][Asset][remote-download] host=<host>
// proxy=<proxy>" (credentials of the proxy URL hidden) to standard error and the generation
// log, then GETs the URL (connect 20 s, whole exchange 300 s) and streams its body into a
// content-addressed commit on `importer`, in pieces of about 1 MiB. Everything that blocks
// (the proxy probe, the log lines, the file writes) runs on `blocking`.
// Failures: the URL's, the HTTP client's text for a proxy it refuses,
// "asset_remote_download_failed" (no answer; also written to both logs as
// "[Pelm][Asset][remote-download-error] host=<host> error=<text>"),
// "asset_remote_download_http:<status>" (not 2xx), "asset_remote_too_large" (announced or read
// beyond `max_bytes`), "asset_remote_body_failed", the commit's errors. A complete body is
// logged as "[Pelm][Asset][remote-download-complete] host=<host> bytes=<n> mime=<type or
// unknown>" to the generation log. A failed fetch leaves no temporary file behind.
boost::asio::awaitable<Result<RemoteMedia>> fetch_remote_media(const AssetCasImporter& importer,
                                                               net::BlockingPool& blocking,
                                                               std::string url,
                                                               std::optional<std::string> name,
                                                               std::optional<std::string> mime,
                                                               RemoteDownloadHooks hooks = {});

}  // namespace pelm::assets
