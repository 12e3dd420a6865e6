import assert from 'node:assert/strict';
import test from 'node:test';

import { editIndexSteps, patchScene, recordOf } from '../../web/canvas/kept-scene.js';
import { GRID_CELL, NodeGrid, hasNodeGrid, nodeGridOf } from '../../web/canvas/node-grid.js';
import { freeSpot } from '../../web/canvas/placement.js';

const node = (id, x, y, width = 220, height = 120) => ({ id, type: 'note', position: { x, y }, size: { width, height } });

const meets = (item, rect) => item.position.x < rect.x + rect.width && rect.x < item.position.x + item.size.width &&
  item.position.y < rect.y + rect.height && rect.y < item.position.y + item.size.height;

// The ids of the nodes meeting each place, as the grid answers them and as a walk over the list
// finds them: the grid may answer more, never fewer.
function checkNear(grid, nodes, places, what) {
  for (const place of places) {
    const answered = new Set([...grid.near(place)].map((item) => item.id));
    for (const item of nodes) {
      if (meets(item, place)) assert.ok(answered.has(item.id), `${what}: ${item.id} near ${JSON.stringify(place)}`);
    }
  }
}

// Places around the origin, across the borders of cells, negative coordinates among them.
const PLACES = [];
for (let x = -1500; x <= 1500; x += 370) {
  for (let y = -1000; y <= 1000; y += 290) PLACES.push({ x, y, width: 300, height: 200 });
}
PLACES.push({ x: -5000, y: -5000, width: 10000, height: 10000 }, { x: 0, y: 0, width: 0, height: 0 });

test('the grid answers every node that meets a place', () => {
  const cases = [
    ['nodes on both sides of a cell border', [node('left', GRID_CELL - 100, 0), node('right', GRID_CELL + 1, 0), node('on', GRID_CELL, GRID_CELL)]],
    ['negative coordinates', [node('a', -230, -130), node('b', -GRID_CELL - 5, -GRID_CELL - 5, 10, 10)]],
    ['a node over many cells is kept apart', [node('wall', -20000, -20000, 40000, 40000), node('small', 0, 0)]],
    ['a node of no finite size is kept apart', [node('odd', 0, 0, Number.NaN, 100), node('small', 900, 0)]],
  ];
  for (const [what, nodes] of cases) checkNear(new NodeGrid(nodes), nodes, PLACES, what);
  // Far from every node, nothing but the nodes kept apart.
  const row = Array.from({ length: 20 }, (_, i) => node(`n${i}`, i * 300, 0));
  const grid = new NodeGrid([...row, node('wall', -1e6, -1e6, 2e6, 2e6)]);
  assert.deepEqual([...grid.near({ x: 50000, y: 50000, width: 300, height: 200 })].map((item) => item.id), ['wall']);
  assert.deepEqual([...grid.near({ x: 10, y: 10, width: 100, height: 100 })].map((item) => item.id).sort(), ['n0', 'n1', 'wall']);
});

test('a patched scene hands its grid on, right after an add, a move and a delete', () => {
  const nodes = [];
  for (let i = 0; i < 40; i += 1) nodes.push(node(`n${i}`, (i % 8) * 300 - 1200, Math.floor(i / 8) * 200 - 500));
  let scene = { id: 's', revision: 1, nodes, edges: [] };
  const grid = nodeGridOf(scene.nodes);
  const steps = [
    ['an add', { removed: [], set: [node('new', 40, 40)] }],
    ['a move of the new node into another cell', { removed: [], set: [node('new', -900, 700)] }],
    ['a move of a node of the list', { removed: [], set: [node('n3', 1400, 900)] }],
    ['a resize over more cells', { removed: [], set: [node('n5', 300, -500, 1200, 900)] }],
    ['a delete', { removed: ['n3'], set: [] }],
    ['a delete and an add together', { removed: ['new', 'n0'], set: [node('other', 0, 0)] }],
  ];
  for (const [what, change] of steps) {
    const before = scene.nodes;
    scene = patchScene(scene, { nodes: change, edges: { removed: [], set: [] } });
    assert.equal(nodeGridOf(scene.nodes), grid, `${what}: the grid is handed on, not made anew`);
    assert.equal(hasNodeGrid(before), false, `${what}: the old list gives it up`);
    checkNear(grid, scene.nodes, PLACES, what);
    // Nothing removed or replaced is answered any more.
    const answered = new Set(grid.near({ x: -1e5, y: -1e5, width: 2e5, height: 2e5 }));
    assert.deepEqual([...answered].filter((item) => !scene.nodes.includes(item)), [], what);
  }
});

test('a note placed next to one placed just before sees it through the grid handed on', () => {
  let scene = { id: 's', revision: 1, nodes: [node('a', 0, 0)], edges: [] };
  const box = { x: 0, y: 0, width: 220, height: 120 };
  for (let i = 0; i < 3; i += 1) {
    const spot = freeSpot(scene.nodes, box);
    scene = patchScene(scene, { nodes: { removed: [], set: [node(`p${i}`, spot.x, spot.y)] } });
  }
  const spots = scene.nodes.map((item) => [item.position.x, item.position.y]);
  assert.equal(new Set(spots.map(String)).size, 4, `no two on one spot: ${JSON.stringify(spots)}`);
  assert.deepEqual(freeSpot(scene.nodes, box), freeSpot(scene.nodes.slice(), box), 'as a grid made anew finds');
});

test('the indexes of a scene are made step by step, and an edit that comes first is right', () => {
  const nodes = Array.from({ length: 50 }, (_, i) => node(`n${i}`, i * 300, 0));
  const edges = Array.from({ length: 49 }, (_, i) => ({ id: `e${i}`, from: { nodeId: `n${i}` }, to: { nodeId: `n${i + 1}` } }));
  const scene = { id: 's', revision: 1, nodes, edges };
  const steps = editIndexSteps(scene, 8);
  let count = 0;
  for (let i = 0; i < 3; i += 1) count += steps.next().done ? 0 : 1;
  assert.equal(count, 3, 'the work is cut into steps');
  assert.equal(hasNodeGrid(nodes), false, 'the grid comes last');
  // An edit before the steps are done: it makes the indexes it needs itself.
  const edited = patchScene(scene, {
    nodes: { removed: ['n10'], set: [node('n11', 0, 500), node('x', 0, 0)] },
    edges: { removed: ['e9', 'e10'], set: [] },
  });
  while (!steps.next().done) count += 1;
  assert.ok(count > 10);
  assert.equal(hasNodeGrid(nodes), true);
  assert.equal(recordOf(edited.nodes, 'n10'), undefined);
  assert.deepEqual(recordOf(edited.nodes, 'n11').position, { x: 0, y: 500 });
  assert.equal(recordOf(edited.edges, 'e11'), edges[11]);
  assert.equal(recordOf(scene.nodes, 'n10'), nodes[10], 'the list before the edit is as it was');
  checkNear(nodeGridOf(edited.nodes), edited.nodes, PLACES, 'the edited scene');
});
