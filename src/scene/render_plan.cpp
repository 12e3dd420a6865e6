/*
 * Turns a camera and a viewport into a frame (view rectangle, floating origin, level of detail),
 * then flags the nodes that meet the view and the edges that touch them. From those flags it
 * either builds a plan, copying or moving out of the document, or writes the plan's text directly.
 * Both routes use the same frame, selection and node writer, so a change to one output usually
 * needs its twin in the other. Fitting a camera to the whole scene is a separate calculation.
 */
#include "scene/render_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "scene/record_text.hpp"

namespace pelm::scene {

namespace detail {

// {"lod":..,"node":{..},"position":{..}}
void append_planned_node(std::string& out, const SceneNode& node, const Point& position,
                         std::uint8_t lod) {
  // Names and order are spelled out by hand, because PlannedNode has no json_fields. A member
  // added to it must be added here and in its Codec in the header.
  out += "{\"lod\":";
  append_integer(out, static_cast<unsigned>(lod));
  out += ",\"node\":";
  TextWriter<SceneNode>::write(out, node);
  out += ",\"position\":";
  TextWriter<Point>::write(out, position);
  out.push_back('}');
}

template <>
struct TextWriter<PlannedNode> {
  static void write(std::string& out, const PlannedNode& planned) {
    append_planned_node(out, planned.node, planned.position, planned.lod);
  }
};

}  // namespace detail

namespace {

constexpr double kMinZoom = 0.01;
constexpr double kMarginViewportUnits = 320;
constexpr double kOriginStep = 1000000;

// A zoom of 0, below 0, or not a number gives the smallest zoom.
double clamped_zoom(double zoom) {
  // NaN fails the comparison and so takes the minimum; testing `zoom < kMinZoom` instead would let
  // it through.
  return zoom > kMinZoom ? zoom : kMinZoom;
}

// A bound belongs to the finer level: 0.2 gives 1 and 0.9 gives 3. Expects a clamped zoom, as NaN
// would fall through to 3.
std::uint8_t level_of_detail(double z) {
  if (z < 0.2) return 0;
  if (z < 0.45) return 1;
  if (z < 0.9) return 2;
  return 3;
}

// The centre of [min, max] snapped down to a multiple of one million world units.
double origin_of(double min, double max) {
  // A centre of 2500000 gives 2000000, and a centre of -300 gives -1000000, since floor rounds
  // away from zero there. Panning within one step leaves the origin unchanged.
  return std::floor(((max + min) * 0.5) / kOriginStep) * kOriginStep;
}

Point relative_to(const Point& position, const Point& origin) {
  return {position.x - origin.x, position.y - origin.y};
}

// Which nodes the view shows and which edges touch one of them, by position in the document.
struct Selection {
  std::vector<char> nodes;
  // Stays empty when no node is visible or the document has no edges, so loops must run to this
  // vector's size, not to that of document.edges.
  std::vector<char> edges;
  std::size_t node_count = 0;
  std::size_t edge_count = 0;
};

Selection select(const SceneDocument& document, const ViewRect& view) {
  Selection s;
  s.nodes.resize(document.nodes.size());
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    s.nodes[i] = node_intersects_view(view, document.nodes[i]);
    s.node_count += s.nodes[i];
  }
  if (s.node_count == 0 || document.edges.empty()) return s;
  // The views point into the ids held by the document, which must stay unchanged while the set is
  // in use.
  boost::unordered_flat_set<std::string_view> visible;
  visible.reserve(s.node_count);
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    if (s.nodes[i]) visible.insert(document.nodes[i].id);
  }
  s.edges.resize(document.edges.size());
  for (std::size_t i = 0; i < document.edges.size(); ++i) {
    const auto& edge = document.edges[i];
    // One visible end is enough; the other may be off screen or name no node at all.
    s.edges[i] = visible.contains(edge.from.node_id) || visible.contains(edge.to.node_id);
    s.edge_count += s.edges[i];
  }
  return s;
}

