/*
 * Pins how catalog records survive decoding and encoding, and what the answer readers take from
 * JSON of differing shapes. J turns a literal into a json::Value that is handed straight to the
 * function under test, so no request or file is involved. Many tests are tables of input and
 * expected result, walked in a loop that usually prints the input when a row fails. Error texts
 * are compared exactly, so rewording a decoder message or an error's display breaks rows here.
 */
#include "sdk/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

using testing::J;

// Catalog records: decode and encode again, byte for byte, members the record does not list
// included.
TEST(CatalogRecords, RoundTripsKeepUnknownMembers) {
  // Members stand in name order without white space because the result is compared byte for byte
  // with what json::write gives. x_new is not a listed member, and the null nested inside it has
  // to survive too.
  const std::string model =
      R"({"billing_unit":"image","capabilities":{"image":true},"contract_url":"/c/m1",)"
      R"("display_name":"M One","id":"m1","model_type":"image","object":"model","owned_by":"pelm",)"
      R"("pricing":{"unit":0.04},"x_new":[1,{"b":null}]})";
  // poll_hint falls between listed members by name, so the written text shows that unknown members
  // are merged into name order, not appended at the end.
  const std::string status =
      R"({"content_path_template":null,"failure_states":["failed"],"final_media_fields":["video.url"],)"
      R"("headers":null,"identifier_fields":["data.task_id"],"method":"GET",)"
      R"("path_template":"/v1/tasks/{task_id}","pending_states":[],"poll_hint":3,)"
      R"("progress_fields":[],"status_fields":["status"],"success_states":["done"]})";
  // PUT differs from the POST that a missing method decodes to, so a method lost on the way would
  // change the text. The request examples mix an object with a bare number, since an example may
  // be any JSON value.
  const std::string operation =
      R"({"default":true,"execution_mode":"async","headers":{"recommended":{"x-api-key":"{api_key}"}},)"
      R"("input_types":["image"],"method":"PUT","operation":"generate","output_types":["video"],)"
      R"("path":"/v1/video","protocol":"http","request_examples":[{"prompt":""},7],)"
      R"("request_schema":{"type":"object"},"response_schema":null,"status":)" +
      status + R"(,"ui_schema":{"parameters":[]},"vendor_hint":"k"})";
  // With zz_extra here, vendor_hint in the operation and poll_hint in its status, each nesting
  // level carries one unknown member.
  const std::string contract = R"({"id":"m1","object":"model.contract","operations":[)" +
                               operation +
                               R"(],"pricing":null,"schema_version":2,"updated_at":"2025-01-01",)"
                               R"("version":"v3","zz_extra":true})";

  auto decoded_model = json::decode<PelmModel>(J(model));
  ASSERT_TRUE(decoded_model) << decoded_model.error().message();
  EXPECT_EQ(json::write(json::encode(*decoded_model)), model);
  auto decoded_contract = json::decode<PelmModelContract>(J(contract));
  ASSERT_TRUE(decoded_contract) << decoded_contract.error().message();
  EXPECT_EQ(json::write(json::encode(*decoded_contract)), contract);
  // Equal text alone would not show where the unknown members were kept; each must be in the
  // `extra` of the record it came with.
  EXPECT_EQ(decoded_contract->extra.at("zz_extra"), true);
  EXPECT_EQ(decoded_contract->operations.at(0).extra.at("vendor_hint"), "k");
  EXPECT_EQ(decoded_contract->operations.at(0).status->extra.at("poll_hint"), 3);

  // An entry with only an id writes every listed member.
  auto bare = json::decode<PelmModel>(J(R"({"id":"m2","object":null,"pricing":null})"));
  ASSERT_TRUE(bare);
  // A member that was absent and one that was null both come out as null. The round trip above is
  // exact only because its model carries every listed member.
  EXPECT_EQ(json::write(json::encode(*bare)),
            R"({"billing_unit":null,"capabilities":null,"contract_url":null,"display_name":null,)"
            R"("id":"m2","model_type":null,"object":null,"owned_by":null,"pricing":null})");
}

