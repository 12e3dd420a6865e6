import assert from 'node:assert/strict';
import test from 'node:test';

import {
  MAX_ZOOM, MIN_ZOOM, arrowHead, borderPoint, boxesOverlap, contains, edgeCurve, edgeRoute,
  levelOfDetail, nearRoute, rectContains, segmentDistance, straightRoute, toScreen, toWorld, viewRect,
  RESIZE_HANDLE, boxOnScreen, onResizeHandle, resizeHandle, zoomAround, zoomText, zoomTo,
} from '../../web/canvas/geometry.js';

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} != ${expected}`);

test('a world point goes to the screen and back unchanged', () => {
  for (const camera of [{ x: 0, y: 0, zoom: 1 }, { x: -320, y: 75, zoom: 0.25 }, { x: 12.5, y: -8, zoom: 3.2 }]) {
    const point = { x: 140, y: -37.5 };
    const back = toWorld(camera, toScreen(camera, point));
    near(back.x, point.x, 'x');
    near(back.y, point.y, 'y');
  }
});

test('zooming keeps the world point under the anchor and stays within the zoom limits', () => {
  const cases = [
    { camera: { x: 0, y: 0, zoom: 1 }, factor: 2, zoom: 2 },
    { camera: { x: 50, y: -20, zoom: 0.5 }, factor: 0.5, zoom: 0.25 },
    { camera: { x: 0, y: 0, zoom: 3 }, factor: 10, zoom: MAX_ZOOM },
    { camera: { x: 0, y: 0, zoom: 0.03 }, factor: 0.01, zoom: MIN_ZOOM },
  ];
  const anchor = { x: 400, y: 300 };
  for (const { camera, factor, zoom } of cases) {
    const zoomed = zoomAround(camera, anchor, factor);
    near(zoomed.zoom, zoom, 'zoom');
    const before = toWorld(camera, anchor);
    const after = toWorld(zoomed, anchor);
    near(after.x, before.x, 'anchor x');
    near(after.y, before.y, 'anchor y');
  }
});

test('levels of detail follow the host planning thresholds', () => {
  const cases = [[0, 0], [0.005, 0], [0.19, 0], [0.2, 1], [0.44, 1], [0.45, 2], [0.89, 2], [0.9, 3], [4, 3]];
  for (const [zoom, level] of cases) assert.equal(levelOfDetail(zoom), level, `zoom ${zoom}`);
});

test('the view rectangle grows by the margin in world units and contains what it covers', () => {
  const camera = { x: -100, y: 50, zoom: 2 };
  const rect = viewRect(camera, { width: 800, height: 600 }, 40);
  assert.deepEqual(rect, { minX: 30, minY: -45, maxX: 470, maxY: 295 });
  assert.ok(rectContains(rect, viewRect(camera, { width: 800, height: 600 })));
  assert.ok(!rectContains(viewRect(camera, { width: 800, height: 600 }), rect));
});

test('boxes that only share a border do not overlap', () => {
  const a = { x: 0, y: 0, width: 100, height: 50 };
  const cases = [
    [{ x: 50, y: 25, width: 100, height: 50 }, true],
    [{ x: 100, y: 0, width: 10, height: 10 }, false],
    [{ x: 0, y: 50, width: 10, height: 10 }, false],
    [{ x: 10, y: 10, width: 5, height: 5 }, true],
    [{ x: -20, y: -20, width: 10, height: 10 }, false],
  ];
  for (const [b, overlap] of cases) {
    assert.equal(boxesOverlap(a, b), overlap, JSON.stringify(b));
    assert.equal(boxesOverlap(b, a), overlap, JSON.stringify(b));
  }
  assert.ok(contains(a, { x: 100, y: 50 }));
  assert.ok(!contains(a, { x: 100.5, y: 50 }));
});

test('the distance to a segment is measured to its nearest point', () => {
  const a = { x: 0, y: 0 };
  const b = { x: 10, y: 0 };
  const cases = [[{ x: 5, y: 3 }, 3], [{ x: -4, y: 3 }, 5], [{ x: 13, y: 4 }, 5], [{ x: 7, y: 0 }, 0]];
  for (const [point, distance] of cases) near(segmentDistance(point, a, b), distance, JSON.stringify(point));
  near(segmentDistance({ x: 3, y: 4 }, a, a), 5, 'a segment of no length');
});

test('an edge curve runs from its start to its end', () => {
  const route = { start: { x: 10, y: 20 }, c1: { x: 60, y: 20 }, c2: { x: 250, y: -40 }, end: { x: 300, y: -40 } };
  const curve = edgeCurve(route);
  assert.deepEqual(curve[0], { x: 10, y: 20 });
  near(curve.at(-1).x, 300, 'end x');
  near(curve.at(-1).y, -40, 'end y');
  assert.equal(curve.length, 17);
});

test('the line from a box centre towards a point leaves the box on the side it crosses', () => {
  const box = { x: 0, y: 0, width: 200, height: 100 };
  const cases = [
    [{ x: 300, y: 50 }, { x: 200, y: 50, side: 'right' }],
    [{ x: -100, y: 50 }, { x: 0, y: 50, side: 'left' }],
    [{ x: 100, y: 300 }, { x: 100, y: 100, side: 'bottom' }],
    [{ x: 100, y: -200 }, { x: 100, y: 0, side: 'top' }],
    // Steeper than the box's diagonal: out through the bottom, three quarters along it.
    [{ x: 400, y: 250 }, { x: 175, y: 100, side: 'bottom' }],
    // Exactly along the diagonal: the corner, counted to the side.
    [{ x: 300, y: 150 }, { x: 200, y: 100, side: 'right' }],
    [{ x: 100, y: 50 }, { x: 200, y: 50, side: 'right' }],
  ];
  for (const [toward, expected] of cases) assert.deepEqual(borderPoint(box, toward), expected, JSON.stringify(toward));
});

test('an edge runs from border to border and its arrowhead lies outside its target', () => {
  const a = { x: 0, y: 0, width: 100, height: 50 };
  const cases = [
    ['side by side', { x: 300, y: 0, width: 100, height: 50 }, { x: 100, y: 25 }, { x: 300, y: 25 }, { x: 1, y: 0 }],
    ['right to left', { x: -300, y: 0, width: 100, height: 50 }, { x: 0, y: 25 }, { x: -200, y: 25 }, { x: -1, y: 0 }],
    ['stacked', { x: 0, y: 200, width: 100, height: 50 }, { x: 50, y: 50 }, { x: 50, y: 200 }, { x: 0, y: 1 }],
    ['above', { x: 20, y: -300, width: 60, height: 40 }, { x: 50, y: 0 }, { x: 50, y: -260 }, { x: 0, y: -1 }],
    // Overlapping boxes: the edge still ends on the target's border, not at its centre.
    ['overlapping', { x: 60, y: 0, width: 100, height: 50 }, { x: 100, y: 25 }, { x: 60, y: 25 }, { x: 1, y: 0 }],
  ];
  for (const [what, b, start, tip, direction] of cases) {
    const route = edgeRoute(a, b, 6);
    assert.deepEqual(route.start, start, `${what}: start`);
    assert.deepEqual(route.tip, tip, `${what}: tip`);
    assert.deepEqual(route.direction, direction, `${what}: direction`);
    // The curve stops short of the border by the inset, where the arrowhead takes over.
    near(route.end.x, tip.x - direction.x * 6, `${what}: end x`);
    near(route.end.y, tip.y - direction.y * 6, `${what}: end y`);
    for (const corner of arrowHead(route.tip, route.direction, 10, 9)) {
      const inside = corner.x > b.x + 1e-9 && corner.x < b.x + b.width - 1e-9 && corner.y > b.y + 1e-9 && corner.y < b.y + b.height - 1e-9;
      assert.ok(!inside, `${what}: arrowhead corner ${JSON.stringify(corner)} under the target`);
    }
  }
});

test('an arrowhead points along its direction from its tip', () => {
  const cases = [
    [{ x: 1, y: 0 }, [{ x: 10, y: 10 }, { x: 0, y: 14 }, { x: 0, y: 6 }]],
    [{ x: 0, y: -1 }, [{ x: 10, y: 10 }, { x: 14, y: 20 }, { x: 6, y: 20 }]],
    [{ x: -1, y: 0 }, [{ x: 10, y: 10 }, { x: 20, y: 6 }, { x: 20, y: 14 }]],
  ];
  for (const [direction, corners] of cases) {
    const head = arrowHead({ x: 10, y: 10 }, direction, 10, 8);
    head.forEach((corner, i) => {
      near(corner.x, corners[i].x, `${JSON.stringify(direction)} corner ${i} x`);
      near(corner.y, corners[i].y, `${JSON.stringify(direction)} corner ${i} y`);
    });
  }
});

test('the pointer finds an edge along its curve and at its arrowhead, and not beside it', () => {
  const route = edgeRoute({ x: 0, y: 0, width: 100, height: 50 }, { x: 300, y: 0, width: 100, height: 50 }, 6);
  const cases = [
    [{ x: 200, y: 25 }, true],
    [{ x: 200, y: 30 }, true],
    [{ x: 298, y: 25 }, true],
    [{ x: 200, y: 40 }, false],
    [{ x: 50, y: 25 }, false],
  ];
  for (const [point, found] of cases) assert.equal(nearRoute(route, point, 6), found, JSON.stringify(point));
  assert.equal(straightRoute({ x: 0, y: 0 }, { x: 4, y: 0 }, 6), null, 'too short to point anywhere');
  assert.deepEqual(straightRoute({ x: 0, y: 0 }, { x: 0, y: 50 }, 6).direction, { x: 0, y: 1 });
});

test('the zoom reads as a whole percentage and resets around the anchor', () => {
  const cases = [[1, '100%'], [0.999, '100%'], [1.004, '100%'], [0.5, '50%'], [0.125, '13%'], [4, '400%'], [MIN_ZOOM, '2%'], [0.004, '1%']];
  for (const [zoom, text] of cases) assert.equal(zoomText(zoom), text, `zoom ${zoom}`);
  const camera = { x: 123, y: -45, zoom: 0.37 };
  const anchor = { x: 400, y: 300 };
  const reset = zoomTo(camera, anchor, 1);
  assert.equal(reset.zoom, 1);
  near(toWorld(reset, anchor).x, toWorld(camera, anchor).x, 'anchor x');
  near(toWorld(reset, anchor).y, toWorld(camera, anchor).y, 'anchor y');
  assert.equal(zoomTo(camera, anchor, 100).zoom, MAX_ZOOM);
});

test('a resize handle keeps its size on screen, takes only a corner, and is gone when it would cover the node', () => {
  const node = { x: 100, y: 50, width: 220, height: 120 };
  // zoom, whether the node has a handle there
  const cases = [[0.03, false], [0.07, false], [0.2, false], [0.33, false], [0.34, true], [0.5, true], [1, true], [4, true]];
  for (const [zoom, has] of cases) {
    const camera = { x: 7, y: -3, zoom };
    const box = boxOnScreen(camera, node);
    const handle = resizeHandle(box);
    assert.equal(!!handle, has, `a handle at ${zoom}`);
    const middle = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    assert.equal(onResizeHandle(box, middle), false, `a drag from the middle at ${zoom} moves`);
    // Across the node's inside, only the lower-right corner takes the handle.
    for (const [fx, fy] of [[0.1, 0.1], [0.9, 0.1], [0.1, 0.9], [0.75, 0.75]]) {
      assert.equal(onResizeHandle(box, { x: box.x + box.width * fx, y: box.y + box.height * fy }), false, `${fx},${fy} at ${zoom}`);
    }
    const corner = { x: box.x + box.width, y: box.y + box.height };
    assert.equal(onResizeHandle(box, corner), has, `the corner at ${zoom}`);
    if (!handle) continue;
    assert.deepEqual([handle.width, handle.height], [RESIZE_HANDLE, RESIZE_HANDLE], `the same size on screen at ${zoom}`);
    // At most a quarter of the handle lies over the node, and it is a small part of it.
    const over = (Math.min(handle.x + handle.width, corner.x) - handle.x) * (Math.min(handle.y + handle.height, corner.y) - handle.y);
    assert.ok(over <= RESIZE_HANDLE ** 2 / 4 && over <= box.width * box.height / 50, `covers ${over} at ${zoom}`);
  }
});
