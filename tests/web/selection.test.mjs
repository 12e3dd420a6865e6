// What a person does to a selection: each action is one command, one step of the history, and
// one undo takes it back whole.
import assert from 'node:assert/strict';
import test from 'node:test';

import { EditHistory, inverseOf } from '../../web/canvas/history.js';
import { clipOf, deleteCommand, duplicateCommand, moveCommand, nodesInBox, pasteCommand } from '../../web/canvas/selection.js';
import { apply } from './scene-host.mjs';

const node = (id, x, y, extra = {}) => ({ id, type: 'note', title: id, position: { x, y }, size: { width: 200, height: 100 }, zIndex: 1, data: { text: id }, ...extra });
const edge = (id, from, to) => ({ id, from: { nodeId: from, portId: null }, to: { nodeId: to, portId: null } });
const picture = node('pic', 600, 0, { type: 'image', data: { assetId: 'asset-1', mime: 'image/png', name: 'sun.png' } });
const board = () => ({
  revision: 3, camera: { x: 0, y: 0, zoom: 1 },
  nodes: [node('a', 0, 0), node('b', 300, 0), node('c', 0, 300), picture],
  edges: [edge('ab', 'a', 'b'), edge('bc', 'b', 'c'), edge('bp', 'b', 'pic')],
});
const sorted = (scene) => ({
  nodes: [...scene.nodes].sort((x, y) => x.id.localeCompare(y.id)),
  edges: [...scene.edges].sort((x, y) => x.id.localeCompare(y.id)),
});
let counter = 0;
const makeId = (prefix) => `${prefix}-new-${(counter += 1)}`;

test('a box drawn on empty canvas selects the nodes it meets', () => {
  const entries = board().nodes.map((item) => ({ node: item, box: { ...item.position, ...item.size } }));
  const cases = [
    ['around two nodes', { x: -10, y: -10, width: 520, height: 50 }, ['a', 'b']],
    ['touching one corner', { x: 195, y: 95, width: 10, height: 10 }, ['a']],
    ['in a gap', { x: 210, y: 110, width: 80, height: 80 }, []],
  ];
  for (const [what, rect, ids] of cases) assert.deepEqual(nodesInBox(entries, rect), ids, what);
});

test('deleting, moving, duplicating and pasting a selection is one step that one undo takes back', () => {
  const scene = board();
  const clip = clipOf(scene, ['a', 'b', 'pic']);
  const cases = [
    ['delete', deleteCommand(['a', 'b']), (after) => assert.deepEqual(after.nodes.map((n) => n.id), ['c', 'pic'])],
    ['move', moveCommand(['a', 'c'], { x: 15, y: -5 }), (after) => assert.deepEqual(after.nodes[2].position, { x: 15, y: 295 })],
    ['duplicate', duplicateCommand(scene, ['a', 'b'], { zIndex: 5, makeId }).command, (after) => {
      assert.equal(after.nodes.length, 6);
      assert.equal(after.edges.length, 4, 'the edge between the two comes along, not those to the others');
    }],
    ['paste', pasteCommand(clip, { x: 1000, y: 1000 }, { zIndex: 5, makeId }).command, (after) => {
      assert.equal(after.nodes.length, 7);
    }],
  ];
  for (const [what, command, check] of cases) {
    const history = new EditHistory();
    const after = apply(scene, command);
    check(after);
    history.record(command, inverseOf(scene, after, command));
    assert.equal(history.steps.length, 1, `${what}: one step`);
    const undone = apply(after, history.nextUndo().inverse);
    assert.deepEqual(sorted(undone), sorted(scene), `${what}: one undo gives the board back`);
  }
});

test('a paste lands where asked with new ids, its edges among its own nodes, media referenced', () => {
  const scene = board();
  const clip = clipOf(scene, ['b', 'pic', 'nowhere']);
  const { command, ids } = pasteCommand(clip, { x: 5000, y: -200 }, { zIndex: 9, makeId });
  const after = apply(scene, command);
  const pasted = after.nodes.filter((item) => ids.includes(item.id));
  assert.equal(pasted.length, 2);
  for (const item of pasted) assert.ok(!scene.nodes.some((other) => other.id === item.id), 'a new id');
  // The box's corner at the point, the nodes as they lay to each other.
  assert.deepEqual(pasted.map((item) => item.position), [{ x: 5000, y: -200 }, { x: 5300, y: -200 }]);
  assert.deepEqual(pasted[1].data, picture.data, 'the same asset, not a copy of it');
  assert.ok(pasted.every((item) => item.zIndex >= 9), 'above the board');
  const added = after.edges.filter((item) => !scene.edges.some((other) => other.id === item.id));
  assert.deepEqual(added.map((item) => [item.from.nodeId, item.to.nodeId]), [[ids[0], ids[1]]]);
  // The clipboard is a copy: pasting leaves it as it was for the next paste.
  assert.equal(clip.nodes[0].id, 'b');
  assert.equal(clipOf(scene, ['nowhere']), null);
  assert.equal(deleteCommand([]), null);
  assert.equal(moveCommand(['a'], { x: 0, y: 0 }), null);
});
