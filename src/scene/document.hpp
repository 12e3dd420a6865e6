#pragma once
// The canvas scene: a document of nodes (boxes in world coordinates) and edges (links between
// two nodes), seen through a camera, with the JSON forms of each record.
//
// The document, its nodes and its edges keep every member they do not declare in `extra` and
// write it back unchanged; they read only from a JSON object. The small records (camera, size,
// point, edge endpoint) drop undeclared members and also read from an array of their members
// in declaration order. `json::encode` writes every object with its members in name order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"

namespace pelm::scene {

using json::Value;

// A place in world coordinates, or the offset of a move.
struct Point {
  double x = 0;
  double y = 0;

  friend bool operator==(const Point&, const Point&) = default;

  static constexpr std::string_view kJsonName = "Point";
  static constexpr auto json_fields() {
    return std::tuple{json::field("x", &Point::x), json::field("y", &Point::y)};
  }
};

struct SceneSize {
  double width = 0;
  double height = 0;

  friend bool operator==(const SceneSize&, const SceneSize&) = default;

  static constexpr std::string_view kJsonName = "SceneSize";
  static constexpr auto json_fields() {
    return std::tuple{json::field("width", &SceneSize::width),
                      json::field("height", &SceneSize::height)};
  }
};

// `x` and `y` place the world origin in the viewport (viewport units); `zoom` is viewport units
// per world unit.
struct SceneCamera {
  double x = 0;
  double y = 0;
  double zoom = 1;

  friend bool operator==(const SceneCamera&, const SceneCamera&) = default;

  static constexpr std::string_view kJsonName = "SceneCamera";
  static constexpr auto json_fields() {
    return std::tuple{json::field("x", &SceneCamera::x), json::field("y", &SceneCamera::y),
                      json::field("zoom", &SceneCamera::zoom)};
  }
};

// One end of an edge. A missing or null `portId` means no port and is written as null.
struct SceneEdgeEndpoint {
  std::string node_id;
  std::optional<std::string> port_id;

  friend bool operator==(const SceneEdgeEndpoint&, const SceneEdgeEndpoint&) = default;

  static constexpr std::string_view kJsonName = "SceneEdgeEndpoint";
  static constexpr auto json_fields() {
    using json::Read;
    return std::tuple{json::field("nodeId", &SceneEdgeEndpoint::node_id),
                      json::field("portId", &SceneEdgeEndpoint::port_id, Read::OptionalTail)};
  }
};

// One box on the canvas; `position` is its top-left corner in world coordinates.
struct SceneNode {
  std::string id;
  std::string type;
  std::string title;
  Point position;
  SceneSize size;
  std::int64_t z_index = 0;
  Value data;  // null when absent
  Value::object_t extra;

  friend bool operator==(const SceneNode&, const SceneNode&) = default;

  static constexpr std::string_view kJsonName = "SceneNode";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using json::Read;
    return std::tuple{
        json::field("id", &SceneNode::id),
        json::field("type", &SceneNode::type),
        json::field("title", &SceneNode::title, Read::Default),
        json::field("position", &SceneNode::position),
        json::field("size", &SceneNode::size),
        json::field("zIndex", &SceneNode::z_index, Read::Default),
        json::field("data", &SceneNode::data, Read::Default),
    };
  }
};

struct SceneEdge {
  std::string id;
  SceneEdgeEndpoint from;
  SceneEdgeEndpoint to;
  Value::object_t extra;

  friend bool operator==(const SceneEdge&, const SceneEdge&) = default;

  static constexpr std::string_view kJsonName = "SceneEdge";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("id", &SceneEdge::id),
        json::field("from", &SceneEdge::from),
        json::field("to", &SceneEdge::to),
    };
  }
};

// One scene. The times are carried as given; `version` and `metadata` pass through unchanged.
struct SceneDocument {
  std::string version;
  std::string id;
  std::string project_id;
  std::string title;
  std::int64_t revision = 0;
  std::string created_at;
  std::string updated_at;
  SceneCamera camera;
  std::vector<SceneNode> nodes;
  std::vector<SceneEdge> edges;
  Value metadata;  // null when absent
  Value::object_t extra;

  friend bool operator==(const SceneDocument&, const SceneDocument&) = default;

  static constexpr std::string_view kJsonName = "SceneDocument";
  static constexpr bool kJsonKeepsUnknown = true;
  static constexpr auto json_fields() {
    using json::Read;
    return std::tuple{
        json::field("version", &SceneDocument::version),
        json::field("id", &SceneDocument::id),
        json::field("projectId", &SceneDocument::project_id),
        json::field("title", &SceneDocument::title),
        json::field("revision", &SceneDocument::revision),
        json::field("createdAt", &SceneDocument::created_at),
        json::field("updatedAt", &SceneDocument::updated_at),
        json::field("camera", &SceneDocument::camera),
        json::field("nodes", &SceneDocument::nodes, Read::Default),
        json::field("edges", &SceneDocument::edges, Read::Default),
        json::field("metadata", &SceneDocument::metadata, Read::Default),
    };
  }
};

// Readers: the record or the JSON reader's message. The overloads taking an rvalue move
// texts and JSON values out of the given value instead of copying them.
Result<SceneDocument> decode_scene_document(const Value& value);
Result<SceneDocument> decode_scene_document(Value&& value);
Result<SceneNode> decode_scene_node(const Value& value);
Result<SceneNode> decode_scene_node(Value&& value);
Result<SceneEdge> decode_scene_edge(const Value& value);
Result<SceneCamera> decode_scene_camera(const Value& value);

// Writers: every declared member (defaults included) and the extra members, in name order.
Value encode_scene_document(const SceneDocument& document);
Value encode_scene_node(const SceneNode& node);

// json::write(encode_scene_document(document)), written straight to text; the append form
// adds it to the end of `out`.
std::string write_scene_document(const SceneDocument& document);
void append_scene_document(std::string& out, const SceneDocument& document);

}  // namespace pelm::scene
