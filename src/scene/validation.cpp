/*
 * Decides whether a scene document is valid and turns the failure into the text a caller sees.
 * `validate_scene_document` goes from the document's own fields to the nodes and then the edges,
 * returning at the first failure, so the node ids gathered on the way are complete when the edges
 * are checked against them. Nothing in the document is changed.
 */
#include "scene/validation.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/utf8.hpp"

namespace pelm::scene {

std::string SceneValidationError::text() const {
  switch (kind) {
    case Kind::MissingSceneId: return "scene_id_required";
    case Kind::MissingProjectId: return "scene_project_id_required";
    case Kind::InvalidZoom: return "scene_camera_zoom_invalid";
    case Kind::DuplicateNode: return "scene_node_id_duplicate:" + id;
    case Kind::InvalidNodeGeometry: return "scene_node_geometry_invalid:" + id;
    case Kind::DuplicateEdge: return "scene_edge_id_duplicate:" + id;
    case Kind::MissingEdgeEndpoint: return "scene_edge_endpoint_missing:" + id;
    case Kind::NodeNotFound: return "scene_node_not_found:" + id;
    case Kind::EdgeNotFound: return "scene_edge_not_found:" + id;
    case Kind::InvalidChanges: return "scene_command_changes_invalid";
    case Kind::RevisionOverflow: return "scene_revision_overflow";
  }
  // Reached only when `kind` holds a value outside the enumerators, as each of them returns above.
  return "scene_invalid";
}

namespace {

// NaN and both infinities fail `isfinite`; 0 fails the comparison, while the smallest subnormal
// passes.
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0;
}

}  // namespace

bool node_geometry_valid(const SceneNode& node) {
  return std::isfinite(node.position.x) && std::isfinite(node.position.y) &&
         positive_finite(node.size.width) && positive_finite(node.size.height);
}

bool camera_zoom_valid(double zoom) {
  return positive_finite(zoom);
}

SceneResult<void> validate_scene_document(const SceneDocument& document) {
  using Kind = SceneValidationError::Kind;
  if (utf8::is_blank(document.id)) return scene_failure(Kind::MissingSceneId);
  if (utf8::is_blank(document.project_id)) return scene_failure(Kind::MissingProjectId);
  if (!camera_zoom_valid(document.camera.zoom)) return scene_failure(Kind::InvalidZoom);

  // Views into the document's own strings, so no id is copied; they hold because the document is
  // const and outlives the call.
  boost::unordered_flat_set<std::string_view> node_ids;
  node_ids.reserve(document.nodes.size());
  for (const auto& node : document.nodes) {
    // Ids are compared byte for byte, and an empty id is accepted once like any other.
    if (!node_ids.insert(node.id).second) return scene_failure(Kind::DuplicateNode, node.id);
    if (!node_geometry_valid(node)) return scene_failure(Kind::InvalidNodeGeometry, node.id);
  }

  boost::unordered_flat_set<std::string_view> edge_ids;
  edge_ids.reserve(document.edges.size());
  for (const auto& edge : document.edges) {
    if (!edge_ids.insert(edge.id).second) return scene_failure(Kind::DuplicateEdge, edge.id);
    if (!node_ids.contains(edge.from.node_id) || !node_ids.contains(edge.to.node_id)) {
      return scene_failure(Kind::MissingEdgeEndpoint, edge.id);
    }
  }
  return {};
}

}  // namespace pelm::scene
