import assert from 'node:assert/strict';
import test from 'node:test';

import { inspectorChanges, sizeProblem } from '../../web/canvas/inspector.js';

test('the inspector sends the members that its fields change, and nothing when none do', () => {
  const node = { id: 'n', title: 'Note', size: { width: 220, height: 120 }, data: { text: 'old', colour: 'red' } };
  const same = { title: 'Note', width: '220', height: '120', text: 'old' };
  const cases = [
    ['nothing changed', same, null],
    ['the title', { ...same, title: 'Plan' }, { title: 'Plan' }],
    ['the text keeps the other data', { ...same, text: 'new' }, { data: { text: 'new', colour: 'red' } }],
    ['the width', { ...same, width: '300' }, { size: { width: 300, height: 120 } }],
    ['a field left empty keeps its size', { ...same, width: '', height: '80' }, { size: { width: 220, height: 80 } }],
    ['no text field (a media node)', { ...same, text: undefined, title: 'x' }, { title: 'x' }],
    ['a width below the least a node takes', { ...same, width: '-50' }, null],
    ['a height below it, with a width that is taken', { ...same, width: '260', height: '12' }, { size: { width: 260, height: 120 } }],
  ];
  for (const [what, values, changes] of cases) assert.deepEqual(inspectorChanges(node, values), changes, what);
  // What the page says of a size it does not take, and of one it does.
  assert.equal(sizeProblem('width', '-50'), 'A width is a number from 40 up; the node keeps its width.');
  assert.equal(sizeProblem('height', 'abc'), 'A height is a number from 30 up; the node keeps its height.');
  assert.equal(sizeProblem('width', '40'), null);
  // A prompt's text is its `prompt` until it is edited.
  assert.equal(inspectorChanges({ ...node, data: { prompt: 'draw' } }, { ...same, text: 'draw' }), null);
});
