/*
 * Runs the UTF-8 helpers over tables of byte strings with the exact results expected of each. The
 * decoding table feeds one input to validation, lossy decoding and code point extraction, so the
 * three must agree on where an ill-formed sequence ends. Cutting, white space, trimming and
 * lower-casing have tables of their own. The tests share only constants and one small helper, so
 * they can run in any order.
 */
#include "base/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::utf8 {
namespace {

using namespace std::string_view_literals;

// U+FFFD as its three UTF-8 bytes, so replacing a single bad byte makes the text two bytes longer.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Lets a row state how many maximal subparts it expects: fffd(3) is three replacement characters,
// nine bytes.
std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out.append(kFffd);
  return out;
}

// `lossy` owns its text because many rows build it by concatenation; the views refer to string
// literals, which outlive the table.
struct DecodeCase {
  std::string_view name;
  std::string_view bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8Test, ValidatesAndReplacesEachMaximalSubpart) {
  // The `sv` suffix keeps the literal's full length, so the NUL inside "a\0b" counts instead of
  // ending the string. The number of replacements depends on how far a sequence could still have
  // become well-formed: E2 82 is the start of one and gives a single U+FFFD, while E0 80 AF gives
  // three, because 80 can't follow E0 and each byte then stands alone.
  const std::vector<DecodeCase> cases = {
      {"empty", ""sv, true, ""},
      {"nul is a character", "a\0b"sv, true, std::string("a\0b", 3)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv, true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF"sv, true, "\xF4\x8F\xBF\xBF"},
      {"noncharacter U+FFFF is well-formed", "\xEF\xBF\xBF"sv, true, "\xEF\xBF\xBF"},
      {"lone continuation", "\x80"sv, false, fffd(1)},
      {"C0 is never a lead", "\xC0\xAF"sv, false, fffd(2)},
      {"truncated two bytes at the end", "\xC2"sv, false, fffd(1)},
      {"truncated three bytes", "\xE2\x82"sv, false, fffd(1)},
      {"truncated three bytes then ASCII", "\xE2\x82X"sv, false, fffd(1) + "X"},
      {"truncated four bytes", "\xF0\x9F\x98"sv, false, fffd(1)},
      {"overlong three bytes", "\xE0\x80\xAF"sv, false, fffd(3)},
      {"F0 80 is not a prefix", "\xF0\x80\x80"sv, false, fffd(3)},
      {"surrogate", "\xED\xA0\x80"sv, false, fffd(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, false, fffd(4)},
      {"F5 is never a lead", "\xF5\x80"sv, false, fffd(2)},
      {"FF",
       "a\xFF"
       "b"sv,
       false, "a" + fffd(1) + "b"},
      {"lead cut short by another lead", "\xE2\xE2\x82\xAC"sv, false, fffd(1) + "\xE2\x82\xAC"},
      // The worked example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv, false,
       "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
    const std::string lossy = decode_lossy(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    // Replacement must leave valid text, since the helpers that take `valid` rely on decode_lossy
    // for that.
    EXPECT_TRUE(is_valid(lossy));
    // The code points are those of the lossy text: one U+FFFD per maximal subpart.
    EXPECT_EQ(code_points(c.bytes), code_points(lossy));
  }
}

// "é€😀": code points of two, three and four bytes.
constexpr std::string_view kMixed = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(Utf8Test, CountsAndCutsByCodePoints) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points(kMixed), 3u);
  EXPECT_EQ(code_points(kMixed), U"\u00E9\u20AC\U0001F600");
  EXPECT_EQ(code_points("a\xFF"), U"a\uFFFD");

  // A count past the end gives the whole text: 10 asks for more than the three code points there
  // are.
  const std::vector<std::pair<std::size_t, std::string_view>> cuts = {
      {0, ""}, {1, "\xC3\xA9"}, {2, "\xC3\xA9\xE2\x82\xAC"}, {3, kMixed}, {10, kMixed}};
  for (const auto& [n, expected] : cuts) {
    SCOPED_TRACE(n);
    EXPECT_EQ(cut_code_points(kMixed, n), expected);
  }
  EXPECT_EQ(cut_code_points("abc", 2), "ab");
}

TEST(Utf8Test, CutsBytesOnlyOnBoundaries) {
  // The code points of kMixed end at bytes 2, 5 and 9. A limit of 4 falls inside the second one
  // and so backs up to 2, and 8 backs up to 5.
  const std::vector<std::pair<std::size_t, std::string_view>> cuts = {
      {0, ""},
      {1, ""},
      {2, "\xC3\xA9"},
      {3, "\xC3\xA9"},
      {4, "\xC3\xA9"},
      {5, "\xC3\xA9\xE2\x82\xAC"},
      {8, "\xC3\xA9\xE2\x82\xAC"},
      {9, kMixed},
      {100, kMixed},
  };
  for (const auto& [max, expected] : cuts) {
    SCOPED_TRACE(max);
    EXPECT_EQ(cut_bytes_on_boundary(kMixed, max), expected);
  }
}

TEST(Utf8Test, WhiteSpaceFollowsTheUnicodeProperty) {
  const std::vector<char32_t> white = {U' ',   U'\t',  U'\n',  U'\r',  0x0B,   0x0C,
                                       0x85,   0xA0,   0x1680, 0x2000, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  // U+200B directly follows the white space U+200A, and 0x110000 lies above the last code point,
  // so both probe the edge of a range.
  const std::vector<char32_t> not_white = {0,      U'a',   U'_',     0x200B,  0x2060,
                                           0xFEFF, 0x180E, 0x10FFFF, 0x110000};
  for (const char32_t c : white)
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  for (const char32_t c : not_white)
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

struct TrimCase {
  std::string_view text;
  std::string_view start;
  std::string_view end;
  std::string_view both;
};

// Trimming from the end has to step backwards to a lead byte. The last row checks that it stops at
// a run of continuation bytes with no lead, after removing the space behind them.
TEST(Utf8Test, TrimsWhiteSpaceCodePoints) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+0085 next line,
  // U+200B zero width space (not white space), a lone A0 byte (not a no-break space).
  const std::vector<TrimCase> cases = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"a", "a", "a", "a"},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x\xC2\xA0", "\xE3\x80\x80x", "x"},
      {"\xE2\x80\xA8\xC2\x85y\xE2\x80\xA8", "y\xE2\x80\xA8", "\xE2\x80\xA8\xC2\x85y", "y"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {" \xC2", "\xC2", " \xC2", "\xC2"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_start(c.text), c.start);
    EXPECT_EQ(trim_end(c.text), c.end);
    EXPECT_EQ(trim(c.text), c.both);
    // Text is blank exactly when trimming both ends leaves nothing, so the table needs no column
    // for it.
    EXPECT_EQ(is_blank(c.text), c.both.empty());
  }
}

// Lower-casing can change the byte length: U+0130 grows from two bytes to three, and U+1E9E
// shrinks from three to two.
TEST(Utf8Test, LowerCasesWithFullUnicodeMappings) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"École", "école"},
      {"STRAßE", "straße"},
      {"ẞ", "ß"},
      {"\u0130", "i\u0307"},     // capital I with dot above -> i + combining dot above
      {"I", "i"},                // root locale, not Turkish
      {"ΟΔΟΣ ΣΑΣ", "οδος σας"},  // final sigma by context
      {"Ǆ", "ǆ"},
      {"A\xFF", "a\xEF\xBF\xBD"},  // ill-formed input is decoded lossily first
  };
  for (const auto& [text, lower] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(to_lower(text), lower);
  }
}

}  // namespace
}  // namespace pelm::utf8
