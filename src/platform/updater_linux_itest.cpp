/*
 * Runs the Linux updater against a fake HTTP server on the local machine and a throwaway install
 * folder. The fixture gives each test a new key pair, a server and an installed file reading "old
 * version"; its helpers derive the configuration and the release from these, so a release signed
 * by default matches the configured public key. Tests register replies, prepare an updater, then
 * check for a release or install one. They compare exact error texts, the bytes left in the
 * installed file, stray files beside it and the number of requests the server saw.
 */
#include "platform/updater_linux.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "fakes/fake_http_server.hpp"

namespace pelm::platform {
namespace {

namespace fs = std::filesystem;
using fakes::FakeHttpServer;
using fakes::Framing;
using fakes::Piece;
using fakes::Reply;

// A fresh Ed25519 key pair: signs packages and gives the base64 public key.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The destructor frees the raw key pointer, so a copy would free the same key twice.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Exports the raw 32-byte key rather than a PEM or DER wrapping, then encodes it in base64, the
  // form the configuration takes. The size goes in as the buffer's capacity and comes back as the
  // bytes written.
  std::string public_key() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &size), 1);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(raw), size));
  }

  std::string sign(std::string_view message) const {
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL rejects a
    // separate digest for it. For the same reason the whole message is signed in one call below
    // instead of being fed in parts.
    EXPECT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_), 1);
    EXPECT_EQ(
        EVP_DigestSign(context, signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    EVP_MD_CTX_free(context);
    return base64::encode(std::string_view(reinterpret_cast<const char*>(signature), size));
  }

 private:
  EVP_PKEY* key_;
};

// A file that cannot be opened reads as an empty string, which still fails the comparisons with
// the expected contents.
std::string read_installed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Chunked framing carries no total length, so the updater can learn the size only by counting the
// bytes as they arrive.
Reply chunked_reply(std::vector<std::string> pieces) {
  Reply reply;
  reply.framing = Framing::chunked;
  for (auto& piece : pieces)
    reply.pieces.push_back(Piece{.bytes = std::move(piece)});
  return reply;
}

class LinuxUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests running at the same time out of each other's folders, which
    // matters because TearDown removes the whole folder.
    scratch_ = fs::temp_directory_path() / ("pelm-updater-" + ids::uuid_v4());
    fs::create_directories(scratch_);
    installed_ = scratch_ / "PelmAI.AppImage";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the test reads or replaces the file.
    std::ofstream(installed_) << "old version";
  }
  void TearDown() override { fs::remove_all(scratch_); }

  LinuxUpdaterOptions options() const {
    LinuxUpdaterOptions out;
    out.arch = "x86_64";
    out.install_path = installed_;
    // The fake server speaks plain http on loopback; without this, prepare() would refuse its
    // endpoint.
    out.allow_loopback_http = true;
    return out;
  }

  UpdaterConfig config() const {
    UpdaterConfig out;
    // With the options above, the placeholders fill to /pelm/linux/x86_64/0.2.4, the path the
    // check test registers.
    out.endpoints = {server_.url("/pelm/{{target}}/{{arch}}/{{current_version}}")};
    out.public_key = key_.public_key();
    out.current_version = "0.2.4";
    // This is a plain text comparison: "0.3.0" sorts after "0.2.4", but "0.10.0" would sort before
    // "0.9.0", so a test with multi-digit parts needs another comparator.
    out.is_newer = [](std::string_view current, const UpdateRelease& offered) {
      return offered.version > current;  // enough for these tests' versions
    };
    return out;
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it. The
  // backend and the configuration are temporaries that end inside this function, so the updater
  // must work without referring back to either.
  std::unique_ptr<Updater> prepared(const LinuxUpdaterOptions& with) const {
    auto updater = LinuxUpdaterBackend(with).prepare(config());
    EXPECT_TRUE(updater) << updater.error().message();
    return updater ? std::move(*updater) : nullptr;
  }

  // An empty signature means "sign this package with the fixture's key"; any other text is passed
  // through unchanged, which lets a test supply a wrong or malformed one.
  UpdateRelease release_for(std::string_view package, std::string signature = "") const {
    UpdateRelease release;
    release.version = "0.3.0";
    release.download_url = server_.url("/pkg");
    release.signature = signature.empty() ? key_.sign(package) : signature;
    return release;
  }

  // The files in the install folder other than the installed file: temporary files left over.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(scratch_)) {
      if (entry.path() != installed_) out.push_back(entry.path());
    }
    return out;
  }

  FakeHttpServer server_;
  // Signs the releases and also supplies the configured public key; the two must come from the
  // same pair for an install to verify.
  SigningKey key_;
  fs::path scratch_;
  fs::path installed_;
};

