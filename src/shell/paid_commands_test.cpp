/*
 * Runs a table of answers through `paid_result_summary` and compares each summary, as a JSON
 * value, with the one expected. The table sets the order of preference: a stored asset, then a
 * remote file, then text, then the whole answer as JSON. A fake name lookup stands in for the
 * store and records the ids it is asked for, so the test also checks how the lookup is used.
 */
#include "shell/paid_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/test_support.hpp"

namespace pelm::shell {
namespace {

using json::testing::json_of;

// What an end row records of an answer: the asset the host stored it as (with its type and its
// name when the store knows them), else the remote file it could not keep, else its text.
TEST(PaidCommandsTest, AnAnswersResultIsItsStoredAssetElseItsRemoteFileElseItsText) {
  struct Case {
    const char* name;
    const char* answer;
    const char* result;
  };
  // The first row carries an asset, a remote URL and a caption together, and the asset alone must
  // survive. The id 7 is a number, so that row falls through to its text.
  const Case cases[] = {
      {"a stored asset, named",
       R"({"model":"m","response":{"assetId":"a1","mime":"image/png",
           "remoteUrl":"https://cdn.example/out.png","text":"a caption"}})",
       R"({"assetId":"a1","mime":"image/png","name":"cat.png"})"},
      {"a stored asset the store does not name",
       R"({"response":{"assetId":"a2","url":"pelm-asset://a2"}})", R"({"assetId":"a2"})"},
      {"an asset id that is not a text", R"({"response":{"assetId":7,"text":"hi"}})",
       R"({"text":"hi"})"},
      {"a remote file it could not keep",
       R"({"response":{"mediaUrl":"https://cdn.example/out.png",
           "remoteUrl":"https://cdn.example/out.png","url":"https://cdn.example/out.png"}})",
       R"({"url":"https://cdn.example/out.png"})"},
      {"a remote file it could not keep, beside a text",
       R"({"response":{"remoteUrl":"https://cdn.example/out.png","text":"a caption",
           "url":"https://cdn.example/out.png"}})",
       R"({"url":"https://cdn.example/out.png"})"},
      {"an empty URL is none", R"({"response":{"remoteUrl":"","mediaUrl":"https://m.example/v"}})",
       R"({"url":"https://m.example/v"})"},
      {"a text answer with its record",
       R"({"response":{"outputText":"Hello","text":"Hello","textFileName":"r1.txt",
           "textFilePath":"/data/bucket/text/r1.txt"}})",
       R"({"text":"Hello"})"},
      {"an empty text, then the output text", R"({"response":{"outputText":"Hi","text":""}})",
       R"({"text":"Hi"})"},
      {"an answer that is a text", R"({"response":"plain words"})", R"({"text":"plain words"})"},
      {"any other answer, as JSON", R"({"response":{"ok":true}})", R"({"text":"{\"ok\":true}"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so ids asked for in one case cannot leak into the next.
    std::vector<std::string> asked;
    const json::Value result =
        paid_result_summary(json_of(c.answer), [&](std::string_view asset_id) {
          asked.emplace_back(asset_id);
          // Knows a1 only; for a2 the summary must leave `name` out.
          return asset_id == "a1" ? std::optional<std::string>("cat.png") : std::nullopt;
        });
    EXPECT_EQ(result, json_of(c.result));
    // An asset summary must come from exactly one lookup, made with the id it reports.
    if (result.contains("assetId")) {
      EXPECT_EQ(asked, std::vector<std::string>{result["assetId"].get<std::string>()});
    }
  }
}

}  // namespace
}  // namespace pelm::shell
