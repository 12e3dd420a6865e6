// Which slots a tick takes, over a table of slot heads and settings.
#include "automation/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelm::automation {
namespace {

// Called with "committed" and "ready", this gives a slot that is due under the default
// configuration. The fields it doesn't name keep their defaults, so a case that needs run_now_open
// or bound_node_missing sets it on the returned copy.
store::GenerationSlotHead head(std::string edit, std::string readiness, std::string capability,
                               bool has_result = false) {
  return store::GenerationSlotHead{.id = "s",
                                   .project_id = "p",
                                   .definition_id = "d",
                                   .revision = 3,
                                   .edit_status = std::move(edit),
                                   .readiness_status = std::move(readiness),
                                   .capability = std::move(capability),
                                   .instance_key = "node",
                                   .operation = std::nullopt,
                                   .has_result = has_result};
}

TEST(SlotDue, ATickTakesSavedReadySlotsWithoutAResultOfAListedCapability) {
  records::AutomationConfiguration defaults;
  records::AutomationConfiguration images;
  // The blanks and capital are deliberate: the slot's "IMAGE " must match " Image ", so neither
  // side can be compared as written, while "video" must still miss.
  images.capabilities = {" Image "};
  records::AutomationConfiguration drafts_too;
  // The same draft slot is refused under the defaults and due here, so this flag alone decides
  // that pair.
  drafts_too.require_committed = false;
  store::GenerationSlotHead storyboard = head("committed", "ready", "image");
  // Only the operation differs from the first row's slot, so it alone must keep the slot out.
  storyboard.operation = "storyboard.analyzeScript";
  store::GenerationSlotHead run_now_open = head("committed", "ready", "image");
  run_now_open.run_now_open = true;
  store::GenerationSlotHead node_gone = head("committed", "ready", "image");
  // Paired with drafts_too below: lifting the commit requirement must not let a slot without its
  // node through.
  node_gone.bound_node_missing = true;

  struct Case {
    const char* name;
    store::GenerationSlotHead slot;
    // A reference, so the configurations must outlive the table; the slot is held by value.
    const records::AutomationConfiguration& configuration;
    bool due;
  };
  const Case cases[] = {
      {"committed, ready, no result", head("committed", "ready", "image"), defaults, true},
      {"capability in the list, case and blanks aside", head("committed", "ready", "IMAGE "),
       images, true},
      {"capability not in the list", head("committed", "ready", "video"), images, false},
      {"draft", head("draft", "ready", "image"), defaults, false},
      {"draft where commits are not required", head("draft", "ready", "image"), drafts_too, true},
      {"blocked", head("committed", "blocked", "image"), defaults, false},
      {"pending", head("committed", "pending", "image"), defaults, false},
      {"with a stored result", head("committed", "ready", "image", true), defaults, false},
      {"storyboard analysis", storyboard, defaults, false},
      {"a Run now of its revision open", run_now_open, defaults, false},
      {"bound to a canvas node that is gone", node_gone, drafts_too, false},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace tells which row failed; EXPECT_EQ lets the
    // remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_due(c.slot, c.configuration), c.due);
  }
}

}  // namespace
}  // namespace pelm::automation
