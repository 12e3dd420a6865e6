#pragma once
// Small builders of scene parts for tests.

#include <string>
#include <utility>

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

}  // namespace pelm::scene::testing
