#pragma once
// The workspace-state operations. They sit with the storage code because the earlier front
// end's global bucket key is kept in step with the text records: reading it runs the legacy
// import first, and saving it links its text entries to their record files. Both block.
//
// Thread safety: the requests and records here are plain values; a copy may be used from any
// thread, one object from one thread at a time.
// The operations may run on any thread, concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "records/workspace_state.hpp"
#include "service/handle.hpp"

namespace pelm::storage {

struct WorkspaceGetStateRequest {
  std::string key;
};

struct WorkspaceSaveStateRequest {
  std::string key;
  json::Value value;
  std::int64_t expected_revision = -1;  // -1: the key is not stored yet
};

// workspace.getState (ProjectsRead): the entry, or none. For the global bucket key the legacy
// import runs first; its outcome does not affect the read.
Result<std::optional<records::WorkspaceStateRecord>> workspace_get_state(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const WorkspaceGetStateRequest& request);

// workspace.saveState (ProjectsWrite): the saved entry. A value saved under the global bucket
// key is first passed through the text-record sync, and what the sync answers is saved.
Result<records::WorkspaceStateRecord> workspace_save_state(
    const service::DesktopServiceRuntime& runtime, std::string_view client_id,
    const WorkspaceSaveStateRequest& request);

}  // namespace pelm::storage
