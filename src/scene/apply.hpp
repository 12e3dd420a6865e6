#pragma once
// Applying scene commands: one command turns a document into the next.

#include "base/time.hpp"
#include "scene/command.hpp"
#include "scene/document.hpp"
#include "scene/validation.hpp"

namespace pelm::scene {

// Carries out `command` on a copy of `document`, validates the copy, then raises its revision
// by 1 and sets its `updatedAt` to the clock's time (RFC 3339). `document` itself is never
// changed: a failure of the command, of a step of a batch or of the validation returns the
// error and nothing else. A document whose revision cannot be raised any more fails with
// "scene_revision_overflow".
SceneResult<SceneDocument> apply_scene_command(const SceneDocument& document,
                                               const SceneCommand& command,
                                               const time::Clock& clock = *time::system_clock());

// The step that carries out one command on a working copy, batches included, without
// validating it or touching its revision. On failure the working copy may be half edited and
// is meant to be dropped.
SceneResult<void> apply_scene_command_in_place(SceneDocument& working, const SceneCommand& command);

}  // namespace pelm::scene
