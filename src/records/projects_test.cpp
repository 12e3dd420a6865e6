/*
 * Checks that a project and its summary are written as compact JSON with sorted member names,
 * whatever order the structs declare.
 */
#include "records/projects.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decode.hpp"
#include "json/json.hpp"
#include "json/test_support.hpp"
#include "records/test_support.hpp"

namespace pelm::records {
namespace {

using json::testing::json_of;
using testing::keys_of;

ProjectRecord sample_project() {
  ProjectRecord p;
  p.id = "project_1";
  p.name = "Poster";
  p.schema_version = 2;
  p.revision = 5;
  // Both levels have their keys out of name order, so the expected text shows that sorting reaches
  // nested objects too.
  p.document = json_of(R"({"title":"Poster","canvasScene":{"z":1,"a":2}})");
  p.created_at = "2024-01-01T00:00:00+00:00";
  p.updated_at = "2024-01-02T00:00:00.5+00:00";
  return p;
}

TEST(ProjectRecord, WritesMembersInNameOrder) {
  Value project = encode_project_record(sample_project());
  EXPECT_EQ(keys_of(project), (std::vector<std::string>{"createdAt", "document", "id", "name",
                                                        "revision", "schemaVersion", "updatedAt"}));
  EXPECT_EQ(json::write(project),
            R"({"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("document":{"canvasScene":{"a":2,"z":1},"title":"Poster"},"id":"project_1",)"
            R"("name":"Poster","revision":5,"schemaVersion":2,)"
            R"("updatedAt":"2024-01-02T00:00:00.5+00:00"})");

  // Values go in by declared position, so 2 is the schema version and 5 the revision. Swapping
  // those two members in the struct would still compile but change the text.
  ProjectSummaryRecord summary{"project_1", "Poster", 2, 5, "c", "u"};
  EXPECT_EQ(json::write(json::encode(summary)),
            R"({"createdAt":"c","id":"project_1","name":"Poster","revision":5,)"
            R"("schemaVersion":2,"updatedAt":"u"})");
}

}  // namespace
}  // namespace pelm::records
