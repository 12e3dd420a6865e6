/*
 * Maps a point to the resize edge it grabs by testing the four borders, then widening a hit near a
 * corner into that corner.
 */
#include "platform/gtk/window_edges.hpp"

namespace pelm::platform::gtk {

std::optional<ResizeEdge> resize_edge(double x, double y, int width, int height, int border,
                                      int corner) {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  const bool on_left = x < border;
  const bool on_right = x >= width - border;
  const bool on_top = y < border;
  const bool on_bottom = y >= height - border;
  if (!on_left && !on_right && !on_top && !on_bottom) return std::nullopt;
  // On a border near a corner, the corner.
  const bool west = on_left || ((on_top || on_bottom) && x < corner);
  // West wins where corners overlap: at width 20 with corner 16, x = 10 on the top border fits
  // both ranges and gives NorthWest.
  const bool east = !west && (on_right || ((on_top || on_bottom) && x >= width - corner));
  const bool north = on_top || ((on_left || on_right) && y < corner);
  const bool south = !north && (on_bottom || ((on_left || on_right) && y >= height - corner));
  if (north) return west ? ResizeEdge::NorthWest : east ? ResizeEdge::NorthEast : ResizeEdge::North;
  if (south) return west ? ResizeEdge::SouthWest : east ? ResizeEdge::SouthEast : ResizeEdge::South;
  // Neither north nor south leaves only the side borders, so not west means east.
  return west ? ResizeEdge::West : ResizeEdge::East;
}

}  // namespace pelm::platform::gtk
