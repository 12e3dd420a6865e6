import assert from 'node:assert/strict';
import test from 'node:test';

import { PLACEMENT_GAP, freeSpot, placeNode, placementArea, settleGrowth } from '../../web/canvas/placement.js';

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

const inside = (area, box) => box.x >= area.x && box.y >= area.y &&
  box.x + box.width <= area.x + area.width && box.y + box.height <= area.y + area.height;

test('a new node lands inside the part of the board the view shows', () => {
  // A board of 5,000 notes in rows, with a gap of free room in the middle of the view.
  const board = [];
  for (let i = 0; i < 5000; i += 1) {
    const x = (i % 100) * 300;
    const y = Math.floor(i / 100) * 200;
    if (!(x >= 14400 && x <= 15300 && y >= 4000 && y <= 4400)) board.push(node(`n${i}`, x, y, 220, 120));
  }
  const view = { x: 13000, y: 3000, width: 4000, height: 2500 };
  const cases = [
    // what, the point asked for, the area shown
    ['at the centre of the view, in the gap near it', { x: 14960, y: 4250 }, view],
    ['asked for outside the view (an old centre), still inside it', { x: 30220, y: 0 }, view],
    ['a small view over a free corner of the board', { x: -900, y: -900 }, { x: -1500, y: -1500, width: 900, height: 600 }],
  ];
  for (const [what, point, area] of cases) {
    const placed = placeNode(board, { ...node('new', 0, 0, 220, 120), position: { x: point.x - 110, y: point.y - 60 } }, PLACEMENT_GAP, area);
    const box = boxOf(placed);
    assert.ok(inside(area, box), `${what}: ${JSON.stringify(box)}`);
    for (const other of board) assert.ok(!overlap(box, boxOf(other)), `${what}: on ${other.id}`);
  }
  // A view wholly taken: the nearest free spot outside it (the view then follows the node).
  const full = { x: 300, y: 200, width: 600, height: 400 };
  const placed = boxOf(placeNode(board, node('new', 500, 300, 220, 120), PLACEMENT_GAP, full));
  assert.ok(board.every((other) => !overlap(placed, boxOf(other))), JSON.stringify(placed));
  assert.ok(Math.hypot(placed.x - 500, placed.y - 300) < 2000, `near the view: ${JSON.stringify(placed)}`);
});

test('the area a view registered for its node list is the one used by default', () => {
  const nodes = [node('a', 0, 0, 220, 120)];
  placementArea(nodes, () => ({ x: 1000, y: 1000, width: 800, height: 500 }));
  assert.ok(inside({ x: 1000, y: 1000, width: 800, height: 500 }, boxOf(placeNode(nodes, node('n', 0, 0, 220, 120)))));
  // Another list (the scene after an edit) has none until its view registers it.
  assert.deepEqual(placeNode([...nodes], node('n', 0, 0, 220, 120)).position, { x: 220 + PLACEMENT_GAP, y: 0 });
});

test('a node that grows pushes the nodes it would cover out of its way', () => {
  const cases = [
    ['nothing below: nothing moves', [node('r', 0, 0, 320, 240), node('far', 0, 1000, 220, 120)], { width: 320, height: 480 }, 0],
    ['a neighbour below', [node('r', 0, 0, 320, 240), node('b', 0, 280, 220, 120)], { width: 320, height: 480 }, 1],
    ['a column below, pushed in turn', [node('r', 0, 0, 320, 240), node('b', 0, 280, 220, 120), node('c', 0, 440, 220, 120)], { width: 320, height: 480 }, 2],
    ['a neighbour to the right, wider', [node('r', 0, 0, 320, 240), node('s', 360, 0, 220, 120)], { width: 640, height: 240 }, 1],
  ];
  for (const [what, nodes, size, count] of cases) {
    const moves = settleGrowth(nodes, nodes[0], size);
    assert.equal(moves.length, count, what);
    const after = nodes.map((item) => {
      const move = moves.find((one) => one.nodeIds[0] === item.id);
      const box = boxOf(item);
      if (item.id === 'r') return { ...box, ...size };
      return move ? { ...box, x: box.x + move.delta.x, y: box.y + move.delta.y } : box;
    });
    for (let i = 0; i < after.length; i += 1) {
      for (let j = i + 1; j < after.length; j += 1) assert.ok(!overlap(after[i], after[j]), `${what}: ${i} and ${j}`);
    }
  }
});
