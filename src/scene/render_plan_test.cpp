/*
 * Checks the render plan of a scene: which nodes and edges one camera and viewport show, at what
 * level of detail, around which floating origin, and how the plan is written as JSON. Small
 * documents go through `build_scene_render_plan`, and the result is compared with figures worked
 * out by hand or, for the writers, with the text of the encoded plan. The view rectangle, the node
 * visibility test and the fitted camera are also called directly. The tests share only helpers and
 * a constant viewport, so they can run in any order.
 */
#include "scene/render_plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "json/json.hpp"
#include "scene/test_builders.hpp"

namespace pelm::scene {
namespace {

using testing::edge;
using testing::node;

// The camera is left as `SceneDocument` makes it, since the tests hand theirs to the plan as an
// argument; the fit test sets it on its own copy.
SceneDocument document(std::vector<SceneNode> nodes, std::vector<SceneEdge> edges = {}) {
  SceneDocument d;
  d.id = "scene_1";
  d.project_id = "project_1";
  d.revision = 7;
  d.nodes = std::move(nodes);
  d.edges = std::move(edges);
  return d;
}

// Puts a blank after each node id and before each edge id, so one comparison checks membership and
// order: "v w | v-w", or just "|" for a plan that shows nothing.
std::string ids(const SceneRenderPlan& plan) {
  std::string out;
  for (const auto& p : plan.nodes)
    out += p.node.id + " ";
  out += "|";
  for (const auto& p : plan.edges)
    out += " " + p.edge.id;
  return out;
}

const RenderViewport k800x600{800, 600, 1};

TEST(SceneRenderPlan, ViewRectangleMarginAndZoomClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SceneCamera camera;
    ViewRect view;
  };
  // The margin is 320 screen pixels, turned into world units by the zoom: min is (-camera - 320) /
  // zoom, max is (size - camera + 320) / zoom. At zoom 2 that gives -320 / 2 = -160 and 1120 / 2 =
  // 560. Zooms 0, -2 and NaN count as 0.01, hence -320 / 0.01 = -32000.
  const Case cases[] = {
      {{0, 0, 1}, {-320, -320, 1120, 920}},
      {{0, 0, 2}, {-160, -160, 560, 460}},
      {{100, -50, 1}, {-420, -270, 1020, 970}},
      {{0, 0, 0}, {-32000, -32000, 112000, 92000}},
      {{0, 0, -2}, {-32000, -32000, 112000, 92000}},
      {{0, 0, nan}, {-32000, -32000, 112000, 92000}},
      {{0, 0, 0.01}, {-32000, -32000, 112000, 92000}},
  };
  for (const auto& c : cases) {
    const ViewRect v = scene_view_rect(c.camera, k800x600);
    EXPECT_DOUBLE_EQ(v.min_x, c.view.min_x) << c.camera.zoom;
    EXPECT_DOUBLE_EQ(v.min_y, c.view.min_y) << c.camera.zoom;
    EXPECT_DOUBLE_EQ(v.max_x, c.view.max_x) << c.camera.zoom;
    EXPECT_DOUBLE_EQ(v.max_y, c.view.max_y) << c.camera.zoom;
  }
}

TEST(SceneRenderPlan, OneLevelOfDetailFromTheClampedZoom) {
  struct Case {
    double zoom;
    int lod;
  };
  // A threshold belongs to the higher level: 0.2, 0.45 and 0.9 start levels 1, 2 and 3, while
  // 0.19, 0.449 and 0.8999 still fall below them.
  const Case cases[] = {
      {0, 0},    {-2, 0},     {0.01, 0}, {0.19, 0}, {0.2, 1}, {0.449, 1},
      {0.45, 2}, {0.8999, 2}, {0.9, 3},  {1, 3},    {40, 3},
  };
  for (const auto& c : cases) {
    // A node at the world origin is visible at every zoom of this camera.
    const auto plan = build_scene_render_plan(document({node("a", 0, 0), node("b", 1, 1)}),
                                              {0, 0, c.zoom}, k800x600);
    ASSERT_EQ(plan.nodes.size(), 2u) << c.zoom;
    EXPECT_EQ(plan.nodes[0].lod, c.lod) << c.zoom;
    EXPECT_EQ(plan.nodes[1].lod, c.lod) << c.zoom;
    EXPECT_EQ(plan.camera.zoom, c.zoom);  // the zoom of the call, not clamped
  }
}

// The fit keeps 60 pixels free on each side, which leaves 880 x 480 here. The zoom is the smaller
// of 880 / 1660 = 0.53 and 480 / 520 = 0.92, since the larger would push the box out sideways.
TEST(SceneRenderPlan, FittedCameraShowsEveryNodeWithTheMarginToSpare) {
  const RenderViewport viewport{1000, 600, 2};
  const SceneDocument wide =
      document({node("a", -500, 100, 220, 120), node("b", 900, -300, 260, 140)});
  const SceneCamera camera = fit_scene_camera(wide, viewport);
  // The world box (-500, -300) to (1160, 220): 1660 x 520 units, the width sets the zoom.
  EXPECT_DOUBLE_EQ(camera.zoom, 880.0 / 1660.0);
  // Screen = camera + world * zoom, solved so that the box's centre (330, -40) lands on the
  // viewport's centre (500, 300).
  EXPECT_DOUBLE_EQ(camera.x, 500 - 330 * camera.zoom);
  EXPECT_DOUBLE_EQ(camera.y, 300 + 40 * camera.zoom);
  for (const SceneNode& n : wide.nodes) {
    const double left = camera.x + n.position.x * camera.zoom;
    const double top = camera.y + n.position.y * camera.zoom;
    // The width fills its space exactly, so the left edge of node a comes out at 500 - 830 * 880 /
    // 1660 = 60; the 1e-9 absorbs rounding.
    EXPECT_GE(left, 60 - 1e-9) << n.id;
    EXPECT_GE(top, 60 - 1e-9) << n.id;
    EXPECT_LE(left + n.size.width * camera.zoom, 940 + 1e-9) << n.id;
    EXPECT_LE(top + n.size.height * camera.zoom, 540 + 1e-9) << n.id;
  }

  struct Case {
    const char* name;
    SceneDocument scene;
    double zoom;
  };
  SceneDocument empty = document({});
  empty.camera = {12, -4, 0.5};
  // Without the limits the small node would get 880 / 100 = 8.8 and the huge board about 880 / 1e7
  // = 0.000088.
  const Case cases[] = {
      // A small node is not blown up beyond 1.5 ...
      {"one small node", document({node("a", 10, 10, 100, 50)}), 1.5},
      // ... nor a board too large to see shrunk below 0.02.
      {"a huge board", document({node("a", 0, 0), node("b", 1e7, 1e7)}), 0.02},
      // A box of no width counts as one unit wide.
      {"a point", document({node("a", 5, 5, 0, 0)}), 1.5},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(fit_scene_camera(c.scene, viewport).zoom, c.zoom) << c.name;
  // A scene without nodes keeps its own camera.
  EXPECT_EQ(fit_scene_camera(empty, viewport), (SceneCamera{12, -4, 0.5}));
  // The whole box centred: a single node's middle at the viewport's.
  const SceneCamera one = fit_scene_camera(document({node("a", 10, 10, 100, 50)}), viewport);
  EXPECT_DOUBLE_EQ(one.x + 60 * one.zoom, 500);
  EXPECT_DOUBLE_EQ(one.y + 35 * one.zoom, 300);
}

TEST(SceneRenderPlan, FloatingOriginSnapsTheCentreDownToAMillion) {
  struct Case {
    double camera_x;  // with zoom 1 and width 800 the centre lies at 400 - x
    double origin_x;
  };
  // The centre is rounded toward minus infinity, not toward zero: x = 401 puts it at -1, which
  // snaps to -1000000. For x = -999599 it is 999999 and snaps to 0; one pixel further it reaches
  // 1000000 exactly and stays there.
  const Case cases[] = {
      {0, 0},        {-2'499'600, 2'000'000}, {401, -1'000'000},       {-999'600, 1'000'000},
      {-999'599, 0}, {1'000'400, -1'000'000}, {1'000'401, -2'000'000},
  };
  for (const auto& c : cases) {
    const auto plan = build_scene_render_plan(document({}), {c.camera_x, 0, 1}, k800x600);
    EXPECT_EQ(plan.floating_origin.x, c.origin_x) << c.camera_x;
    EXPECT_EQ(plan.floating_origin.y, 0) << c.camera_x;
  }
}

TEST(SceneRenderPlan, VisibilityIncludesTheBorder) {
  // The view is (-320, -320) to (1120, 920).
  struct Case {
    SceneNode node;
    bool visible;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Nodes are 10 x 10 unless a size is given, so one at x = -330 ends at -320, right on the
  // border. The far edge is position plus size as it stands: -315 with width -10 ends at -325,
  // outside, although it starts inside. Comparisons with NaN are false, so visibility has to be
  // asked as overlap found, not as separation ruled out.
  const Case cases[] = {
      {node("right edge on minX", -330, 0), true},
      {node("right edge just left of minX", -330.000001, 0), false},
      {node("left edge on maxX", 1120, 0), true},
      {node("left edge just right of maxX", 1120.000001, 0), false},
      {node("bottom on minY", 0, -330), true},
      {node("top on maxY", 0, 920), true},
      {node("top below maxY", 0, 920.5), false},
      {node("corner to corner", 1120, 920), true},
      {node("covers the whole view", -1e9, -1e9, 2e9, 2e9), true},
      {node("negative width", -315, 0, -10, 10), false},
      {node("position not a number", nan, 0), false},
  };
  const ViewRect view = scene_view_rect({0, 0, 1}, k800x600);
  for (const auto& c : cases) {
    EXPECT_EQ(node_intersects_view(view, c.node), c.visible) << c.node.id;
  }
}

// An edge is kept when at least one end names a visible node; the line between its ends is not
// looked at. "gone" names no node and drops out, yet the totals still count the whole document.
TEST(SceneRenderPlan, EdgesThatTouchAVisibleNodeInDocumentOrder) {
  // far1 lies left of the view and far2 right of it: their edge crosses the view but is left out.
  const auto doc = document(
      {node("v", 0, 0), node("far1", -5000, 100), node("far2", 5000, 100), node("w", 50, 50)},
      {edge("v-far1", "v", "far1"), edge("far1-far2", "far1", "far2"), edge("far2-w", "far2", "w"),
       edge("gone", "x", "y"), edge("v-w", "v", "w")});
  const auto plan = build_scene_render_plan(doc, {0, 0, 1}, k800x600);
  EXPECT_EQ(ids(plan), "v w | v-far1 far2-w v-w");
  EXPECT_EQ(plan.total_nodes, 4u);
  EXPECT_EQ(plan.total_edges, 5u);

  // An id that several nodes bear counts as visible when any of them is.
  const auto twins =
      document({node("t", -5000, 0), node("t", 0, 0), node("u", 9000, 0)}, {edge("t-u", "u", "t")});
  // Only the second t is in view, so t is listed once, and the edge is kept although u is out of
  // sight.
  EXPECT_EQ(ids(build_scene_render_plan(twins, {0, 0, 1}, k800x600)), "t | t-u");

  const auto nothing = build_scene_render_plan(doc, {1e7, 1e7, 1}, k800x600);
  EXPECT_EQ(ids(nothing), "|");
  EXPECT_EQ(nothing.total_nodes, 4u);
  EXPECT_EQ(nothing.total_edges, 5u);
}

TEST(SceneRenderPlan, WrittenFormWithRelativePositionsAndExtraMembers) {
  auto doc = decode_scene_document(json::parse(R"({
    "version": "1", "id": "s", "projectId": "p", "title": "t", "revision": 3,
    "createdAt": "c", "updatedAt": "u", "camera": [0, 0, 1],
    "nodes": [{"id": "a", "type": "box", "position": [2000100, -50], "size": [10, 20],
               "mine": {"k": null}},
              {"id": "b", "type": "box", "position": [0, 0], "size": [10, 20]}],
    "edges": [{"id": "e", "from": ["a"], "to": ["b", "in"], "style": 1}]})")
                                       .value())
                 .value();
  // The camera of the call, not the document's: the view's centre lies at x = 2000000.
  const SceneCamera camera{-1999600, 0, 1};
  // The position inside `node` stays absolute; the outer one is relative to the floating origin,
  // 2000100 - 2000000 = 100. Node b lies outside the view and shows up only in `totalNodes`.
  // Members the input left out, such as `title` and `zIndex`, are written with defaults.
  const std::string expected =
      R"({"camera":{"x":-1999600.0,"y":0.0,"zoom":1.0},"documentId":"s","documentRevision":3,)"
      R"("edges":[{"edge":{"from":{"nodeId":"a","portId":null},"id":"e","style":1,)"
      R"("to":{"nodeId":"b","portId":"in"}}}],"floatingOrigin":{"x":2000000.0,"y":0.0},)"
      R"("nodes":[{"lod":3,"node":{"data":null,"id":"a","mine":{"k":null},)"
      R"("position":{"x":2000100.0,"y":-50.0},"size":{"height":20.0,"width":10.0},"title":"",)"
      R"("type":"box","zIndex":0},"position":{"x":100.0,"y":-50.0}}],"totalEdges":1,)"
      R"("totalNodes":2})";
  // Passing `doc` as an lvalue leaves it whole for now; the call that moves it away must remain
  // its last use.
  const auto plan = build_scene_render_plan(doc, camera, k800x600);
  EXPECT_EQ(json::write(encode_scene_render_plan(plan)), expected);
  EXPECT_EQ(write_scene_render_plan(plan), expected);
  // Moving the document into the plan gives the same plan.
  EXPECT_EQ(json::write(json::encode(build_scene_render_plan(std::move(doc), camera, k800x600))),
            expected);
}

// Building, encoding and then writing gives the reference text; the overloads that take document,
// camera and viewport must match it, and the appending one must also keep what the string already
// holds.
TEST(SceneRenderPlan, TheOnePassWriterWritesThePlanByteForByte) {
  auto extras = document({node("a", 0, 0), node("b", 5000, 0), node("a", 900, 900)},
                         {edge("ab", "a", "b"), edge("bb", "b", "b"), edge("ba", "b", "a")});
  extras.nodes[0].extra["mine"] = Value::array({1, nullptr});
  extras.nodes[0].data = json::parse(R"({"p":"\u00e9\"","q":[0.5,1e300]})").value();
  extras.edges[2].extra["style"] = "dash";
  const SceneDocument documents[] = {extras, document({}),
                                     document({node("x", 0, 0)}, {edge("gone", "y", "z")})};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For `extras` these cameras show only the two a nodes, everything, only b, or nothing, so lists
  // of several items, one item and none are all written.
  const SceneCamera cameras[] = {{0, 0, 1},   {0, 0, 0.01},       {-4700, 0, 1},   {1e7, 1e7, 1},
                                 {0, 0, nan}, {1e308, -1e308, 1}, {-2499600, 0, 1}};
  for (const auto& doc : documents) {
    for (const auto& camera : cameras) {
      const std::string expected =
          json::write(encode_scene_render_plan(build_scene_render_plan(doc, camera, k800x600)));
      EXPECT_EQ(write_scene_render_plan(doc, camera, k800x600), expected) << expected;
      std::string appended = "[";
      append_scene_render_plan(appended, doc, camera, k800x600);
      EXPECT_EQ(appended, "[" + expected);
    }
  }
}

// At zoom 0.5 the centre's x is (400 - 1e308) / 0.5, beyond the largest double of about 1.8e308,
// so the origin becomes infinite, which JSON cannot express. The view's borders overflow too,
// which leaves the node at 0 out of it. The camera's own numbers are finite and are written as
// given.
TEST(SceneRenderPlan, NumbersThatOverflowAreWrittenAsNull) {
  const auto plan =
      build_scene_render_plan(document({node("a", 0, 0)}), {1e308, -1e308, 0.5}, k800x600);
  const Value out = encode_scene_render_plan(plan);
  EXPECT_EQ(json::write(out["floatingOrigin"]), R"({"x":null,"y":null})");
  EXPECT_EQ(json::write(out["nodes"]), "[]");
  EXPECT_EQ(json::write(out["camera"]), R"({"x":1e308,"y":-1e308,"zoom":0.5})");
  EXPECT_EQ(write_scene_render_plan(plan), json::write(out));
}

TEST(SceneRenderPlan, ViewportReadingAndThePixelRatioLeftOut) {
  const auto doc = document({node("a", 0, 0), node("b", 900, 0)}, {edge("ab", "a", "b")});
  std::string first;
  // Array and object forms, with ratio 2, ratio 1 or none, and one with an unknown key: each has
  // to give the same plan text.
  for (const char* text : {R"([800,600,2])", R"([800,600])", R"({"width":800,"height":600})",
                           R"({"height":600,"width":800,"devicePixelRatio":1,"other":true})"}) {
    auto viewport = decode_render_viewport(json::parse(text).value());
    ASSERT_TRUE(viewport.has_value()) << text;
    const std::string written =
        json::write(encode_scene_render_plan(build_scene_render_plan(doc, {0, 0, 1}, *viewport)));
    if (first.empty()) first = written;
    EXPECT_EQ(written, first) << text;
  }
  struct Case {
    const char* text;
    const char* message;
  };
  // A ratio may be absent but not null, and the message for [800] speaks of 3 elements although 2
  // are accepted above.
  const Case failures[] = {
      {R"([800])", "invalid length 1, expected struct RenderViewport with 3 elements"},
      {R"([800,600,1,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"width":800,"height":600,"devicePixelRatio":null})", "invalid type: null, expected f64"},
      {R"({"width":800})", "missing field `height`"},
      {R"(800)", "invalid type: integer `800`, expected struct RenderViewport"},
  };
  for (const auto& c : failures) {
    auto viewport = decode_render_viewport(json::parse(c.text).value());
    ASSERT_FALSE(viewport.has_value()) << c.text;
    EXPECT_EQ(viewport.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace pelm::scene