TEST_F(LinuxUpdaterTest, CheckAsksTheFilledEndpointAndReadsItsAnswer) {
  // The four-character signature is far too short for 64 bytes, yet this release is offered: a
  // check only carries the signature along, and its form is judged at install. The "ui" member has
  // no field of its own and is read back through raw.
  const std::string newer =
      R"({"version":"0.3.0","url":"https://dl.example/p","signature":"c2ln",)"
      R"("notes":"Faster","pub_date":"2026-12-01T10:00:00Z","ui":{"tone":"calm"}})";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> offered;  // version offered, absent for none
    std::string error;                   // for a failing check
  };
  const Case cases[] = {
      {"no update", Reply{.status = 204}, std::nullopt, ""},
      {"newer release", Reply::text(200, newer, "application/json"), "0.3.0", ""},
      {"same release",
       Reply::text(200, R"({"version":"0.2.4","url":"https://x/p","signature":"c2ln"})"),
       std::nullopt, ""},
      {"server error", Reply::text(500, "oops"), std::nullopt, "update_check_failed:500"},
      {"not json", Reply::text(200, "<html>"), std::nullopt,
       "update_release_invalid:not a JSON object"},
      {"no signature", Reply::text(200, R"({"version":"0.3.0","url":"https://x/p"})"), std::nullopt,
       "update_release_invalid:signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/pelm/linux/x86_64/0.2.4", c.reply);
    const auto updater = prepared(options());
    ASSERT_TRUE(updater);
    const auto outcome = updater->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    // A 204 and a release that is not newer both count as success with an empty optional, distinct
    // from the error cases handled above.
    ASSERT_EQ(outcome->has_value(), c.offered.has_value());
    if (!c.offered) continue;
    const UpdateRelease& release = **outcome;
    EXPECT_EQ(release.version, *c.offered);
    // The values from here on are those of the one record that gets offered; another offering case
    // would need its own expectations.
    EXPECT_EQ(release.notes, "Faster");
    EXPECT_EQ(release.pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(release.download_url, "https://dl.example/p");
    EXPECT_EQ(release.signature, "c2ln");
    EXPECT_EQ(release.raw["ui"]["tone"], "calm");
  }
  // One request per case shows that prepare() sends nothing and that a failed check, such as the
  // 500, is not retried.
  EXPECT_EQ(server_.request_count(), std::size(cases));
}

TEST_F(LinuxUpdaterTest, ConfigurationThatCannotServeFailsBeforeAnyContact) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string key;
    // Goes into allow_loopback_http, so the same server address can be tried with and without the
    // exception.
    bool seam;
    std::string error;
  };
  const std::string good_key = key_.public_key();
  // The reserved-host case expects "linux" where the template had {{target}}: endpoints are filled
  // in before they are judged. In the last case the error prefix ends in a colon and the endpoint
  // is "::", hence three colons.
  const Case cases[] = {
      {"placeholder key", server_.url("/u"), "UPDATE-SIGNING-PUBLIC-KEY-PLACEHOLDER-NOT-A-KEY-00",
       true, "updater_public_key_invalid"},
      {"key of the wrong size", server_.url("/u"), base64::encode("short"), true,
       "updater_public_key_invalid"},
      {"reserved host", "https://updates.pelm.invalid/pelm/{{target}}", good_key, true,
       "updater_endpoint_invalid:https://updates.pelm.invalid/pelm/linux"},
      {"plain http without the seam", server_.url("/u"), good_key, false,
       "updater_insecure_endpoint:" + server_.url("/u")},
      {"plain http elsewhere", "http://updates.example/u", good_key, true,
       "updater_insecure_endpoint:http://updates.example/u"},
      {"not a url", "::", good_key, true, "updater_endpoint_invalid:::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxUpdaterOptions with = options();
    with.allow_loopback_http = c.seam;
    UpdaterConfig bad = config();
    bad.endpoints = {c.endpoint};
    bad.public_key = c.key;
    const auto updater = LinuxUpdaterBackend(with).prepare(bad);
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().message(), c.error);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LinuxUpdaterTest, InstallsAVerifiedChunkedPackage) {
  // The package is 70011 bytes, sent as pieces of 30000 and 40011, so it has to be assembled from
  // more than one chunk.
  const std::string package = std::string(70000, 'x') + "new version";
  server_.on("GET", "/pkg", chunked_reply({package.substr(0, 30000), package.substr(30000)}));
  std::uint64_t received = 0;
  bool announced = false;
  const auto updater = prepared(options());
  ASSERT_TRUE(updater);
  const auto installed = updater->download_and_install(
      release_for(package), [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        // The callback receives the length of each portion, not a running total, so the sum must
        // equal the package size.
        received += length;
        announced = announced || total.has_value();
      });
  ASSERT_TRUE(installed) << installed.error().diagnostic();
  EXPECT_EQ(received, package.size());
  EXPECT_FALSE(announced);
  EXPECT_EQ(read_installed(installed_), package);
  struct stat info {};
  ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
  // The temporary file starts as 0600, so this shows the mode was widened before or at the
  // replacement.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(LinuxUpdaterTest, WithoutAnInstallPathNothingIsInstalledWhateverTheEnvironmentSays) {
  // The program reads APPIMAGE once at its start and passes it in; the backend itself never
  // looks at the process environment.
  ASSERT_EQ(::setenv("APPIMAGE", installed_.c_str(), 1), 0);
  LinuxUpdaterOptions without = options();
  without.install_path.clear();
  const auto updater = prepared(without);
  ASSERT_TRUE(updater);
  // The variable must still be set during this call. It is removed before the assertions because a
  // failing ASSERT returns at once and would leave it set for later tests.
  const auto installed = updater->download_and_install(release_for("new version"), {});
  ::unsetenv("APPIMAGE");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "update_install_failed:not running from an AppImage");
  EXPECT_EQ(read_installed(installed_), "old version");
  // The missing path is noticed before the download starts, so no package is fetched in vain.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(LinuxUpdaterTest, AnnouncedLengthReachesTheChunkCallback) {
  const std::string package = "sized package";
  server_.on("GET", "/pkg", Reply::text(200, package, "application/octet-stream"));
  std::optional<std::uint64_t> total;
  const auto updater = prepared(options());
  ASSERT_TRUE(updater);
  ASSERT_TRUE(updater->download_and_install(
      release_for(package),
      [&](std::uint64_t, std::optional<std::uint64_t> announced) { total = announced; }));
  // An optional without a value never equals a number, so this also fails if no length was
  // announced or the callback never ran.
  EXPECT_EQ(total, package.size());
}

