import assert from 'node:assert/strict';
import test from 'node:test';

import { PLAN_AHEAD, PLAN_MARGIN, PlanCache, SMALL_PLAN_CHANGE, layOut, layOutPatched, paintingLayers, planIsStale, planRequest } from '../../web/canvas/plan-cache.js';
import { patchPlan } from '../../web/canvas/kept-scene.js';
import { boxesOverlap } from '../../web/canvas/geometry.js';

const viewport = { width: 800, height: 600 };

test('a plan serves the view until the view nears its border or changes detail or scene', () => {
  const scene = { nodes: [] };
  const camera = { x: 0, y: 0, zoom: 1 };
  const asked = planRequest(camera, viewport);
  const planned = { scene, ...asked };
  const extra = 400; // half the larger side of the viewport
  const cases = [
    ['nothing planned', null, { scene, camera, viewport }, true],
    ['the same view', planned, { scene, camera, viewport }, false],
    ['panned inside the planned area', planned, { scene, camera: { x: -(extra + PLAN_AHEAD - 1), y: 0, zoom: 1 }, viewport }, false],
    ['panned near the border', planned, { scene, camera: { x: -(extra + PLAN_AHEAD + 1), y: 0, zoom: 1 }, viewport }, true],
    ['another level of detail', planned, { scene, camera: { x: 0, y: 0, zoom: 0.5 }, viewport }, true],
    ['another scene', planned, { scene: { nodes: [] }, camera, viewport }, true],
  ];
  for (const [what, before, shown, stale] of cases) assert.equal(planIsStale(before, shown), stale, what);
  assert.equal(PLAN_MARGIN > PLAN_AHEAD, true);
});

test('one plan is asked for at a time, and the latest view is planned when it answers', async () => {
  const asked = [];
  const answers = [];
  let shown = { scene: { nodes: [] }, camera: { x: 0, y: 0, zoom: 1 }, viewport };
  const received = [];
  const cache = new PlanCache({
    fetch: (scene, camera) => new Promise((resolve) => {
      asked.push(camera.zoom);
      answers.push(() => resolve({ nodes: [], edges: [], floatingOrigin: { x: 0, y: 0 }, zoom: camera.zoom }));
    }),
    current: () => shown,
    received: (plan) => received.push(plan.zoom),
  });
  cache.refresh();
  shown = { ...shown, camera: { x: 0, y: 0, zoom: 0.3 } };
  cache.refresh();
  cache.refresh();
  assert.deepEqual(asked, [1]);
  answers.shift()();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(asked, [1, 0.3]);
  answers.shift()();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(received, [1, 0.3]);
  assert.equal(cache.isStale(), false);
  assert.equal(cache.requesting, false);
});

test('a failed plan is reported and the next view is planned again', async () => {
  const errors = [];
  let fail = true;
  const scene = { nodes: [] };
  const cache = new PlanCache({
    fetch: () => (fail ? Promise.reject('plan_failed') : Promise.resolve({ nodes: [], edges: [], floatingOrigin: { x: 0, y: 0 } })),
    current: () => ({ scene, camera: { x: 0, y: 0, zoom: 1 }, viewport }),
    failed: (error) => errors.push(error),
  });
  await cache.request();
  assert.deepEqual(errors, ['plan_failed']);
  assert.equal(cache.isStale(), true);
  fail = false;
  await cache.request();
  assert.equal(cache.isStale(), false);
});

test('a plan that came with an edit is shown for the view it was made for, without a request', () => {
  const asked = [];
  const received = [];
  let shown = { scene: { nodes: [] }, camera: { x: 0, y: 0, zoom: 1 }, viewport };
  const cache = new PlanCache({
    fetch: (scene, camera) => { asked.push(camera); return new Promise(() => {}); },
    current: () => shown,
    received: (plan, scene) => received.push([plan, scene]),
  });
  const view = cache.view();
  assert.deepEqual(view, planRequest(shown.camera, viewport));
  const edited = { nodes: [{ id: 'a' }] };
  shown = { ...shown, scene: edited };
  const plan = { nodes: [], edges: [], floatingOrigin: { x: 0, y: 0 } };
  cache.accept(plan, edited, view);
  cache.refresh();
  assert.deepEqual(asked, []);
  assert.deepEqual(received, [[plan, edited]]);
  assert.equal(cache.plan, plan);
  // A view that moved on meanwhile is planned anew.
  shown = { ...shown, camera: { x: -2000, y: 0, zoom: 1 } };
  cache.refresh();
  assert.equal(asked.length, 1);
  assert.equal(new PlanCache({ fetch: () => null, current: () => null }).view(), null);
});

const node = (id, x, y, zIndex = 0, width = 100, height = 50) => ({ id, zIndex, size: { width, height }, position: { x, y } });

