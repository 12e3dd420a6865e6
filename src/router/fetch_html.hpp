#pragma once
// http.fetchHtml: one web page fetched for the web UI. A GET with a browser's User-Agent and
// Accept headers, 15 s for the whole exchange, redirects followed up to 10 hops over http or
// https; once a hop was answered from an address outside the local network, no later hop may
// connect to a loopback, link-local or private address (the address connected to is judged,
// not the name). The page is read up to 32 MiB and decoded as UTF-8 with U+FFFD in place of
// each invalid sequence; a body that cannot be read (too large, time limit) is the empty text.
//
// Answer: {"html", "status" (of the last response, any status), "url" (the last URL)}.
// Errors: "ipc_url_required" (absent, not a text or blank), "ipc_url_http_required" (the
// trimmed URL does not begin with "https://" or "http://"), "http_fetch_client_failed",
// "http_fetch_failed:<trimmed url>" (no response head; the client's error is its cause).
//
// Thread safety: plain functions; each call has its own client.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "service/handle.hpp"

namespace pelm::router {

inline constexpr std::string_view kUrlHttpRequired = "ipc_url_http_required";
inline constexpr std::string_view kHttpFetchClientFailed = "http_fetch_client_failed";
inline constexpr std::string_view kHttpFetchFailed = "http_fetch_failed";  // :<url>

struct FetchHtmlSettings {
  FetchHtmlSettings() = default;

  std::chrono::milliseconds time_limit{15'000};
  std::uint64_t max_page_bytes = std::uint64_t{32} << 20;
  // Whether a numeric address belongs to this machine or its local network (loopback,
  // link-local, private ranges); none: net::is_local_network_address. Tests name their own
  // loopback addresses "remote" through it.
  std::function<bool(std::string_view address)> is_local_address{};
};

boost::asio::awaitable<Result<json::Value>> http_fetch_html(
    const json::Value& payload, const service::DesktopServiceHandle& handle);

boost::asio::awaitable<Result<json::Value>> fetch_html(const json::Value& payload,
                                                       FetchHtmlSettings settings);

}  // namespace pelm::router