TEST(CatalogRecords, DecodeFailures) {
  // Only `id` is required. A null `id` is refused with a different message from a missing one,
  // while the null `object` and `pricing` of the bare entry above decode.
  const std::pair<const char*, const char*> models[] = {
      {R"({"object":"model"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"m","display_name":5})", "invalid type: integer `5`, expected a string"},
      {R"(["m"])", "invalid type: sequence, expected struct PelmModel"},
  };
  for (const auto& [text, message] : models) {
    auto model = json::decode<PelmModel>(J(text));
    ASSERT_FALSE(model) << text;
    EXPECT_EQ(model.error().message(), message) << text;
  }
  // default, method and input_types may be left out but may not be null. In the last row an empty
  // status object counts as a status that is present, so its own required member is reported,
  // without naming the status around it.
  const std::pair<const char*, const char*> operations[] = {
      {R"({"operation":"g","path":"/p","default":null})", "invalid type: null, expected a boolean"},
      {R"({"operation":"g","path":"/p","method":null})", "invalid type: null, expected a string"},
      {R"({"operation":"g","path":"/p","input_types":null})",
       "invalid type: null, expected a sequence"},
      {R"({"operation":"g"})", "missing field `path`"},
      {R"({"operation":"g","path":"/p","status":{}})", "missing field `path_template`"},
  };
  for (const auto& [text, message] : operations) {
    auto operation = json::decode<PelmOperation>(J(text));
    ASSERT_FALSE(operation) << text;
    EXPECT_EQ(operation.error().message(), message) << text;
  }
}

TEST(ResponseText, ShapesOfText) {
  // Elements without text are skipped when an array is joined: "a", null and {"content":"b"} give
  // "ab". An empty text counts as none, so an object with an empty "text" falls through to its
  // "content". An array whose elements all lack text gives none, not an empty string.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("hi")", "hi"},
      {R"("")", std::nullopt},
      {R"(["a",null,{"content":"b"}])", "ab"},
      {R"([null,"",{}])", std::nullopt},
      {R"({"text":"","content":"c","value":"v"})", "c"},
      {R"({"value":["x",{"text":"y"}]})", "xy"},
      {R"({"other":"x"})", std::nullopt},
      {"12", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(response_text(J(text)), expected) << text;
  }
}

TEST(StreamDeltaText, PathsInOrder) {
  // A path that finds no text is passed over, whether its value is empty, as in the second row, or
  // its index lies beyond an empty array, as with "choices":[]. A value found on a path may itself
  // be an array, whose texts are joined: "m1" and "m2" give "m1m2".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"choices":[{"delta":{"content":"a","text":"b"}}]})", "a"},
      {R"({"choices":[{"delta":{"content":"","text":"b"}}]})", "b"},
      {R"({"choices":[{"message":{"content":[{"text":"m1"},{"text":"m2"}]}}]})", "m1m2"},
      {R"({"candidates":[{"content":{"parts":[{"text":"g"}]}}]})", "g"},
      {R"({"candidates":[{"content":{"text":"g2"}}]})", "g2"},
      {R"({"choices":[],"text":"top"})", "top"},
      {R"({"delta":{"text":"d"},"token":"t"})", "d"},
      {R"({"token":"t"})", "t"},
      {R"({"choices":[{"delta":{}}]})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(stream_delta_text(J(text)), expected) << text;
  }
}

