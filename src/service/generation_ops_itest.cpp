/*
 * Runs the generation-input and slot operations with the fixture's runtime and client, and checks
 * that the store's answers and error codes reach the caller unchanged. Each test creates its
 * project first, writes through an operation, and reads the result back through the matching list.
 */
#include "service/generation_ops.hpp"

#include <gtest/gtest.h>

#include "service/runtime_test_support.hpp"

namespace pelm::service {
namespace {

using namespace testing;
using GenerationOpsTest = RuntimeFixture;

TEST_F(GenerationOpsTest, InputsPassThroughToTheStore) {
  create("project_a", Value::object());
  records::GenerationInputRecord input{.id = "in_1",
                                       .project_id = "project_a",
                                       .scene_id = "scene_1",
                                       .node_id = "node_1",
                                       .input = Value{{"prompt", "p"}},
                                       .requested_at = "2025-03-01T08:15:30+00:00"};
  const auto stored = generation_inputs_append(*runtime_, client_, input);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->input, input.input);

  records::GenerationInputQuery query;
  query.project_id = "project_a";
  const auto listed = generation_inputs_list(*runtime_, client_, query);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "in_1");

  // A project id of one space is refused with an error code; it is not answered with an empty
  // list.
  query.project_id = " ";
  const auto blank = generation_inputs_list(*runtime_, client_, query);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "generation_input_project_required");
}

TEST_F(GenerationOpsTest, SlotsKeepTheStoreRevisionRules) {
  create("project_a", Value::object());
  records::GenerationSlotSave save;
  save.project_id = "project_a";
  save.definition_id = "def";
  save.instance_key = "k";
  save.capability = "image";
  save.object_binding = Value::object();
  save.input = Value::object();
  save.prompt = Value("p");
  save.references = Value::array();
  save.readiness_status = "ready";
  // The first save leaves base_revision as the record's default and creates the slot at revision
  // 0.
  const auto created = workbench_slots_save(*runtime_, client_, save);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->revision, 0);

  // The slot stands at revision 0, so a save based on 4 is a conflict. The next save, based on 0,
  // succeeds and gives 1, which shows that the refused one did not raise the revision.
  save.base_revision = 4;
  const auto stale = workbench_slots_save(*runtime_, client_, save);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "generation_slot_revision_conflict");

  save.base_revision = 0;
  const auto next = workbench_slots_save(*runtime_, client_, save);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->revision, 1);

  records::GenerationSlotQuery query;
  query.project_id = "project_a";
  const auto listed = workbench_slots_list(*runtime_, client_, query);
  ASSERT_TRUE(listed);
  // Two accepted saves with the same definition and instance key leave one row, at the later
  // revision.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].revision, 1);
}

}  // namespace
}  // namespace pelm::service
