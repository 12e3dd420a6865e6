#pragma once
// The parts of the service runtime that the storage code works with, gathered so that the code
// below the operations can be driven by tests without a whole runtime. The time comes from the
// store's clock, the runtime's one clock.

#include "assets/importer.hpp"
#include "store/workspace_store.hpp"

namespace pelm::storage {

// A view for the length of one call, on that call's thread; the runtime (or a test) owns what it
// names, and the parts it names are thread-safe.
struct StorageParts {
  const store::WorkspaceStore& store;
  assets::AssetCasImporter& importer;  // its root's parent is the storage root
};

}  // namespace pelm::storage
