#include "base/base64.hpp"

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
