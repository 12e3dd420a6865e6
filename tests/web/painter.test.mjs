// The band of a node says what it is: a result's colour only on a node that shows a result.
import assert from 'node:assert/strict';
import test from 'node:test';

globalThis.window = { pelm: { invokeCommand: () => Promise.reject(new Error('no host')), listen: () => () => {} } };
const { nodeColour } = await import('../../web/canvas/painter.js');

test('a node that waits for its request or says it failed is not coloured as a result', () => {
  const image = (data) => ({ id: 'n', type: 'image', data });
  const result = nodeColour(image({ assetId: 'asset_1' }));
  const waiting = nodeColour(image({ pending: true, requestId: 'gen_1' }));
  const failed = nodeColour(image({ failed: { error: 'quota' }, requestId: 'gen_1' }));
  const cases = [
    // [what, node, colour]
    ['an image that shows its picture', image({ assetId: 'asset_1' }), result],
    ['a failed request\'s node of kind image', image({ failed: { error: 'quota' } }), failed],
    ['a waiting request\'s node of kind image', image({ pending: true }), waiting],
    ['a result placed over a failure', image({ assetId: 'asset_2', failed: { error: 'old' } }), result],
    ['a note that failed', { id: 'n', type: 'note', data: { failed: { error: 'x' } } }, failed],
    ['a note', { id: 'n', type: 'note', data: { text: 'hi' } }, nodeColour({ type: 'note' })],
  ];
  for (const [what, node, colour] of cases) assert.equal(nodeColour(node), colour, what);
  assert.equal(new Set([result, waiting, failed]).size, 3);
});
