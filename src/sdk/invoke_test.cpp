/*
 * Runs check_media_limits over one table of calls. Each row decodes an operation from JSON, pairs
 * it with a model name, an output kind and a list of media, and compares the answer, written as
 * text, with the outcome the row expects. Several rows share an operation that takes one image, so
 * that the model, the output kind or the media decides between them.
 */
#include "sdk/invoke.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "sdk/test_support.hpp"

namespace pelm::sdk {
namespace {

using testing::J;

// Gives identical copies of one input, so a row picks just the spelling of the kind and the number
// of items.
std::vector<PelmMediaInput> inputs_of_kind(std::string_view kind, std::size_t count) {
  PelmMediaInput input;
  input.kind = std::string(kind);
  input.url = "https://cdn.example.com/m";
  return std::vector<PelmMediaInput>(count, input);
}

TEST(MediaLimits, DeclaredLimitsAndTheVideoFamilyException) {
  struct Case {
    const char* name;
    std::string operation;  // the members after "operation" and "path"
    std::string model;
    std::string kind;
    std::vector<PelmMediaInput> media;
    // After its code an error reads kind:given/allowed, so three images against a limit of one
    // give "media_limit_exceeded:image:3/1".
    std::string outcome;  // "ok" or the error
  };
  // Naming a kind in input_types, with no ui_schema entry for it, declares a limit of one; the
  // rows that expect 3/1 rest on this.
  const std::string one_image = R"("operation":"gen","path":"/v1/gen","input_types":["image"])";
  const std::vector<Case> cases = {
      {"kind video in capitals raises the image limit for the family", one_image, "Google-VEO-3",
       "VIDEO", inputs_of_kind("image", 3), "ok"},
      {"up to ten", one_image, "veo-3", "video", inputs_of_kind("Image", 11),
       "media_limit_exceeded:image:11/10"},
      {"not for another kind of output", one_image, "veo-3", "image", inputs_of_kind("image", 3),
       "media_limit_exceeded:image:3/1"},
      {"the family named by the operation", R"("operation":"Veo-Fast","path":"/v1/gen",
       "input_types":["image"])",
       "m", "video", inputs_of_kind("image", 3), "ok"},
      {"or by its path", R"("operation":"gen","path":"/v1/VEO/gen","input_types":["image"])", "m",
       "video", inputs_of_kind("image", 3), "ok"},
      {"outside the family the declared limit holds", one_image, "vid-3", "video",
       inputs_of_kind("image", 3), "media_limit_exceeded:image:3/1"},
      {"a larger declared limit stays", R"("operation":"gen","path":"/v1/gen",
       "ui_schema":{"media_inputs":[{"kind":"image","max_items":12}]})",
       "veo-3", "video", inputs_of_kind("image", 12), "ok"},
      {"a kind without a declared limit", one_image, "m", "audio", inputs_of_kind("AUDIO", 1),
       "media_limit_exceeded:audio:1/0"},
      {"a kind named by the input types", R"("operation":"gen","path":"/v1/gen",
       "input_types":["audio"])",
       "m", "audio", inputs_of_kind("audio", 1), "ok"},
      {"a kind outside image, audio and video", one_image, "m", "image",
       inputs_of_kind("document", 1), "media_limit_exceeded:document:1/0"},
      {"no media", R"("operation":"gen","path":"/v1/gen")", "m", "image", {}, "ok"},
  };
  for (const Case& c : cases) {
    auto operation = json::decode<PelmOperation>(J("{" + c.operation + "}"));
    // A failed decode has to end the test here, because the next statement dereferences operation.
    ASSERT_TRUE(operation) << c.name;
    const auto checked = check_media_limits(*operation, c.model, c.kind, c.media);
    EXPECT_EQ(checked ? "ok" : checked.error().display(), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace pelm::sdk
