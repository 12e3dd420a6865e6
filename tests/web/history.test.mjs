// Undo history: each inverse, applied by a stand-in for the host's scene commands, gives back
// the scene before the command.
import assert from 'node:assert/strict';
import test from 'node:test';

import { EditHistory, HISTORY_LIMIT, inverseOf } from '../../web/canvas/history.js';
import { recordsTouched } from '../../web/canvas/kept-scene.js';
import { apply } from './scene-host.mjs';

const node = (id, x = 0, extra = {}) => ({ id, type: 'note', title: id, position: { x, y: 0 }, size: { width: 200, height: 100 }, zIndex: 0, data: { text: '' }, ...extra });
const edge = (id, from, to) => ({ id, from: { nodeId: from, portId: null }, to: { nodeId: to, portId: null } });
const start = () => ({ revision: 4, camera: { x: 0, y: 0, zoom: 1 }, nodes: [node('a'), node('b', 300), node('c', 600)], edges: [edge('ab', 'a', 'b'), edge('bc', 'b', 'c')] });

// Compares nodes and edges by id: a node that comes back goes to the end of the list.
function content(scene) {
  const sorted = (items) => [...items].sort((x, y) => x.id.localeCompare(y.id));
  return { nodes: sorted(scene.nodes), edges: sorted(scene.edges), camera: scene.camera };
}

test('the inverse of each edit gives back the scene before it', () => {
  const cases = [
    ['create a node', { type: 'node.create', node: node('d', 900) }],
    ['update a title and text', { type: 'node.update', nodeId: 'b', changes: { title: 'B', data: { text: 'hello' } } }],
    ['add a member of its own', { type: 'node.update', nodeId: 'a', changes: { colour: 'red' } }],
    ['resize', { type: 'node.update', nodeId: 'c', changes: { size: { width: 50, height: 40 } } }],
    ['rename the id of a node without edges', { type: 'scene.batch', commands: [{ type: 'edge.delete', edgeId: 'bc' }, { type: 'node.update', nodeId: 'c', changes: { id: 'c2' } }] }],
    ['delete a node with its edges', { type: 'node.delete', nodeId: 'b' }],
    ['move two nodes', { type: 'node.move', nodeIds: ['a', 'c'], delta: { x: 15, y: -30 } }],
    ['connect', { type: 'edge.create', edge: edge('ca', 'c', 'a') }],
    ['disconnect', { type: 'edge.delete', edgeId: 'ab' }],
    ['move the camera', { type: 'camera.set', camera: { x: 5, y: 6, zoom: 2 } }],
    ['a batch', { type: 'scene.batch', commands: [{ type: 'node.create', node: node('d') }, { type: 'edge.create', edge: edge('da', 'd', 'a') }, { type: 'node.delete', nodeId: 'c' }] }],
  ];
  for (const [what, command] of cases) {
    const before = start();
    const after = apply(before, command);
    const inverse = inverseOf(before, after, command);
    assert.ok(inverse, what);
    const back = apply(after, inverse);
    if (what === 'add a member of its own') {
      // A node update removes no member: the new one comes back as null.
      assert.equal(back.nodes[0].colour, null, what);
      delete back.nodes[0].colour;
    }
    assert.deepEqual(content(back), content(before), what);
    // Redoing the command after its undo gives the same scene again.
    assert.deepEqual(content(apply(back, command)), content(after), `${what}, redone`);
  }
});

// The host's change from `before` to `after` (records that stayed the same are the same
// objects, as a patched scene keeps them), and the records it touched as the page finds them.
function hostEdit(before, after) {
  const same = (x, y) => JSON.stringify(x) === JSON.stringify(y);
  const listChange = (was, now) => {
    const earlier = new Map(was.map((item) => [item.id, item]));
    const ids = new Set(now.map((item) => item.id));
    return {
      removed: was.filter((item) => !ids.has(item.id)).map((item) => item.id),
      set: now.filter((item) => !earlier.has(item.id) || !same(earlier.get(item.id), item)),
    };
  };
  const change = { members: {}, dropped: [], nodes: listChange(before.nodes, after.nodes), edges: listChange(before.edges, after.edges) };
  return { change, before: { nodes: recordsTouched(before.nodes, change.nodes), edges: recordsTouched(before.edges, change.edges) } };
}

