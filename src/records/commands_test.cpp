/*
 * Checks the two request records through the generic decoders, from JSON text and from parsed
 * values. Both routes must read the same requests, but their failures differ: text errors end with
 * a line and column, value errors do not. The expected messages are exact, positions included.
 */
#include "records/commands.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;

TEST(DesktopIpcRequest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* command;
    const char* payload;
  };
  // Members may come in any order and unknown ones are skipped. A missing payload and an explicit
  // null both end up as a null payload, and a one-element array is enough because payload has a
  // default.
  const Case cases[] = {
      {R"({"command":"projects.list"})", "projects.list", "null"},
      {R"({"command":"projects.get","payload":{"id":"p1"}})", "projects.get", R"({"id":"p1"})"},
      {R"({"payload":[1],"command":"a","other":true})", "a", "[1]"},
      {R"({"command":"a","payload":null})", "a", "null"},
      {R"(["projects.list"])", "projects.list", "null"},
      {R"(["projects.get",{"id":"p1"}])", "projects.get", R"({"id":"p1"})"},
  };
  for (const auto& c : cases) {
    auto from_text = json::decode_text<DesktopIpcRequest>(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().message();
    EXPECT_EQ(from_text->command, c.command);
    EXPECT_EQ(from_text->payload, json_of(c.payload)) << c.text;

    auto from_value = json::decode<DesktopIpcRequest>(json_of(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text;
    EXPECT_EQ(from_value->command, c.command);
    EXPECT_EQ(from_value->payload, json_of(c.payload)) << c.text;
  }
}

TEST(DesktopIpcRequest, TextFailuresNameTheirPosition) {
  // The column is where the reader stood when it noticed the problem: a missing field shows only
  // at the closing brace, column 13, and a duplicate at the end of the second key, column 24. A
  // line break restarts the column count.
  const FailureCase cases[] = {
      {R"({"payload":1})", "missing field `command` at line 1 column 13"},
      {R"({"command":"a","command":"b"})", "duplicate field `command` at line 1 column 24"},
      {"{\"command\":\"a\",\n \"command\":\"b\"}", "duplicate field `command` at line 2 column 10"},
      {R"({"command":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"command":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"("projects.list")",
       "invalid type: string \"projects.list\", expected struct DesktopIpcRequest at line 1 "
       "column 15"},
      {R"([])",
       "invalid length 0, expected struct DesktopIpcRequest with 2 elements at line 1 "
       "column 2"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"({"command":"a")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode_text<DesktopIpcRequest>(c.input)), c.message) << c.input;
  }
}

TEST(DesktopCommandRequest, ValueFailuresCarryNoPosition) {
  // An array that is too long is reported differently here: a value has a known length, so the
  // message gives 3, whereas the text reader stops at the third element with "trailing
  // characters".
  const FailureCase cases[] = {
      {R"({"payload":1})", "missing field `command`"},
      {R"({"command":["a"]})", "invalid type: sequence, expected a string"},
      {R"(null)", "invalid type: null, expected struct DesktopCommandRequest"},
      {R"([])", "invalid length 0, expected struct DesktopCommandRequest with 2 elements"},
      {R"(["a",1,2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode<DesktopCommandRequest>(json_of(c.input))), c.message)
        << c.input;
  }
  // The command alone is enough, leaving payload null.
  auto ok = json::decode<DesktopCommandRequest>(json_of(R"(["windows.list"])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, "windows.list");
  EXPECT_TRUE(ok->payload.is_null());
}

}  // namespace
}  // namespace pelm::records
