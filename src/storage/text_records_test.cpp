/*
 * Checks the naming, body, extraction and parsing rules in memory, mostly through tables of inputs
 * and expected results. One fixed moment is passed wherever a time is needed, so names and time
 * lines can be written out in advance. The last test sends a request through the body writer and
 * the parser, which catches a label or heading changed on one side alone.
 */
#include "storage/text_records.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace pelm::storage {
namespace {

using namespace std::chrono;

// 2025-03-01T08:15:30+00:00
time::TimePoint fixed_now() {
  return sys_days{year{2025} / March / 1} + hours{8} + minutes{15} + seconds{30};
}

// The label is printed when a case fails, since several inputs hold blanks or control characters
// that are hard to recognise in output.
struct NameCase {
  const char* label;
  TextRecordRequest request;
  std::string expected;
};

TEST(TextRecordFileName, FollowsTheNamingRules) {
  // Expected in the "///" case: its slashes turn into underscores, stripping leaves nothing, and
  // the name is built from the time.
  const std::string millis = std::to_string(time::unix_millis(fixed_now()));
  const std::string hundred(100, 'a');
  // In the title with blanks, the space, slash and space become three underscores, while the one
  // made from the question mark is stripped from the end. The NUL case passes an explicit length
  // of 5, because a plain literal would stop at the NUL.
  const NameCase cases[] = {
      {"suffix removed and added back", {.file_name = "report.txt"}, "report.txt"},
      {"every trailing suffix removed", {.file_name = "a.txt.txt"}, "a.txt"},
      {"title with blanks, slash and question mark", {.title = "Q3 / plan?"}, "Q3___plan.txt"},
      {"only slashes", {.file_name = "///"}, "txt-" + millis + ".txt"},
      {"nothing given", {}, "text-request.txt"},
      {"blank file name falls to the id", {.id = "rec-1", .file_name = "  "}, "rec-1.txt"},
      {"id before title", {.id = "id9", .title = "title"}, "id9.txt"},
      {"cut to 96 characters", {.title = hundred}, std::string(96, 'a') + ".txt"},
      {"characters from U+00A0 up are kept", {.title = "报告 一"}, "报告_一.txt"},
      {"underscores then dots stripped", {.file_name = "__.hidden._"}, "hidden.txt"},
      {"control characters and NUL replaced", {.id = std::string("a\0b\tc", 5)}, "a_b_c.txt"},
      {"backslash and colon replaced", {.id = "C:\\x"}, "C__x.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_record_file_name(c.request, fixed_now()), c.expected) << c.label;
  }
}

TEST(TextRecordFileName, StaysWithinTheFileNameLimitOnACharacterBoundary) {
  // Exactly 96 characters, so the character limit removes nothing and the byte limit has to do the
  // cutting.
  std::string wide;
  for (int i = 0; i < 96; ++i)
    wide += "文";  // 3 bytes each: 288 bytes
  const std::string name = text_record_file_name({.title = wide}, fixed_now());
  EXPECT_LE(name.size(), kMaxFileNameBytes);
  EXPECT_TRUE(name.ends_with(".txt"));
  const std::string base = name.substr(0, name.size() - 4);
  // A remainder would mean that the cut went through the middle of a three-byte character.
  EXPECT_EQ(base.size() % 3, 0u);
  // The shortened name must be an unchanged beginning of the title, with no replacement characters
  // in it.
  EXPECT_EQ(base, wide.substr(0, base.size()));
}

TEST(TextRecordBody, WritesHeaderAndBlocks) {
  const std::string header_time = "时间: 2025-03-01T08:15:30+00:00";
  struct Case {
    const char* label;
    TextRecordRequest request;
    std::string expected;
  };
  // Optional parts disappear without leaving gaps: a blank title writes no line, and an empty
  // content writes no result heading. In the case where the content is already a record, the title
  // and prompt given beside it do not show up in the result.
  const Case cases[] = {
      {"all fields",
       {.id = "r1", .title = " T ", .model = "m", .prompt = "p", .content = "c"},
       "标题: T\n模型: m\n记录ID: r1\n" + header_time + "\n\n【请求内容】\np\n\n【生成结果】\nc"},
      {"content equal to the prompt",
       {.prompt = "same", .content = "same"},
       header_time + "\n\n【请求内容】\nsame"},
      {"empty content", {.prompt = "p", .content = ""}, header_time + "\n\n【请求内容】\np"},
      {"no prompt: the content alone follows",
       {.title = "  ", .content = "only"},
       header_time + "\n\nonly"},
      {"nothing at all", {}, header_time},
      {"content already a record",
       {.title = "T", .prompt = "p", .content = "x\n【生成结果】\ny"},
       "x\n【生成结果】\ny"},
      {"JSON content with a text member",
       {.content = R"({"text":"hello","x":1})"},
       header_time + "\n\nhello"},
      {"JSON prompt",
       {.prompt = R"({"userPrompt":"draw"})", .content = "done"},
       header_time + "\n\n【请求内容】\ndraw\n\n【生成结果】\ndone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_record_body(c.request, fixed_now()), c.expected) << c.label;
  }
}

TEST(ExtractPromptText, PicksThePromptOfAJsonRequest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A blank "prompt" gives way to "text", while a chosen value keeps its blanks. "aPROMPT" wins
  // over "zPrompt" although it is written second, because members are visited in name order. A
  // number is not usable text, so {"prompt":5} comes back as it was.
  const Case cases[] = {
      {"  plain text \n", "plain text"},
      {R"({"prompt":" keep blanks ","text":"t"})", " keep blanks "},
      {R"({"prompt":"  ","text":"t"})", "t"},
      {R"({"rawScript":"s","other":1})", "s"},
      {R"({"zPrompt":"z","aPROMPT":"a"})", "a"},
      {R"({"prompt":5})", R"({"prompt":5})"},
      {"{not json}", "{not json}"},
      {R"(["prompt"])", R"(["prompt"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_prompt_text(c.input), c.expected) << c.input;
}

TEST(ExtractOutputText, FindsTheGeneratedText) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  // Covers both provider shapes, nested wrappers and the precedence between members. Numbers are
  // skipped inside an array and yield nothing on their own. In the last case the choices are not
  // objects and "other" is not a known member, so there is no result.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}]})", "hi"},
      {R"(["a"," b ",3])", "a\nb"},
      {R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"y"}]}}]})", "x\ny"},
      {R"({"text":"  ","content":"c"})", "c"},
      {R"({"choices":[{"text":"t1"}],"data":"d"})", "t1"},
      {R"({"data":{"result":{"output_text":"deep"}}})", "deep"},
      {R"({"outputText":"first","text":"second"})", "first"},
      {R"("   ")", std::nullopt},
      {R"(42)", std::nullopt},
      {R"({"choices":[1,2],"other":"x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_output_text(json::Value::parse(c.json)), c.expected) << c.json;
  }
}

