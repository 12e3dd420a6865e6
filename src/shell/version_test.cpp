/*
 * Checks the version functions against tables of texts: the comparison with its expected answers,
 * the number list with good and bad input, and the semantic parser by writing its result back. The
 * tables lean on the borders, such as 32-bit and 64-bit limits, leading zeros and empty parts.
 */
#include "shell/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pelm::shell {
namespace {

TEST(IsNewerVersion, ComparesNumbersOfTheStandardForm) {
  struct Case {
    std::string_view current;
    std::string_view offered;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.4", "0.2.5", true},
      {"0.2.4", "0.2.4", false},
      {"0.2.4", "0.2.3", false},
      {"0.2.4", "0.10.0", true},         // numbers, not text
      {"0.2.4", "1.0.0-beta.1", false},  // the suffix makes the last part unreadable
      {"0.2.4", "1.0.0+build.7", false},
      {"0.2.4", "1.0.0", true},
      {"4294967295.0.0", "4294967296.0.0", true},  // beyond 32 bits
      {"18446744073709551615.0.0", "0.0.1", false},
      {"0.2.4", "0.2", false},     // not a semantic version
      {"0.2.4", "v0.3.0", false},  // nor this
      {"0.2.4", "00.3.0", false},  // leading zero
      {"not-a-version", "9.9.9", false},
  };
  for (const Case& c : cases) {
    // The streamed texts name the failing row, and EXPECT lets the loop go on to the remaining
    // ones.
    EXPECT_EQ(is_newer_version(c.current, c.offered), c.newer) << c.current << " vs " << c.offered;
  }
}

TEST(ParseVersionNumbers, ReadsEveryPartOrNothing) {
  using Numbers = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_version_numbers("0.2.4"), Numbers({0, 2, 4}));
  EXPECT_EQ(parse_version_numbers("7"), Numbers({7}));
  // The largest 64-bit value still reads; the list below holds the next one up, which must give
  // nothing.
  EXPECT_EQ(parse_version_numbers("18446744073709551615.1"), Numbers({18446744073709551615ull, 1}));
  for (const std::string_view bad :
       {"", "1..2", "1.2.", "1.2.3-rc", "1.+2", "-1.2", "18446744073709551616", "1. 2"}) {
    EXPECT_EQ(parse_version_numbers(bad), std::nullopt) << bad;
  }
}

TEST(SemanticVersion, ParsesAndWritesTheStandardForm) {
  for (const std::string_view text :
       {"0.2.4", "1.0.0-rc.1", "1.0.0+build.5", "1.2.3-alpha-1.0a+x"}) {
    const auto version = parse_semantic_version(text);
    // ASSERT leaves the test at this point, since the next line dereferences the result.
    ASSERT_TRUE(version) << text;
    EXPECT_EQ(format_semantic_version(*version), text);
  }
  // The "ä" lies outside ASCII, so it shows that only the letters a to z in either case pass.
  for (const std::string_view bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                                     "1.2.3-a..b", "1.2.3-ä", " 1.2.3"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelm::shell
