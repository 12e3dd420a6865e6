/*
 * Downloads one media URL into an asset stream and returns the stream with the name and MIME type
 * chosen for it. fetch_remote_media checks the URL, finds the proxy, sends the request, judges
 * status and announced size, and only then opens the stream and copies the body into it. Hooks,
 * logging and stream calls run on the blocking pool. Each such call is awaited before the
 * coroutine goes on, which is why the lambdas may capture its locals by reference.
 */
#include "assets/remote_download.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "diag/diagnostics.hpp"
#include "net/http.hpp"
#include "net/http_rules.hpp"
#include "net/proxy.hpp"
#include "net/runtime.hpp"
#include "net/url.hpp"

namespace pelm::assets {
namespace {

// The hooks with every empty member given its default.
RemoteDownloadHooks with_defaults(RemoteDownloadHooks hooks) {
  // After this the code calls the hooks without testing them. The default for standard error
  // escapes control characters, while the generation log gets the line as it is.
  if (!hooks.resolve_proxy) hooks.resolve_proxy = [] { return std::optional<std::string>(); };
  if (!hooks.standard_error) {
    hooks.standard_error = [](std::string_view line) {
      diag::write_standard_error_line(diag::escape_control_characters(line));
    };
  }
  if (!hooks.generation_log) {
    hooks.generation_log = [](std::string_view line) { diag::append_generation_log(line); };
  }
  return hooks;
}

// Pieces are gathered to about this size before they go to the pool to be written.
constexpr std::size_t kWriteBatchBytes = 1 << 20;

void log_both(const RemoteDownloadHooks& hooks, const std::string& line) {
  hooks.standard_error(line);
  hooks.generation_log(line);
}

// The Content-Type up to its first ";", trimmed; none when that is empty.
std::optional<std::string> response_mime(const net::Response& response) {
  const auto header = response.header("content-type");
  if (!header) return std::nullopt;
  // Without a ";" find gives npos and substr takes the whole header. "image/png; q=1" becomes
  // "image/png"; the case of the letters is kept.
  const std::string_view type = utf8::trim(header->substr(0, header->find(';')));
  if (type.empty()) return std::nullopt;
  return std::string(type);
}

}  // namespace

Result<boost::urls::url> check_remote_media_url(std::string_view url) {
  auto parsed = net::parse_absolute_url(url);
  if (!parsed) return fail(std::move(parsed.error()).wrap(std::string(kRemoteUrlInvalid)));
  const std::string scheme = utf8::to_lower(parsed->scheme());
  // Plain http passes here, but is_allowed_endpoint below still decides on it together with the
  // host. It is given the lower-cased scheme, so "HTTP" and "http" are treated alike.
  if (scheme != "https" && scheme != "http") return fail(std::string(kRemoteHttpsRequired));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(Error(std::string(kRemoteUrlInvalid), Error("url_host_missing")));
  }
  if (!net::is_allowed_endpoint(scheme, parsed->encoded_host())) {
    return fail(std::string(kRemoteHttpsRequired));
  }
  return std::move(*parsed);
}

std::string remote_media_name(const std::optional<std::string>& given,
                              const boost::urls::url& url) {
  if (given && !utf8::is_blank(*given)) return *given;
  // The path excludes the query. "/a/b.png" gives "b.png", and "/a/" leaves an empty last part and
  // so the generated name. Without a slash, npos + 1 wraps to 0 and the whole path is used.
  const std::string_view path = url.encoded_path();
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // Percent escapes stay as they are.
  if (!utf8::is_blank(last)) return std::string(last);
  return std::string(kGeneratedMediaName);
}

std::string remote_media_mime(const std::optional<std::string>& given,
                              const std::optional<std::string>& response_mime) {
  // A blank given type counts as absent. The response's type needs no such test, since
  // response_mime returns none instead of an empty text.
  if (given && !utf8::is_blank(*given)) return *given;
  if (response_mime) return *response_mime;
  return "application/octet-stream";
}

