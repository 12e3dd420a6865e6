/*
 * Turns the configured database path into a ready workspace store. The steps depend on each other:
 * the folder must exist before the file can be created, and the connection is then moved through
 * the schema step into the store. The first failing step ends the sequence.
 */
#include "service/database.hpp"

#include <chrono>
#include <system_error>

#include "base/files.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace pelm::service {

namespace fs = std::filesystem;

Result<store::WorkspaceStore> open_workspace_database(const DesktopServiceConfig& config,
                                                      store::StoreSeams seams) {
  const fs::path& path = config.database_path;
  // A bare file name has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    files::create_folders(path.parent_path(), ec);
    if (ec) return fail(system_error(kCreateDatabaseParent, path.parent_path(), ec));
  }

  // The connection wants an absolute name; a relative data directory counts from the
  // working folder, as it would for any other file.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(system_error(kOpenDatabase, path, ec));
  auto connection = store::sqlite::Connection::open(absolute);
  if (!connection) {
    return fail(
        connection.error().wrap(Error::with_detail(kOpenDatabase, path.string()).message()));
  }

  // Set before the schema runs, so that its statements also wait for a lock held by another
  // connection instead of failing at once.
  if (auto timeout = connection->set_busy_timeout(std::chrono::seconds(5)); !timeout) {
    return fail(timeout.error().wrap(std::string(kConfigureDatabaseBusyTimeout)));
  }

  auto initialised = store::initialize_project_schema(std::move(*connection));
  if (!initialised) return fail_from(initialised);
  return store::new_workspace_store(std::move(*initialised), std::move(seams));
}

}  // namespace pelm::service
