/*
 * Asks update endpoints for a newer release over libcurl, then downloads, verifies and installs
 * its package on Linux. prepare() validates the configuration and builds a LinuxUpdater that owns
 * the decoded key and the filled-in URLs. Both check() and download_and_install() go through
 * updater_fetch, which streams a body into the sink of an UpdaterTransfer. The write callback
 * notes in that struct why it stopped a transfer, and updater_fetch turns the note into an error
 * once libcurl has returned. A package must pass verify_package before it replaces the installed
 * file.
 */
#include "platform/updater_linux.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/files.hpp"

namespace pelm::platform {
namespace {

// Lengths after base64 decoding: a padded key text has 44 characters, a signature text 88.
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

struct UpdaterPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UpdaterKey = std::unique_ptr<EVP_PKEY, UpdaterPkeyFree>;

struct UpdaterCurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UpdaterCurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct UpdaterCurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Global initialisation is not thread-safe in every libcurl, and updaters may run on different
// threads. A second caller waits here until the first is through.
void init_updater_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces each `from` in `text`. The search resumes behind the inserted value, so a value that
// itself contains `from` is not expanded again: "{{arch}}/a" with "x86_64" is replaced at 0 and
// searched on from 6. `from` must not be empty, since it would match at each position and the loop
// would not end.
std::string fill_placeholder(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An exact comparison, so the host must already be in lower case, as split_updater_url returns it.
// libcurl keeps the brackets around an IPv6 host.
bool is_updater_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Meant for the numeric address of a connection, not for a host name: the prefix test would also
// accept a name that starts with "127.".
bool is_updater_loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1";
}

// The URL's scheme and host as libcurl reads them; absent when it does not parse.
struct UpdaterUrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UpdaterUrlParts> split_updater_url(const std::string& url) {
  std::unique_ptr<CURLU, UpdaterCurlUrlFree> handle(curl_url());
  // Without flags libcurl guesses no scheme, so "host/path" is refused rather than read as http.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UpdaterUrlParts parts;
  for (auto [part, out] :
       {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    // On failure `text` stays null and there is nothing to free; on success libcurl allocated it
    // and curl_free must release it.
    if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  // Host names ignore case, while the callers compare with lower-case literals.
  parts.host = ascii::to_lower(parts.host);
  return parts;
}

// Whether a URL may be fetched: https, or loopback http when the test seam allows it.
Result<void> check_fetchable(const std::string& url, bool allow_loopback_http,
                             std::string_view invalid_code) {
  // Text that does not parse gets the caller's code; a URL that parses but has a refused scheme or
  // host gets kUpdaterInsecureEndpoint.
  const auto parts = split_updater_url(url);
  if (!parts) return fail(invalid_code, url);
  if (parts->scheme == "https") return {};
  // This judges only the name. The address it leads to is checked by require_loopback_peer once
  // the connection stands.
  if (parts->scheme == "http" && allow_loopback_http && is_updater_loopback_host(parts->host))
    return {};
  return fail(kUpdaterInsecureEndpoint, url);
}

// Refuses a connection to anything but a loopback address (the test seam's plain http).
int require_loopback_peer(void*, char* primary_ip, char*, int, int) {
  // libcurl calls this after connecting and before sending the request, for redirected requests
  // too.
  return is_updater_loopback_address(primary_ip) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// The state of one fetch, shared by updater_fetch and its write callback. The counters and flags
// are not reset, so each fetch needs a fresh one. `sink` must be set; `on_chunk` may be empty.
struct UpdaterTransfer {
  CURL* handle = nullptr;
  // The most bytes the body may have; `received` never exceeds it.
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool bad_status = false;
  // Takes the bytes of a successful answer; false aborts the transfer.
  std::function<bool(std::string_view)> sink;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_chunk;
};

// libcurl calls this for each piece of the body; returning CURL_WRITEFUNC_ERROR ends the transfer.
std::size_t updater_transfer_write(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<UpdaterTransfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  // Checked before the sink sees anything, so that an error page never ends up in the release
  // record or the package file.
  if (status < 200 || status > 299) {
    transfer.bad_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Stays negative when the server announces no length; then only the running count limits the
  // body.
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // An announced length over the limit is refused at the first piece. Subtracting cannot wrap
  // because `received` is at most `limit`, whereas adding `size` could overflow. With limit 100
  // and received 90, a piece of 20 exceeds the remaining 10 and is refused whole.
  if ((announced >= 0 && static_cast<std::uint64_t>(announced) > transfer.limit) ||
      size > transfer.limit - transfer.received) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += size;
  if (!transfer.sink(std::string_view(data, size))) return CURL_WRITEFUNC_ERROR;
  if (transfer.on_chunk) {
    transfer.on_chunk(
        size, announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced))
                             : std::nullopt);
  }
  return size;
}

struct UpdaterFetched {
  long status = 0;
};

// GETs `url` into `transfer.sink`. Fails with `code` and a detail: the status outside 200 to
// 299, or libcurl's text.
Result<UpdaterFetched> updater_fetch(const std::string& url, UpdaterTransfer& transfer,
                                     const LinuxUpdaterOptions& options, std::string_view code,
                                     const char* accept) {
  init_updater_curl_once();
  std::unique_ptr<CURL, UpdaterCurlFree> handle(curl_easy_init());
  if (!handle) return fail(code, "curl_easy_init");
  // Borrowed for the write callback; the pointer is dangling once this function returns.
  transfer.handle = handle.get();
  const char* protocols = options.allow_loopback_http ? "http,https" : "https";
  // libcurl keeps only the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, UpdaterCurlListFree> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()));
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // Holds redirects to the same schemes, so https cannot be led to plain http unless the test seam
  // is on.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "pelm-desktop-updater");
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  // Gives up when less than one byte per second arrives for the stall time. The total time is not
  // limited, so a slow but steady download goes on.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, updater_transfer_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (options.allow_loopback_http) {
    // Set for the whole handle: with the seam on, an https URL must lead to a loopback address as
    // well.
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, require_loopback_peer);
  }
  const CURLcode result = curl_easy_perform(h);
  UpdaterFetched fetched;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &fetched.status);
  // Tested before `result`, because the callback's refusal makes libcurl report a mere write
  // error. A 404 with a body sets `bad_status`; a 404 without one never reaches the callback and
  // is caught by the second half. Both give "404" as the detail.
  if (transfer.bad_status ||
      (result == CURLE_OK && (fetched.status < 200 || fetched.status > 299))) {
    return fail(code, std::to_string(fetched.status));
  }
  if (transfer.too_large) return fail(kUpdatePackageTooLarge, url);
  if (result != CURLE_OK) return fail(code, curl_easy_strerror(result));
  return fetched;
}

// Verifies the Ed25519 signature of the whole file, read through a private mapping.
Result<void> verify_package(const files::TemporaryFile& file, std::uint64_t size, EVP_PKEY* key,
                            std::string_view signature_base64) {
  // `size` must not exceed the length of the file: reading a mapped page beyond the end raises
  // SIGBUS.
  const auto signature = base64::decode(signature_base64);
  if (!signature || signature->size() != kEd25519SignatureBytes) {
    return fail(kUpdateSignatureInvalid, "signature is not base64 of 64 bytes");
  }
  // The temporary file is open for writing only: it is mapped through a reading descriptor.
  auto reading = files::open_regular_file(file.path());
  if (!reading) return fail(std::move(reading.error()).wrap(std::string(kUpdateSignatureInvalid)));
  const unsigned char* data = nullptr;
  void* mapped = MAP_FAILED;
  // mmap refuses a length of zero, so an empty package is verified with null data and size 0.
  if (size > 0) {
    mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, reading->fd.get(), 0);
    if (mapped == MAP_FAILED)
      return fail(system_error(kUpdateSignatureInvalid, file.path(), errno));
    data = static_cast<const unsigned char*>(mapped);
  }
  // Ed25519 verifies in one call over the whole message and takes no separate digest, which is why
  // the file is mapped instead of fed in pieces. Errors can be negative, hence the comparison with
  // 1.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool valid =
      context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), data, size) == 1;
  EVP_MD_CTX_free(context);
  if (mapped != MAP_FAILED) ::munmap(mapped, size);
  if (!valid) return fail(kUpdateSignatureInvalid, "the package does not match its signature");
  return {};
}

