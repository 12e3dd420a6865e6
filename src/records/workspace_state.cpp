/*
 * Gives other code one compiled JSON encoder for workspace state entries.
 */
#include "records/workspace_state.hpp"

#include "json/decode.hpp"

namespace pelm::records {

Value encode(const WorkspaceStateRecord& record) {
  return json::encode(record);
}

}  // namespace pelm::records
