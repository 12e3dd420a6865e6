#pragma once
// What an edit changed: the difference between two states of a scene, or between two render
// plans of the same view, small enough to send after every edit instead of the whole document
// or plan.
//
// A list of records with ids (nodes, edges, planned nodes, planned edges) is told as
// {"removed": [ids], "set": [records]} when the records it kept stayed in their order and the
// new ones came at its end (as every command leaves it): the receiver drops the removed ids,
// puts each record of "set" in the place of the record with its id, and appends the others in
// the order given. Any other change of the list is told as {"all": [records]}.
//
// Thread safety: pure functions of their arguments.

#include "json/json.hpp"
#include "scene/document.hpp"
#include "scene/render_plan.hpp"

namespace pelm::scene {

// {"members": {...}, "dropped": [...], "nodes": list change, "edges": list change}: the
// document's other members whose values differ ("members", with their new values) or that
// `after` no longer has ("dropped", their names), and the changes of the two lists.
Value scene_change(const SceneDocument& before, const SceneDocument& after);

// {"members": {...}, "nodes": list change, "edges": list change}: every member of `after`
// other than the two lists, and the changes of the lists (planned nodes by their node's id).
Value render_plan_change(const SceneRenderPlan& before, const SceneRenderPlan& after);

// The "members" of render_plan_change for a plan `after`.
Value render_plan_members(const SceneRenderPlan& after);

}  // namespace pelm::scene
