#pragma once
// The parts of the service runtime that the storage code works with, gathered so that the code
// below the operations can be driven by tests without a whole runtime.

#include "assets/importer.hpp"
#include "base/time.hpp"
#include "store/workspace_store.hpp"

namespace pelm::storage {

struct StorageParts {
  const store::WorkspaceStore& store;
  assets::AssetCasImporter& importer;  // its root's parent is the storage root
  const time::Clock& clock;
};

}  // namespace pelm::storage
