/*
 * Checks hashing against known vectors, first in one call and then in pieces, so that both ways
 * must agree with the same expected text. Further tests cover reuse after finish, moving, hex
 * output and the comparison of secrets. The vectors are also used by position: 0 is the empty
 * input and 1 is "abc".
 */
#include "base/digest.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::digest {
namespace {

// `input` owns its text because one vector is built at run time; `hex` only views a literal.
struct Vector {
  std::string input;
  std::string_view hex;
};

// Test vectors of FIPS 180-2.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return all;
}

TEST(DigestTest, OneShotMatchesKnownVectors) {
  for (const auto& v : vectors()) {
    // Cut to 16 bytes, as one input is a million bytes long.
    SCOPED_TRACE(v.input.substr(0, 16));
    EXPECT_EQ(sha256_hex(v.input), v.hex);
  }
}

TEST(DigestTest, StreamedPiecesMatchTheWhole) {
  // Pieces of uneven sizes, so blocks of 64 bytes are split at every offset.
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.input.substr(0, 16));
    Sha256 hash;
    std::string_view rest = v.input;
    // Sizes run from 1 to 97 and start again. One round is 4,753 bytes, 17 more than a multiple of
    // 64, so the next round cuts the blocks elsewhere. The empty input skips the loop and finishes
    // without an update.
    for (std::size_t piece = 1; !rest.empty(); piece = piece % 97 + 1) {
      const auto n = std::min(piece, rest.size());
      hash.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hash.finish_hex(), v.hex);
  }
}

TEST(DigestTest, FinishStartsOverAndRawBytesMatchHex) {
  Sha256 hash;
  hash.update("abc");
  const Sha256Digest raw = hash.finish();
  EXPECT_EQ(to_hex(raw), vectors()[1].hex);
  // Nothing was added since the last finish, so this must be the digest of the empty input, with
  // no trace of "abc".
  EXPECT_EQ(hash.finish_hex(), vectors()[0].hex);

  Sha256 moved = std::move(hash);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), vectors()[1].hex);
}

TEST(DigestTest, HexIsLowerCaseTwoDigitsPerByte) {
  const std::vector<unsigned char> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(DigestTest, SecretsAreEqualOnlyWhenWhollyEqualAndNotEmpty) {
  // The strings with a NUL inside differ only after it; a comparison that stopped at the NUL would
  // call them equal.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"0123456789abcdef", "0123456789abcdef", true},
      {"0123456789abcdeF", "0123456789abcdef", false},
      {"0123456789abcde", "0123456789abcdef", false},
      {"0123456789abcdef0", "0123456789abcdef", false},
      {"", "0123456789abcdef", false},
      {"", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& [given, secret, equal] : cases)
    EXPECT_EQ(same_secret(given, secret), equal) << given << " " << secret;
}

}  // namespace
}  // namespace pelm::digest
