/*
 * Checks the compact text of a commit result and the decoding of operation lists, which succeeds
 * for the whole list or fails with one message.
 */
#include "records/scene_persistence.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::failure_of;
using testing::FailureCase;

TEST(ScenePersistenceCommitResult, WritesMembersInNameOrder) {
  // Filled by declared position: 7 is the snapshot revision, 2 the count of inserted operations.
  ScenePersistenceCommitResult commit{"project_1", "scene_1", 7, 2};
  EXPECT_EQ(json::write(encode(commit)),
            R"({"insertedOperations":2,"projectId":"project_1","sceneId":"scene_1",)"
            R"("snapshotRevision":7})");
}

TEST(ScenePersistenceOperation, ListFailsAtTheFirstBadElement) {
  // One element is an object with named members, the other an array in declared order, where the
  // fourth value, 2, is the next revision. Both forms must decode.
  auto ok = decode_scene_persistence_operations(
      json_of(R"([{"operationId":"o1","sceneId":"s","baseRevision":0,"nextRevision":1,)"
              R"("operations":[{"type":"node.delete","id":"n"}],"createdAt":"t"},)"
              R"(["o2","s",1,2,[],"t"]])"));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].operations, std::vector<Value>{json_of(R"({"type":"node.delete","id":"n"})")});
  EXPECT_EQ((*ok)[1].operation_id, "o2");
  EXPECT_EQ((*ok)[1].next_revision, 2);

  // The messages carry no line or column because the input is already a parsed value. In the first
  // case a good element precedes the bad one, yet the list as a whole fails.
  const FailureCase cases[] = {
      {R"([["o1","s",0,1,[],"t"],{"operationId":"o2","sceneId":"s","baseRevision":1,)"
       R"("nextRevision":2,"operations":[]}])",
       "missing field `createdAt`"},
      {R"([["o1","s",0,1,{},"t"]])", "invalid type: map, expected a sequence"},
      {R"([["o1","s",0,1,[]]])",
       "invalid length 5, expected struct ScenePersistenceOperation with 6 elements"},
      {R"({"operations":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(decode_scene_persistence_operations(json_of(c.input))), c.message)
        << c.input;
  }
  // An empty array is a valid batch and gives an empty list, not an error.
  auto empty = decode_scene_persistence_operations(json_of("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace pelm::records
