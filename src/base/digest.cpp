/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call or in pieces, and writes digests
 * as hex. Both ways share one fetched EVP_MD, and a failing OpenSSL call ends the process, so
 * callers have no error to handle. A Sha256 owns its context, which is initialised on construction
 * and again by finish.
 */
#include "base/digest.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace pelm::digest {
namespace {

// The digest can fail only when OpenSSL cannot allocate or has no SHA-256 at all; neither
// leaves anything sensible to return, so it ends the process like a failed allocation.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup on every use.
const EVP_MD* sha256_md() {
  // The first call runs the fetch; C++ makes other threads wait for it. The result is kept until
  // the process ends.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) crypto_failure("EVP_MD_fetch(SHA256)");
    return fetched;
  }();
  return md;
}

}  // namespace

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first: 0xa0 gives 'a', then '0'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool same_secret(std::string_view given, std::string_view secret) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match before
  // it is called.
  return !secret.empty() && given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, sha256_md(), nullptr) != 1) {
    crypto_failure("EVP_Digest");
  }
  return to_hex(out);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) crypto_failure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex2(context_, sha256_md(), nullptr) != 1) {
    crypto_failure("EVP_DigestInit_ex2");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
}

// `other` is left with a null context, which its destructor can still pass on: EVP_MD_CTX_free
// ignores null.
Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would free the context and then keep the pointer to it.
  if (this != &other) {
    EVP_MD_CTX_free(context_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    crypto_failure("EVP_DigestUpdate");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1) {
    crypto_failure("EVP_DigestFinal_ex");
  }
  // A finalised context takes no further updates until it is initialised again.
  if (EVP_DigestInit_ex2(context_, sha256_md(), nullptr) != 1) {
    crypto_failure("EVP_DigestInit_ex2");
  }
  return out;
}

std::string Sha256::finish_hex() {
  return to_hex(finish());
}

}  // namespace pelm::digest
