/*
 * Checks the URL a payload asks for, sends one GET through a client built for that call alone, and
 * turns whatever response head comes back into the answer object. The router's entry point only
 * supplies the default settings, so that the function doing the work can be run with other limits
 * and another address rule. The payload is refused before a client exists; from then on a failure
 * before the response head is an error, while one in the body still leaves an answer.
 */
#include "router/fetch_html.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "net/http.hpp"
#include "net/http_rules.hpp"
#include "router/router.hpp"

namespace pelm::router {

namespace {

constexpr std::string_view kFetchUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";
constexpr std::string_view kFetchAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,text/plain;q=0.8,*/*;q=0.7";
constexpr std::string_view kFetchAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
constexpr std::size_t kFetchMaxRedirects = 10;

net::ClientOptions page_client_options(FetchHtmlSettings settings) {
  net::ClientOptions options;
  options.total_timeout = settings.time_limit;
  options.user_agent = std::string(kFetchUserAgent);
  options.default_headers = {{"Accept", std::string(kFetchAccept)},
                             {"Accept-Language", std::string(kFetchAcceptLanguage)}};
  options.max_redirects = kFetchMaxRedirects;
  options.max_body_bytes = settings.max_page_bytes;
  options.redirect_rule = net::RedirectRule::web_pages;
  // Calling an empty std::function throws, so the default rule is put in its place here.
  options.is_local_address = settings.is_local_address
                                 ? std::move(settings.is_local_address)
                                 : net::LocalAddressRule(net::is_local_network_address);
  return options;
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> http_fetch_html(
    const json::Value& payload, const service::DesktopServiceHandle& /*handle*/) {
  co_return co_await fetch_html(payload, FetchHtmlSettings());
}

boost::asio::awaitable<Result<json::Value>> fetch_html(const json::Value& payload,
                                                       FetchHtmlSettings settings) {
  auto asked = ipc_required_string(payload, "url");
  if (!asked) co_return fail_from(asked);
  const std::string url(utf8::trim(*asked));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    co_return fail(std::string(kUrlHttpRequired));
  }
  auto client = net::Client::create(page_client_options(std::move(settings)));
  if (!client) co_return fail(client.error().wrap(std::string(kHttpFetchClientFailed)));

  net::Request request("GET", url);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return fail(response.error().wrap(std::string(kHttpFetchFailed) + ":" + url));
  }
  // Whatever the status, the page is the answer; a body that cannot be read is empty.
  auto body = co_await response->read_all();
  json::Value answer = json::Value::object();
  answer["html"] = body ? utf8::decode_lossy(*body) : std::string();
  answer["status"] = static_cast<std::uint64_t>(response->status());
  answer["url"] = response->url();
  co_return answer;
}

}  // namespace pelm::router
