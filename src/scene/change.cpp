/*
 * Computes the difference between two scene documents or two render plans as JSON. Members outside
 * the lists are encoded from copies with empty lists, so their cost does not grow with the board.
 * Nodes and edges go through one template, list_change, which tries to describe the new list as
 * removals plus set records and falls back to sending the whole list when a receiver could not
 * rebuild the order from that.
 */
#include "scene/change.hpp"

#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

namespace pelm::scene {

namespace {

// The list change of `before` to `after` (see the header), records named by id_of, compared
// with same and written with encode.
template <class Item, class IdOf, class Same, class Encode>
Value list_change(const std::vector<Item>& before, const std::vector<Item>& after, IdOf id_of,
                  Same same, Encode encode) {
  // The fallback carries every record of the new list, so it is correct for any input, including
  // lists with duplicate ids.
  const auto whole = [&] {
    Value all = Value::array();
    for (const Item& item : after)
      all.push_back(encode(item));
    Value change = Value::object();
    change["all"] = std::move(all);
    return change;
  };
  // The keys are views into the ids of before, so id_of must return a view into the record itself,
  // never into a temporary.
  boost::unordered_flat_map<std::string_view, std::size_t> index;
  index.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    // With an id held twice, a receiver could not tell which record a removal or replacement
    // means.
    if (!index.emplace(id_of(before[i]), i).second) return whole();
  }
  std::vector<bool> kept(before.size(), false);
  boost::unordered_flat_set<std::string_view> added;
  Value set = Value::array();
  std::size_t last = 0;
  bool any_kept = false;
  for (const Item& item : after) {
    const std::string_view id = id_of(item);
    const auto found = index.find(id);
    if (found == index.end()) {
      // New ids must be distinct too, or the second record would overwrite the first at the
      // receiver instead of being appended.
      if (!added.insert(id).second) return whole();
      set.push_back(encode(item));
      continue;
    }
    // Position in the old list. For before [a,b,c] and after [c,a], c sets last to 2 and a is then
    // found at 0, so the whole list is sent.
    const std::size_t at = found->second;
    // A kept record after a new one, twice, or out of its order.
    if (!added.empty() || kept[at] || (any_kept && at < last)) return whole();
    kept[at] = true;
    last = at;
    any_kept = true;
    // An unchanged record is left out, but it still counts as kept, so it does not end up in
    // removed.
    if (!same(before[at], item)) set.push_back(encode(item));
  }
  Value removed = Value::array();
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!kept[i]) removed.push_back(std::string(id_of(before[i])));
  }
  Value change = Value::object();
  change["removed"] = std::move(removed);
  change["set"] = std::move(set);
  return change;
}

std::string_view node_id(const SceneNode& node) {
  return node.id;
}
std::string_view edge_id(const SceneEdge& edge) {
  return edge.id;
}
std::string_view planned_node_id(const PlannedNode& planned) {
  return planned.node.id;
}
std::string_view planned_edge_id(const PlannedEdge& planned) {
  return planned.edge.id;
}

// The document without its lists.
SceneDocument head_of(const SceneDocument& document) {
  // Members are named one by one to avoid copying the lists. A member added to SceneDocument must
  // be added here as well, or scene_change would see its default on both sides and miss the
  // change.
  return SceneDocument{.version = document.version,
                       .id = document.id,
                       .project_id = document.project_id,
                       .title = document.title,
                       .revision = document.revision,
                       .created_at = document.created_at,
                       .updated_at = document.updated_at,
                       .camera = document.camera,
                       .nodes = {},
                       .edges = {},
                       .metadata = document.metadata,
                       .extra = document.extra};
}

}  // namespace

Value render_plan_members(const SceneRenderPlan& plan) {
  Value members = json::encode(SceneRenderPlan{.document_id = plan.document_id,
                                               .document_revision = plan.document_revision,
                                               .camera = plan.camera,
                                               .floating_origin = plan.floating_origin,
                                               .nodes = {},
                                               .edges = {},
                                               .total_nodes = plan.total_nodes,
                                               .total_edges = plan.total_edges});
  // The empty lists are placeholders; left in, they would reach the receiver as members and blank
  // its real lists.
  members.erase("nodes");
  members.erase("edges");
  return members;
}

Value scene_change(const SceneDocument& before, const SceneDocument& after) {
  Value old_head = encode_scene_document(head_of(before));
  Value new_head = encode_scene_document(head_of(after));
  Value members = Value::object();
  Value dropped = Value::array();
  // Only values are moved out of new_head. Its keys stay, and the search for dropped names below
  // relies on that.
  for (auto& [key, value] : new_head.items()) {
    // Both heads were encoded with empty lists, so these entries say nothing about the real ones,
    // which are compared further down.
    if (key == "nodes" || key == "edges") continue;
    const Value* old = json::find_member(old_head, key);
    if (old == nullptr || *old != value) members[key] = std::move(value);
  }
  for (const auto& [key, value] : old_head.items()) {
    if (json::find_member(new_head, key) == nullptr) dropped.push_back(key);
  }
  Value change = Value::object();
  change["members"] = std::move(members);
  change["dropped"] = std::move(dropped);
  change["nodes"] =
      list_change(before.nodes, after.nodes, node_id, std::equal_to<>(), encode_scene_node);
  change["edges"] = list_change(before.edges, after.edges, edge_id, std::equal_to<>(),
                                [](const SceneEdge& edge) { return json::encode(edge); });
  return change;
}

Value render_plan_change(const SceneRenderPlan& before, const SceneRenderPlan& after) {
  Value change = Value::object();
  change["members"] = render_plan_members(after);
  change["nodes"] = list_change(before.nodes, after.nodes, planned_node_id, std::equal_to<>(),
                                [](const PlannedNode& planned) { return json::encode(planned); });
  change["edges"] = list_change(before.edges, after.edges, planned_edge_id, std::equal_to<>(),
                                [](const PlannedEdge& planned) { return json::encode(planned); });
  return change;
}

}  // namespace pelm::scene
