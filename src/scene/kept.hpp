#pragma once
// A scene kept by its editor and edited in place: each command changes the kept document where
// it touches it, is checked where it touched it, and is told as what changed (scene_change's
// form) from what it did, not by comparing two whole documents. After edits, the render plan of
// the view last planned is brought up to date from the nodes and edges the edits touched, and
// told as what changed (render_plan_change's form).
//
// The answers are those of the whole-document roads, byte for byte: apply_scene_command then
// scene_change, and build_scene_render_plan then render_plan_change. Shapes those roads handle
// and the quick ones do not (a document that is not valid, a node given another id, an id
// removed and added again) take the whole-document roads.
//
// Thread safety: none; a document and its track are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "json/json.hpp"
#include "scene/command.hpp"
#include "scene/document.hpp"
#include "scene/render_plan.hpp"
#include "scene/validation.hpp"

namespace pelm::scene {

// What is known of a kept document besides the document itself.
struct SceneTrack {
  bool valid = false;    // the document passes validate_scene_document
  bool planned = false;  // the members below tell every edit since the last plan
  // One mark per node of the document: 1 for a node added or changed since the last plan.
  std::vector<std::uint8_t> node_marks;
  // How many edges of the document at the last plan are still in it (at the start of the list).
  std::size_t planned_edges = 0;
  // Ids of the nodes and edges removed since the last plan.
  std::vector<std::string> removed_nodes;
  std::vector<std::string> removed_edges;
};

// The track of a document about to be kept: validates it once.
SceneTrack track_scene(const SceneDocument& document);

// apply_scene_command on the kept document itself: on success the document is the new one
// (revision raised, `updatedAt` set) and the answer is scene_change(old, new); on failure the
// error is apply_scene_command's and the document is exactly as it was.
SceneResult<Value> apply_kept_scene_command(SceneDocument& document, SceneTrack& track,
                                            const SceneCommand& command,
                                            const time::Clock& clock = *time::system_clock());

// The document was planned whole for a view (build_scene_render_plan): edits count from here.
void scene_planned(SceneTrack& track, const SceneDocument& document);

struct NextRenderPlan {
  SceneRenderPlan plan;
  Value change;  // render_plan_change(previous, plan)
};

// The plan of the document for the view of `previous` (made with `camera` and `viewport`, for
// this document as it was at the last plan) and what changed since `previous`. Counts edits
// from here on.
NextRenderPlan next_scene_render_plan(const SceneDocument& document, SceneTrack& track,
                                      SceneRenderPlan previous, const SceneCamera& camera,
                                      const RenderViewport& viewport);

}  // namespace pelm::scene
