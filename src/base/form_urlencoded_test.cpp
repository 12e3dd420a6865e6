/*
 * Checks the form encoder, the query parser and the strict path decoder with tables of inputs and
 * expected outputs, and joins the first two in a round trip. The tables show where the decoders
 * differ: parse keeps a broken escape as text and repairs ill-formed UTF-8, while percent_decode
 * refuses the first and passes on the second.
 */
#include "base/form_urlencoded.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelm::form_urlencoded {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencodedTest, EncodesEveryByteOutsideTheKeptSetAsUpperCaseHex) {
  // The explicit length 2 in the last row keeps the NUL and the 0xFF after it; without it the view
  // would end at once.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
      {"/~!'()", "%2F%7E%21%27%28%29"},
      {"项目 1", "%E9%A1%B9%E7%9B%AE+1"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  for (const auto& [text, encoded] : cases)
    EXPECT_EQ(encode(text), encoded) << text;
}

TEST(FormUrlencodedTest, ParsesPairsInOrder) {
  struct Case {
    std::string_view query;
    Pairs pairs;
  };
  // In the last row the expected literal is split before "a", because \xBD would otherwise take
  // that hexadecimal letter into the same escape.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"a==b", {{"a", "=b"}}},
      {"My+Project%2F1=x", {{"My Project/1", "x"}}},
      {"p=%e9%a1%b9", {{"p", "项"}}},
      // A "%" without two hexadecimal digits stays as it is.
      {"p=%zz%4", {{"p", "%zz%4"}}},
      // Bytes that are no UTF-8 become U+FFFD.
      {"p=%FFa",
       {{"p",
         "\xEF\xBF\xBD"
         "a"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse(c.query), c.pairs) << c.query;
}

TEST(FormUrlencodedTest, ParseReadsBackWhatEncodeWrote) {
  // These texts hold the format's own signs: a raw "&" in the value would split the pair, and a
  // raw "+" would come back as a blank.
  for (std::string_view text : {"a b&c=d", "项目 1", "100%", "+ +", "x\ny"}) {
    const Pairs pairs = parse("k=" + encode(text));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, text);
  }
}

TEST(FormUrlencodedTest, PercentDecodeReadsEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},
      {"asset%5F1", "asset_1"},
      {"a+b%20c", "a+b c"},  // "+" is itself in a path
      {"%E9%A1%B9", "\xE9\xA1\xB9"},
      {"%ff", "\xFF"},  // any byte: the caller decides what it accepts
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%2g", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
  }
}

}  // namespace
}  // namespace pelm::form_urlencoded
