#include "base/base64.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::base64 {
namespace {

using namespace std::string_view_literals;

TEST(Base64Test, EncodesWithPaddingAndRoundTrips) {
  // The RFC 4648 test vectors, and bytes that use "+" and "/".
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF"sv, "+/+/"},
      {"\0\0\0\xFF"sv, "AAAA/w=="},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encode(bytes), text);
    const auto decoded = decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  for (std::size_t n = 0; n <= 3; ++n) {
    const std::string bytes = all.substr(n);
    const auto decoded = decode(encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64Test, PiecesEncodeAsTheWholeWhereverTheyAreCut) {
  const std::string bytes = "\x01\x02\x03\x04\x05\x06\x07\xFB\xFF\xBF\x00\x80";
  // Cuts at every position pattern: single bytes, pairs, empty pieces, a whole piece.
  const std::vector<std::vector<std::size_t>> cuttings = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {5, 0, 7}, {12}, {4, 4, 3, 1}};
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view whole = std::string_view(bytes).substr(0, length);
    for (const auto& cutting : cuttings) {
      std::string out = "prefix:";
      StreamEncoder encoder(out);
      std::size_t at = 0;
      for (const std::size_t size : cutting) {
        const std::size_t n = std::min(size, whole.size() - at);
        encoder.add(whole.substr(at, n));
        at += n;
      }
      encoder.add(whole.substr(at));
      encoder.finish();
      EXPECT_EQ(out, "prefix:" + encode(whole)) << length;
    }
  }
}

TEST(Base64Test, DecodeRefusesAllButTheCanonicalForm) {
  const std::vector<std::string_view> refused = {
      "Zg=",       // length not a multiple of 4
      "Zg",        // padding missing
      "Zm9",       // padding missing
      "Z===",      // a single symbol cannot make a byte
      "====",      // padding only
      "Zh==",      // unused bits set: "Zg==" is the canonical form
      "Zm9=",      // unused bits set: "Zm8=" is the canonical form
      "Zg==Zg==",  // padding before the end
      "Zm=v",      // padding inside a group
      "Zm9v\n",    // white space
      "Zm9 v",     // white space
      "-_-_",      // URL-safe alphabet
      "Zm9\xC3",   // a byte outside the alphabet
      "Zm9\0"sv,   // NUL
  };
  for (const auto text : refused) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    const auto decoded = decode(text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), "invalid_base64");
  }
}

}  // namespace
}  // namespace pelm::base64
