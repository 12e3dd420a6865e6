/*
 * Passes single projects and lists of full or summary records on to json::encode.
 */
#include "records/projects.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Value encode_project_record(const ProjectRecord& record) {
  // Resolves to the ProjectRecord overload below, already declared in the header.
  return encode(record);
}

Value encode(const ProjectRecord& record) {
  return json::encode(record);
}
Value encode(const std::vector<ProjectRecord>& list) {
  return json::encode(list);
}
Value encode(const std::vector<ProjectSummaryRecord>& list) {
  return json::encode(list);
}

}  // namespace pelm::records
