#pragma once
// The updater of the Linux build. The application ships as one self-contained executable file
// (an AppImage); an update replaces that file, and the new version runs from the next start.
//
// - Endpoints and package locations must be https. The public key must be a base64 Ed25519
//   key and an endpoint must not lie in the reserved ".invalid" domain: a configuration that
//   fails either fails prepare() before any network contact.
// - A check GETs each endpoint in turn: 204 means no update, 200 carries the release record
//   {"version", "url", "signature", "notes"?, "pub_date"?, ...}; the record is offered only
//   when the configuration's comparator finds it newer.
// - A package is downloaded into a private temporary file (mode 0600) beside the installed
//   file, bounded in size, and its Ed25519 signature (base64 of the 64 raw bytes over the
//   whole package) is verified before the file is made executable and renamed over the
//   installed one. Nothing downloaded is run or installed before it is verified; a failure
//   removes the temporary file and leaves the installed file as it was.
//
// Thread safety: a LinuxUpdaterBackend may be shared between threads; each prepared updater is
// used by one thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/updater.hpp"

namespace pelm::platform {

struct LinuxUpdaterOptions {
  std::string target = "linux";
  std::string arch = default_updater_arch();
  // The file an update replaces (the program passes the variable APPIMAGE as it read it at its
  // start); empty: not running from an AppImage, and an install fails.
  std::filesystem::path install_path;
  std::uint64_t max_release_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  long connect_timeout_seconds = 30;
  // A transfer slower than one byte a second for this long is given up.
  long stall_timeout_seconds = 60;
  // Test seam: also accept plain http to a loopback host that connects to a loopback address.
  // The program never sets it.
  bool allow_loopback_http = false;

  // The processor architecture this program was built for ("x86_64", "aarch64", ...).
  static std::string default_updater_arch();
};

class LinuxUpdaterBackend final : public UpdaterBackend {
 public:
  explicit LinuxUpdaterBackend(LinuxUpdaterOptions options = {});
  Result<std::unique_ptr<Updater>> prepare(const UpdaterConfig& config) const override;

 private:
  LinuxUpdaterOptions options_;
};

}  // namespace pelm::platform
