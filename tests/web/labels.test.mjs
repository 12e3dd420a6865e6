import assert from 'node:assert/strict';
import test from 'node:test';

import { MAX_ZOOM, MIN_ZOOM, levelOfDetail } from '../../web/canvas/geometry.js';
import {
  LABEL_BUDGET, LABEL_SIZE, chooseLabels, labelMaxWidth, labelWidthGuess, nodeLabel, placeLabels, saysState, spreadOrder,
  textSizes,
} from '../../web/canvas/labels.js';

test('titles and texts stay legible at every zoom and grow with it', () => {
  // One zoom in each level of detail, its borders and the limits.
  const zooms = [MIN_ZOOM, 0.1, 0.19, 0.2, 0.3, 0.45, 0.6, 0.89, 0.9, 1, 1.5, 2, MAX_ZOOM];
  let before = null;
  for (const zoom of zooms) {
    const sizes = textSizes(zoom);
    assert.ok(sizes.title >= LABEL_SIZE, `title at ${zoom}: ${sizes.title}`);
    assert.ok(sizes.body >= 10, `body at ${zoom}: ${sizes.body}`);
    assert.ok(sizes.band >= sizes.title * 1.5, `band at ${zoom} holds the title`);
    assert.ok(sizes.line > sizes.body, `line height at ${zoom}`);
    if (before) {
      for (const key of ['title', 'body', 'band', 'line', 'padding']) {
        assert.ok(sizes[key] >= before[key], `${key} does not shrink from ${before.zoom} to ${zoom}`);
      }
    }
    before = { ...sizes, zoom };
  }
  // At 100% the sizes the canvas always had.
  assert.deepEqual(textSizes(1), { title: 13, band: 26, body: 12, line: 16, padding: 10 });
  // A note of the usual size (220 x 120) holds its title and at least a line of its text from
  // the middle level of detail up.
  for (const zoom of [0.45, 0.6, 0.9, 1.5]) {
    assert.ok(levelOfDetail(zoom) >= 2);
    const sizes = textSizes(zoom);
    assert.ok(120 * zoom - sizes.band - sizes.padding * 1.3 >= sizes.line, `a line of text at ${zoom}`);
  }
});

test('labels that would cover one placed before them are left out', () => {
  const box = (x, y, width = 80, height = 15) => ({ x, y, width, height });
  const cases = [
    ['apart', [box(0, 0), box(100, 0), box(0, 20)], 10, [0, 1, 2]],
    ['the later of two overlapping', [box(0, 0), box(40, 5), box(200, 0)], 10, [0, 2]],
    ['touching borders do not cover', [box(0, 0), box(80, 0), box(0, 15)], 10, [0, 1, 2]],
    ['a chain: the third covers only the dropped second', [box(0, 0), box(70, 0), box(140, 0)], 10, [0, 2]],
    ['no more than the budget', [box(0, 0), box(100, 0), box(200, 0), box(300, 0)], 2, [0, 1]],
    ['boxes across grid cells', [box(60, 60, 200, 15), box(250, 70, 20, 20)], 10, [0]],
  ];
  for (const [what, boxes, budget, kept] of cases) assert.deepEqual(placeLabels(boxes, budget), kept, what);
});

test('a label may run wider than a narrow node but is cut at its widest', () => {
  assert.equal(labelMaxWidth(10), 96);
  assert.equal(labelMaxWidth(300), 292);
  // One that says a node's state keeps room for the node's name after it.
  assert.equal(labelMaxWidth(10, true), 180);
  assert.equal(labelMaxWidth(300, true), 292);
  assert.ok(labelWidthGuess('Note', 96) < 96);
  assert.equal(labelWidthGuess('A very long title that will not fit in any label at all', 96), 96 + 8);
});

test('on a board too dense to label every node, the labels spread over the whole view', () => {
  // 10,000 nodes of 7 x 4 px in rows across a 1,000 x 600 view (3% zoom), in drawing order.
  const items = [];
  for (let row = 0; row < 100; row += 1) {
    for (let column = 0; column < 100; column += 1) items.push({ x: column * 10, y: row * 6, w: 7, h: 4, rank: 28 });
  }
  items[5050].rank = Infinity; // the selection
  const ordered = spreadOrder([...items].reverse());
  assert.equal(ordered[0], items[5050], 'the selection first');
  const boxes = ordered.map((item) => ({ x: item.x + 3.5 - 48, y: item.y + 2 - 7.5, width: 96, height: 15 }));
  const kept = placeLabels(boxes).map((index) => ordered[index]);
  assert.ok(kept.length >= 40, `${kept.length} labels`);
  assert.ok(kept.length <= LABEL_BUDGET);
  // Every band of the view, top to bottom and left to right, has labels.
  for (let band = 0; band < 4; band += 1) {
    const across = (item) => Math.floor(item.y / 150) === band;
    const down = (item) => Math.floor(item.x / 250) === band;
    assert.ok(kept.filter(across).length >= 5, `row band ${band}: ${kept.filter(across).length}`);
    assert.ok(kept.filter(down).length >= 5, `column band ${band}: ${kept.filter(down).length}`);
  }
});

