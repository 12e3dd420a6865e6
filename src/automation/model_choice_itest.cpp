/*
 * Runs the model choice against a runtime fixture, filling the two catalog sources by hand: the
 * cached bundle directly, the snapshot through the workspace store. Each test starts with a fresh
 * fixture, so both sources are empty until the test sets them. The cases cover the fit rule, the
 * precedence of explicit model, cache and snapshot, and the two errors.
 */
#include "automation/model_choice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/runtime.hpp"
#include "service/runtime_test_support.hpp"
#include "service/session_ops.hpp"
#include "store/workspace_state.hpp"

namespace pelm::automation {
namespace {

using json::Value;

// The parts of a model that the choice looks at. The defaults, no type and null capabilities, fit
// no named capability, so a case states only what should match.
struct Model {
  std::string id;
  std::optional<std::string> type = std::nullopt;
  Value capabilities = nullptr;
};

records::PelmModelMetadataBundle bundle_of(const std::vector<Model>& models) {
  records::PelmModelMetadataBundle bundle;
  bundle.base_url = "https://api.example.test";
  bundle.refreshed_at = "2025-03-01T08:15:30+00:00";
  for (const Model& m : models) {
    records::PelmModel model;
    model.id = m.id;
    model.model_type = m.type;
    model.capabilities = m.capabilities;
    bundle.models.push_back(std::move(model));
  }
  return bundle;
}

class ModelChoiceTest : public service::testing::RuntimeFixture {
 protected:
  Result<std::string> choose(std::string_view model, std::string_view capability) const {
    return model_for_capability(*runtime_, model, capability);
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return; a failure ends this
  // helper, not the calling test.
  void store_snapshot(const Value& value) const {
    ASSERT_TRUE(
        store::save_workspace_state(runtime_->store, service::kModelMetadataStateKey, -1, value));
  }
};

TEST_F(ModelChoiceTest, FirstModelWhoseTypeOrCapabilitiesFitElseTheFirst) {
  struct Case {
    std::vector<Model> models;
    std::string capability;
    std::string expected;
  };
  // In most rows a non-fitting "img" stands first, so that falling back to the first model cannot
  // pass for a match. The "music" row is the reverse: neither model fits, and "img" is expected as
  // the fallback. "TEXT" reaches "bot" through its "chat" member, as that model has no type.
  const std::vector<Case> cases = {
      {{{"img", "Image-Gen"}, {"llm", "Large-Language"}}, "text", "llm"},
      {{{"img", "Image-Gen"}, {"bot", std::nullopt, Value{{"chat", Value::object()}}}},
       "TEXT",
       "bot"},
      {{{"img", "image"}, {"writer", "", Value{{"text", true}}}}, "Text", "writer"},
      {{{"img", "image"}, {"voice", "TTS-v2"}}, "TTS", "voice"},
      {{{"img", "image"}, {"clip", std::nullopt, Value{{"video", 1}}}}, "video", "clip"},
      {{{"img", "image"}, {"clip", "video"}}, "music", "img"},
      {{{"img", "image"}, {"chat", "chat"}}, "text", "chat"},
  };
  for (const Case& c : cases) {
    runtime_->model_metadata.bundle = bundle_of(c.models);
    // A blank model counts as none, which sends the choice to the bundle just set.
    auto chosen = choose("  ", c.capability);
    ASSERT_TRUE(chosen) << c.capability;
    EXPECT_EQ(*chosen, c.expected) << c.capability;
  }
}

// Neither cache nor snapshot is filled, so any look at the catalog would fail with the metadata
// error.
TEST_F(ModelChoiceTest, ExplicitModelIsTakenTrimmedWithoutAnyCatalog) {
  auto chosen = choose(" my-model\t", "image");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "my-model");
}

TEST_F(ModelChoiceTest, StoredSnapshotServesWhenTheCacheIsEmptyAndStaysOutOfIt) {
  EXPECT_EQ(choose("", "image").error().message(), kModelMetadataUnavailable);

  store_snapshot(records::encode_pelm_model_metadata_bundle(bundle_of({{"stored", "image"}})));
  auto chosen = choose("", "image");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "stored");
  // Reading the snapshot must leave the cache empty.
  EXPECT_FALSE(runtime_->model_metadata.bundle);

  // The cache wins over the snapshot.
  runtime_->model_metadata.bundle = bundle_of({{"cached", "image"}});
  // The snapshot naming "stored" is still in the store, so "cached" proves the order of the two
  // sources.
  EXPECT_EQ(choose("", "image").value_or(""), "cached");
}

TEST_F(ModelChoiceTest, UnreadableSnapshotOrEmptyCatalogFail) {
  // A value with only a schema version is no usable bundle, and gives the same error as having no
  // snapshot.
  store_snapshot(Value{{"schemaVersion", 3}});
  EXPECT_EQ(choose("", "image").error().message(), kModelMetadataUnavailable);

  // A cached bundle without models is still a bundle, so the error changes from missing metadata
  // to no model for the capability.
  runtime_->model_metadata.bundle = bundle_of({});
  EXPECT_EQ(choose("", "image").error().message(), kModelForCapabilityUnavailable);
}

}  // namespace
}  // namespace pelm::automation
