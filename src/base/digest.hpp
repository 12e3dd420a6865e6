#pragma once
// SHA-256 digests (OpenSSL EVP), whole or streamed, lower-case hex, and the comparison of
// secrets in constant time.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace pelm::digest {

using Sha256Digest = std::array<unsigned char, 32>;

// Lower-case hex of `bytes`, two digits a byte.
std::string to_hex(std::span<const unsigned char> bytes);

// Whether `given` equals the non-empty `secret`, compared in a time that does not depend on
// where they differ (OpenSSL's CRYPTO_memcmp). An empty secret equals nothing.
bool same_secret(std::string_view given, std::string_view secret);

// Lower-case hex SHA-256 of `bytes` (64 digits).
std::string sha256_hex(std::string_view bytes);

// Streaming SHA-256: update with the pieces in order, then finish. Finishing starts the object
// over, ready for a new stream. A moved-from object may only be assigned or destroyed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace pelm::digest