TEST(ServerSentEvents, Separators) {
  // The position is the offset where the blank line begins: "data: a" is seven characters long. In
  // the third row LF LF stands earlier, at 1, yet the CR LF pair at 4 wins because it is searched
  // for first in the whole buffer. A single line end, even at the end of the buffer, closes no
  // event.
  const std::pair<std::string_view, std::optional<SseSeparator>> cases[] = {
      {"data: a\n\ndata: b", SseSeparator{7, 2}},
      {"data: a\r\n\r\nb", SseSeparator{7, 4}},
      {"x\n\ny\r\n\r\nz\r\n\r\n", SseSeparator{4, 4}},
      {"data: a\r\ndata: b\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [buffer, expected] : cases) {
    EXPECT_EQ(split_sse_events(buffer), expected) << buffer;
  }
}

TEST(ServerSentEvents, PayloadsOfAWholeBody) {
  // Line ends are mixed on purpose, and one data line is indented. Each data line gives its own
  // payload, even where several follow one another without a blank line between them.
  const std::string body =
      "event: message\r\n"
      "data: {\"token\":\"a\"}\r\n\r\n"
      "  data:   not json  \n\n"
      ": comment\n"
      "data:\n"
      "data: \"s\"\n"
      "data: [DONE]\n";
  std::vector<std::string> written;
  for (const Value& payload : event_stream_payloads(body))
    written.push_back(json::write(payload));
  EXPECT_EQ(written,
            (std::vector<std::string>{R"({"token":"a"})", R"({"text":"not json"})", R"("s")"}));
  EXPECT_TRUE(is_stream_data_payload("x"));
  EXPECT_FALSE(is_stream_data_payload(""));
  EXPECT_FALSE(is_stream_data_payload("[DONE]"));
  EXPECT_TRUE(is_non_blank(" m "));
  // The no-break space lies outside ASCII and still counts as white space here.
  EXPECT_FALSE(is_non_blank(" \t\u00a0"));
}

TEST(ModelCatalog, DataOrModelsArray) {
  // "models" is read only when "data" is absent: an empty "data" array gives an empty catalog, and
  // a null or an object under "data" is an error even with a good "models" beside it. One bad
  // entry fails the whole catalog, so the good entry "a" in the last row is not returned.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"data":[{"id":"a"},{"id":"b"}]})", "a b"},
      {R"({"models":[{"id":"c"}]})", "c"},
      {R"({"data":[],"models":[{"id":"c"}]})", ""},
      {R"({"data":{"id":"a"},"models":[{"id":"c"}]})",
       "PelmAPI response error: model_catalog_array_missing"},
      {R"({"data":null})", "PelmAPI response error: model_catalog_array_missing"},
      {R"([{"id":"a"}])", "PelmAPI response error: model_catalog_array_missing"},
      {R"({"data":[{"id":"a"},{"name":"b"}]})", "PelmAPI response error: missing field `id`"},
  };
  for (const auto& [text, expected] : cases) {
    auto models = parse_model_catalog(J(text));
    // Success and failure are folded into one string, ids joined by spaces or the error's display,
    // so that one table covers both. An empty catalog shows as the empty string.
    std::string got;
    if (models) {
      for (const auto& model : *models)
        got += (got.empty() ? "" : " ") + model.id;
    } else {
      got = models.error().display();
    }
    EXPECT_EQ(got, expected) << text;
  }

  PelmCacheDocument document;
  document.etag = "\"v1\"";
  document.fetched_at = 1700000000;
  document.value = J(R"({"data":[{"id":"a"}],"object":"list"})");
  auto result = model_catalog_result_from_document(document, true);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->models.size(), 1u);
  // raw keeps the whole answer, including the "object" member that the parsed models do not carry.
  EXPECT_EQ(result->raw, document.value);
  EXPECT_EQ(result->etag, "\"v1\"");
  EXPECT_EQ(result->fetched_at, 1700000000u);
  EXPECT_TRUE(result->from_cache);
  document.value = J("{}");
  // A document can be a whole cache file and still hold no catalog, so the conversion has to be
  // checked even for a cached copy.
  EXPECT_FALSE(model_catalog_result_from_document(document, false));
}

TEST(ModelContract, NeedsOperations) {
  auto contract =
      contract_operations(J(R"({"id":"m","operations":[{"operation":"g","path":"/"}]})"));
  ASSERT_TRUE(contract);
  // The operation above names no method, and decoding fills in POST.
  EXPECT_EQ(contract->operations.at(0).method, "POST");
  // An empty list decodes without complaint and is refused by a separate check, hence the code in
  // place of a decoder message. An answer that does not decode at all keeps the decoder's text
  // behind the same response error prefix.
  EXPECT_EQ(contract_operations(J(R"({"id":"m","operations":[]})")).error().display(),
            "PelmAPI response error: model_contract_operations_missing");
  EXPECT_EQ(contract_operations(J(R"([{"id":"m"}])")).error().display(),
            "PelmAPI response error: invalid type: sequence, expected struct PelmModelContract");
}

