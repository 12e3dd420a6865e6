#pragma once
// The workspace database schema, run on every start.

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace pelm::store {

// The schema batch: WAL journal, foreign keys on, synchronous NORMAL, then every table and
// index created when missing, and the obsolete index assets_hash_path_unique dropped. Existing
// rows are never touched.
extern const char* const kProjectSchemaSql;

// Runs the schema batch and hands the connection back. On failure the connection is closed
// and the error reads "initialize_project_schema", SQLite's error as its cause.
Result<sqlite::Connection> initialize_project_schema(sqlite::Connection connection);

}  // namespace pelm::store
