/*
 * Checks that an encoded workspace state entry lists its members by name, nested ones too: `b`
 * goes in before `a` and comes out after.
 */
#include "records/workspace_state.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "json/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;

TEST(WorkspaceStateRecord, WritesMembersInNameOrder) {
  WorkspaceStateRecord state{"tasks", json_of(R"({"b":[],"a":null})"), -1, "u"};
  EXPECT_EQ(json::write(encode(state)),
            R"({"key":"tasks","revision":-1,"updatedAt":"u","value":{"a":null,"b":[]}})");
}

}  // namespace
}  // namespace pelm::records