TEST(ResponseEtag, OnlyPrintableValues) {
  // Header names match in either case. One byte outside printable ASCII and tab empties the whole
  // tag; it is not cut or cleaned. A missing header gives the same empty string, so callers cannot
  // tell the two apart.
  const std::pair<net::Headers, const char*> cases[] = {
      {{{"Content-Type", "x"}, {"etag", "W/\"a b\"\t"}}, "W/\"a b\"\t"},
      {{{"ETag", "\"caf\xc3\xa9\""}}, ""},
      {{{"ETag", "\"a\x01\""}}, ""},
      {{}, ""},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(response_etag(headers), expected);
  }
}

TEST(AsyncTasks, StateIdentifierAndStatusPath) {
  const Value answer = J(R"({"status":"","state":null,"data":{"task_status":"running","n":0}})");
  // The first two paths lead to an empty text and a null, and the third to nothing, so the search
  // ends at the fourth. data.n comes too late to be looked at.
  const std::vector<std::string> paths{"status", "state", "missing", "data.task_status", "data.n"};
  const auto state = status_state(answer, paths);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->first, "data.task_status");
  EXPECT_EQ(state->second, "running");
  const std::vector<std::string> none{"status", "state"};
  EXPECT_FALSE(status_state(answer, none));

  // {job_ref} is replaced because it is the last segment of the identifier path data.job_ref. The
  // number goes in as its JSON text, 42.
  EXPECT_EQ(async_task_id("/v1/jobs/{job_ref}?id={id}&t={task_id}", "data.job_ref", 42),
            "/v1/jobs/42?id=42&t=42");
  // A text identifier goes in as it stands, without quotes and with its slash kept.
  EXPECT_EQ(async_task_id("/v1/{name}/{operation_name}", "name", "ops/7"), "/v1/ops/7/ops/7");
  // The path "a." has an empty last segment, so {x} matches no name and stays in the result.
  EXPECT_EQ(async_task_id("/t/{x}", "a.", J(R"({"k":1})")), R"(/t/{x})");
  EXPECT_EQ(async_task_id("/t/{task_id}", "id", J(R"({"k":1})")), R"(/t/{"k":1})");

  const std::vector<std::string> given{"a"};
  EXPECT_EQ(list_or_default(given, kDefaultStatusFields), given);
  EXPECT_EQ(list_or_default({}, kDefaultStatusFields),
            (std::vector<std::string>{"status", "state", "task_status", "done"}));
}

TEST(AsyncTasks, ProgressPercent) {
  // A value of at most 1 without "%" is a share: 0.45 gives 45 and 1 gives 100, while 1.5 is
  // already a percentage. "0.5%" stays 0.5 because of its sign. Above 100 the result is held at
  // 100, but a negative number gives none, not 0. Rounding to two decimals takes the half up:
  // 7.125 becomes 7.13.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {R"({"progress":"45%"})", 45},
      {R"({"progress":" 0.45 "})", 45},
      {R"({"progress":0.5})", 50},
      {R"({"progress":1})", 100},
      {R"({"progress":1.5})", 1.5},
      {R"({"progress":"150%"})", 100},
      {R"({"progress":"0.5%"})", 0.5},
      {R"({"progress":"+7.125"})", 7.13},
      {R"({"progress":-3})", std::nullopt},
      {R"({"progress":"abc"})", std::nullopt},
      {R"({"progress":"inf"})", std::nullopt},
      {R"({"progress":"5%%"})", 5},
      {R"({"progress":true})", std::nullopt},
      {R"({"progress":""})", std::nullopt},
      {R"({"percent":12,"data":{"progress":99}})", 12},
      {R"({"data":{"progressPercent":33.333}})", 33.33},
      {R"({"state":"done"})", std::nullopt},
  };
  // Its progress_fields is empty, which makes the reader use kDefaultProgressFields. There
  // "percent" comes before "data.progress", so 12 is taken and not 99.
  const PelmAsyncStatus defaults;
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read_progress_percent(J(text), defaults), expected) << text;
  }
  PelmAsyncStatus own;
  own.progress_fields = {"meta.pct"};
  // A list of its own replaces the defaults and is not added to them: "progress" is present with
  // 10, yet the answer is 20.
  EXPECT_EQ(read_progress_percent(J(R"({"progress":10,"meta":{"pct":"20"}})"), own), 20);
}

}  // namespace
}  // namespace pelm::sdk
