#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace pelm::ascii {
namespace {

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(to_lower("HTTPS://Host-9_Z@[]`{"), "https://host-9_z@[]`{");
  // Bytes above 0x7F (here the UTF-8 of "Ä" and a lone 0xC9) stay as they are.
  EXPECT_EQ(to_lower("\xC3\x84X\xC9"), "\xC3\x84x\xC9");
  EXPECT_EQ(to_lower(""), "");
  EXPECT_EQ(to_upper("put-9_z@[]`{\xC3\xA4"), "PUT-9_Z@[]`{\xC3\xA4");
}

TEST(AsciiTest, ComparesIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"https", "HTTPS", true},
      {"https", "http", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(AsciiTest, StripBothTakesTheByteOffBothEndsOnly) {
  EXPECT_EQ(strip_both("__a_b__", '_'), "a_b");
  EXPECT_EQ(strip_both("\"'x'\"", '"'), "'x'");
  EXPECT_EQ(strip_both("____", '_'), "");
  EXPECT_EQ(strip_both("", '_'), "");
  EXPECT_EQ(strip_both("a", '_'), "a");
}

TEST(AsciiTest, PrintableOrTabTakesOnlySpaceToTildeAndTab) {
  struct Case {
    std::string_view text;
    bool printable;
  };
  const Case cases[] = {
      {"", true},
      {"W/\"etag 1\"\t~", true},
      {std::string_view(" \x7E", 2), true},
      {std::string_view("\x1F", 1), false},
      {std::string_view("\x7F", 1), false},  // DEL
      {"a\nb", false},
      {"\xC3\xA4", false},  // bytes above 0x7F, however they read
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable_or_tab(c.text), c.printable) << c.text;
  }
}

}  // namespace
}  // namespace pelm::ascii
