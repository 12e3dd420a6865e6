// The payload accessors: what each accepts, and the one error text each gives.
#include "router/router.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "json/test_support.hpp"

namespace pelm::router {
namespace {

using json::Value;
using json::testing::json_of;

// The five payloads are the JSON types other than an object. The last two hold the wanted name in
// the wrong place, as a bare string and inside an object in a list, so finding "projectId"
// somewhere in the payload is not enough.
TEST(PayloadAccessors, EveryAccessorFirstRequiresAnObject) {
  for (const char* payload : {"null", "true", "3", "\"projectId\"", "[{\"projectId\":\"p\"}]"}) {
    const Value value = json_of(payload);
    SCOPED_TRACE(payload);
    EXPECT_EQ(ipc_payload_object(value).error().message(), "ipc_payload_object_required");
    EXPECT_EQ(ipc_required_value(value, "projectId").error().message(),
              "ipc_payload_object_required");
    EXPECT_EQ(ipc_required_string(value, "projectId").error().message(),
              "ipc_payload_object_required");
    EXPECT_EQ(ipc_required_i64(value, "projectId").error().message(),
              "ipc_payload_object_required");
    // The fallback `true` stands in for a member, not for a payload: here even an optional read
    // answers an error.
    EXPECT_EQ(ipc_optional_bool(value, "force", true).error().message(),
              "ipc_payload_object_required");
    // The direct optional reads never fail: a payload that is no object has no members.
    EXPECT_EQ(ipc_optional_text(value, "projectId"), std::nullopt);
  }
}

// What counts is the written form and the range, not the numeric value: 3.0 and 1e3 are whole
// numbers but are refused. The table holds both ends of the signed range and 9223372036854775808,
// one above the upper end, which must be refused and not wrapped to a negative number.
TEST(PayloadAccessors, IntegersMustBeWrittenAsIntegersWithinSigned64Bits) {
  const struct {
    const char* member;
    std::optional<std::int64_t> read;
  } cases[] = {
      {"-1", -1},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The member goes in as raw JSON text, so its spelling reaches the parser: 3.0 stays a
    // fraction and "3" with its quotes a string.
    const Value payload = json_of(std::string("{\"expectedRevision\":") + c.member + "}");
    const auto read = ipc_required_i64(payload, "expectedRevision");
    if (c.read) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      // One text serves a wrong type, a wrong form and a value out of range, and the line after
      // the loop expects it for an absent member too.
      EXPECT_EQ(read.error().message(), "ipc_expectedRevision_required");
    }
  }
  EXPECT_EQ(ipc_required_i64(json_of("{}"), "expectedRevision").error().message(),
            "ipc_expectedRevision_required");
}

// One character that is not white space is enough: a no-break space before an x passes, three
// kinds of Unicode space alone do not. The raw literals leave the escapes to the JSON parser.
TEST(PayloadAccessors, RequiredTextsRefuseBlanksAndKeepWhatTheyAccept) {
  const struct {
    const char* member;
    bool accepted;
  } cases[] = {
      {R"(" p-1 ")", true},   {R"("\u00a0x")", true},
      {R"("")", false},       {R"("   ")", false},
      {R"("\t\n\r")", false}, {R"("\u3000\u00a0\u2028")", false},  // Unicode white space only
      {"7", false},           {"null", false},
      {"[\"p\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const Value payload = json_of(std::string("{\"projectId\":") + c.member + "}");
    const auto read = ipc_required_string(payload, "projectId");
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, payload["projectId"].get<std::string>());  // not trimmed
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "ipc_projectId_required");
    }
  }
}

// Only absence is refused. A null member is a value, so a caller that needs a certain type must
// check it after the read.
TEST(PayloadAccessors, RequiredValuesTakeAnyTypeNullIncluded) {
  const Value payload = json_of(R"({"document":null,"nodes":[1]})");
  EXPECT_EQ(ipc_required_value(payload, "document").value(), Value(nullptr));
  EXPECT_EQ(ipc_required_value(payload, "nodes").value(), json_of("[1]"));
  EXPECT_EQ(ipc_required_value(payload, "edges").error().message(), "ipc_edges_required");

  // Taking a member out of an owned payload reads exactly as a copy does.
  Value owned = payload;
  // The taking reads get a copy of their own because they may change it; `payload` is const and
  // stays whole.
  EXPECT_EQ(ipc_take_required_value(owned, "document").value(), Value(nullptr));
  EXPECT_EQ(ipc_take_required_value(owned, "nodes").value(), json_of("[1]"));
  EXPECT_EQ(ipc_take_required_value(owned, "edges").error().message(), "ipc_edges_required");
  Value list = json_of("[1]");
  EXPECT_EQ(ipc_take_required_value(list, "nodes").error().message(),
            "ipc_payload_object_required");
}

// Most fallbacks are the opposite of what the member holds or would convert to, so the result
// shows which was used: "text" holds the string "true" and "one" holds 1, yet both give the
// fallback false.
TEST(PayloadAccessors, OptionalReadsFallBackOnEveryOtherType) {
  const Value payload = json_of(
      R"({"yes":true,"no":false,"text":"true","one":1,"empty":"","quota":0,"minus":-1,
          "half":1.5,"big":18446744073709551615,"ms":12.5,"whole":3})");
  EXPECT_EQ(ipc_optional_bool(payload, "yes", false).value(), true);
  EXPECT_EQ(ipc_optional_bool(payload, "no", true).value(), false);
  EXPECT_EQ(ipc_optional_bool(payload, "text", false).value(), false);
  EXPECT_EQ(ipc_optional_bool(payload, "one", false).value(), false);
  EXPECT_EQ(ipc_optional_bool(payload, "absent", true).value(), true);

  // An empty text is present and is returned as it is; the refusal of blanks belongs to the
  // required read.
  EXPECT_EQ(ipc_optional_text(payload, "empty"), std::optional<std::string_view>(""));
  EXPECT_EQ(ipc_optional_text(payload, "one"), std::nullopt);

  // Zero is a value, not an absence. The largest unsigned 64-bit number passes, though the signed
  // read above refuses it, and -1 gives nothing where a plain cast would give that same largest
  // number.
  EXPECT_EQ(ipc_optional_u64(payload, "quota"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(ipc_optional_u64(payload, "big"), std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(ipc_optional_u64(payload, "minus"), std::nullopt);
  EXPECT_EQ(ipc_optional_u64(payload, "half"), std::nullopt);

  // A whole number is taken as a double, but a string is not parsed into one.
  EXPECT_EQ(ipc_optional_number(payload, "ms"), std::optional<double>(12.5));
  EXPECT_EQ(ipc_optional_number(payload, "whole"), std::optional<double>(3));
  EXPECT_EQ(ipc_optional_number(payload, "text"), std::nullopt);
}

}  // namespace
}  // namespace pelm::router
