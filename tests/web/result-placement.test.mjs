// A result the host placed on a node stays on it whatever a window does with its own scene: a
// conflict choice that writes the window's scene over the store, or a window with edits of its
// own that finds the result saved by another.
import assert from 'node:assert/strict';
import test from 'node:test';

globalThis.window = { pelm: { invokeCommand: () => Promise.reject(new Error('no host')), listen: () => () => {} } };
const {
  RESULT_COMING, RESULT_LATE_MS, placedResultChanges, placedResultsOf, resultWaitSentence,
} = await import('../../web/canvas/result-placement.js');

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
    if (takes) {
      const after = { ...mine, ...changes };
      for (const member of ['assetId', 'mime', 'name', 'generation']) assert.deepEqual(after.data[member], stored.data[member], `${what}: ${member}`);
      assert.equal(after.type, stored.type, what);
      assert.ok(!after.data.pending && !after.data.failed, what);
    }
  }
});

test('the node that takes a stored result keeps the person\'s own edits: only the result goes over', () => {
  const stored = placed('n', 'gen_2'); // 200 x 176: a picture of 200 x 150 under its header
  const cases = [
    // [what, mine, the node after]
    ['a title the program gave it becomes the result\'s', placeholder('n'),
      { title: 'a bell', size: { width: 200, height: 176 } }],
    ['a rename stays', placeholder('n', {}), { title: 'My bell', size: { width: 200, height: 176 } }, { title: 'My bell' }],
    ['a wider node keeps its width, its height fitted to the picture', placeholder('n'),
      { title: 'a bell', size: { width: 400, height: 326 } }, { size: { width: 400, height: 90 } }],
    ['a note\'s text and other members of its own stay', node('n', { text: 'typed here', colour: 'red' }, { title: 'Renamed' }),
      { title: 'Renamed', size: { width: 200, height: 176 }, text: 'typed here', colour: 'red' }],
  ];
  for (const [what, base, expected, edits = {}] of cases) {
    const mine = { ...base, ...edits };
    const after = { ...mine, ...placedResultChanges(mine, stored) };
    assert.equal(after.title, expected.title, what);
    assert.deepEqual(after.size, expected.size, what);
    assert.equal(after.type, 'image', what);
    assert.equal(after.data.assetId, 'asset_gen_2', what);
    for (const member of ['text', 'colour']) assert.equal(after.data[member], expected[member], `${what}: ${member}`);
    assert.deepEqual(after.position, mine.position, what);
  }
  // A text result puts its text on the node; the rename stays.
  const told = node('n', { text: 'the answer', generation: { prompt: 'say it', requestId: 'gen_5', at: '2026-01-01T10:00:00.000Z' } }, { title: 'say it' });
  const after = { ...placeholder('n'), title: 'Mine', ...placedResultChanges({ ...placeholder('n'), title: 'Mine' }, told) };
  assert.deepEqual([after.title, after.type, after.data.text, after.data.generation.requestId], ['Mine', 'note', 'the answer', 'gen_5']);
});

test('a scene written over the store keeps every result the store placed, and nothing else of it', () => {
  const mine = { nodes: [placeholder('a'), node('b', { text: 'mine' }), node('new', { text: 'added here' })] };
  const stored = { nodes: [placed('a', 'gen_2'), node('b', { text: 'theirs' }), placed('gone', 'gen_9')] };
  assert.deepEqual(placedResultsOf(mine, stored).map((item) => [item.nodeId, item.changes.data.assetId]), [['a', 'asset_gen_2']]);
  assert.deepEqual(placedResultsOf(mine, null), []);
});

test('a node whose result came says it goes there in a moment, and after a few seconds why it has not', () => {
  const late = RESULT_LATE_MS;
  const cases = [
    // [what, what this window knows, the sentence]
    ['just came', { waited: 0, unsaved: true, conflict: 'true' }, RESULT_COMING],
    ['a few seconds, nothing in the way yet', { waited: late - 1 }, RESULT_COMING],
    ['putting it there failed', { waited: late, error: 'disk full', conflict: 'true' },
      'Its result came but is not on this node yet: putting it there failed (disk full). It is tried again at the next reading; the result is in this node’s history.'],
    ['the project was deleted elsewhere', { waited: late, conflict: 'deleted', unsaved: true },
      'Its result came but is not on this node yet: this project was deleted elsewhere. The result is in this node’s history.'],
    ['a conflict with the stored project', { waited: late, conflict: 'true', unsaved: true },
      'Its result came but is not on this node yet: this window’s canvas and the stored project are in conflict. Choose a way out above, then it goes on this node.'],
    ['this window asked and is placing it', { waited: late, asking: true, unsaved: true },
      'Its result came but is not on this node yet: this window asked for it and is still putting it there.'],
    ['unsaved edits of this window', { waited: late, unsaved: true },
      'Its result came but is not on this node yet: this window has unsaved edits; the next reading puts it on this node as an edit of its own, saved with them.'],
    ['no reason this window knows', { waited: late },
      'Its result came but is not on this node yet: the canvas reads it again in a few seconds. The result is in this node’s history.'],
  ];
  for (const [what, wait, sentence] of cases) assert.equal(resultWaitSentence(wait), sentence, what);
  assert.equal(RESULT_COMING, 'Its result came: it goes on this node in a moment.');
});
