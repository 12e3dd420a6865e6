#pragma once
// The checks that make a scene document valid, and the error of a check or of a command.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "scene/document.hpp"

namespace pelm::scene {

// The failure of a check or of a command. Its text is what a caller sees; the kinds that carry
// an id append it right after the colon.
struct SceneValidationError {
  enum class Kind : std::uint8_t {
    MissingSceneId,       // "scene_id_required"
    MissingProjectId,     // "scene_project_id_required"
    InvalidZoom,          // "scene_camera_zoom_invalid"
    DuplicateNode,        // "scene_node_id_duplicate:" + node id
    InvalidNodeGeometry,  // "scene_node_geometry_invalid:" + node id
    DuplicateEdge,        // "scene_edge_id_duplicate:" + edge id
    MissingEdgeEndpoint,  // "scene_edge_endpoint_missing:" + edge id
    NodeNotFound,         // "scene_node_not_found:" + node id
    EdgeNotFound,         // "scene_edge_not_found:" + edge id
    InvalidChanges,       // "scene_command_changes_invalid"
    RevisionOverflow,     // "scene_revision_overflow": the revision cannot be raised any more
  };

  Kind kind;
  std::string id;  // the node or edge id of the kinds that carry one, else empty

  std::string text() const;
  Error to_error() const { return Error(text()); }

  friend bool operator==(const SceneValidationError&, const SceneValidationError&) = default;
};

template <class T>
using SceneResult = std::expected<T, SceneValidationError>;

// The failure of a scene operation, ready to return as a SceneResult.
inline std::unexpected<SceneValidationError> scene_failure(SceneValidationError::Kind kind,
                                                           std::string id = {}) {
  return std::unexpected(SceneValidationError{kind, std::move(id)});
}

// The rules of one node's geometry (finite position, finite positive size) and of the camera's
// zoom (finite, above 0).
bool node_geometry_valid(const SceneNode& node);
bool camera_zoom_valid(double zoom);

// Checks, in this order, stopping at the first failure: the document id and the project id
// are not blank; the camera's zoom is finite and above 0; each node's id is new and its
// geometry finite with a positive size; each edge's id is new and both its ends name a node.
SceneResult<void> validate_scene_document(const SceneDocument& document);

}  // namespace pelm::scene
