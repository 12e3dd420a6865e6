/*
 * Runs the request building from end to end on small JSON texts: helpers decode a text into an
 * operation or a contract, the functions under test work on it, and the results are compared with
 * exact expected values. A helper notes a decoding failure and hands back an empty value, so a
 * broken contract shows up as a failed check. The texts themselves must parse, since J takes the
 * parsed value without a check of its own.
 */
#include "sdk/task_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

using json::Value;

using testing::J;

PelmOperation operation_of(std::string_view text) {
  auto operation = json::decode<PelmOperation>(J(text));
  // gtest evaluates the streamed message only when the check fails, so error() is not asked of a
  // good result.
  EXPECT_TRUE(operation) << operation.error().message();
  return operation ? *operation : PelmOperation{};
}

PelmMediaInput medium(std::string kind, std::string url,
                      std::optional<std::string> mime = std::nullopt) {
  PelmMediaInput input;
  input.kind = std::move(kind);
  input.url = std::move(url);
  input.mime_type = std::move(mime);
  return input;
}

// One row of the body table. `operation` is a bare JSON fragment without outer braces or a leading
// comma, and `body` is the exact text written out, with members in byte order of their names, so
// "Ingredients_images" stands before "extra_images".
struct BodyCase {
  const char* name;
  const char* operation;  // the members after "operation" and "path"
  const char* model;
  std::vector<PelmMediaInput> media;
  const char* parameters;
  const char* body;
};