template <class Document>
SceneRenderPlan build_plan(Document&& document, const SceneCamera& camera,
                           const RenderViewport& viewport) {
  // Document is deduced as a reference for an lvalue and as a plain type for an rvalue, so only a
  // document the caller gave up is moved from.
  constexpr bool kMove = !std::is_lvalue_reference_v<Document>;
  const RenderFrame frame = render_frame(camera, viewport);
  // Selection has to finish before any node is moved, because it reads node boxes and matches
  // edges by node id.
  const Selection selection = select(document, frame.view);

  SceneRenderPlan out = render_plan_head(document, camera, frame);
  out.nodes.reserve(selection.node_count);
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    if (!selection.nodes[i]) continue;
    auto& node = document.nodes[i];
    const Point position = relative_to(node.position, frame.origin);
    if constexpr (kMove) {
      out.nodes.emplace_back(std::move(node), position, frame.lod);
    } else {
      out.nodes.emplace_back(node, position, frame.lod);
    }
  }
  out.edges.reserve(selection.edge_count);
  for (std::size_t i = 0; i < selection.edges.size(); ++i) {
    if (!selection.edges[i]) continue;
    if constexpr (kMove) {
      out.edges.emplace_back(std::move(document.edges[i]));
    } else {
      out.edges.emplace_back(document.edges[i]);
    }
  }
  return out;
}

}  // namespace

Result<RenderViewport> decode_render_viewport(const Value& value) {
  return json::decode<RenderViewport>(value);
}

RenderFrame render_frame(const SceneCamera& camera, const RenderViewport& viewport) {
  RenderFrame frame;
  frame.view = scene_view_rect(camera, viewport);
  frame.origin = {origin_of(frame.view.min_x, frame.view.max_x),
                  origin_of(frame.view.min_y, frame.view.max_y)};
  frame.lod = level_of_detail(clamped_zoom(camera.zoom));
  return frame;
}

SceneCamera fit_scene_camera(const SceneDocument& document, const RenderViewport& viewport,
                             double margin) {
  if (document.nodes.empty()) return document.camera;
  constexpr double kMinZoom = 0.02;
  constexpr double kMaxZoom = 1.5;
  // Starting from infinities lets the first node set all four bounds. A NaN coordinate loses each
  // comparison and leaves the bounds as they were.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  for (const SceneNode& node : document.nodes) {
    min_x = std::min(min_x, node.position.x);
    min_y = std::min(min_y, node.position.y);
    max_x = std::max(max_x, node.position.x + node.size.width);
    max_y = std::max(max_y, node.position.y + node.size.height);
  }
  // The tighter axis decides. For a 1200 by 800 viewport, margin 60 and a 2400 by 1000 scene, the
  // zooms are 0.45 and 0.68, so 0.45 is used. The floor of 1.0 avoids dividing by zero when the
  // scene has no extent.
  const double zoom = std::min(
      kMaxZoom,
      std::max(kMinZoom, std::min((viewport.width - 2 * margin) / std::max(1.0, max_x - min_x),
                                  (viewport.height - 2 * margin) / std::max(1.0, max_y - min_y))));
  // A world point lands at world * zoom + camera. With that example and a scene starting at 0, x
  // is 600 - 1200 * 0.45 = 60, which puts the left edge exactly on the margin.
  return SceneCamera{.x = viewport.width / 2 - ((min_x + max_x) / 2) * zoom,
                     .y = viewport.height / 2 - ((min_y + max_y) / 2) * zoom,
                     .zoom = zoom};
}

SceneRenderPlan render_plan_head(const SceneDocument& document, const SceneCamera& camera,
                                 const RenderFrame& frame) {
  SceneRenderPlan head;
  head.document_id = document.id;
  head.document_revision = document.revision;
  head.camera = camera;
  head.floating_origin = frame.origin;
  head.total_nodes = document.nodes.size();
  head.total_edges = document.edges.size();
  return head;
}

Point planned_position(const SceneNode& node, const RenderFrame& frame) {
  return relative_to(node.position, frame.origin);
}

