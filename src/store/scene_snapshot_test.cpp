/*
 * Runs is_newer_scene_snapshot over a table of scene pairs, each with the verdict it must give. A
 * row reaches the one test body as its parameter; the body parses the JSON texts and compares the
 * answer. Rows share no state, so a new rule needs only a new row.
 */
#include "store/scene_snapshot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "json/test_support.hpp"

namespace pelm::store {
namespace {

using json::testing::json_of;

struct NewerCase {
  const char* name;
  std::optional<const char*> current;  // none: no current scene
  const char* incoming;
  bool newer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NewerCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NewerCase& c, std::ostream* os) {
  *os << c.name;
}

class IsNewerSceneSnapshotTest : public ::testing::TestWithParam<NewerCase> {};

TEST_P(IsNewerSceneSnapshotTest, Decides) {
  const NewerCase& c = GetParam();
  const json::Value incoming = json_of(c.incoming);
  // No current scene is passed as a null pointer, which is not the same as an empty object: for an
  // incoming {} the first expects true and the second false.
  if (c.current) {
    const json::Value current = json_of(*c.current);
    EXPECT_EQ(is_newer_scene_snapshot(&current, incoming), c.newer);
  } else {
    EXPECT_EQ(is_newer_scene_snapshot(nullptr, incoming), c.newer);
  }
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores. In fraction_is_not_a_revision the 2.0 counts as -1, so the current 1 wins. In
// utf8_bytes_compare_unsigned the JSON reader decodes the escape to a text whose first UTF-8 byte
// is 195, above the 122 of z; compared as signed chars it would be negative and lose.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsNewerSceneSnapshotTest,
    ::testing::Values(
        NewerCase{"no_current", std::nullopt, R"({})", true},
        NewerCase{"higher_revision", R"({"revision":3})", R"({"revision":4})", true},
        NewerCase{"lower_revision", R"({"revision":4})", R"({"revision":3})", false},
        NewerCase{"revision_beats_time", R"({"revision":4,"updatedAt":"2030"})",
                  R"({"revision":5,"updatedAt":"2000"})", true},
        NewerCase{"same_revision_same_time", R"({"revision":2,"updatedAt":"t"})",
                  R"({"revision":2,"updatedAt":"t"})", true},
        NewerCase{"same_revision_later_time", R"({"revision":2,"updatedAt":"2025-01-02"})",
                  R"({"revision":2,"updatedAt":"2025-01-03"})", true},
        NewerCase{"same_revision_earlier_time", R"({"revision":2,"updatedAt":"2025-01-03"})",
                  R"({"revision":2,"updatedAt":"2025-01-02"})", false},
        NewerCase{"prefix_is_smaller", R"({"updatedAt":"2025-01-01T00"})",
                  R"({"updatedAt":"2025-01-01"})", false},
        NewerCase{"neither_has_anything", R"({})", R"({})", false},
        NewerCase{"current_untimed_incoming_timed", R"({})", R"({"updatedAt":"x"})", true},
        NewerCase{"incoming_untimed", R"({"updatedAt":"x"})", R"({})", false},
        NewerCase{"current_unrevisioned_incoming_zero", R"({})", R"({"revision":0})", true},
        NewerCase{"current_zero_incoming_unrevisioned", R"({"revision":0})", R"({})", false},
        NewerCase{"fraction_is_not_a_revision", R"({"revision":1})", R"({"revision":2.0})", false},
        NewerCase{"beyond_int64_is_not_a_revision", R"({"revision":1})",
                  R"({"revision":18446744073709551615})", false},
        NewerCase{"text_revision_counts_as_none", R"({"revision":"9"})", R"({"revision":0})", true},
        NewerCase{"both_negative_untimed_incoming_greater", R"({"revision":-5})",
                  R"({"revision":-2})", true},
        NewerCase{"both_negative_timed_compare_time", R"({"revision":-5,"updatedAt":"b"})",
                  R"({"revision":-2,"updatedAt":"a"})", false},
        NewerCase{"non_string_time_is_empty", R"({"updatedAt":5})", R"({"updatedAt":"a"})", true},
        NewerCase{"current_not_an_object", R"([1])", R"({"revision":0})", true},
        NewerCase{"utf8_bytes_compare_unsigned", R"({"updatedAt":"z"})",
                  R"({"updatedAt":"\u00e9"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelm::store