TEST(ParseTextRecordFile, ReadsHeaderAndSections) {
  const auto parsed = parse_text_record_file("标题: A\n【请求内容】\np1\np2\n【生成结果】\nr\n");
  EXPECT_EQ(parsed.title, "A");
  EXPECT_EQ(parsed.prompt, "p1\np2");
  EXPECT_EQ(parsed.output, "r");
  EXPECT_EQ(parsed.model, std::nullopt);
}

TEST(ParseTextRecordFile, LooseLinesBecomeTheOutputWithoutAResultBlock) {
  // Windows line endings must not leak into values. The model label has a blank value, so it sets
  // no field and does not become a loose line either.
  const auto parsed =
      parse_text_record_file("记录ID: r7\r\n模型:   \r\nfirst\r\n\r\n  second  \r\n时间:  t \r\n");
  EXPECT_EQ(parsed.record_id, "r7");
  EXPECT_EQ(parsed.model, std::nullopt);
  EXPECT_EQ(parsed.time, "t");
  // The blank line between the two is gone and the indentation of the second is kept, while its
  // trailing blanks fall to the final trim.
  EXPECT_EQ(parsed.output, "first\n  second");
  EXPECT_EQ(parsed.prompt, std::nullopt);
}

TEST(ParseTextRecordFile, ReadsBackWhatTheWriterWrites) {
  // The two-line prompt shows that line breaks within a section survive, and that the blank line
  // before the result heading does not end up in the prompt.
  const TextRecordRequest request{
      .id = "r1", .title = "T", .model = "m", .prompt = "ask\nmore", .content = "answer"};
  const auto parsed = parse_text_record_file(text_record_body(request, fixed_now()));
  EXPECT_EQ(parsed, (ParsedTextRecord{.title = "T",
                                      .model = "m",
                                      .record_id = "r1",
                                      .time = "2025-03-01T08:15:30+00:00",
                                      .prompt = "ask\nmore",
                                      .output = "answer"}));
}

}  // namespace
}  // namespace pelm::storage
