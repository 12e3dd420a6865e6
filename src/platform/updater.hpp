#pragma once
// The updater facility: asks an update endpoint whether a newer release exists, downloads its
// package, verifies the package's signature and installs it. The shell's update commands code
// against these interfaces only; updater_linux.hpp is the backend of the Linux build.
//
// Thread safety: an UpdaterBackend may be shared between threads (prepare() is const). A
// prepared Updater is used by one thread at a time. UpdaterConfig and UpdateRelease are plain
// values.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace pelm::platform {

inline constexpr std::string_view kUpdaterPublicKeyInvalid = "updater_public_key_invalid";
inline constexpr std::string_view kUpdaterEndpointMissing = "updater_endpoint_missing";
inline constexpr std::string_view kUpdaterEndpointInvalid = "updater_endpoint_invalid";
inline constexpr std::string_view kUpdaterInsecureEndpoint = "updater_insecure_endpoint";
inline constexpr std::string_view kUpdateCheckFailed = "update_check_failed";
inline constexpr std::string_view kUpdateReleaseInvalid = "update_release_invalid";
inline constexpr std::string_view kUpdateDownloadFailed = "update_download_failed";
inline constexpr std::string_view kUpdatePackageTooLarge = "update_package_too_large";
inline constexpr std::string_view kUpdateSignatureInvalid = "update_signature_invalid";
inline constexpr std::string_view kUpdateInstallFailed = "update_install_failed";

// The release an update endpoint offered, as the updater hands it out: kept by the shell from a
// check until it is installed.
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json::Value raw;           // the release record as the endpoint published it
  std::string download_url;  // where the package lies
  std::string signature;     // base64 of the package's signature
};

// Whether `offered` is newer than the running version `current_version`; the updater offers
// only releases for which it answers true.
using VersionComparator =
    std::function<bool(std::string_view current_version, const UpdateRelease& offered)>;

// Called after every received chunk of a package: the chunk's length and the total length
// when the server announced it.
using ChunkCallback =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total_length)>;

struct UpdaterConfig {
  // URL templates; "{{target}}", "{{arch}}" and "{{current_version}}" are filled in.
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of the raw 32-byte Ed25519 public key
  std::string current_version;
  VersionComparator is_newer;
  // False when the build carries no update host of its own (placeholder settings): then there
  // is nothing to ask, and the shell says so instead of trying.
  bool configured = true;
};

// A prepared updater: the configuration has been validated (key decoded, endpoints parsed).
class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the endpoints in order; no release (absent), the newer release, or an error.
  virtual Result<std::optional<UpdateRelease>> check() = 0;
  // Downloads the release's package (calling `on_chunk` after every chunk), verifies its
  // signature and only then installs it. Unverified bytes are never installed or run.
  virtual Result<void> download_and_install(const UpdateRelease& release,
                                            const ChunkCallback& on_chunk) = 0;
};

class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  // Validates the configuration; fails before any network contact when it cannot serve.
  virtual Result<std::unique_ptr<Updater>> prepare(const UpdaterConfig& config) const = 0;
};

}  // namespace pelm::platform
