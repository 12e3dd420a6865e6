#pragma once
// The resize edges of a window without the system's frame: which edge or corner a press at a
// point of the window grabs. Pure: may be called from any thread.

#include <optional>

namespace pelm::platform::gtk {

enum class ResizeEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

// How far in from the border a press grabs the edge, in pixels.
inline constexpr int kResizeBorder = 6;
// How far along a border from a corner a press on that border grabs the corner.
inline constexpr int kResizeCorner = 16;

// The edge grabbed by a press at (x, y) in a window of `width` x `height` pixels (origin at
// its top left); none inside the border or outside the window.
std::optional<ResizeEdge> resize_edge(double x, double y, int width, int height,
                                      int border = kResizeBorder, int corner = kResizeCorner);

}  // namespace pelm::platform::gtk
