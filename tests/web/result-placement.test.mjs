// A result the host placed on a node stays on it whatever a window does with its own scene: a
// conflict choice that writes the window's scene over the store, or a window with edits of its
// own that finds the result saved by another.
import assert from 'node:assert/strict';
import test from 'node:test';

globalThis.window = { pelm: { invokeCommand: () => Promise.reject(new Error('no host')), listen: () => () => {} } };
const { placedResultChanges, placedResultsOf } = await import('../../web/canvas/result-placement.js');

const node = (id, data, more = {}) => ({
  id, type: 'note', title: id, position: { x: 0, y: 0 }, size: { width: 200, height: 150 }, zIndex: 0, data, ...more,
});
const placeholder = (id, more = {}) => node(id, { pending: true, requestId: 'gen_1', request: { prompt: 'a bell' }, ...more }, { title: 'Generating: a bell' });
const placed = (id, requestId, at = '2026-01-01T10:00:05.000Z') => node(id, {
  assetId: `asset_${requestId}`, mime: 'image/png', name: 'bell.png', generation: { prompt: 'a bell', requestId, at },
}, { type: 'image', title: 'a bell', size: { width: 200, height: 176 } });

test('the window\'s node takes the result the store shows on it, unless it shows that one or a newer', () => {
  const cases = [
    // [what, mine, stored, takes it]
    ['a placeholder still waiting', placeholder('n'), placed('n', 'gen_2'), true],
    ['a placeholder whose request failed', placeholder('n', { pending: undefined, failed: { error: 'quota' } }), placed('n', 'gen_2'), true],
    ['an older result of its own', placed('n', 'gen_0', '2026-01-01T09:00:00.000Z'), placed('n', 'gen_2'), true],
    ['the same result', placed('n', 'gen_2'), placed('n', 'gen_2'), false],
    ['a newer result of its own', placed('n', 'gen_3', '2026-01-01T11:00:00.000Z'), placed('n', 'gen_2'), false],
    ['the store shows no result', placeholder('n'), placeholder('n'), false],
    ['a text the person typed, no request\'s', placeholder('n'), node('n', { text: 'typed' }), false],
    ['the node gone from the window', null, placed('n', 'gen_2'), false],
    ['the node gone from the store', placeholder('n'), undefined, false],
  ];
  for (const [what, mine, stored, takes] of cases) {
    const changes = placedResultChanges(mine, stored);
    assert.equal(!!changes, takes, what);
    if (takes) assert.deepEqual({ ...mine, ...changes }, { ...stored, position: mine.position, zIndex: mine.zIndex }, what);
  }
});

test('a scene written over the store keeps every result the store placed, and nothing else of it', () => {
  const mine = { nodes: [placeholder('a'), node('b', { text: 'mine' }), node('new', { text: 'added here' })] };
  const stored = { nodes: [placed('a', 'gen_2'), node('b', { text: 'theirs' }), placed('gone', 'gen_9')] };
  assert.deepEqual(placedResultsOf(mine, stored).map((item) => [item.nodeId, item.changes.data.assetId]), [['a', 'asset_gen_2']]);
  assert.deepEqual(placedResultsOf(mine, null), []);
});
