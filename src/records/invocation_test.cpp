/*
 * Fixes how invocation results and progress reports are written and how media inputs are read.
 * Results go through encode_pelm_invoke_result, while progress reports and media inputs call the
 * generic json::encode and json::decode on their field tables. The cases separate absent, null and
 * default members, which these records treat differently. Media inputs are also read as arrays and
 * as lists, with exact error texts.
 */
#include "records/invocation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;
using testing::keys_of;

// contract_version, pricing and response are left unset, yet all seven keys must appear, because
// the result's fields have no Write::OmitWhenAbsent.
TEST(PelmInvokeResult, WritesAllSevenMembers) {
  PelmInvokeResult result;
  result.model = "m1";
  result.kind = "image";
  result.operation.operation = "generate";
  result.operation.path = "/v1/gen";
  result.request = json_of(R"({"prompt":"cat"})");
  Value v = encode_pelm_invoke_result(result);
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"contractVersion", "kind", "model", "operation",
                                                  "pricing", "request", "response"}));
  EXPECT_TRUE(v["contractVersion"].is_null());
  EXPECT_TRUE(v["response"].is_null());
  // The nested operation is compared with its own encoding, so this test does not depend on the
  // member list of PelmOperation.
  EXPECT_EQ(v["operation"], json::encode(result.operation));
}

// An absent optional drops its key, but a percent that is present and not finite keeps the key
// with null, since JSON has no NaN or infinity. A reader can therefore tell "no percent" from
// "percent unknown".
TEST(PelmInvokeProgress, WritesOnlyWhatItHolds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PelmInvokeProgress progress;
    const char* text;
  };
  // A whole percent keeps its fraction in the text: 100.0 is written as 100.0, not 100.
  const Case cases[] = {
      {{"queued", std::nullopt, std::nullopt}, R"({"state":"queued"})"},
      {{"running", 100.0, std::nullopt}, R"({"progressPercent":100.0,"state":"running"})"},
      {{"running", 42.5, std::nullopt}, R"({"progressPercent":42.5,"state":"running"})"},
      {{"running", nan, std::nullopt}, R"({"progressPercent":null,"state":"running"})"},
      {{"running", -inf, std::nullopt}, R"({"progressPercent":null,"state":"running"})"},
      {{"token", std::nullopt, "Hel"}, R"({"delta":"Hel","state":"token"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(json::encode(c.progress)), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Media inputs

TEST(PelmMediaInput, AcceptsSnakeCaseNamesAndArrayForms) {
  // The alias names fill the same members as the camelCase ones, the unknown "extra" is ignored,
  // and the missing url falls back to its default through Read::Default.
  auto snake = json::decode<PelmMediaInput>(
      json_of(R"({"kind":"image","mime_type":"image/png","asset_id":"asset_1","extra":1})"));
  ASSERT_TRUE(snake.has_value()) << failure_of(snake);
  EXPECT_EQ(snake->kind, "image");
  EXPECT_EQ(snake->url, "");
  EXPECT_EQ(snake->mime_type, "image/png");
  EXPECT_EQ(snake->asset_id, "asset_1");
  EXPECT_FALSE(snake->file_name.has_value());

  // Both naming styles may be mixed in one object, as fileName and data_base64 are here. A null
  // mimeType counts as absent.
  auto camel = json::decode<PelmMediaInput>(
      json_of(R"({"kind":"video","url":"https://x/v.mp4","fileName":"v.mp4","data_base64":"AAE=",)"
              R"("mimeType":null})"));
  ASSERT_TRUE(camel.has_value()) << failure_of(camel);
  EXPECT_EQ(camel->url, "https://x/v.mp4");
  EXPECT_EQ(camel->file_name, "v.mp4");
  EXPECT_EQ(camel->data_base64, "AAE=");
  EXPECT_FALSE(camel->mime_type.has_value());

  // An array may stop after kind, because url has a default and the rest are Read::OptionalTail.
  // The Read::Optional members of the generation queries, by contrast, must have their place
  // filled.
  auto short_array = json::decode<PelmMediaInput>(json_of(R"(["audio"])"));
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->url, "");
  // With all six elements present, the last one lands in data_base64, which fixes the declared
  // order as the array order.
  auto long_array = json::decode<PelmMediaInput>(json_of(R"(["image","u","m","a","f","d"])"));
  ASSERT_TRUE(long_array.has_value());
  EXPECT_EQ(long_array->data_base64, "d");
}

TEST(PelmMediaInput, ReadFailures) {
  // An alias and its main name are one field, so giving both is a duplicate, reported under the
  // camelCase name whichever came first. url may be missing but not null. An array with too few
  // elements and one with too many get different messages: none fails for lack of kind, seven
  // exceeds the six fields.
  const FailureCase cases[] = {
      {R"({"kind":"image","mimeType":"a","mime_type":"b"})", "duplicate field `mimeType`"},
      {R"({"kind":"image","file_name":"a","fileName":"b"})", "duplicate field `fileName`"},
      {R"({"kind":"image","url":null})", "invalid type: null, expected a string"},
      {R"({"url":"u"})", "missing field `kind`"},
      {R"([])", "invalid length 0, expected struct PelmMediaInput with 6 elements"},
      {R"(["image",null])", "invalid type: null, expected a string"},
      {R"(["image","u",null,null,null,null,null])",
       "invalid length 7, expected fewer elements in array"},
      {R"("image")", "invalid type: string \"image\", expected struct PelmMediaInput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(json::decode<PelmMediaInput>(json_of(c.input))), c.message) << c.input;
  }
}

TEST(PelmMediaInput, ListFailsAtTheFirstBadElement) {
  // One list may mix elements in object form and array form.
  auto list =
      json::decode<std::vector<PelmMediaInput>>(json_of(R"([{"kind":"image"},["video","u"]])"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].url, "u");
  // The second element lacks kind and the third is not a record at all. Getting the message for
  // kind shows that reading stops at the second, and the valid first element does not rescue the
  // list.
  EXPECT_EQ(failure_of(json::decode<std::vector<PelmMediaInput>>(
                json_of(R"([{"kind":"image"},{"url":"u"},5])"))),
            "missing field `kind`");
  // A single record is not accepted as a list of one; the message calls a JSON object a "map".
  EXPECT_EQ(failure_of(json::decode<std::vector<PelmMediaInput>>(json_of(R"({"kind":"image"})"))),
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace pelm::records
