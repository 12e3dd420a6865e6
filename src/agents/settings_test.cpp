/*
 * Checks the lenient settings readers on texts written in the tests, so no home folder is needed.
 * The model readers append to a list that the caller owns; the tests compare its ids in order,
 * because order and the skipping of repeats are part of the result. Larger inputs sit in tables
 * that one loop walks, with the input streamed into the failure text to tell the cases apart. The
 * claude test applies several documents to one snapshot, which is how a later file overrides an
 * earlier one.
 */
#include "agents/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::agents {
namespace {

using records::LocalAgentModelRecord;
using namespace std::string_literals;

// Keeps list order, so that one comparison checks the count, the order and the absence of repeats
// together.
std::vector<std::string> ids(const std::vector<LocalAgentModelRecord>& models) {
  std::vector<std::string> out;
  for (const auto& model : models)
    out.push_back(model.id);
  return out;
}

using json::testing::json_of;

// Four calls leave two models. The spelling that came first stays, with its label and description:
// "GPT-5" finds "gpt-5" listed and changes nothing.
TEST(AddAgentModel, TrimsAndSkipsEmptyOrRepeatedIds) {
  std::vector<LocalAgentModelRecord> models;
  add_agent_model(models, "  gpt-5  ", " GPT 5 ", "d1");
  add_agent_model(models, "GPT-5", "again", "d2");  // same id in other letters
  add_agent_model(models, " \t ", "blank", "d3");   // no id
  add_agent_model(models, "o3", "   ", "d4");       // no label: the id
  // An ASSERT, since the lines below index the list and must not run on a shorter one.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "gpt-5");
  EXPECT_EQ(models[0].label, "GPT 5");
  EXPECT_EQ(models[0].description, "d1");
  EXPECT_EQ(models[1].label, "o3");
  // Compares addresses: the finder points into the list itself, so its answer holds only until the
  // vector next reallocates.
  EXPECT_EQ(find_agent_model(models, "O3"), &models[1]);
  EXPECT_EQ(find_agent_model(models, "o4"), nullptr);
}

// The value starts after the first "=", so "a=b" stays whole. Quotes come off the ends only: in
// the case with "# note" the leading quote goes, while the one before the note stays because the
// text no longer ends there.
TEST(TomlLineValue, ScansLinesNotTables) {
  const struct {
    std::string text;
    std::string key;
    // Without a value when no line has the key, which must match whole: "model" is found neither
    // in "model_provider" nor in "models".
    std::optional<std::string> value;
  } cases[] = {
      {"model = \"gpt-5\"\n", "model", "gpt-5"},
      {"  model='o3'  \r\n", "model", "o3"},
      {"# model = \"commented\"\nmodel = x\n", "model", "x"},
      {"model =\nmodel = \"\"\nmodel = later\n", "model", "later"},  // empty values passed over
      {"[profiles.a]\nmodel = \"in-a-section\"\n", "model", "in-a-section"},
      {"model_provider = \"p\"\n", "model", std::nullopt},
      {"models = \"m\"\n", "model", std::nullopt},
      {"base_url = \"https://x/v1\" # note\n", "base_url", "https://x/v1\" # note"},
      {"model = \"'both'\"\n", "model", "both"},
      {"wire_api = \"a=b\"\n", "wire_api", "a=b"},
      {"no equals sign\n", "no equals sign", std::nullopt},
      {"", "model", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toml_line_value(c.text, c.key), c.value) << c.text;
}

// Six entries give two models. The id is read only when there is no slug: the entry with slug 7 is
// dropped although its id is a text. The last "GPT-5" repeats the first entry in other letters.
TEST(CatalogModels, SlugOrIdWithLabelsAndDescriptions) {
  std::vector<LocalAgentModelRecord> models;
  add_catalog_models(json_of(R"({"models": [
      {"slug": "gpt-5", "id": "ignored", "display_name": "GPT-5", "label": "ignored",
       "description": "fast"},
      {"id": "o3", "label": "O3"},
      {"display_name": "no id"},
      {"slug": 7, "id": "not-a-text-slug"},
      {"id": "GPT-5"},
      "not an object"
  ]})"),
                     models);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "gpt-5");
  EXPECT_EQ(models[0].label, "GPT-5");
  // The entry's own description follows a fixed prefix; an entry without one gets a fixed text
  // instead, as the second model shows.
  EXPECT_EQ(models[0].description, "CC-Switch ???? ? fast");
  EXPECT_EQ(models[1].id, "o3");
  EXPECT_EQ(models[1].label, "O3");
  EXPECT_EQ(models[1].description, "CC-Switch ??????");

  // Neither an object under "models" nor a list at the root counts as a catalog, so the two models
  // from before remain alone.
  add_catalog_models(json_of(R"({"models": {"slug": "x"}})"), models);
  add_catalog_models(json_of(R"([{"slug": "x"}])"), models);
  EXPECT_EQ(models.size(), 2u);
}