TEST(BuildTaskRequest, EveryShape) {
  // In the row on bound parameters, "size" goes to parameters.size beside the template's "n", and
  // "steps" to options.steps through "path". "ignored" has a binding that is no text, so it lands
  // as a plain member; "absent" has no given value and writes nothing; "junk" is no object and is
  // passed over. In the row with two images, "image" and "Image" count as one kind, so u1 leads
  // and u2 is the one extra.
  const BodyCase cases[] = {
      {"plain body", "", "m1", {}, "{}", R"({"model":"m1","prompt":"a cat"})"},
      {"parameters come after the model, the prompt after the parameters",
       "",
       "m1",
       {},
       R"({"model":"m2","prompt":"x","seed":7})",
       R"({"model":"m2","prompt":"a cat","seed":7})"},
      {"example body with a text input",
       R"("request_examples":[{"body":{"input":""}}])",
       "m1",
       {},
       "{}",
       R"({"input":"a cat","model":"m1"})"},
      {"example with an object input",
       R"("request_examples":[{"input":{"voice":"x"}}])",
       "m1",
       {},
       "{}",
       R"({"input":{"voice":"x"},"model":"m1","prompt":"a cat"})"},
      {"first object example; a body that is no object is dropped",
       R"("request_examples":["text",{"body":"nope","x":1},{"y":2}])",
       "m1",
       {},
       "{}",
       R"({"model":"m1","prompt":"a cat"})"},
      {"bound, unbound and path-named parameters",
       R"("request_examples":[{"parameters":{"n":1}}],"ui_schema":{"parameters":[)"
       R"({"name":"size","binding":"parameters.size"},{"name":"steps","path":"options.steps"},)"
       R"({"name":"ignored","binding":5},{"name":"absent","binding":"q"},"junk"]})",
       "m1",
       {},
       R"({"size":"1024x1024","steps":20,"ignored":1,"a.b[1]":true,"style":"v"})",
       R"({"a":{"b":[null,true]},"ignored":1,"model":"m1","options":{"steps":20},)"
       R"("parameters":{"n":1,"size":"1024x1024"},"prompt":"a cat","style":"v"})"},
      {"chat: the last user message gets the prompt",
       R"("request_examples":[{"messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":"old"}]}])",
       "m1",
       {},
       "{}",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"a cat","role":"user"}],)"
       R"("model":"m1"})"},
      {"chat: a user message is appended",
       R"("request_examples":[{"messages":[{"role":"system","content":"be brief"}]}])",
       "m1",
       {},
       "{}",
       R"({"messages":[{"content":"be brief","role":"system"},{"content":"a cat","role":"user"}],)"
       R"("model":"m1"})"},
      {"chat with media",
       R"("request_examples":[{"messages":[]}])",
       "m1",
       {medium("IMAGE", "u1"), medium("audio", "u2"), medium("clip", "u3")},
       "{}",
       R"({"messages":[{"content":[{"text":"a cat","type":"text"},)"
       R"({"image_url":{"url":"u1"},"type":"image_url"},{"audio_url":{"url":"u2"},"type":"audio_url"},)"
       R"({"type":"video_url","video_url":{"url":"u3"}}],"role":"user"}],"model":"m1"})"},
      {"gemini image operation: instances become contents",
       R"("output_types":["IMAGE"],"request_examples":[{"instances":[{"prompt":""}],)"
       R"("parameters":{"sampleCount":1}}])",
       "Gemini-2.5-Flash-Image",
       {},
       "{}",
       R"({"contents":[{"parts":[{"text":"a cat"}],"role":"user"}],)"
       R"("model":"Gemini-2.5-Flash-Image","parameters":{"sampleCount":1}})"},
      {"contents: the last user element gets the parts",
       R"("request_examples":[{"contents":[{"role":"user","parts":"old"},{"role":"model","parts":[]}]}])",
       "veo",
       {medium("image", "u1", "image/jpeg"), medium("video", "u2")},
       "{}",
       R"({"contents":[{"parts":[{"text":"a cat"},{"fileData":{"fileUri":"u1","mimeType":"image/jpeg"}},)"
       R"({"fileData":{"fileUri":"u2","mimeType":"video/*"}}],"role":"user"},)"
       R"({"parts":[],"role":"model"}],"model":"veo"})"},
      {"contents: parts of other elements become lists",
       R"("request_examples":[{"contents":[{"role":"system","parts":"be brief"},{"role":"tool","parts":5}]}])",
       "m1",
       {},
       "{}",
       R"({"contents":[{"parts":[{"text":"be brief"}],"role":"system"},{"parts":[],"role":"tool"},)"
       R"({"parts":[{"text":"a cat"}],"role":"user"}],"model":"m1"})"},
      {"instances: a first element that is no object is replaced",
       R"("request_examples":[{"instances":["x","y"]}])",
       "m1",
       {medium("image", "u1")},
       "{}",
       R"({"instances":[{"image_url":"u1","prompt":"a cat"}],"model":"m1"})"},
      {"role-tagged input",
       R"("request_examples":[{"input":[{"role":"developer","content":"d"}]}])",
       "m1",
       {medium("image", "u1")},
       "{}",
       R"({"input":[{"content":"d","role":"developer"},{"content":[{"text":"a cat","type":"input_text"},)"
       R"({"image_url":{"url":"u1"},"type":"image_url"}],"role":"user"}],"model":"m1"})"},
      {"an input list without roles is no conversation",
       R"("request_examples":[{"input":["a"]}])",
       "m1",
       {},
       "{}",
       R"({"input":["a"],"model":"m1","prompt":"a cat"})"},
      {"gemini family without a shape",
       "",
       "gemini-pro",
       {medium("audio", "u3")},
       "{}",
       R"({"contents":[{"parts":[{"text":"a cat"},{"fileData":{"fileUri":"u3","mimeType":"audio/*"}}],)"
       R"("role":"user"}],"model":"gemini-pro"})"},
      {"two images in named members",
       "",
       "m1",
       {medium("image", "u1"), medium("Image", "u2")},
       "{}",
       R"({"Ingredients_images":["u1","u2"],"extra_images":["u2"],"first_image_url":"u1",)"
       R"("image_urls":["u1","u2"],"images":["u1","u2"],"ingredients_images":["u1","u2"],)"
       R"("model":"m1","prompt":"a cat"})"},
      {"one video where the example lists videos",
       R"("request_examples":[{"videos":["old1","old2"],"extra_videos":["z"]}])",
       "m1",
       {medium("video", "u4")},
       "{}",
       R"({"extra_videos":[],"model":"m1","prompt":"a cat","videos":["u4"]})"},
      {"one medium of each kind",
       "",
       "m1",
       {medium("audio", "u3"), medium("video", "u2"), medium("image", "u1"), medium("doc", "u9")},
       "{}",
       R"({"audio_url":"u3","image_url":"u1","model":"m1","prompt":"a cat","video_url":"u2"})"},
  };
  for (const auto& c : cases) {
    std::string operation = R"({"operation":"generate","path":"/v1/generate")";
    // The comma is added only for a filled fragment; with an empty one it would leave a trailing
    // comma, which is not valid JSON.
    if (*c.operation != '\0') operation += std::string(",") + c.operation;
    operation += "}";
    auto body =
        build_task_request(operation_of(operation), c.model, "a cat", c.media, J(c.parameters));
    // Stops the table, since the next line reads the body; a wrong body there is only noted, and
    // the rows after it still run.
    ASSERT_TRUE(body) << c.name << ": " << body.error().display();
    // Comparing the whole text also catches members that should not be there, such as "instances"
    // left beside "contents".
    EXPECT_EQ(json::write(*body), c.body) << c.name;
  }
}

TEST(BuildTaskRequest, ABlankPromptFailsFirstAndAPromptIsUsedUntrimmed) {
  const PelmOperation operation =
      operation_of(R"({"operation":"g","path":"/p","request_examples":[{"messages":[]}]})");
  // The last one is the ideographic space U+3000, so the blank test has to know more than ASCII
  // spaces.
  for (const char* prompt : {"", " \t\n", "\u3000"}) {
    auto body = build_task_request(operation, "m1", prompt, {}, J("{}"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), SdkError::invalid_configuration("prompt_required"));
  }
  // With no example the body starts empty, and the prompt goes to "prompt", where its outer spaces
  // can be compared.
  auto body = build_task_request(operation_of(R"({"operation":"g","path":"/p"})"), "m1", " cat ",
                                 {}, J("{}"));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["prompt"], " cat ");
}

PelmModelContract contract_of(std::string_view operations) {
  auto contract = json::decode<PelmModelContract>(
      J(std::string(R"({"id":"m1","operations":)") + std::string(operations) + "}"));
  EXPECT_TRUE(contract) << contract.error().message();
  return contract ? *contract : PelmModelContract{};
}

// Flattens success and failure into one text, the operation's name or the error's display, so one
// comparison covers both and shows the error when a choice fails.
std::string chosen(const SdkResult<OperationRef>& result) {
  return result ? result->get().operation : result.error().display();
}

TEST(SelectOperation, ByNameDefaultAndOutputKind) {
  // The order matters: "a" comes first and makes images but is no default, while "b" and "c" are
  // both defaults, of different kinds. This separates a match by kind from a match by place.
  const PelmModelContract contract =
      contract_of(R"([{"operation":"a","path":"/a","output_types":["image"]},)"
                  R"({"operation":"b","path":"/b","default":true,"output_types":["video"]},)"
                  R"({"operation":"c","path":"/c","default":true,"output_types":["Image"]}])");
  // "c" wins over the earlier "a" because it is a default of that kind; "IMAGE" matches "Image"
  // since case is ignored.
  EXPECT_EQ(chosen(select_operation(contract, "IMAGE", std::nullopt)), "c");
  EXPECT_EQ(chosen(select_operation(contract, "video", std::nullopt)), "b");
  // No operation makes audio, so the choice falls to the first default.
  EXPECT_EQ(chosen(select_operation(contract, "audio", std::nullopt)), "b");
  EXPECT_EQ(chosen(select_operation(contract, "video", "a")), "a");
  // Names, unlike kinds, are matched with case, and a miss does not fall back on a default.
  EXPECT_EQ(chosen(select_operation(contract, "video", "A")),
            "PelmAPI response error: operation_not_available:A");
  EXPECT_EQ(chosen(find_operation(contract, std::nullopt)), "b");

  const PelmModelContract only_image =
      contract_of(R"([{"operation":"x","path":"/x","output_types":["image"]}])");
  // With neither a matching kind nor a default, the first operation is taken.
  EXPECT_EQ(chosen(select_operation(only_image, "video", std::nullopt)), "x");

  const PelmModelContract empty = contract_of("[]");
  // Only an empty list fails when no name is given; each of the two functions then reports its own
  // error.
  EXPECT_EQ(chosen(select_operation(empty, "video", std::nullopt)),
            "PelmAPI response error: operation_kind_unavailable:video");
  EXPECT_EQ(chosen(find_operation(empty, std::nullopt)),
            "PelmAPI response error: operation_not_available:<default>");
}

TEST(MediaInputsSpec, LimitsFromUiSchemaRequestSchemaAndInputTypes) {
  // In the third row the UI list gives video 2 and image 1; items without a kind, without a count
  // or with -3 change nothing. The schema's 5 under "video_image_list" then raises both image and
  // video, and the 3 under "reference_images" does not lower the image limit. "AUDIO" among the
  // input types ensures at least 1 for audio. In the last row an explicit 0 ends as 1, since
  // "image" is an input type.
  const struct {
    const char* members;
    MediaLimits limits;
  } cases[] = {
      {"", {}},
      {R"("request_schema":{"properties":{"image_urls":{"type":"array","maxItems":4}}})",
       {.image = 4}},
      {R"("ui_schema":{"media_inputs":[{"kind":"Video","max_items":2},{"kind":"image","max_items":1},)"
       R"({"kind":"audio"},{"max_items":9},{"kind":"image","max_items":-3}]},)"
       R"("request_schema":{"allOf":[{"properties":{"video_image_list":{"maxItems":5}}}],)"
       R"("properties":{"reference_images":{"maxItems":3},"audio_clips":{"maxItems":1.5}}},)"
       R"("input_types":["AUDIO","image","text"])",
       {.image = 5, .audio = 1, .video = 5}},
      {R"("ui_schema":{"media_inputs":[{"kind":"image","max_items":0}]},"input_types":["image"])",
       {.image = 1}},
  };
  for (const auto& c : cases) {
    std::string operation = R"({"operation":"g","path":"/p")";
    if (*c.members != '\0') operation += std::string(",") + c.members;
    operation += "}";
    // Compares the three limits at once through the defaulted operator, so a kind that should stay
    // 0 is checked too.
    EXPECT_EQ(media_inputs_spec(operation_of(operation)), c.limits) << c.members;
  }
}

}  // namespace
}  // namespace pelm::sdk
