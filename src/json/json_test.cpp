/*
 * Checks the JSON writer, readers and record decoders, largely by holding two routes to one result
 * against each other. The values and messages of parse serve as the yardstick for parse_ordered,
 * is_written_form, TextReader and the token walk built on it. The Sample and Wide records are
 * decoded from values, from text and through a reader, and written both by way of a value and
 * straight to text; the bytes or messages must agree. Tables pin exact strings for numbers,
 * layouts and failures, so a changed wording or column breaks them here.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/stream_decode.hpp"
#include "json/text_reader.hpp"
#include "json/written_form.hpp"

namespace pelm::json {
namespace {

TEST(JsonWrite, FloatingNumbersAlwaysShowAFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // The table pins where the notation changes: 1e15 is still spelled out but 1e16 is not, and
  // 0.00001 stays plain while 1e-6 takes an exponent. 0.1 + 0.2 needs all its 17 digits to read
  // back as the same double.
  const Case cases[] = {
      {10.0, "10.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.value);
    // Comparing text tells -0.0 from 0.0, which are equal as numbers, and makes NaN checkable,
    // which equals nothing, not even itself.
    EXPECT_EQ(out, c.text) << c.value;
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  // The members come in as b, a, c and so on, and must leave sorted. The control character U+0001
  // arrives as an escape and stays one, while é arrives as raw UTF-8 and is not escaped.
  Value v = parse(R"({"b":[1,-2,{"x":null}],"a":"q\"\n\u0001é","c":{},"d":[],"e":true,"f":1.0,)"
                  R"("n\"m\t":{"é":[]}})")
                .value();
  EXPECT_EQ(write(v), R"({"a":"q\"\n\u0001é","b":[1,-2,{"x":null}],"c":{},"d":[],"e":true,"f":1.0,)"
                      R"("n\"m\t":{"é":[]}})");
  // Empty containers stay on one line as {} and [] even in the indented form, at the top level and
  // inside another object.
  EXPECT_EQ(write_pretty(v),
            "{\n  \"a\": \"q\\\"\\n\\u0001é\",\n  \"b\": [\n    1,\n    -2,\n    {\n      \"x\": "
            "null\n    }\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": true,\n  \"f\": 1.0,\n"
            "  \"n\\\"m\\t\": {\n    \"é\": []\n  }\n}");
}

TEST(JsonWrite, AMemberWrittenFromItsTextKeepsTheObjectsForm) {
  const Value v = parse(R"({"b":null,"a":"q\"","n\"m":[1,{"x":2}]})").value();
  const std::string text = R"({"kept": [ 1 ,2 ]})";
  // The leading "[" is in `out` before the call, so the result only parses if append_with_member
  // adds to the string and leaves what it holds.
  const auto written = [&](std::string_view name, std::string_view member) {
    std::string out = "[";
    append_with_member(out, v, name, [&](std::string& into) { into.append(member); });
    return out + "]";
  };
  // In name order these are the first, the middle and the last member, so the commas on both sides
  // of the inserted text are exercised; the last name also needs escaping.
  for (const std::string name : {"a", "b", "n\"m"}) {
    // The expected value is built by ordinary assignment and compared after parsing, because the
    // inserted text keeps its own blanks and so differs from the writer's bytes.
    Value expected = Value::array({v});
    expected[0][name] = parse(text).value();
    EXPECT_EQ(parse(written(name, text)).value(), expected) << name;
  }
  EXPECT_EQ(written("b", "7"), R"([{"a":"q\"","b":7,"n\"m":[1,{"x":2}]}])");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNeverThrown) {
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and
  // the "b" would be read as one of them. The expected text below is split for the same reason.
  Value v = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(write(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWrite, OrderedValuesKeepInsertionOrder) {
  OrderedValue v(OrderedValue::value_t::object);
  v["z"] = 1;
  // parse has already sorted the inner object, so to_ordered receives b before y and keeps that;
  // only the outer object shows insertion order, z before a.
  v["a"] = to_ordered(parse(R"({"y":1,"b":2})").value());
  EXPECT_EQ(write(v), R"({"z":1,"a":{"b":2,"y":1}})");
}

// The estimate of what a parse builds is never below what it really takes, and not far above:
// measured by the allocator around a parse of each shape.
TEST(JsonRead, EstimatedDecodedBytesBoundWhatAParseTakes) {
  // Builds an array text of `count` copies, so repeated("1", 3) gives [1,1,1]. An item may hold
  // several values: "true,null,false" adds three elements per copy.
  const auto repeated = [](std::string_view item, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out + "]";
  };
  // Gives {"member-0":0,"member-1":1,...}: many short names, each a separate string in the built
  // object, which weighs the cost per member rather than per byte of text.
  std::string object = "{";
  for (int i = 0; i < 20000; ++i)
    object += (i > 0 ? ",\"member-" : "\"member-") + std::to_string(i) + "\":" + std::to_string(i);
  object += "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty arrays", repeated("[]", 20000)},
      {"empty objects", repeated("{}", 20000)},
      {"nested arrays", repeated("[[[1]]]", 5000)},
      {"small numbers", repeated("1", 50000)},
      {"literals", repeated("true,null,false", 10000)},
      {"short strings", repeated(R"("ab\"c")", 20000)},
      {"one long string", "\"" + std::string(std::size_t{1} << 20, 'x') + "\""},
      {"members", object},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::size_t before = ::mallinfo2().uordblks;
    auto parsed = parse(text);
    // Sampled while `parsed` still holds the value, so the difference is what the finished value
    // keeps, without the parser's temporary memory that was freed on the way.
    const std::size_t after = ::mallinfo2().uordblks;
    ASSERT_TRUE(parsed.has_value());
    const std::size_t estimate = estimated_decoded_bytes(text);
    // Without growth there is nothing to compare against, and the unsigned subtraction below would
    // wrap around if `after` were smaller. GTEST_SKIP returns from the whole test, so the
    // remaining shapes are not measured either.
    if (after <= before) GTEST_SKIP() << "the allocator does not report its use here";
    const std::size_t used = after - before;
    EXPECT_GE(estimate, used);
    // The estimate may be generous but must stay useful as a limit: for 1,000,000 bytes used it
    // may reach 4,004,096 and no more.
    EXPECT_LE(estimate, 4 * used + 4096);
  }
}

TEST(JsonRead, ParsesNumbersStringsAndNesting) {
  // The integers sit on the edges of the 64-bit types: 18446744073709551615 is the largest
  // unsigned value, -9223372036854775808 the smallest signed one, and 18446744073709551616 fits
  // neither and becomes a double. 1e2 is a double too, since its exponent decides the kind and not
  // its whole value.
  Value v = parse(
                " {\"a\": [1, -1, 1.5, 1e2, 18446744073709551615, -9223372036854775808, "
                "18446744073709551616], \"s\": \"\\u00e9\\ud83d\\ude00\\/\"} ")
                .value();
  EXPECT_TRUE(v["a"][0].is_number_unsigned());
  EXPECT_EQ(v["a"][1].get<std::int64_t>(), -1);
  EXPECT_TRUE(v["a"][3].is_number_float());
  EXPECT_EQ(v["a"][4].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v["a"][5].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v["a"][6].is_number_float());
  EXPECT_EQ(v["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(JsonRead, DuplicateMembersKeepTheLastValue) {
  EXPECT_EQ(parse(R"({"a":1,"a":2})").value()["a"], 2);
}

TEST(JsonRead, TheOrderedParseKeepsTheMembersAsTheyCame) {
  // The inputs are already compact, so an untouched order gives the same text back. Only the
  // repeated "b" changes: it keeps its first place but takes the last value, 3.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"zeta":1,"alpha":{"z":[{"y":1,"b":2}],"a":null}})",
       R"({"zeta":1,"alpha":{"z":[{"y":1,"b":2}],"a":null}})"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
      {R"([1.5,"x",true,-2,18446744073709551615])", R"([1.5,"x",true,-2,18446744073709551615])"},
  };
  for (const auto& [text, written] : cases) {
    auto ordered = parse_ordered(text);
    ASSERT_TRUE(ordered) << text;
    EXPECT_EQ(write(*ordered), written) << text;
  }
  // Both parsers must word a failure alike, so callers can switch between them without their
  // messages changing.
  EXPECT_EQ(parse_ordered(R"({"a":)").error().message(), parse(R"({"a":)").error().message());
}

TEST(JsonRead, SyntaxFailuresNameTheirPosition) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The column is that of the last byte read. In "{\"a\" 1}" the 1 is the sixth byte and stands
  // where a colon was due, hence column 6. A text that ends too early reports the length of its
  // last line, so three blanks give column 3, and a line break starts the count again.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"]", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"[\n1,\n2", "EOF while parsing a list at line 3 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonRead, NestingIsBoundedAt128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(129, '[') + std::string(129, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  // The 129th opening bracket is refused as it is met, before any closing one is read, which is
  // why the column equals the level.
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
  // A hostile depth fails cleanly instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonRead, WriteThenReadRoundTrips) {
  const char* text = R"({"a":[1,-2,3.5,1e16,1e-7,true,false,null],"b":{"c":"\u0000\t"},"d":"ü"})";
  Value v = parse(text).value();
  // Values are compared and not texts, so the compact and the indented layout can both be judged
  // against the same `v`.
  EXPECT_EQ(parse(write(v)).value(), v);
  EXPECT_EQ(parse(write_pretty(v)).value(), v);
}

// A small record covering each kind of member.
struct Sample {
  std::string name;
  // Filled from "note" or from its other name "memo"; a text that gives both is refused as a
  // duplicate of `note`. Left out when written without a value, unlike `limit`, which is then
  // written as null.
  std::optional<std::string> note;
  std::int64_t count = 0;
  std::optional<std::uint64_t> limit;
  bool flag = true;
  Value data;
  // The default is not empty on purpose of the checks: a missing "tags" leaves {"x"}, while an
  // explicit [] clears it, so the two cases can be told apart.
  std::vector<std::string> tags{"x"};

  static constexpr std::string_view kJsonName = "Sample";
  // The order of this tuple matters twice: encode_ordered writes the members in it, and the array
  // form of a record assigns its elements by it, so ["b",null,2,7] sets name, note, count and
  // limit. Reordering the entries changes both.
  static constexpr auto json_fields() {
    return std::tuple{
        field("name", &Sample::name),
        field("note", &Sample::note, Read::Optional, Write::OmitWhenAbsent, "memo"),
        field("count", &Sample::count),
        field("limit", &Sample::limit, Read::Optional),
        field("flag", &Sample::flag, Read::Default),
        field("data", &Sample::data, Read::Default),
        field("tags", &Sample::tags, Read::Default),
    };
  }
};

// The written form is what the writer makes of the text's value, byte for byte: each text
// is judged against write(parse(text)) itself.
TEST(JsonRead, TheWrittenFormIsWhatTheWriterMakesOfTheValue) {
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const std::string texts[] = {
      // Written forms.
      R"({"a":[1,-2,0,1.5,-0.0,1e-7,1e16,"x"],"b":{},"c":[],"d":null,"e":true,"f":false})",
      "18446744073709551615",
      "-9223372036854775808",
      "0",
      "0.0",
      "\"\"",
      "\"caf\xc3\xa9 \\\" \\\\ / \\b\\f\\n\\r\\t \\u0000 \\u001f \x7f\"",
      R"({"":1,"\u0001":4,"A":2,"a":3})",
      "100",
      deep_ok,
      // Other texts of the same values, and texts that are no JSON.
      "-0",
      "[-0]",
      R"({"x":-0})",
      "1.50",
      "1E2",
      "1e2",
      "0.1e1",
      R"({"\u00e9":1})",
      "1e-400",
      "18446744073709551616",
      "-9223372036854775809",
      "01",
      "+1",
      "1.",
      ".5",
      "-",
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",
      R"({"a" :1})",
      "[1, 2]",
      " 1",
      "1 ",
      "[1,]",
      "{,}",
      R"("\/")",
      R"("\u0041")",
      R"("\u000a")",
      R"("\u001F")",
      R"("\ud83d\ude00")",
      "\"\x01\"",
      "\"\xff\"",
      "\"open",
      too_deep,
      "",
      "nul",
      "[1]x",
  };
  for (const std::string& text : texts) {
    const auto parsed = parse(text);
    // The verdict is computed rather than listed: true only if the text parses and the writer
    // gives back the same bytes. "1.50" parses to 1.5 and is written "1.5", so it must be reported
    // as not in written form.
    const bool written = parsed && write(*parsed) == text;
    EXPECT_EQ(is_written_form(text), written) << text;
  }
  // Both kinds are met above.
  EXPECT_TRUE(is_written_form(texts[0]));
  EXPECT_FALSE(is_written_form("-0"));
}

TEST(JsonDecode, FailuresFromAValue) {
  struct Case {
    const char* json;
    const char* message;
  };
  // "invalid type" means the wrong kind of value, as with "7" or 10.0 for an integer; "invalid
  // value" means an integer outside the member's range, as with -1 for the unsigned limit. In the
  // array form an optional member still needs its element: three elements fail for want of
  // `limit`, though an object may leave it out.
  const Case cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected i64"},
      {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"a","count":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"name":"a","count":1,"limit":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"a","count":1,"limit":10.0})",
       "invalid type: floating point `10.0`, expected usize"},
      {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"a","count":1,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","count":1,"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","count":1,"note":"n","memo":"m"})", "duplicate field `note`"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(3)", "invalid type: integer `3`, expected struct Sample"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements"},
      {R"(["a",null,1])", "invalid length 3, expected struct Sample with 7 elements"},
      {R"(["a",null,1,null,true,null,[],9])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Decoding starts from a finished value here, so the messages carry no line or column.
    auto r = decode<Sample>(parse(c.json).value());
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(JsonDecode, FailuresFromTextNameWhereReadingStopped) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A wrong number is reported after it was read, at its last byte, so the 5 gives column 9. A
  // wrong array is reported before it is entered, so [1] gives column 8, the colon. An eighth
  // array element is refused as soon as it is met, in other words than decode uses, which knows
  // the full length.
  const Case cases[] = {
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5,"count":1})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":[1],"count":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"name\":\"a\",\n \"count\":-1,\n \"limit\":-1}",
       "invalid value: integer `-1`, expected usize at line 3 column 11"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 7 elements at line 1 column 5"},
      {R"(["a",null,1,null,true,null,[],9])", "trailing characters at line 1 column 31"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = decode_text<Sample>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonDecode, ObjectAndArrayFormsWithDefaults) {
  // "memo" fills `note`, the unknown "extra" is ignored, and the members left out keep the initial
  // values declared in Sample.
  auto a = decode<Sample>(parse(R"({"name":"a","memo":"m","count":-3,"extra":1})").value()).value();
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.note, "m");
  EXPECT_EQ(a.count, -3);
  EXPECT_FALSE(a.limit.has_value());
  EXPECT_TRUE(a.flag);
  EXPECT_TRUE(a.data.is_null());
  EXPECT_EQ(a.tags, std::vector<std::string>{"x"});

  // Four elements are enough, since the three members after `limit` are declared with
  // Read::Default and may be missing from the end.
  auto b = decode<Sample>(parse(R"(["b",null,2,7])").value()).value();
  EXPECT_EQ(b.limit, 7u);
  EXPECT_TRUE(b.flag);
  auto c =
      decode<Sample>(parse(R"({"name":"c","count":0,"note":null,"data":null})").value()).value();
  EXPECT_FALSE(c.note.has_value());
}

TEST(JsonDecode, EncodesInNameOrderOrDeclaredOrder) {
  Sample s;
  s.name = "n";
  s.count = 2;
  s.data = parse(R"({"z":1,"a":2})").value();
  // `note` has no value and disappears, while `limit` has none and is written as null.
  EXPECT_EQ(write(encode(s)),
            R"({"count":2,"data":{"a":2,"z":1},"flag":true,"limit":null,"name":"n","tags":["x"]})");
  // The declared order applies to the record's own members only; `data` is a sorted Value, so a
  // still comes before z inside it.
  EXPECT_EQ(write(encode_ordered(s)),
            R"({"name":"n","count":2,"limit":null,"flag":true,"data":{"a":2,"z":1},"tags":["x"]})");
}

// Unnamed is left out of the texts below, to give the writers a value that has no name; it is
// written as null.
enum class Shade : std::uint8_t { Light, Dark, Unnamed };

}  // namespace

// The unnamed namespace is closed around this because a template can be specialized only from a
// namespace that encloses it, and one nested inside does not.
template <>
struct EnumTexts<Shade> {
  static constexpr std::array<std::pair<Shade, std::string_view>, 2> kTexts{
      {{Shade::Light, "light"}, {Shade::Dark, "dark"}}};
};

namespace {

// Every way a member is written: nested records, lists and maps of them, omitted members,
// a read-only member, unknown members kept.
struct Wide {
  std::optional<Sample> first;
  std::vector<Sample> samples;
  std::map<std::string, Sample> by_name;
  std::vector<std::string> labels;
  double ratio = 0.5;
  Shade shade = Shade::Light;
  std::optional<Shade> tint;
  // Read from text but never written, so a comparison of written forms cannot see it and the tests
  // must look at the field itself.
  std::string hidden;
  // Has no entry in json_fields: it holds the members whose names no field claims, which
  // kJsonKeepsUnknown asks to keep.
  Value::object_t extra;

  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr std::string_view kJsonName = "Wide";
  static constexpr auto json_fields() {
    return std::tuple{
        field("first", &Wide::first, Read::Optional, Write::OmitWhenAbsent),
        field("samples", &Wide::samples, Read::Default),
        field("byName", &Wide::by_name, Read::Default, Write::OmitWhenEmpty),
        field("labels", &Wide::labels, Read::Default, Write::OmitWhenEmpty),
        field("ratio", &Wide::ratio),
        field("shade", &Wide::shade),
        field("tint", &Wide::tint, Read::Optional),
        field("hidden", &Wide::hidden, Read::Default, Write::Never),
    };
  }
};

// The text written straight from a record is the text of its value, byte for byte: indented in
// declared order as its ordered value, compact in name order as its sorted value.
TEST(JsonWrite, RecordsWrittenStraightToTextMatchTheirValues) {
  Sample plain;
  plain.name = "plain";
  Sample full;
  full.name = "q\"\n\x01\xff";  // escapes and a byte that is not UTF-8
  full.note = "memo";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer, and
  // the minus sign is applied only after the literal is read.
  full.count = -9'223'372'036'854'775'807 - 1;
  full.limit = 18'446'744'073'709'551'615u;
  full.flag = false;
  full.data = parse(R"({"z":[1,{"b":[],"a":{}}],"a":-0.0,"m":null,"e":1e-7})").value();
  full.tags = {};

  Wide empty;
  // NaN and Unnamed both have no JSON form of their own and must come out as null by either route.
  empty.ratio = std::numeric_limits<double>::quiet_NaN();
  empty.shade = Shade::Unnamed;
  Wide nested;
  nested.first = full;
  nested.samples = {plain, full};
  nested.by_name = {{"b", plain}, {"a", full}};
  nested.labels = {"x", ""};
  nested.ratio = 1e16;
  nested.tint = Shade::Dark;
  nested.hidden = "never written";
  nested.extra = {{"zeta", Value{{"y", 1}, {"b", 2}}}, {"alpha", Value::array()}};

  // Unknown members around the declared names, and one that takes a declared member's place.
  Wide shadowed = nested;
  // The empty name sorts before all declared names, the bytes of é after them, and "c" between
  // "byName" and "first", so the sorted writer has to merge at both ends and in the middle.
  shadowed.extra = {{"ratio", "unknown"}, {"c", 1}, {"", true}, {"\xc3\xa9", nullptr}};

  // Holds the direct writers against the route through a value: declared order with indentation,
  // then name order in compact form.
  const auto same_bytes = [](const auto& record) {
    EXPECT_EQ(write_ordered_pretty(record), write_pretty(encode_ordered(record)));
    EXPECT_EQ(write_sorted(record), write(encode(record)));
  };
  same_bytes(plain);
  same_bytes(full);
  same_bytes(empty);
  same_bytes(nested);
  same_bytes(std::vector<Sample>{});
  same_bytes(std::vector<Wide>{empty, nested});
  // The second element is a null pointer, so a list with a missing record is covered beside one
  // that is present.
  same_bytes(std::vector<std::shared_ptr<const Sample>>{std::make_shared<const Sample>(full), {}});
  EXPECT_EQ(write_sorted(shadowed), write(encode(shadowed)));
  // `first`, `byName` and `labels` are omitted when they hold nothing, but `samples` stays as []
  // and `tint` as null, since neither was declared with an omitting rule.
  EXPECT_EQ(write_sorted(empty), R"({"ratio":null,"samples":[],"shade":null,"tint":null})");

  EXPECT_EQ(write_ordered_pretty(empty),
            "{\n  \"samples\": [],\n  \"ratio\": null,\n  "
            "\"shade\": null,\n  \"tint\": null\n}");
  EXPECT_EQ(write_ordered_pretty(plain),
            "{\n  \"name\": \"plain\",\n  \"count\": 0,\n  \"limit\": null,\n  \"flag\": "
            "true,\n  \"data\": null,\n  \"tags\": [\n    \"x\"\n  ]\n}");
}

// Rebuilds a value token by token through the reader, as a decoder walks a text.
bool walk(TextReader& r, Value& out) {
  // peek only tells which kind of value comes next; the matching read or enter call then consumes
  // it.
  switch (r.peek()) {
    case TextReader::Next::Null: out = nullptr; return r.read_null();
    case TextReader::Next::Bool: {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case TextReader::Next::Number: {
      TextNumber n;
      if (!r.read_number(n)) return false;
      // The three kinds are stored as different number types, so 18446744073709551615 stays an
      // exact integer and is written back with the same digits instead of as a double.
      if (n.kind == TextNumber::Kind::Int) out = n.int_value;
      if (n.kind == TextNumber::Kind::UInt) out = n.uint_value;
      if (n.kind == TextNumber::Kind::Double) out = n.double_value;
      return true;
    }
    case TextReader::Next::String: {
      std::string text;
      if (!r.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case TextReader::Next::Array:
      out = Value::array();
      if (!r.enter_array()) return false;
      // next_item gives false at the closing bracket and also after a failure, so the loop's end
      // proves nothing and ok() has to decide.
      while (r.next_item()) {
        Value item;
        if (!walk(r, item)) return false;
        out.push_back(std::move(item));
      }
      return r.ok();
    case TextReader::Next::Object: {
      out = Value::object();
      if (!r.enter_object()) return false;
      std::string key;
      while (r.next_member(key)) {
        Value item;
        if (!walk(r, item)) return false;
        // Assigning through the key overwrites an earlier member of the same name, which matches
        // parse keeping the last value.
        out[key] = std::move(item);
      }
      return r.ok();
    }
    // No value can start here; skip_value is called for the failure it records in the reader,
    // which walked then passes on.
    case TextReader::Next::Invalid: return r.skip_value();
  }
  return false;
}

// The value the token walk builds, or the reader's error.
Result<Value> walked(std::string_view text) {
  TextReader reader(text);
  Value out;
  // finish runs only after a complete value and refuses what follows it, such as the x in "{}\n
  // x".
  if (!walk(reader, out) || !reader.finish()) return fail(reader.error());
  return out;
}

TEST(JsonTextReader, TokensReadWhatParseReadsAndFailWhereItFails) {
  const std::string texts[] = {
      // Well formed.
      R"({"a":1,"b":[true,false,null,-0,-0.0,1.5e3,"x\u00e9\ud83d\ude00/\n"],"a":2})",
      " [ ] ",
      "{ }",
      R"([[],{},[{"k":[1,[2,{}]]}]])",
      "18446744073709551615",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "\"caf\xc3\xa9\"",
      // Malformed: each of the reader's failures.
      "",
      "]",
      "nulx",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "{\"a\" 1}",
      "{1:2}",
      "{,}",
      "[1",
      "[",
      "{",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,",
      "[1,",
      "\"a\x01\"",
      "{\"\xff\":1}",
      "01",
      "1e400",
      "{}\n x",
      "[\n1,\n2",
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& text : texts) {
    const auto expected = parse(text);
    const auto got = walked(text);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text;
    if (expected) {
      // Written texts are compared because number equality is too lenient: 0.0 equals -0.0, and an
      // integer equals a double of the same value.
      EXPECT_EQ(write(*got), write(*expected)) << text;
    } else {
      EXPECT_EQ(got.error().message(), expected.error().message()) << text;
    }
    // A value skipped whole is checked as parse checks it.
    TextReader skipper(text);
    const bool skipped = skipper.skip_value() && skipper.finish();
    ASSERT_EQ(skipped, expected.has_value()) << text;
    if (!expected) {
      EXPECT_EQ(skipper.error(), expected.error().message()) << text;
    }
  }
}

TEST(JsonTextReader, ValuesReadInsideContainersCountTheirDepth) {
  for (const std::size_t levels : {128u, 129u}) {
    const std::string text = std::string(levels, '[') + std::string(levels, ']');
    TextReader reader(text);
    Value inner;
    ASSERT_TRUE(reader.enter_array());
    ASSERT_TRUE(reader.next_item());
    // One bracket was opened by hand, so read_value sees only 127 or 128 of them; the limit must
    // count the open one too. The next_item call has to return false to close that outer array
    // before finish.
    const bool read = reader.read_value(inner) && !reader.next_item() && reader.finish();
    EXPECT_EQ(read, levels == 128) << levels;
    if (!read) {
      EXPECT_EQ(reader.error(), parse(text).error().message());
    }
  }
}

TEST(JsonTextReader, TheFirstFailureStays) {
  TextReader reader("{\"a\": 5, \"b\": 6}");
  std::string key;
  ASSERT_TRUE(reader.enter_object());
  ASSERT_TRUE(reader.next_member(key));
  EXPECT_EQ(key, "a");
  // Offset 4 is the byte just after the closing quote of "a", counted from 0; here that is the
  // colon.
  EXPECT_EQ(reader.after_key(), 4u);
  reader.refuse("not wanted");
  reader.refuse("nor this");
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.peek(), TextReader::Next::Invalid);
  EXPECT_FALSE(reader.skip_value());
  EXPECT_FALSE(reader.next_member(key));
  // The second refusal changed nothing. Column 5 is the colon, the last byte read when the first
  // refusal came.
  EXPECT_EQ(reader.error(), "not wanted at line 1 column 5");
}

// decode_text's answer for `text`, read through the stream decoder instead.
template <class T>
Result<T> stream_decoded(std::string_view text) {
  TextReader reader(text);
  // Starts from the record's initial values, so members missing from the text end up with the same
  // defaults as in decode.
  T out{};
  if (!read_text_value(reader, out) || !reader.finish()) return fail(reader.error());
  return out;
}

TEST(JsonStreamDecode, RecordsReadFromTextEqualTheDecodedValue) {
  const char* samples[] = {
      R"({"name":"a","memo":"m","count":-3,"extra":{"deep":[1,{"x":null}]}})",
      R"(["b",null,2,7])",
      R"(["b",null,2,7,false,{"k":"v"},["p","q"]])",
      R"({"name":"c","count":0,"note":null,"data":null,"limit":18446744073709551615})",
      R"({"tags":[],"flag":false,"count":9223372036854775807,"name":"\u00e9\ud83d\ude00"})",
  };
  for (const char* text : samples) {
    auto streamed = stream_decoded<Sample>(text);
    ASSERT_TRUE(streamed) << text << ": " << streamed.error().message();
    EXPECT_EQ(write(encode(*streamed)), write(encode(decode<Sample>(parse(text).value()).value())))
        << text;
  }
  // The second text repeats "b" in the map and "zeta" among the unknown members, so both readers
  // must let the last one win, and it gives one sample in array form.
  const char* wides[] = {
      R"({"ratio":1,"shade":"dark"})",
      R"({"first":{"name":"f","count":1},"samples":[["s",null,3,null]],"byName":{"b":{"name":"b",)"
      R"("count":2},"a":{"name":"a","count":1},"b":{"name":"b2","count":3}},"labels":["x",""],)"
      R"("ratio":-0.0,"shade":"light","tint":null,"hidden":"h","zeta":{"y":1,"y":2},"alpha":[],)"
      R"("zeta":3})",
  };
  for (const char* text : wides) {
    auto streamed = stream_decoded<Wide>(text);
    ASSERT_TRUE(streamed) << text << ": " << streamed.error().message();
    const Wide decoded = decode<Wide>(parse(text).value()).value();
    EXPECT_EQ(write(encode(*streamed)), write(encode(decoded))) << text;
    // Compared on its own because `hidden` is not part of the encoded text.
    EXPECT_EQ(streamed->hidden, decoded.hidden);
  }
}

TEST(JsonStreamDecode, RefusalsReadAsDecodeTextWordsThem) {
  // Texts with one fault each, so that both readers stop at the same place.
  const char* texts[] = {
      R"({"count":1})",
      R"({"name":"a"})",
      R"({"name":5,"count":1})",
      R"({"name":null,"count":1})",
      R"({"name":true,"count":1})",
      R"({"name":[1],"count":1})",
      R"({"name":"a","count":"7"})",
      R"({"name":"a","count":1.5})",
      R"({"name":"a","count":18446744073709551615})",
      "{\"name\":\"a\",\n \"count\":-1,\n \"limit\":-1}",
      R"({"name":"a","count":1,"limit":10.0})",
      R"({"name":"a","count":1,"flag":null})",
      R"({"name":"a","count":1,"tags":{}})",
      R"({"name":"a","count":1,"tags":[1]})",
      R"({"name":"a","name":"b","count":1})",
      R"({"name":"a","count":1,"note":"n","memo":"m"})",
      R"("x")",
      R"(3)",
      R"(["a"])",
      R"(["a",null,1])",
      R"(["a",null,1,null,true,null,[],9])",
      R"({"name":"a",)",
      R"({"name":"a","count":1} x)",
  };
  for (const char* text : texts) {
    auto streamed = stream_decoded<Sample>(text);
    ASSERT_FALSE(streamed) << text;
    // decode_text supplies the expected wording and position, so this test fixes agreement between
    // the two readers and not the messages themselves.
    EXPECT_EQ(streamed.error().message(), decode_text<Sample>(text).error().message()) << text;
  }
  // These reach the refusals Sample cannot: a text that names no shade, a shade that is no string,
  // and a missing member of a record inside a map.
  const char* wides[] = {
      R"({"ratio":1,"shade":"dim"})",
      R"({"ratio":1,"shade":4})",
      R"({"ratio":1,"shade":"dark","byName":{"a":{"name":"a"}}})",
      R"(["x"])",
  };
  for (const char* text : wides) {
    auto streamed = stream_decoded<Wide>(text);
    ASSERT_FALSE(streamed) << text;
    EXPECT_EQ(streamed.error().message(), decode_text<Wide>(text).error().message()) << text;
  }
}

}  // namespace
}  // namespace pelm::json
