#include "platform/gtk/window_edges.hpp"

#include <gtest/gtest.h>

namespace pelm::platform::gtk {
namespace {

TEST(ResizeEdge, APressNearTheBorderGrabsThatEdgeOrCorner) {
  // A 200 x 100 window; border 6, corners 16 along each border.
  const struct {
    double x, y;
    std::optional<ResizeEdge> edge;
  } cases[] = {
      {100, 50, std::nullopt},  // inside
      {6, 6, std::nullopt},     // just inside the border
      {193, 93, std::nullopt},
      {0, 50, ResizeEdge::West},
      {5.9, 50, ResizeEdge::West},
      {199, 50, ResizeEdge::East},
      {194, 50, ResizeEdge::East},
      {100, 0, ResizeEdge::North},
      {100, 99, ResizeEdge::South},
      {0, 0, ResizeEdge::NorthWest},
      {199, 0, ResizeEdge::NorthEast},
      {0, 99, ResizeEdge::SouthWest},
      {199, 99, ResizeEdge::SouthEast},
      // Along a border close to a corner: the corner.
      {15, 2, ResizeEdge::NorthWest},
      {16, 2, ResizeEdge::North},
      {2, 15, ResizeEdge::NorthWest},
      {2, 16, ResizeEdge::West},
      {185, 97, ResizeEdge::SouthEast},
      {197, 84, ResizeEdge::SouthEast},
      {197, 83, ResizeEdge::East},
      // Outside the window.
      {-1, 50, std::nullopt},
      {200, 50, std::nullopt},
      {100, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resize_edge(c.x, c.y, 200, 100), c.edge) << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace pelm::platform::gtk
