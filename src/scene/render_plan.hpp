#pragma once
// The render plan: what one viewport shows of a scene. For a document, a camera and a viewport
// it lists the nodes whose boxes meet the visible part of the world (with a margin), their
// positions relative to a floating origin near the view, one level of detail for the whole
// view, the edges that touch a visible node, and the document's totals.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "json/decode.hpp"
#include "json/json.hpp"
#include "scene/document.hpp"

namespace pelm::scene {

// The size of the view in viewport units. `devicePixelRatio` is read and does not enter the
// plan.
struct RenderViewport {
  double width = 0;
  double height = 0;
  double device_pixel_ratio = 1;

  static constexpr std::string_view kJsonName = "RenderViewport";
  static constexpr auto json_fields() {
    using json::Read;
    return std::tuple{
        json::field("width", &RenderViewport::width),
        json::field("height", &RenderViewport::height),
        json::field("devicePixelRatio", &RenderViewport::device_pixel_ratio, Read::Default),
    };
  }
};

// The visible part of the world, margin included, in world units. Bounds are inclusive.
struct ViewRect {
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
};

// What a camera and a viewport make of the world: the part of it the plan looks at, the
// floating origin and the level of detail.
struct RenderFrame {
  ViewRect view;
  Point origin;
  std::uint8_t lod = 0;
};

struct PlannedNode {
  SceneNode node;        // as in the document, absolute position included
  Point position;        // the node's position minus the floating origin
  std::uint8_t lod = 0;  // the plan's level of detail, 0 to 3

  friend bool operator==(const PlannedNode&, const PlannedNode&) = default;
};

struct PlannedEdge {
  SceneEdge edge;

  friend bool operator==(const PlannedEdge&, const PlannedEdge&) = default;

  static constexpr std::string_view kJsonName = "PlannedEdge";
  static constexpr auto json_fields() {
    return std::tuple{json::field("edge", &PlannedEdge::edge)};
  }
};

struct SceneRenderPlan {
  std::string document_id;
  std::int64_t document_revision = 0;
  SceneCamera camera;              // the camera of the call, its zoom not clamped
  Point floating_origin;           // world units
  std::vector<PlannedNode> nodes;  // visible nodes, in document order
  std::vector<PlannedEdge> edges;  // edges with an end on a visible node, in document order
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;

  static constexpr std::string_view kJsonName = "SceneRenderPlan";
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("documentId", &SceneRenderPlan::document_id),
        json::field("documentRevision", &SceneRenderPlan::document_revision),
        json::field("camera", &SceneRenderPlan::camera),
        json::field("floatingOrigin", &SceneRenderPlan::floating_origin),
        json::field("nodes", &SceneRenderPlan::nodes),
        json::field("edges", &SceneRenderPlan::edges),
        json::field("totalNodes", &SceneRenderPlan::total_nodes),
        json::field("totalEdges", &SceneRenderPlan::total_edges),
    };
  }
};

Result<RenderViewport> decode_render_viewport(const Value& value);

// The part of the world the plan looks at: the viewport seen through the camera with its zoom
// raised to at least 0.01, widened by 320 viewport units on every side.
ViewRect scene_view_rect(const SceneCamera& camera, const RenderViewport& viewport);

// True when the node's box meets `view`; touching its border counts.
bool node_intersects_view(const ViewRect& view, const SceneNode& node);

RenderFrame render_frame(const SceneCamera& camera, const RenderViewport& viewport);

// Viewport units kept free around the scene when a camera is fitted to it.
inline constexpr double kFitMargin = 60;

// The camera that shows every node's box inside `viewport` with `margin` viewport units to
// spare on every side, centred, its zoom at most 1.5 and at least 0.02; the document's own camera
// when it has no node. The canvas's Fit, and the first view of a project opened.
SceneCamera fit_scene_camera(const SceneDocument& document, const RenderViewport& viewport,
                             double margin = kFitMargin);

// A plan of the document for `camera` and `frame` without its nodes and edges: the ids, the
// camera, the floating origin and the totals.
SceneRenderPlan render_plan_head(const SceneDocument& document, const SceneCamera& camera,
                                 const RenderFrame& frame);

// The position a node has in a plan of `frame`: its own minus the floating origin.
Point planned_position(const SceneNode& node, const RenderFrame& frame);

// Plans what the viewport shows with `camera` (not the document's own camera). Neither the
// document nor the camera is validated; the plan never fails. The overload taking an rvalue
// document moves the visible nodes and kept edges into the plan instead of copying them.
SceneRenderPlan build_scene_render_plan(const SceneDocument& document, const SceneCamera& camera,
                                        const RenderViewport& viewport);
SceneRenderPlan build_scene_render_plan(SceneDocument&& document, const SceneCamera& camera,
                                        const RenderViewport& viewport);

// The plan's JSON form, members in name order; numbers that are not finite are written as null.
Value encode_scene_render_plan(const SceneRenderPlan& plan);

// json::write(encode_scene_render_plan(plan)), written straight to text; the append forms add
// it to the end of `out` (which the caller may have reserved).
std::string write_scene_render_plan(const SceneRenderPlan& plan);
void append_scene_render_plan(std::string& out, const SceneRenderPlan& plan);

// The text of build_scene_render_plan(document, camera, viewport), planned and written in one
// pass without copying the visible nodes into a plan first.
std::string write_scene_render_plan(const SceneDocument& document, const SceneCamera& camera,
                                    const RenderViewport& viewport);
void append_scene_render_plan(std::string& out, const SceneDocument& document,
                              const SceneCamera& camera, const RenderViewport& viewport);

}  // namespace pelm::scene

namespace pelm::json::detail {

// Written only: {"lod":..,"node":{..},"position":{..}}.
template <>
struct Codec<scene::PlannedNode> {
  template <class J>
  static J write(const scene::PlannedNode& planned) {
    J out(J::value_t::object);
    append_member(out, "node", Codec<scene::SceneNode>::template write<J>(planned.node));
    append_member(out, "position", Codec<scene::Point>::template write<J>(planned.position));
    append_member(out, "lod", J(static_cast<std::uint64_t>(planned.lod)));
    return out;
  }
};

}  // namespace pelm::json::detail