ViewRect scene_view_rect(const SceneCamera& camera, const RenderViewport& viewport) {
  const double z = clamped_zoom(camera.zoom);
  // The margin is fixed on screen, so it grows in world units as the zoom falls. With camera x
  // -500, width 1000 and zoom 0.5 it is 640, and the view spans 360 to 3640.
  const double m = kMarginViewportUnits / z;
  return ViewRect{
      (-camera.x) / z - m,
      (-camera.y) / z - m,
      (viewport.width - camera.x) / z + m,
      (viewport.height - camera.y) / z + m,
  };
}

bool node_intersects_view(const ViewRect& view, const SceneNode& node) {
  const double px = node.position.x;
  const double py = node.position.y;
  // A NaN in the position, size or view makes a comparison false, so the node counts as not
  // visible.
  return view.min_x <= px + node.size.width && px <= view.max_x &&
         view.min_y <= py + node.size.height && py <= view.max_y;
}

SceneRenderPlan build_scene_render_plan(const SceneDocument& document, const SceneCamera& camera,
                                        const RenderViewport& viewport) {
  return build_plan(document, camera, viewport);
}

SceneRenderPlan build_scene_render_plan(SceneDocument&& document, const SceneCamera& camera,
                                        const RenderViewport& viewport) {
  // The named parameter is an lvalue; without std::move build_plan would copy.
  return build_plan(std::move(document), camera, viewport);
}

Value encode_scene_render_plan(const SceneRenderPlan& plan) {
  return json::encode(plan);
}

std::string write_scene_render_plan(const SceneRenderPlan& plan) {
  std::string out;
  append_scene_render_plan(out, plan);
  return out;
}

void append_scene_render_plan(std::string& out, const SceneRenderPlan& plan) {
  detail::TextWriter<SceneRenderPlan>::write(out, plan);
}

std::string write_scene_render_plan(const SceneDocument& document, const SceneCamera& camera,
                                    const RenderViewport& viewport) {
  std::string out;
  append_scene_render_plan(out, document, camera, viewport);
  return out;
}

// The plan's members in name order, as the record writer gives them.
void append_scene_render_plan(std::string& out, const SceneDocument& document,
                              const SceneCamera& camera, const RenderViewport& viewport) {
  using detail::TextWriter;
  const RenderFrame frame = render_frame(camera, viewport);
  const Selection selection = select(document, frame.view);
  // These literal names must follow SceneRenderPlan::json_fields, sorted by name, for the text to
  // equal that of a built plan.
  out += "{\"camera\":";
  TextWriter<SceneCamera>::write(out, camera);
  out += ",\"documentId\":";
  TextWriter<std::string>::write(out, document.id);
  out += ",\"documentRevision\":";
  TextWriter<std::int64_t>::write(out, document.revision);
  out += ",\"edges\":[";
  bool first = true;
  for (std::size_t i = 0; i < selection.edges.size(); ++i) {
    if (!selection.edges[i]) continue;
    // Spells out the PlannedEdge wrapper, since the edge is written straight from the document.
    out += first ? "{\"edge\":" : ",{\"edge\":";
    first = false;
    TextWriter<SceneEdge>::write(out, document.edges[i]);
    out.push_back('}');
  }
  out += "],\"floatingOrigin\":";
  TextWriter<Point>::write(out, frame.origin);
  out += ",\"nodes\":[";
  // Reset for the second array; otherwise a plan with edges would open its node list with a comma.
  first = true;
  for (std::size_t i = 0; i < selection.nodes.size(); ++i) {
    if (!selection.nodes[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    const auto& node = document.nodes[i];
    detail::append_planned_node(out, node, relative_to(node.position, frame.origin), frame.lod);
  }
  out += "],\"totalEdges\":";
  TextWriter<std::uint64_t>::write(out, document.edges.size());
  out += ",\"totalNodes\":";
  TextWriter<std::uint64_t>::write(out, document.nodes.size());
  out.push_back('}');
}

}  // namespace pelm::scene
