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

// The camera zoomed by `factor` so that the world point under `anchor` (viewport units) stays.
export function zoomAround(camera, anchor, factor) {
  const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, camera.zoom * factor));
  const world = toWorld(camera, anchor);
  return { x: anchor.x - world.x * zoom, y: anchor.y - world.y * zoom, zoom };
}

// The camera that shows every box of `nodes` inside a viewport, with a margin.
export function fitCamera(nodes, viewport, margin = 60) {
  if (!nodes.length) return { x: viewport.width / 2, y: viewport.height / 2, zoom: 1 };
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const node of nodes) {
    minX = Math.min(minX, node.position.x);
    minY = Math.min(minY, node.position.y);
    maxX = Math.max(maxX, node.position.x + node.size.width);
    maxY = Math.max(maxY, node.position.y + node.size.height);
  }
  const zoom = Math.min(
    1.5,
    Math.max(MIN_ZOOM, Math.min((viewport.width - 2 * margin) / Math.max(1, maxX - minX),
                                (viewport.height - 2 * margin) / Math.max(1, maxY - minY))),
  );
  return {
    x: viewport.width / 2 - ((minX + maxX) / 2) * zoom,
    y: viewport.height / 2 - ((minY + maxY) / 2) * zoom,
    zoom,
  };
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

// How far an edge's curve from a to b (viewport units) leaves and enters sideways.
export function edgeBend(a, b) {
  return Math.max(30, Math.abs(b.x - a.x) / 2);
}

// The points of an edge's curve from a to b (viewport units), for finding the edge under the
// pointer; drawn as the same cubic curve.
export function edgeCurve(a, b) {
  const bend = edgeBend(a, b);
  const points = [];
  for (let i = 0; i <= 16; i += 1) {
    const t = i / 16;
    const u = 1 - t;
    points.push({
      x: u * u * u * a.x + 3 * u * u * t * (a.x + bend) + 3 * u * t * t * (b.x - bend) + t * t * t * b.x,
      y: u * u * u * a.y + 3 * u * u * t * a.y + 3 * u * t * t * b.y + t * t * t * b.y,
    });
  }
  return points;
}
