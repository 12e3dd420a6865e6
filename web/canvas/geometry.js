// Camera arithmetic of the canvas: the camera's `x` and `y` place the world origin in the
// viewport, `zoom` is viewport units per world unit.

export const MIN_ZOOM = 0.02;
export const MAX_ZOOM = 4;

export function toScreen(camera, point) {
  return { x: camera.x + point.x * camera.zoom, y: camera.y + point.y * camera.zoom };
}

export function toWorld(camera, point) {
  return { x: (point.x - camera.x) / camera.zoom, y: (point.y - camera.y) / camera.zoom };
}

// The camera at `zoom` (kept within the limits) with the world point under `anchor` (viewport
// units) where it was.
export function zoomTo(camera, anchor, zoom) {
  const clamped = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));
  const world = toWorld(camera, anchor);
  return { x: anchor.x - world.x * clamped, y: anchor.y - world.y * clamped, zoom: clamped };
}

// The camera zoomed by `factor` so that the world point under `anchor` (viewport units) stays.
export function zoomAround(camera, anchor, factor) {
  return zoomTo(camera, anchor, camera.zoom * factor);
}

export function contains(box, point) {
  return point.x >= box.x && point.x <= box.x + box.width && point.y >= box.y && point.y <= box.y + box.height;
}

// Distance from `point` to the segment a-b.
export function segmentDistance(point, a, b) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((point.x - a.x) * dx + (point.y - a.y) * dy) / length));
  return Math.hypot(point.x - (a.x + t * dx), point.y - (a.y + t * dy));
}

// The host's planning rules: the level of detail of a zoom, and the part of the world a camera
// shows in a viewport widened by `margin` viewport units on every side. Both raise the zoom to
// at least 0.01 first.
const PLAN_MIN_ZOOM = 0.01;

export function levelOfDetail(zoom) {
  const z = zoom > PLAN_MIN_ZOOM ? zoom : PLAN_MIN_ZOOM;
  if (z < 0.2) return 0;
  if (z < 0.45) return 1;
  if (z < 0.9) return 2;
  return 3;
}

export function viewRect(camera, viewport, margin = 0) {
  const z = camera.zoom > PLAN_MIN_ZOOM ? camera.zoom : PLAN_MIN_ZOOM;
  const m = margin / z;
  return {
    minX: -camera.x / z - m,
    minY: -camera.y / z - m,
    maxX: (viewport.width - camera.x) / z + m,
    maxY: (viewport.height - camera.y) / z + m,
  };
}

export function rectContains(outer, inner) {
  return outer.minX <= inner.minX && outer.minY <= inner.minY &&
    inner.maxX <= outer.maxX && inner.maxY <= outer.maxY;
}