TEST(SwitcherModels, ScansTheRawBytesForModelSettings) {
  const struct {
    // Raw bytes, not text: the case with \x00 needs the s suffix, or the string would end there
    // and lose "second". The U+0085 case is split into two literals because a following b would be
    // read as part of the hex escape.
    std::string bytes;
    std::vector<std::string> found;
  } cases[] = {
      {"model = \"gpt-5-codex\"\n", {"gpt-5-codex"}},
      // as stored inside a JSON text in the database: escaped quotes
      {R"({"config":"model = \"kimi-k2\"\nbase_url = \"x\""})", {"kimi-k2"}},
      {"model = deepseek-chat\n", {"deepseek-chat"}},
      {"\x01\xffmodel = \"a.b_c-1\"\x00model = \"second\""s, {"a.b_c-1", "second"}},
      {"model = \"x\"", {}},  // one byte: too short
      {"model = \"" + std::string(64, 'm') + "\"", {std::string(64, 'm')}},
      {"model = \"" + std::string(65, 'm') + "\"", {}},  // too long
      {"model = \"no-end", {}},                          // no terminator before the end
      {"model = \"two words\"", {"two"}},                // a blank ends the token
      {"model = \"gpt/5\"", {}},                         // "/" is not a slug character
      {"model = \"caf\xc3\xa9\"", {}},                   // non-ASCII
      {"model = \"a\xc2\x85"
       "b\"",
       {}},  // U+0085 ends the token after one byte
      {"xmodel = \"ok-1\" model = \"OK-1\"", {"ok-1"}},
  };
  for (const auto& c : cases) {
    // A new list for each case, since a model left from an earlier one would make the same slug
    // count as a repeat.
    std::vector<LocalAgentModelRecord> models;
    add_switcher_models(c.bytes, models);
    EXPECT_EQ(ids(models), c.found) << c.bytes;
    for (const auto& model : models) {
      EXPECT_EQ(model.label, model.id);
      EXPECT_EQ(model.description, "CC-Switch ??? Provider ??slug");
    }
  }
}

// A name that is present with null or a number still hides its fallback, so "s1" and "key" go
// unused there. In the two-document case "opus" is listed before "m1" although "env" is written
// first: the order of the list does not follow the order of the text.
TEST(ClaudeSettings, ModelEnvironmentAndCredential) {
  const struct {
    std::vector<std::string> files;
    std::optional<std::string> active_model;
    std::vector<std::string> models;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
  } cases[] = {
      {{R"({"model": "opus"})"}, "opus", {"opus"}, std::nullopt, std::nullopt},
      {{R"({"env": {"ANTHROPIC_MODEL": "m1", "ANTHROPIC_DEFAULT_SONNET_MODEL": "s1",
                    "ANTHROPIC_BASE_URL": "https://proxy", "ANTHROPIC_AUTH_TOKEN": "tok",
                    "ANTHROPIC_API_KEY": "key"}})"},
       "m1",
       {"m1"},
       "https://proxy",
       "tok"},
      // the second name only when the first is absent
      {{R"({"env": {"ANTHROPIC_DEFAULT_SONNET_MODEL": "s1", "ANTHROPIC_API_KEY": "key"}})"},
       "s1",
       {"s1"},
       std::nullopt,
       "key"},
      {{R"({"env": {"ANTHROPIC_MODEL": null, "ANTHROPIC_DEFAULT_SONNET_MODEL": "s1",
                    "ANTHROPIC_AUTH_TOKEN": 5, "ANTHROPIC_API_KEY": "key"}})"},
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt},
      // "model" wins over the environment's model; a later file overwrites the credential
      {{R"({"env": {"ANTHROPIC_MODEL": "m1", "ANTHROPIC_AUTH_TOKEN": "first"}, "model": "opus"})",
        R"({"env": {"ANTHROPIC_AUTH_TOKEN": "second"}, "model": "haiku"})"},
       "haiku",
       {"opus", "m1", "haiku"},
       std::nullopt,
       "second"},
      {{R"({"env": "not an object", "model": 3})", "[]"},
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Shared by the documents of one case and applied in their order, so "haiku" and "second"
    // replace the earlier values while the model list keeps growing.
    AgentConfigSnapshot snapshot;
    for (const auto& file : c.files)
      apply_claude_settings(json_of(file), snapshot);
    EXPECT_EQ(snapshot.active_model, c.active_model) << c.files.front();
    EXPECT_EQ(ids(snapshot.models), c.models) << c.files.front();
    EXPECT_EQ(snapshot.base_url, c.base_url) << c.files.front();
    EXPECT_EQ(snapshot.api_key, c.api_key) << c.files.front();
    // Claude documents leave this field unset in every case here.
    EXPECT_FALSE(snapshot.wire_api);
  }
}

}  // namespace
}  // namespace pelm::agents