// A missing member and one that is not a string both give absent.
std::optional<std::string> release_text(const json::Value& record, std::string_view name) {
  const json::Value* member = json::find_member(record, name);
  return member && member->is_string() ? std::optional(member->get<std::string>()) : std::nullopt;
}

Result<UpdateRelease> read_release(std::string_view body) {
  auto record = json::parse(body);
  if (!record || !record->is_object()) return fail(kUpdateReleaseInvalid, "not a JSON object");
  UpdateRelease release;
  for (auto [name, out] :
       {std::pair{"version", &release.version}, std::pair{"url", &release.download_url},
        std::pair{"signature", &release.signature}}) {
    auto text = release_text(*record, name);
    // These three are required and must not be empty; "notes" and "pub_date" may be missing.
    if (!text || text->empty()) return fail(kUpdateReleaseInvalid, name);
    *out = std::move(*text);
  }
  release.notes = release_text(*record, "notes");
  release.pub_date = release_text(*record, "pub_date");
  // Moved last, since the fields above are read from the record.
  release.raw = std::move(*record);
  return release;
}

class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(LinuxUpdaterOptions options, UpdaterConfig config, std::vector<std::string> urls,
               UpdaterKey key)
      : options_(std::move(options)),
        config_(std::move(config)),
        urls_(std::move(urls)),
        key_(std::move(key)) {}

  Result<std::optional<UpdateRelease>> check() override {
    // Holds the error of the latest endpoint that failed, which is what the caller gets when none
    // answers. prepare() refuses an empty list, so the initial text is normally replaced.
    Error last("update_check_failed");
    for (const std::string& url : urls_) {
      // Fresh for each endpoint, so that part of a body from a failed fetch does not mix with the
      // next answer.
      std::string body;
      UpdaterTransfer transfer;
      transfer.limit = options_.max_release_bytes;
      transfer.sink = [&](std::string_view bytes) {
        body.append(bytes);
        return true;
      };
      auto fetched = updater_fetch(url, transfer, options_, kUpdateCheckFailed, "application/json");
      // Only a failed fetch moves on to the next endpoint. Once one answers, its word is final,
      // even if the record is malformed or not newer.
      if (!fetched) {
        last = fetched.error();
        continue;
      }
      // No Content is the endpoint's way to say that there is no update.
      if (fetched->status == 204) return std::optional<UpdateRelease>();
      auto release = read_release(body);
      if (!release) return fail_from(release);
      // Without a comparator no release is offered.
      if (!config_.is_newer || !config_.is_newer(config_.current_version, *release)) {
        return std::optional<UpdateRelease>();
      }
      return std::optional(std::move(*release));
    }
    return fail(std::move(last));
  }

  Result<void> download_and_install(const UpdateRelease& release,
                                    const ChunkCallback& on_chunk) override {
    // check() hands out the URL unexamined, so it is examined here, before a file is created.
    if (auto ok = check_fetchable(release.download_url, options_.allow_loopback_http,
                                  kUpdateDownloadFailed);
        !ok) {
      return ok;
    }
    const std::filesystem::path& target = options_.install_path;
    if (target.empty()) return fail(kUpdateInstallFailed, "not running from an AppImage");
    // Written to a private file beside the installed one, verified there, and made executable
    // and renamed over it only then; the file is removed on any failure.
    auto file = files::TemporaryFile::create(target.parent_path(), ".pelm-update-", "", 0600);
    if (!file) {
      return fail(std::move(file.error())
                      .wrap(Error::with_detail(kUpdateInstallFailed, target.string()).message()));
    }

    // Keeps the error number of a failed write, which libcurl's result cannot carry.
    int write_error = 0;
    UpdaterTransfer transfer;
    transfer.limit = options_.max_package_bytes;
    transfer.sink = [&](std::string_view bytes) {
      write_error = file->write(bytes);
      return write_error == 0;
    };
    transfer.on_chunk = on_chunk;
    auto fetched = updater_fetch(release.download_url, transfer, options_, kUpdateDownloadFailed,
                                 "application/octet-stream");
    // Comes before the look at `fetched`: a failed write also fails the fetch, but only with a
    // general text.
    if (write_error != 0) {
      return fail(system_error(kUpdateDownloadFailed, file->path(), write_error));
    }
    if (!fetched) return fail_from(fetched);
    // `received` equals the bytes written here, as each counted piece was accepted by the sink.
    if (auto verified = verify_package(*file, transfer.received, key_.get(), release.signature);
        !verified) {
      return verified;
    }
    // Each step runs only if the one before gave 0. The mode is set before the rename, so the
    // target name never shows a package that cannot be executed.
    int error = ::fchmod(file->fd(), 0755) == 0 ? 0 : errno;
    if (error == 0) error = file->finish();
    if (error == 0) error = file->replace(target);
    if (error != 0) return fail(system_error(kUpdateInstallFailed, target, error));
    return {};
  }

 private:
  LinuxUpdaterOptions options_;
  UpdaterConfig config_;
  // Filled in and checked by prepare(), in the order of the configured endpoints.
  std::vector<std::string> urls_;
  UpdaterKey key_;
};

}  // namespace

