#pragma once
// Workspace state: revisioned JSON values under keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/value_fwd.hpp"
#include "records/workspace_state.hpp"
#include "store/workspace_store.hpp"

namespace pelm::store {

// Failure codes.
inline constexpr std::string_view kWorkspaceRevisionConflict = "workspace_revision_conflict";
inline constexpr std::string_view kWorkspaceSaveReadbackMissing = "workspace_save_readback_missing";

Result<std::optional<records::WorkspaceStateRecord>> get_workspace_state(
    const WorkspaceStore& store, std::string_view key);

// The revision stored under `key` without reading its value (which may be large); none when
// the key is absent.
Result<std::optional<std::int64_t>> get_workspace_state_revision(const WorkspaceStore& store,
                                                                 std::string_view key);

// Stores `value` under `key`: a new key needs `expected_revision` -1 and gets revision 0; an
// existing one needs its stored revision and gets the next. Anything else fails with
// "workspace_revision_conflict"; "workspace_save_readback_missing" when the row is gone.
Result<records::WorkspaceStateRecord> save_workspace_state(const WorkspaceStore& store,
                                                           std::string_view key,
                                                           std::int64_t expected_revision,
                                                           const json::Value& value);
// The same save for a writer that has the value as its column text and needs only the new
// revision (the read-back reads the revision alone, not the value): `value_json` must be the
// text serialize_repository_json writes for the value (compact, objects in name order), such
// as json::write_sorted makes straight from a record.
Result<std::int64_t> save_workspace_state_text(const WorkspaceStore& store, std::string_view key,
                                               std::int64_t expected_revision,
                                               const std::string& value_json);

}  // namespace pelm::store