boost::asio::awaitable<Result<RemoteMedia>> fetch_remote_media(
    const AssetCasImporter& importer, net::BlockingPool& blocking, std::string url,
    std::optional<std::string> name, std::optional<std::string> mime, RemoteDownloadHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  auto target = check_remote_media_url(url);
  if (!target) co_return fail_from(target);
  const std::string host(target->encoded_host());

  // The probe of a local proxy connects and may wait for it.
  const auto proxy =
      co_await net::run_blocking(blocking, [&hooks] { return hooks.resolve_proxy(); });
  const std::string start_line =
      "[Pelm][Asset][remote-download] host=" + host + " proxy=" + net::proxy_for_log(proxy);
  co_await net::run_blocking(blocking, [&] { log_both(hooks, start_line); });

  net::ClientOptions options;
  options.connect_timeout = kRemoteConnectTimeout;
  options.total_timeout = kRemoteTotalTimeout;
  options.proxy = proxy;
  options.max_redirects = kRemoteMaxRedirects;
  options.max_body_bytes = hooks.max_bytes;
  auto client = net::Client::create(std::move(options));
  if (!client) co_return fail_from(client);

  net::Request request("GET", std::string(target->buffer()));
  auto response = co_await client->send(std::move(request));
  if (!response) {
    // The message is read before the error is moved into the returned one. Only the host is named
    // from the URL, not its path or query.
    const std::string error_line = "[Pelm][Asset][remote-download-error] host=" + host +
                                   " error=" + response.error().message();
    co_await net::run_blocking(blocking, [&] { log_both(hooks, error_line); });
    co_return fail(std::move(response.error()).wrap(std::string(kRemoteDownloadFailed)));
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return fail(std::string(kRemoteDownloadHttp) + ":" + std::to_string(response->status()));
  }
  // Both this test and the status test come before the stream is opened, so these refusals have
  // nothing to discard. The length may be missing, so the loop counts the bytes as well.
  const auto announced = response->content_length();
  if (announced && *announced > hooks.max_bytes) co_return fail(std::string(kRemoteTooLarge));
  const auto answered_mime = response_mime(*response);
  // The name comes from the URL that was asked for, not from one a redirect led to.
  std::string stored_name = remote_media_name(name, *target);
  std::string stored_mime = remote_media_mime(mime, answered_mime);

  auto opened = co_await net::run_blocking(
      blocking, [&] { return begin_asset_cas_stream(importer, stored_name, stored_mime); });
  if (!opened) co_return fail_from(opened);
  AssetCasStream body = std::move(*opened);
  // Small pieces are gathered into one batch, large ones written from where they arrived, all
  // between reads: the async thread copies only small pieces, memory stays at a piece and a
  // batch, and the pool sees few, large writes.
  std::string batch;
  batch.reserve(kWriteBatchBytes);
  std::uint64_t received = 0;
  // The closure refers to body and bytes, so both must live until the awaited call is done.
  // Clearing the text after the write makes the batch ready for new pieces.
  const auto write = [&body](std::string& bytes) {
    return [&body, &bytes] {
      auto written = body.write(bytes);
      bytes.clear();
      return written;
    };
  };
  const auto discard = [&body] { body.discard(); };
  for (;;) {
    auto piece = co_await response->next_chunk();
    if (!piece) {
      // The client enforces the same limit through max_body_bytes, so its error is reported under
      // the same code as the check below.
      const bool too_large = piece.error().is(net::kBodyTooLarge);
      co_await net::run_blocking(blocking, discard);
      co_return fail(
          piece.error().wrap(std::string(too_large ? kRemoteTooLarge : kRemoteBodyFailed)));
    }
    if (!*piece) break;
    std::string& bytes = **piece;
    // received never exceeds max_bytes, so the subtraction cannot wrap, as received + size could.
    // With a limit of 100 and 90 received, 10 more bytes pass and 11 are refused.
    if (bytes.size() > hooks.max_bytes - received) {
      co_await net::run_blocking(blocking, discard);
      co_return fail(std::string(kRemoteTooLarge));
    }
    received += bytes.size();
    if (bytes.size() < kWriteBatchBytes) {
      batch += bytes;
      if (batch.size() < kWriteBatchBytes) continue;
    }
    // The batch goes out before a large piece to keep the bytes in order. Two pieces of 600 KiB
    // make one write of 1200 KiB; 300 KiB followed by 2 MiB make two writes, the batch and then
    // the piece itself.
    if (!batch.empty()) {
      auto written = co_await net::run_blocking(blocking, write(batch));
      if (!written) co_return fail_from(written);
    }
    if (bytes.size() >= kWriteBatchBytes) {
      auto written = co_await net::run_blocking(blocking, write(bytes));
      if (!written) co_return fail_from(written);
    }
  }
  // Whatever stayed below the batch size is written here; for a body of 10 bytes this is the only
  // write.
  if (!batch.empty()) {
    auto written = co_await net::run_blocking(blocking, write(batch));
    if (!written) co_return fail_from(written);
  }

  // This logs the type the server answered, which may differ from the stored one when the caller
  // gave its own.
  const std::string complete_line = "[Pelm][Asset][remote-download-complete] host=" + host +
                                    " bytes=" + std::to_string(received) +
                                    " mime=" + answered_mime.value_or("unknown");
  co_await net::run_blocking(blocking, [&] { hooks.generation_log(complete_line); });
  co_return RemoteMedia{std::move(stored_name), std::move(stored_mime), std::move(body)};
}

}  // namespace pelm::assets
