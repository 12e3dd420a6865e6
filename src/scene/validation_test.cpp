/*
 * Checks document validation with one table: each case takes a small valid document, changes it,
 * and compares the text of the first error, or expects none. Cases with two faults at once fix the
 * order of the checks, so moving a check in the validator makes one of them fail even if it still
 * finds the same faults.
 */
#include "scene/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "scene/test_builders.hpp"

namespace pelm::scene {
namespace {

using testing::edge;
using testing::node;

// Nodes a, b, c and edges a->b, b->c: valid.
SceneDocument valid_document() {
  // Each kind of check needs something here to break: a set zoom, three nodes of positive size,
  // and edges whose ends exist. The cases refer to nodes and edges by index, so their order
  // matters as well.
  SceneDocument d;
  d.version = "1";
  d.id = "scene_1";
  d.project_id = "project_1";
  d.camera = {0, 0, 1};
  d.nodes = {node("a"), node("b", 20), node("c", 40)};
  d.edges = {edge("ab", "a", "b"), edge("bc", "b", "c")};
  return d;
}

TEST(SceneValidation, ChecksInOrderAndReportsTheFirstFailure) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(SceneDocument&)> change;
    const char* text;  // empty when valid
  };
  // In cases with two faults the expected text tells which check comes first. For "geometry of an
  // earlier node first", node b at index 1 has height -1 and a second a follows at index 3; the
  // answer is b's geometry, so each node is checked fully before the next, rather than all ids
  // before all sizes.
  const Case cases[] = {
      {"valid", [](SceneDocument&) {}, ""},
      {"blank id", [](SceneDocument& d) { d.id = " \t\n"; }, "scene_id_required"},
      {"id of Unicode blanks", [](SceneDocument& d) { d.id = "\u00a0\u3000"; },
       "scene_id_required"},
      {"zero width space is not blank", [](SceneDocument& d) { d.id = "\u200b"; }, ""},
      {"id before project", [](SceneDocument& d) { d.id = "", d.project_id = ""; },
       "scene_id_required"},
      {"blank project", [](SceneDocument& d) { d.project_id = "  "; }, "scene_project_id_required"},
      {"project before zoom", [](SceneDocument& d) { d.project_id = "", d.camera.zoom = 0; },
       "scene_project_id_required"},
      {"zoom 0", [](SceneDocument& d) { d.camera.zoom = 0; }, "scene_camera_zoom_invalid"},
      {"zoom -1", [](SceneDocument& d) { d.camera.zoom = -1; }, "scene_camera_zoom_invalid"},
      {"zoom inf", [=](SceneDocument& d) { d.camera.zoom = inf; }, "scene_camera_zoom_invalid"},
      {"zoom nan", [=](SceneDocument& d) { d.camera.zoom = nan; }, "scene_camera_zoom_invalid"},
      {"zoom subnormal",
       [](SceneDocument& d) { d.camera.zoom = std::numeric_limits<double>::denorm_min(); }, ""},
      {"camera x infinite is not checked", [=](SceneDocument& d) { d.camera.x = inf; }, ""},
      {"zoom before nodes",
       [](SceneDocument& d) { d.camera.zoom = 0, d.nodes.push_back(node("a")); },
       "scene_camera_zoom_invalid"},
      {"empty node id passes", [](SceneDocument& d) { d.nodes.push_back(node("", 60)); }, ""},
      {"duplicate node", [](SceneDocument& d) { d.nodes.push_back(node("b")); },
       "scene_node_id_duplicate:b"},
      {"duplicate before its geometry",
       [](SceneDocument& d) { d.nodes.push_back(node("a", 0, 0, 0, 10)); },
       "scene_node_id_duplicate:a"},
      {"ids are not trimmed", [](SceneDocument& d) { d.nodes.push_back(node("a ")); }, ""},
      {"geometry of an earlier node first",
       [](SceneDocument& d) { d.nodes[1].size.height = -1, d.nodes.push_back(node("a")); },
       "scene_node_geometry_invalid:b"},
      {"width 0", [](SceneDocument& d) { d.nodes[0].size.width = 0; },
       "scene_node_geometry_invalid:a"},
      {"height nan", [=](SceneDocument& d) { d.nodes[2].size.height = nan; },
       "scene_node_geometry_invalid:c"},
      {"x infinite", [=](SceneDocument& d) { d.nodes[1].position.x = -inf; },
       "scene_node_geometry_invalid:b"},
      {"negative position passes",
       [](SceneDocument& d) {
         d.nodes[1].position = {-5, -5};
       },
       ""},
      {"nodes before edges",
       [](SceneDocument& d) { d.nodes[2].size.width = 0, d.edges.push_back(edge("ab", "a", "b")); },
       "scene_node_geometry_invalid:c"},
      {"duplicate edge", [](SceneDocument& d) { d.edges.push_back(edge("ab", "c", "a")); },
       "scene_edge_id_duplicate:ab"},
      {"missing to names the edge", [](SceneDocument& d) { d.edges[1].to.node_id = "zz"; },
       "scene_edge_endpoint_missing:bc"},
      {"missing from", [](SceneDocument& d) { d.edges[0].from.node_id = "a2"; },
       "scene_edge_endpoint_missing:ab"},
      {"ports are not checked", [](SceneDocument& d) { d.edges[0].from.port_id = ""; }, ""},
      {"edge to the empty id",
       [](SceneDocument& d) {
         // This node is what makes the edge below valid: its empty ends are looked up like other
         // ids and find it.
         d.nodes.push_back(node("", 60));
         d.edges.push_back(edge("", "", ""));
       },
       ""},
  };
  // A fresh document for each case keeps one change from leaking into the next.
  for (const auto& c : cases) {
    SceneDocument doc = valid_document();
    c.change(doc);
    auto r = validate_scene_document(doc);
    // On success there is no error to read, and `r.error()` in the message is evaluated only when
    // the expectation fails, so it is never called on a value.
    if (*c.text == '\0') {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
    } else {
      // Has to be an ASSERT: the lines after it read `r.error()`, which requires that `r` holds an
      // error.
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), c.text) << c.what;
      EXPECT_EQ(r.error().to_error().message(), c.text) << c.what;
    }
  }
}

}  // namespace
}  // namespace pelm::scene
