#include "base/ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "base/digest.hpp"

namespace pelm::ids {
namespace {

// RAND_bytes fails only when OpenSSL's generator cannot be seeded. An id that is not random
// could collide with one already stored, so there is nothing safe to return: stop here.
template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fprintf(stderr, "fatal: OpenSSL RAND_bytes failed\n");
    std::abort();
  }
  return bytes;
}

// Hyphenates 32 hex digits as 8-4-4-4-12.
std::string hyphenate(std::string_view hex) {
  std::string out;
  out.reserve(36);
  out.append(hex.substr(0, 8)).push_back('-');
  out.append(hex.substr(8, 4)).push_back('-');
  out.append(hex.substr(12, 4)).push_back('-');
  out.append(hex.substr(16, 4)).push_back('-');
  out.append(hex.substr(20, 12));
  return out;
}

}  // namespace

std::string uuid_v4_hex() {
  auto bytes = random_bytes<16>();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  return digest::to_hex(bytes);
}

std::string uuid_v4() {
  return hyphenate(uuid_v4_hex());
}

std::string new_id(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out.append(uuid_v4());
  return out;
}

std::string hex32() {
  return digest::to_hex(random_bytes<16>());
}

std::string RandomIdSource::new_id(std::string_view prefix) {
  return ids::new_id(prefix);
}

std::string SequentialIdSource::new_id(std::string_view prefix) {
  const std::uint64_t n = next_.fetch_add(1) & 0xFFFF'FFFF'FFFFu;  // 12 hex digits
  char tail[13];
  std::snprintf(tail, sizeof tail, "%012llx", static_cast<unsigned long long>(n));
  std::string out(prefix);
  out.append("_00000000-0000-4000-8000-");
  out.append(tail, 12);
  return out;
}

}  // namespace pelm::ids