test('a node is named by its title, by its kind when it has none, and says when its request stopped', () => {
  const node = (title, type = 'note') => ({ id: 'node-mxpwpx7w-1', type, title });
  const cases = [
    ['a title', node('Brief'), null, 'Brief'],
    ['an untitled node by its kind', node('', 'prompt'), null, 'prompt'],
    ['a request still running', node('Generating: a silent clock', 'image'), { state: 'running', percent: 40 }, 'Generating: a silent clock'],
    ['an interrupted request', node('Generating: a silent clock', 'image'), { state: 'interrupted' }, 'Interrupted: a silent clock'],
    ['a failed request', node('a cracked bell', 'image'), { state: 'failed', error: 'x' }, 'Failed: a cracked bell'],
    ['a failed request that still reads as waiting', node('Generating: a cracked bell'), { state: 'failed' }, 'Failed: a cracked bell'],
    ['a failed untitled slot', node(''), { state: 'failed', attempts: 3 }, 'Failed: note'],
    ['other states leave the title', node('Poster', 'prompt'), { state: 'ready' }, 'Poster'],
    ['a title that only mentions generating', node('Generating ideas'), { state: 'interrupted' }, 'Interrupted: Generating ideas'],
  ];
  for (const [what, shown, state, label] of cases) assert.equal(nodeLabel(shown, state), label, what);
});

test('of two neighbours whose labels would cover each other, a stopped request\'s is drawn', () => {
  // Two nodes side by side at an overview zoom (a 280 x 200 node at 15% is 42 x 30 px, its
  // neighbour 36 px along), in drawing order; the labels of both would run over the other.
  const candidate = (id, title, w, state = null, selected = false) => ({
    id, x: id === 'left' ? 100 : 136, y: 100, w, h: 30,
    label: nodeLabel({ type: 'image', title }, state), stated: saysState(state), selected,
  });
  const interrupted = { state: 'interrupted', error: 'interrupted: the program stopped' };
  const failed = { state: 'failed', error: 'x', attempts: 3 };
  const cases = [
    ['the larger of two plain titles', [candidate('left', 'a silent clock', 30), candidate('right', 'a cracked bell', 42)], 'right'],
    ['of two plain titles alike, the one on top', [candidate('left', 'a silent clock', 42), candidate('right', 'a cracked bell', 42)], 'right'],
    ['an interrupted request over a larger plain title', [candidate('left', 'Generating: a silent clock', 30, interrupted), candidate('right', 'a cracked bell', 42)], 'left'],
    ['an interrupted request under a plain title on top', [candidate('left', 'a silent clock', 42, interrupted), candidate('right', 'a cracked bell', 42)], 'left'],
    ['a failed request beside a running one', [candidate('left', 'a silent clock', 36, failed), candidate('right', 'Generating: a cracked bell', 42, { state: 'running' })], 'left'],
    ['a stopped request before the selection', [candidate('left', 'a silent clock', 30, interrupted), candidate('right', 'a cracked bell', 42, null, true)], 'left'],
    ['the selection before a larger plain title', [candidate('left', 'a silent clock', 30, null, true), candidate('right', 'a cracked bell', 42)], 'left'],
    ['the selected one of two stopped requests', [candidate('left', 'a silent clock', 30, interrupted, true), candidate('right', 'a cracked bell', 42, failed)], 'left'],
  ];
  for (const [what, items, shown] of cases) {
    assert.deepEqual(chooseLabels(items).map((item) => item.id), [shown], what);
  }
});

test('on a dense board every stopped request keeps its label, wherever it lies', () => {
  // A dense row of plain nodes with three stopped requests among them, far apart: each of the
  // three keeps its label, and the plain titles fill the room left.
  const items = [];
  for (let column = 0; column < 60; column += 1) {
    const stopped = [5, 30, 55].includes(column);
    const state = stopped ? { state: 'failed' } : null;
    items.push({ id: column, x: column * 12, y: 0, w: 10, h: 6, label: nodeLabel({ type: 'note', title: `note ${column}` }, state), stated: saysState(state), selected: false });
  }
  const kept = chooseLabels(items).map((item) => item.id);
  for (const column of [5, 30, 55]) assert.ok(kept.includes(column), `${column} in ${kept}`);
  assert.ok(kept.length > 3, `${kept}`);
});