test('the inverse from the host\'s change is the one found by comparing the whole scene', () => {
  const cases = [
    { type: 'node.create', node: node('d', 900) },
    { type: 'node.update', nodeId: 'b', changes: { title: 'B', data: { text: 'hello' } } },
    { type: 'node.update', nodeId: 'a', changes: { colour: 'red' } },
    { type: 'scene.batch', commands: [{ type: 'edge.delete', edgeId: 'bc' }, { type: 'node.update', nodeId: 'c', changes: { id: 'c2' } }] },
    { type: 'node.delete', nodeId: 'b' },
    { type: 'node.move', nodeIds: ['a', 'c'], delta: { x: 15, y: -30 } },
    { type: 'edge.create', edge: edge('ca', 'c', 'a') },
    { type: 'edge.delete', edgeId: 'ab' },
    { type: 'camera.set', camera: { x: 5, y: 6, zoom: 2 } },
    { type: 'scene.batch', commands: [{ type: 'node.create', node: node('d') }, { type: 'edge.create', edge: edge('da', 'd', 'a') }, { type: 'node.delete', nodeId: 'c' }] },
    { type: 'node.update', nodeId: 'a', changes: { title: 'a' } },
  ];
  for (const command of cases) {
    const before = start();
    const after = apply(before, command);
    assert.deepEqual(inverseOf(before, after, command, hostEdit(before, after)), inverseOf(before, after, command), JSON.stringify(command));
  }
});

test('the inverse from the host\'s change looks at no record the change left alone', () => {
  const untouchable = (item) => ({ ...item, toJSON() { throw new Error(`${item.id} was compared`); } });
  const before = start();
  before.nodes = [before.nodes[0], ...before.nodes.slice(1).map(untouchable)];
  before.edges = before.edges.map(untouchable);
  const command = { type: 'node.move', nodeIds: ['a'], delta: { x: 10, y: 0 } };
  const moved = { ...before.nodes[0], position: { x: 10, y: 0 } };
  const after = { ...before, revision: 5, nodes: [moved, ...before.nodes.slice(1)] };
  const change = { members: { revision: 5 }, dropped: [], nodes: { removed: [], set: [moved] }, edges: { removed: [], set: [] } };
  const edit = { change, before: { nodes: recordsTouched(before.nodes, change.nodes), edges: recordsTouched(before.edges, change.edges) } };
  assert.deepEqual(inverseOf(before, after, command, edit), { type: 'node.update', nodeId: 'a', changes: { position: { x: 0, y: 0 } } });
  // A list the host sent whole is compared whole.
  edit.before.edges = null;
  assert.throws(() => inverseOf(before, after, command, edit), /was compared/);
});

test('an edit that changes nothing but the revision has no inverse', () => {
  const before = start();
  const command = { type: 'node.update', nodeId: 'a', changes: { title: 'a' } };
  assert.equal(inverseOf(before, apply(before, command), command), null);
  assert.equal(inverseOf(before, apply(before, { type: 'scene.batch', commands: [] }), { type: 'scene.batch', commands: [] }), null);
});

test('a node update is taken back by the members it changed alone', () => {
  const before = start();
  const command = { type: 'node.update', nodeId: 'b', changes: { title: 'B', zIndex: 0 } };
  assert.deepEqual(inverseOf(before, apply(before, command), command), { type: 'node.update', nodeId: 'b', changes: { title: 'b' } });
});

test('undo and redo move along the steps; a new edit drops the undone ones', () => {
  const history = new EditHistory();
  assert.deepEqual([history.canUndo, history.canRedo, history.atSaved], [false, false, true]);
  history.record('c1', 'i1');
  history.record('c2', 'i2');
  assert.equal(history.nextUndo().inverse, 'i2');
  history.undone();
  assert.equal(history.nextUndo().inverse, 'i1');
  assert.equal(history.nextRedo().command, 'c2');
  history.redone('i2b');
  assert.equal(history.nextUndo().inverse, 'i2b');
  history.undone();
  history.record('c3', 'i3');
  assert.equal(history.canRedo, false);
  assert.deepEqual(history.steps.map((step) => step.command), ['c1', 'c3']);
});

test('the saved point is reached again by undo and redo, and lost when its steps are dropped', () => {
  const history = new EditHistory();
  history.record('c1', 'i1');
  history.markSaved();
  assert.equal(history.atSaved, true);
  history.record('c2', 'i2');
  assert.equal(history.atSaved, false);
  history.undone();
  assert.equal(history.atSaved, true);
  history.undone();
  assert.equal(history.atSaved, false);
  history.record('c3', 'i3'); // the saved step c1 is gone for good
  history.undone();
  assert.equal(history.atSaved, false);
  const restored = new EditHistory();
  restored.reset({ saved: false });
  assert.equal(restored.atSaved, false);
});

test('the history keeps the last steps up to its limit', () => {
  assert.ok(HISTORY_LIMIT >= 100);
  const history = new EditHistory(3);
  history.record('c0', 'i0');
  history.markSaved();
  for (const n of [1, 2, 3]) history.record(`c${n}`, `i${n}`);
  assert.deepEqual(history.steps.map((step) => step.command), ['c1', 'c2', 'c3']);
  let undone = 0;
  while (history.canUndo) {
    history.undone();
    undone += 1;
  }
  assert.equal(undone, 3);
  // Three undos lead back to the saved scene.
  assert.equal(history.atSaved, true);
});
