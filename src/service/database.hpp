#pragma once
// Opening the workspace database at start-up.

#include <string_view>

#include "base/error.hpp"
#include "service/config.hpp"
#include "store/workspace_store.hpp"

namespace pelm::service {

inline constexpr std::string_view kCreateDatabaseParent = "create_database_parent";  // :<folder>
inline constexpr std::string_view kOpenDatabase = "open_database";                   // :<path>
inline constexpr std::string_view kConfigureDatabaseBusyTimeout = "configure_database_busy_timeout";

// Creates the database's folder, opens (or creates) the file read-write, sets a 5-second busy
// timeout and runs the schema. Errors: "create_database_parent:<folder>",
// "open_database:<path>", "configure_database_busy_timeout" (the underlying error as cause),
// or the schema's own error.
Result<store::WorkspaceStore> open_workspace_database(const DesktopServiceConfig& config,
                                                      store::StoreSeams seams = {});

}  // namespace pelm::service
