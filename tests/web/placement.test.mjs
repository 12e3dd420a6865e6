import assert from 'node:assert/strict';
import test from 'node:test';

import { PLACEMENT_GAP, freeSpot, placeNode } from '../../web/canvas/placement.js';

const node = (id, x, y, width, height) => ({ id, type: 'note', position: { x, y }, size: { width, height } });
const boxOf = (item) => ({ x: item.position.x, y: item.position.y, width: item.size.width, height: item.size.height });
const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('a new node takes the free spot nearest the point it was made for', () => {
  const note = { x: 0, y: 0, width: 220, height: 120 };
  const step = 220 + PLACEMENT_GAP;
  const cases = [
    ['an empty canvas', [], { x: 0, y: 0 }],
    ['a free spot beside another node', [node('a', 400, 0, 220, 120)], { x: 0, y: 0 }],
    ['the spot taken: beside it, to the right', [node('a', 0, 0, 220, 120)], { x: step, y: 0 }],
    ['right taken too: to the left', [node('a', 0, 0, 220, 120), node('b', step, 0, 220, 120)], { x: -step, y: 0 }],
    // A node larger than the new one hides every spot it covers, not only its own corner.
    ['under a large picture: the nearer side', [node('big', -100, -100, 800, 600)], { x: -2 * step, y: 0 }],
    // Touching is not enough: half the gap is kept free around the new node.
    ['a neighbour too close on the right', [node('a', 0, 0, 220, 120), node('b', step + 10, 0, 220, 120)], { x: -step, y: 0 }],
  ];
  for (const [what, nodes, spot] of cases) assert.deepEqual(freeSpot(nodes, note), spot, what);
  // Far from the origin, among many nodes: only those near are looked at, and they are all seen.
  const far = { x: 5000, y: -3000, width: 220, height: 120 };
  const row = Array.from({ length: 200 }, (_, i) => node(`r${i}`, i * 300 - 20000, -3010, 220, 120));
  assert.deepEqual(freeSpot(row, far), { x: 5000, y: -3000 + 120 + PLACEMENT_GAP }, 'the row taken: below it');
});

test('media added at the same centre again and again do not pile up', () => {
  // Four "Add to canvas" of a 320 x 240 picture and two generation results, all at the view centre.
  let nodes = [];
  for (let i = 0; i < 6; i += 1) {
    const made = node(`m${i}`, -160, -120, 320, 240);
    nodes = [...nodes, placeNode(nodes, made)];
  }
  const boxes = nodes.map(boxOf);
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) assert.ok(!overlap(boxes[i], boxes[j]), `${i} and ${j} overlap`);
  }
  // All of them near the centre: within two steps of it.
  for (const box of boxes) {
    assert.ok(Math.abs(box.x + 160) <= 2 * (320 + PLACEMENT_GAP) && Math.abs(box.y + 120) <= 2 * (240 + PLACEMENT_GAP), JSON.stringify(box));
  }
  assert.deepEqual(nodes[0].position, { x: -160, y: -120 });
});

test('a crowded neighbourhood sends the node to the right of its row', () => {
  const nodes = [node('wall', -20000, -20000, 40000, 40000)];
  assert.deepEqual(freeSpot(nodes, { x: 0, y: 0, width: 220, height: 120 }), { x: 20000 + PLACEMENT_GAP, y: 0 });
});

test('placing a node keeps all its members but the position', () => {
  const made = { ...node('n', 0, 0, 220, 120), title: 'Note', zIndex: 3, data: { text: 'hello' } };
  const placed = placeNode([node('a', 0, 0, 220, 120)], made);
  assert.deepEqual({ ...placed, position: made.position }, made);
  assert.notDeepEqual(placed.position, made.position);
  assert.deepEqual(made.position, { x: 0, y: 0 }, 'the node given is left as it was');
});
