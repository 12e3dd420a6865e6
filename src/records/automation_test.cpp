/*
 * Checks how the automation settings fall back to their defaults and which inputs are refused.
 * Both tests run a table of JSON texts through decode_automation_configuration, comparing either
 * all five members or the error text.
 */
#include "records/automation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;

TEST(AutomationConfiguration, EveryMemberHasADefault) {
  // Repeats the default capabilities in order, so changing the defaults in the struct means
  // changing this list too.
  const std::vector<std::string> all{"text", "multimodal", "image", "video", "tts", "music"};
  struct Case {
    const char* json;
    std::uint64_t max_concurrent;
    std::uint64_t max_retries;
    std::vector<std::string> capabilities;
    bool require_committed;
    bool pause_on_failure;
  };
  // Read::Default also covers a short array: [5] sets max_concurrent alone and the other four keep
  // their defaults. An empty capabilities list is a given value and replaces the default one.
  const Case cases[] = {
      {"{}", 3, 2, all, true, true},
      {"[]", 3, 2, all, true, true},
      {R"({"maxRetries":0})", 3, 0, all, true, true},
      {R"({"capabilities":[],"pauseOnFailure":false,"other":1})", 3, 2, {}, true, false},
      {R"([5])", 5, 2, all, true, true},
      {R"([1, 4, ["image"], false])", 1, 4, {"image"}, false, true},
      {R"([1, 4, ["image"], false, false])", 1, 4, {"image"}, false, false},
  };
  for (const auto& c : cases) {
    auto r = decode_automation_configuration(json_of(c.json));
    // ASSERT_TRUE ends the test on a failed decode, before the lines below dereference r.
    ASSERT_TRUE(r.has_value()) << c.json << ": " << failure_of(r);
    EXPECT_EQ(r->max_concurrent, c.max_concurrent) << c.json;
    EXPECT_EQ(r->max_retries, c.max_retries) << c.json;
    EXPECT_EQ(r->capabilities, c.capabilities) << c.json;
    EXPECT_EQ(r->require_committed, c.require_committed) << c.json;
    EXPECT_EQ(r->pause_on_failure, c.pause_on_failure) << c.json;
  }
}

TEST(AutomationConfiguration, NullIsRefusedForEveryMember) {
  // A default stands in for a missing member, not for null. The array with six elements is one
  // longer than the five members.
  const FailureCase cases[] = {
      {R"({"capabilities":null})", "invalid type: null, expected a sequence"},
      {R"({"maxConcurrent":null})", "invalid type: null, expected usize"},
      {R"({"requireCommitted":null})", "invalid type: null, expected a boolean"},
      {R"([null])", "invalid type: null, expected usize"},
      {R"({"maxRetries":-1})", "invalid value: integer `-1`, expected usize"},
      {R"([1,2,[],true,true,6])", "invalid length 6, expected fewer elements in array"},
      {R"("auto")", "invalid type: string \"auto\", expected struct AutomationConfiguration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(decode_automation_configuration(json_of(c.input))), c.message) << c.input;
  }
}

}  // namespace
}  // namespace pelm::records