// Chosen at compile time, so it names the build and not the machine: a 32-bit x86 build on a
// 64-bit system answers "i686".
std::string LinuxUpdaterOptions::default_updater_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

LinuxUpdaterBackend::LinuxUpdaterBackend(LinuxUpdaterOptions options)
    : options_(std::move(options)) {}

// The key is checked first, then the endpoints; one bad endpoint refuses the whole configuration.
Result<std::unique_ptr<Updater>> LinuxUpdaterBackend::prepare(const UpdaterConfig& config) const {
  const auto raw_key = base64::decode(config.public_key);
  if (!raw_key || raw_key->size() != kEd25519KeyBytes) {
    return fail(std::string(kUpdaterPublicKeyInvalid));
  }
  UpdaterKey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key->data()),
      raw_key->size()));
  if (!key) return fail(std::string(kUpdaterPublicKeyInvalid));

  if (config.endpoints.empty()) return fail(std::string(kUpdaterEndpointMissing));
  std::vector<std::string> urls;
  for (const std::string& endpoint : config.endpoints) {
    // With target "linux" and arch "x86_64", "{{target}}/{{arch}}" becomes "linux/x86_64".
    std::string url = fill_placeholder(endpoint, "{{target}}", options_.target);
    url = fill_placeholder(std::move(url), "{{arch}}", options_.arch);
    url = fill_placeholder(std::move(url), "{{current_version}}", config.current_version);
    // Runs on the filled-in URL, since an inserted value can change how it parses. Passing it also
    // means that the split below has a value.
    if (auto ok = check_fetchable(url, options_.allow_loopback_http, kUpdaterEndpointInvalid);
        !ok) {
      return fail_from(ok);
    }
    // The reserved domain never resolves: refuse it here rather than ask a resolver.
    const std::string host = split_updater_url(url)->host;
    // The dot in the suffix keeps a name such as "notinvalid" acceptable.
    if (host == "invalid" || host.ends_with(".invalid")) {
      return fail(kUpdaterEndpointInvalid, url);
    }
    urls.push_back(std::move(url));
  }
  // The updater gets copies of the options and the configuration, so it does not depend on the
  // backend's lifetime.
  return std::make_unique<LinuxUpdater>(options_, config, std::move(urls), std::move(key));
}

}  // namespace pelm::platform
