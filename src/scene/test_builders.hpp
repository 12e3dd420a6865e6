#pragma once
// Small builders of scene parts for tests.

#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "scene/document.hpp"

namespace pelm::scene::testing {

// A "box" node at (x, y) of size w x h.
inline SceneNode node(std::string id, double x = 0, double y = 0, double w = 10, double h = 10) {
  SceneNode n;
  n.id = std::move(id);
  n.type = "box";
  n.position = {x, y};
  n.size = {w, h};
  return n;
}

// An edge from one node to another.
inline SceneEdge edge(std::string id, std::string from, std::string to) {
  SceneEdge e;
  e.id = std::move(id);
  e.from.node_id = std::move(from);
  e.to.node_id = std::move(to);
  return e;
}

// A board read from its text: scene_1 of project_1, "Main", at revision 5, the camera at the
// origin, metadata {"m": 1} and a member of the client's own ("clientState": {"open": true}),
// with the nodes and the edges given as the texts of their lists' items.
inline SceneDocument board(std::string_view nodes, std::string_view edges) {
  std::string text = R"({
  "version": "2", "id": "scene_1", "projectId": "project_1", "title": "Main", "revision": 5,
  "createdAt": "2024-01-01T00:00:00+00:00", "updatedAt": "2024-01-02T00:00:00+00:00",
  "camera": {"x": 0, "y": 0, "zoom": 1}, "metadata": {"m": 1}, "clientState": {"open": true},
  "nodes": [)";
  text.append(nodes).append(R"(],
  "edges": [)");
  text.append(edges).append("]}");
  return decode_scene_document(json::parse(text).value()).value();
}

}  // namespace pelm::scene::testing