test('a plan is laid out in world boxes, in z order, keeping the order of equal z', () => {
  const nodes = [node('a', 0, 0, 2), node('b', 10, 0, 0), node('c', 20, 0, 2), node('d', 30, 0, 1)];
  const plan = { floatingOrigin: { x: 1000, y: -50 }, nodes: nodes.map((n) => ({ node: n, position: n.position })) };
  const layout = layOut(plan);
  assert.deepEqual(layout.entries.map((entry) => entry.node.id), ['b', 'd', 'a', 'c']);
  assert.deepEqual(layout.entries[0].box, { x: 1010, y: -50, width: 100, height: 50 });
});

test('each node is painted one layer above every earlier node it overlaps', () => {
  const entry = (id, x, y, width = 100, height = 50) => ({ node: { id }, box: { x, y, width, height } });
  const cases = [
    ['apart', [entry('a', 0, 0), entry('b', 200, 0), entry('c', 400, 0)], [['a', 'b', 'c']]],
    ['a stack', [entry('a', 0, 0), entry('b', 10, 10), entry('c', 20, 20)], [['a'], ['b'], ['c']]],
    ['side by side over one', [entry('a', 0, 0, 300), entry('b', 0, 10), entry('c', 150, 10)], [['a'], ['b', 'c']]],
    ['touching borders', [entry('a', 0, 0), entry('b', 100, 0)], [['a', 'b']]],
    ['above the highest it overlaps', [entry('a', 0, 0), entry('b', 50, 0), entry('c', 500, 0), entry('d', 60, 5)], [['a', 'c'], ['b'], ['d']]],
    ['a large box far away', [entry('a', 0, 0, 5000, 5000), entry('b', 10000, 10000), entry('c', 100, 100)], [['a', 'b'], ['c']]],
    ['nothing', [], []],
  ];
  for (const [what, entries, layers] of cases) {
    assert.deepEqual(paintingLayers(entries).map((layer) => layer.map((item) => item.node.id)), layers, what);
  }
});

test('a small patch of the plan on screen is laid out from the last layout, its layers still sound', () => {
  const planned = (n) => ({ node: n, position: n.position });
  const base = () => ({
    floatingOrigin: { x: 0, y: 0 },
    nodes: [node('a', 0, 0), node('b', 50, 20), node('c', 300, 0), node('d', 600, 0, 1)].map(planned),
    edges: [],
  });
  const nodes = (change) => ({ members: {}, nodes: change, edges: { removed: [], set: [] } });
  const cases = [
    ['retitled in place', nodes({ removed: [], set: [planned({ ...node('b', 50, 20), title: 'B' })] }), true, true],
    ['moved apart', nodes({ removed: [], set: [planned(node('b', 900, 0))] }), true, true],
    // A later node it now overlaps is in no higher layer: the layers are made anew.
    ['moved onto a later node', nodes({ removed: [], set: [planned(node('a', 310, 10))] }), true, false],
    ['added on top of two', nodes({ removed: [], set: [planned(node('e', 40, 10, 1)), planned(node('f', 45, 15, 1))] }), true, true],
    ['removed', nodes({ removed: ['a'], set: [] }), true, true],
    ['added below the others', nodes({ removed: [], set: [planned(node('g', 0, 0, -1))] }), false],
    ['raised', nodes({ removed: [], set: [planned(node('a', 0, 0, 5))] }), false],
    ['replaced whole', nodes({ all: [planned(node('a', 0, 0))] }), false],
    ['many', nodes({ removed: [], set: Array.from({ length: SMALL_PLAN_CHANGE + 1 }, (_, i) => planned(node(`m${i}`, i * 10, 0, 2))) }), false],
  ];
  for (const [what, change, patched, layersKept] of cases) {
    const plan = base();
    const previous = layOut(plan);
    previous.layers = paintingLayers(previous.entries);
    const next = patchPlan(plan, change);
    const layout = layOutPatched(previous, next);
    assert.equal(!!layout, patched, what);
    if (!layout) continue;
    assert.deepEqual(layout.entries.map((entry) => entry.node), layOut(next).entries.map((entry) => entry.node), what);
    assert.deepEqual([...layout.ids.keys()].sort(), layout.entries.map((entry) => entry.node.id).sort(), what);
    // Every entry in one layer, above every earlier entry it overlaps.
    assert.equal(!!layout.layers, layersKept, what);
    const layers = layout.layers || paintingLayers(layout.entries);
    const layerOf = new Map();
    layers.forEach((layer, index) => layer.forEach((entry) => layerOf.set(entry, index)));
    assert.equal(layerOf.size, layout.entries.length, what);
    layout.entries.forEach((entry, i) => {
      for (const earlier of layout.entries.slice(0, i)) {
        if (boxesOverlap(earlier.box, entry.box)) assert.ok(layerOf.get(earlier) < layerOf.get(entry), `${what}: ${entry.node.id} over ${earlier.node.id}`);
      }
    });
  }
  // A plan patched from another than the one laid out is laid out anew.
  const plan = base();
  assert.equal(layOutPatched(layOut(base()), patchPlan(plan, nodes({ removed: ['a'], set: [] }))), null);
});
