#include "records/projects.hpp"

namespace pelm::records {

Value encode_project_record(const ProjectRecord& record) {
  return json::encode(record);
}

}  // namespace pelm::records
