#pragma once
// Every workspace store operation.

#include "store/assets.hpp"             // IWYU pragma: export
#include "store/generation.hpp"         // IWYU pragma: export
#include "store/outbox.hpp"             // IWYU pragma: export
#include "store/projects.hpp"           // IWYU pragma: export
#include "store/scene_persistence.hpp"  // IWYU pragma: export
#include "store/scene_snapshot.hpp"     // IWYU pragma: export
#include "store/schema.hpp"             // IWYU pragma: export
#include "store/workbench_runs.hpp"     // IWYU pragma: export
#include "store/workspace_state.hpp"    // IWYU pragma: export
#include "store/workspace_store.hpp"    // IWYU pragma: export