TEST_F(LinuxUpdaterTest, RefusedPackagesLeaveTheInstalledFileAlone) {
  const std::string package = "new version";
  struct Case {
    const char* name;
    Reply reply;
    std::string signature;  // empty: the package's own
    std::uint64_t limit;
    std::string error;
  };
  // The tampered case signs "new version" but serves it with "!" added. The package has 11 bytes:
  // a limit of 4 is exceeded by the announced length, while under a limit of 6 the first chunk of
  // 4 bytes fits and the second passes it.
  const Case cases[] = {
      {"bad signature", Reply::text(200, package), key_.sign("another package"), 1 << 20,
       "update_signature_invalid:the package does not match its signature"},
      {"signature of a tampered package", Reply::text(200, package + "!"), "", 1 << 20,
       "update_signature_invalid:the package does not match its signature"},
      {"signature not base64", Reply::text(200, package), "%%%", 1 << 20,
       "update_signature_invalid:signature is not base64 of 64 bytes"},
      {"missing package", Reply::text(404, "gone"), "", 1 << 20, "update_download_failed:404"},
      {"announced too large", Reply::text(200, package), "", 4,
       "update_package_too_large:" + server_.url("/pkg")},
      {"chunked too large", chunked_reply({"new ", "version"}), "", 6,
       "update_package_too_large:" + server_.url("/pkg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/pkg", c.reply);
    LinuxUpdaterOptions with = options();
    with.max_package_bytes = c.limit;
    std::uint64_t received = 0;
    const auto updater = prepared(with);
    ASSERT_TRUE(updater);
    const auto installed = updater->download_and_install(
        release_for(package, c.signature),
        [&](std::uint64_t length, std::optional<std::uint64_t>) { received += length; });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), c.error);
    EXPECT_EQ(read_installed(installed_), "old version");
    EXPECT_TRUE(leftovers().empty());
    if (c.reply.status == 404) {
      EXPECT_EQ(received, 0u);  // an error body is no package
    }
  }
}

// The options still allow plain http to loopback, so the refusal shows that the exception does not
// extend to other hosts.
TEST_F(LinuxUpdaterTest, PackageLocationMustBeHttps) {
  UpdateRelease release = release_for("x");
  release.download_url = "http://dl.example/pkg";
  const auto updater = prepared(options());
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->download_and_install(release, nullptr).error().message(),
            "updater_insecure_endpoint:http://dl.example/pkg");
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace pelm::platform