// Whether two boxes ({x, y, width, height}) share more than a border.
export function boxesOverlap(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export function centre(box) {
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Where the line from the centre of `box` towards `toward` leaves the box ({x, y, side}, side one
// of 'left', 'right', 'top', 'bottom'). A point at the centre itself counts as lying to the right.
export function borderPoint(box, toward) {
  const c = centre(box);
  let dx = toward.x - c.x;
  let dy = toward.y - c.y;
  if (dx === 0 && dy === 0) dx = 1;
  const halfWidth = box.width / 2;
  const halfHeight = box.height / 2;
  if (Math.abs(dx) * halfHeight >= Math.abs(dy) * halfWidth) {
    const t = halfWidth / Math.abs(dx);
    return { x: dx > 0 ? box.x + box.width : box.x, y: c.y + dy * t, side: dx > 0 ? 'right' : 'left' };
  }
  const t = halfHeight / Math.abs(dy);
  return { x: c.x + dx * t, y: dy > 0 ? box.y + box.height : box.y, side: dy > 0 ? 'bottom' : 'top' };
}

// The outward unit normal of a box's side.
export const SIDE_NORMALS = {
  left: { x: -1, y: 0 }, right: { x: 1, y: 0 }, top: { x: 0, y: -1 }, bottom: { x: 0, y: 1 },
};

// The route of an edge from box `a` to box `b` (both in the same units, usually the viewport's):
// it leaves `a` where the line between the two centres crosses a's border and arrives where it
// crosses b's, leaving and entering square to the sides it crosses, as a cubic curve. `inset`
// stops the curve that far before the border, where an arrowhead takes over.
//   {start, c1, c2, end, tip, direction}: the curve's points, the point on b's border and the
//   unit direction in which the edge arrives there.
export function edgeRoute(a, b, inset = 0) {
  const from = borderPoint(a, centre(b));
  const to = borderPoint(b, centre(a));
  const out = SIDE_NORMALS[from.side];
  const back = SIDE_NORMALS[to.side];
  const direction = { x: 0 - back.x, y: 0 - back.y };
  const end = { x: to.x - direction.x * inset, y: to.y - direction.y * inset };
  const bend = Math.min(120, 0.4 * Math.hypot(end.x - from.x, end.y - from.y));
  return {
    start: { x: from.x, y: from.y },
    c1: { x: from.x + out.x * bend, y: from.y + out.y * bend },
    c2: { x: end.x + back.x * bend, y: end.y + back.y * bend },
    end,
    tip: { x: to.x, y: to.y },
    direction,
  };
}

// A straight route from `start` to `tip` (an edge being drawn towards the pointer); null when the
// two are too close to point anywhere.
export function straightRoute(start, tip, inset = 0) {
  const length = Math.hypot(tip.x - start.x, tip.y - start.y);
  if (length <= inset + 1) return null;
  const direction = { x: (tip.x - start.x) / length, y: (tip.y - start.y) / length };
  const end = { x: tip.x - direction.x * inset, y: tip.y - direction.y * inset };
  return { start: { x: start.x, y: start.y }, c1: { x: start.x, y: start.y }, c2: end, end, tip: { x: tip.x, y: tip.y }, direction };
}

// Where the handle to draw an edge from sits on a box (viewport units): the middle of its right
// side.
export function connectHandle(box) {
  return { x: box.x + box.width, y: box.y + box.height / 2 };
}

// The three corners of an arrowhead whose point is `tip`, pointing along the unit `direction`.
export function arrowHead(tip, direction, length, width) {
  const baseX = tip.x - direction.x * length;
  const baseY = tip.y - direction.y * length;
  const half = width / 2;
  return [
    { x: tip.x, y: tip.y },
    { x: baseX - direction.y * half, y: baseY + direction.x * half },
    { x: baseX + direction.y * half, y: baseY - direction.x * half },
  ];
}

// Points along a route's curve (from `start` to `end`), for finding the edge under the pointer;
// drawn as the same cubic curve.
export function edgeCurve(route, steps = 16) {
  const { start: a, c1, c2, end: b } = route;
  const points = [];
  for (let i = 0; i <= steps; i += 1) {
    const t = i / steps;
    const u = 1 - t;
    points.push({
      x: u * u * u * a.x + 3 * u * u * t * c1.x + 3 * u * t * t * c2.x + t * t * t * b.x,
      y: u * u * u * a.y + 3 * u * u * t * c1.y + 3 * u * t * t * c2.y + t * t * t * b.y,
    });
  }
  return points;
}

// Whether `point` lies within `tolerance` of the route's curve or its arrowhead's point.
export function nearRoute(route, point, tolerance) {
  const xs = [route.start.x, route.c1.x, route.c2.x, route.end.x, route.tip.x];
  const ys = [route.start.y, route.c1.y, route.c2.y, route.end.y, route.tip.y];
  // The curve lies inside the box of its control points.
  if (point.x < Math.min(...xs) - tolerance || point.x > Math.max(...xs) + tolerance ||
      point.y < Math.min(...ys) - tolerance || point.y > Math.max(...ys) + tolerance) return false;
  const curve = edgeCurve(route);
  curve.push(route.tip);
  for (let i = 0; i + 1 < curve.length; i += 1) {
    if (segmentDistance(point, curve[i], curve[i + 1]) <= tolerance) return true;
  }
  return false;
}

// A box ({x, y, width, height}) in world units as the viewport shows it under `camera`.
export function boxOnScreen(camera, box) {
  return {
    x: camera.x + box.x * camera.zoom,
    y: camera.y + box.y * camera.zoom,
    width: box.width * camera.zoom,
    height: box.height * camera.zoom,
  };
}

// The zoom as a person reads it: a whole percentage ("100%"), never less than "1%".
export function zoomText(zoom) {
  const percent = Math.round(zoom * 100);
  return `${Number.isFinite(percent) && percent > 1 ? percent : 1}%`;
}

// The resize handle of a selected node: a square of RESIZE_HANDLE viewport units, whatever the
// zoom, centred on the lower-right corner of the node as shown, so that only a corner of it lies
// over the node. A node shown smaller than RESIZE_HANDLE_ROOM handles across (or tall) has none:
// there a drag anywhere on it moves it.
export const RESIZE_HANDLE = 10;
export const RESIZE_HANDLE_ROOM = 4;

// The handle's square ({x, y, width, height}, viewport units) of a node shown as `box`
// (viewport units), or null when the node is too small on screen to have one.
export function resizeHandle(box) {
  if (!(box.width >= RESIZE_HANDLE_ROOM * RESIZE_HANDLE && box.height >= RESIZE_HANDLE_ROOM * RESIZE_HANDLE)) return null;
  const half = RESIZE_HANDLE / 2;
  return { x: box.x + box.width - half, y: box.y + box.height - half, width: RESIZE_HANDLE, height: RESIZE_HANDLE };
}

// Whether `point` (viewport units) takes the resize handle of a node shown as `box`: within
// `reach` of the handle's square.
export function onResizeHandle(box, point, reach = 2) {
  const handle = resizeHandle(box);
  return !!handle && point.x >= handle.x - reach && point.x <= handle.x + handle.width + reach &&
    point.y >= handle.y - reach && point.y <= handle.y + handle.height + reach;
}
