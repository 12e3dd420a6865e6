import assert from 'node:assert/strict';
import test from 'node:test';

import { MAX_ZOOM, MIN_ZOOM, levelOfDetail } from '../../web/canvas/geometry.js';
import {
  BADGE_GAP, LABEL_BUDGET, LABEL_HEIGHT, LABEL_SIZE, STACK_ROWS, badgeBox, badgeText, bandTitle, chooseLabels, cutEnd,
  cutMiddle, labelMaxWidth, labelWidthGuess, nodeLabel, nodeName, placeLabels, saysState, spreadOrder, statePrefix, textSizes,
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
    ['a cancelled request', node('Generating: a paper boat', 'image'), { state: 'cancelled', paid: true }, 'Cancelled: a paper boat'],
    ['a request never sent', node('Generating: a paper boat', 'image'), { state: 'unsent' }, 'Not sent: a paper boat'],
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
    // Neither of two stopped requests gives way to the other: the selected one's label keeps
    // its place, the other's moves a row.
    ['the selected one of two stopped requests', [candidate('left', 'a silent clock', 30, interrupted, true), candidate('right', 'a cracked bell', 42, failed)], ['left', 'right']],
  ];
  for (const [what, items, shown] of cases) {
    const kept = chooseLabels(items);
    assert.deepEqual(kept.map((item) => item.id), [shown].flat(), what);
    assert.equal(kept[0].box.y, kept[0].y + kept[0].h / 2 - LABEL_HEIGHT / 2, `${what}: the first in its place`);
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

test('a label that says a state takes the nearest free row rather than be left out', () => {
  const box = (x, y, stack = false) => ({ x, y, width: 80, height: 15, stack });
  const cases = [
    ['one row down off a plain label', [box(0, 0), box(40, 0, true)], [0, 1], [0, 15]],
    ['one row up when the row down is taken', [box(0, 0), box(0, 15), box(40, 0, true)], [0, 1, 2], [0, 15, -15]],
    ['one row up first where it rises', [box(0, 0), box(40, 0, 'up')], [0, 1], [0, -15]],
    ['then one down where it rises', [box(0, 0), box(0, -15), box(40, 0, 'up')], [0, 1, 2], [0, -15, 15]],
    ['off a badge, like off a label', [box(40, 0, 'up')], [0], [-15], [{ x: 100, y: 3, width: 60, height: 16 }]],
    ['a plain label gives way to a badge', [box(40, 0), box(200, 0)], [1], [0, 0], [{ x: 100, y: 3, width: 60, height: 16 }]],
    ['a plain label still gives way', [box(0, 0, true), box(40, 0)], [0], [0, 0]],
    ['a plain label gives way where one moved', [box(0, 0, true), box(0, 0, true), box(40, 15)], [0, 1], [0, 15, 15]],
    ['rows either way, then it is left out', Array.from({ length: 2 * STACK_ROWS + 2 }, () => box(0, 0, true)),
      Array.from({ length: 2 * STACK_ROWS + 1 }, (_, i) => i), [0, 15, -15, 30, -30, 45, -45, 0]],
  ];
  for (const [what, boxes, kept, ys, obstacles = []] of cases) {
    assert.deepEqual(placeLabels(boxes, LABEL_BUDGET, 64, obstacles), kept, what);
    assert.deepEqual(boxes.map((b) => b.y), ys, what);
  }
});

test('a name is cut at its end, or in its middle keeping its end and the state it says', () => {
  // Each character 6 units wide, the ellipsis too.
  const measure = (text) => text.length * 6;
  const cases = [
    ['whole where it fits', cutEnd, ['a silent clock', 84], 'a silent clock'],
    ['at its end', cutEnd, ['a silent clock at dawn', 60], 'a silent…'],
    ['nothing where not a letter fits', cutEnd, ['a silent clock', 6], ''],
    ['whole where it fits, in its middle', cutMiddle, ['a silent clock', 84], 'a silent clock'],
    ['in its middle, its end a letter ahead', cutMiddle, ['a silent clock at dawn', 66], 'a sil…dawn'],
    ['the state kept whole', cutMiddle, ['Interrupted: a silent clock at dawn', 150, { keep: 13 }], 'Interrupted: a sil…t dawn'],
    ['nothing where fewer than the least would be left', cutMiddle, ['a silent clock at dawn', 66, { least: 12 }], ''],
    ['its end reaching where its neighbours differ', cutMiddle, ['a poster for the spring fair, second draft', 90,
      { others: ['a poster for the spring fair, third draft', 'a poster for the spring fair, first draft'] }], 'a post…nd draft'],
    ['its start reaching where its neighbours differ', cutMiddle, ['take 12 of a poster for the spring fair', 90,
      { others: ['take 11 of a poster for the spring fair'] }], 'take 12…ng fair'],
    ['as it can where nothing that fits tells it apart', cutMiddle, ['take 1 of a poster for the spring fair, final', 60,
      { others: ['take 1 of a poster for the summer fair, final'] }], 'take…final'],
    ['nothing, strict, where nothing that fits tells it apart', cutMiddle, ['take 1 of a poster for the spring fair, final', 60,
      { others: ['take 1 of a poster for the summer fair, final'], strict: true }], ''],
  ];
  for (const [what, cut, [text, width, options], shown] of cases) {
    assert.equal(cut(text, width, measure, options), shown, what);
    assert.ok(measure(shown) <= width, what);
  }
});

// A board as the painter hands its nodes over at `zoom` (the camera at the origin), in drawing
// order: three requests interrupted side by side, whose names differ only at their end, beside
// a larger note with a plain title.
const INTERRUPTED = { state: 'interrupted', error: 'interrupted: the program stopped' };
function stoppedTrio(titles = ['a silent clock at dawn', 'a silent clock at noon', 'a silent clock at dusk'], width = 240) {
  return [
    ...titles.map((title, i) => ({ id: i, x: i * (width + 30), y: 0, w: width, h: 120, node: { type: 'image', title: `Generating: ${title}` }, state: INTERRUPTED })),
    { id: 'bell', x: 3 * (width + 30), y: -60, w: 320, h: 240, node: { type: 'note', title: 'a cracked bell' }, state: null },
  ];
}
function onScreen(board, zoom) {
  return board.map(({ id, x, y, w, h, node, state }) => ({
    id, x: x * zoom, y: y * zoom, w: w * zoom, h: h * zoom, node, state,
    label: nodeLabel(node, state), stated: saysState(state), selected: false,
  }));
}
// Text widths in a font of `size`, about those of the canvas's sans-serif.
const measureAt = (size) => (text) => text.length * size * 0.6;
// The text a label that says a state shows once cut to its widest, told from `others` (as the
// painter cuts it).
const labelText = (item, others) => cutMiddle(item.label, labelMaxWidth(item.w, true) - 8, measureAt(LABEL_SIZE), {
  keep: statePrefix(item.state).length, others: others.filter((other) => other !== item).map((other) => other.label),
});

// Whether two boxes ({x, y, width, height}) cover each other.
const covers = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

// That `kept` labels (chooseLabels) lie on their nodes and cover none of the others.
function assertLabelsOnTheirNodes(kept, what) {
  for (const item of kept) {
    assert.ok(Math.abs(item.box.x + item.box.width / 2 - (item.x + item.w / 2)) < 1e-9, `${what}: ${item.id} centred across`);
    assert.ok(Math.abs(item.box.y + LABEL_HEIGHT / 2 - (item.y + item.h / 2)) <= STACK_ROWS * LABEL_HEIGHT, `${what}: ${item.id} near its middle`);
    for (const other of kept) {
      if (other !== item) assert.ok(!covers(item.box, other.box), `${what}: ${item.id} covers ${other.id}`);
    }
  }
}

test('zoomed out, stopped requests side by side each keep a label that tells them apart', () => {
  for (const width of [200, 240]) {
    for (const zoom of [0.4, 0.3, 0.15, 0.05, 0.02]) {
      const what = `nodes ${width} wide at ${zoom * 100}%`;
      const kept = chooseLabels(onScreen(stoppedTrio(undefined, width), zoom));
      const stopped = kept.filter((item) => item.stated);
      assert.deepEqual(stopped.map((item) => item.id).sort(), [0, 1, 2], what);
      const texts = stopped.map((item) => labelText(item, stopped));
      for (const text of texts) assert.match(text, /^Interrupted: a .*(dawn|noon|dusk)$/, what);
      assert.equal(new Set(texts).size, 3, `${what}: ${texts}`);
      assertLabelsOnTheirNodes(kept, what);
    }
  }
});

test('a label by the border of the view moves along to be read whole, while on its node', () => {
  // A view 1,000 wide; labels of stopped requests on nodes 10 wide (5% zoom), alone.
  const view = { width: 1000, height: 600 };
  const label = nodeLabel({ title: 'a silent clock at dawn' }, INTERRUPTED);
  const width = labelWidthGuess(label, labelMaxWidth(10, true));
  const cases = [
    ['by the left border', 4, 0],
    ['by the right border', 986, 1000 - width],
    ['away from the borders, centred', 500, 505 - width / 2],
    ['half out of view, from the border over what shows of it', -6, 0],
  ];
  for (const [what, x, left] of cases) {
    const [item] = chooseLabels([{ id: what, x, y: 300, w: 10, h: 6, label, stated: true, selected: false }], LABEL_BUDGET, view);
    assert.ok(Math.abs(item.box.x - left) < 1e-9, `${what}: ${item.box.x}, not ${left}`);
  }
});

test('from the middle level up, a state badge never hides what tells titles apart', () => {
  // Titles that differ only at their end, three of a kind side by side (nodes 240 wide, as wide
  // as keeps a badge on them at 60%), each with the badge of its state.
  const ready = { state: 'ready' };
  const cases = [
    ['stopped requests', ['a silent clock at dawn', 'a silent clock at noon', 'a silent clock at dusk'], INTERRUPTED],
    ['stopped requests of long names', ['first', 'second', 'third'].map((take) => `a poster for the spring fair with a big sun, ${take} draft`), INTERRUPTED],
    ['stopped requests a letter apart', ['poster v1', 'poster v2', 'poster v3'], { state: 'failed', error: 'x' }],
    ['plain titles beside a badge', ['Poster for the spring fair, take 1', 'Poster for the spring fair, take 2', 'Poster for the spring fair, take 3'], ready],
  ];
  for (const [kind, titles, state] of cases) {
    for (const zoom of [0.6, 0.75, 0.9, 1]) {
      const what = `${kind} at ${zoom * 100}%`;
      const sizes = textSizes(zoom);
      const items = onScreen(stoppedTrio(titles).map((node) => (node.state ? { ...node, state } : node)), zoom);
      const told = new Map();
      const labelled = [];
      const badges = [];
      const badged = items.filter((shown) => shown.state);
      const names = badged.map((item) => nodeName(item.node, state));
      for (const item of badged) {
        const badge = badgeBox(item, sizes.band, measureAt(10)(badgeText(state)));
        assert.notEqual(badge, null, `${what}: a badge is drawn`);
        badges.push(badge);
        const room = badge.x - BADGE_GAP - item.x - sizes.padding;
        const band = bandTitle(item.node, state, room, true, measureAt(sizes.title), names);
        assert.ok(measureAt(sizes.title)(band.text) <= room, `${what}: "${band.text}" runs under the badge`);
        // Labelled in its band, level with the badge (as the painter does), rising off the
        // badges in its way.
        if (band.label) labelled.push({ ...item, y: badge.y, h: LABEL_HEIGHT, rise: true });
        else told.set(item.id, band.text);
      }
      // Those whose band cannot tell them are labelled, all of them, and no label covers a badge.
      const kept = chooseLabels(labelled, LABEL_BUDGET, null, badges);
      assert.equal(kept.length, labelled.length, what);
      assertLabelsOnTheirNodes(kept, what);
      for (const item of kept) {
        for (const badge of badges) assert.ok(!covers(item.box, badge), `${what}: ${item.id}'s label covers a badge`);
        assert.ok(item.stated, what);
        told.set(item.id, labelText(item, kept));
      }
      assert.equal(new Set(told.values()).size, 3, `${what}: ${[...told.values()]}`);
      for (const text of told.values()) assert.ok(/(dawn|noon|dusk|draft|v\d|take \d)$/.test(text), `${what}: "${text}"`);
    }
  }
  // At 60% no band beside a badge holds enough of those names: all three are labelled, and say
  // their state.
  const fit = onScreen(stoppedTrio(), 0.6).filter((item) => item.stated);
  for (const item of fit) {
    const room = badgeBox(item, textSizes(0.6).band, measureAt(10)(badgeText(INTERRUPTED))).x - BADGE_GAP - item.x - textSizes(0.6).padding;
    assert.deepEqual(bandTitle(item.node, INTERRUPTED, room, true, measureAt(textSizes(0.6).title)), { text: '', label: true });
  }
});

test('a band without a badge says the state a node shows, or leaves it to a label', () => {
  const measure = measureAt(13);
  const node = { type: 'image', title: 'Generating: a silent clock' };
  const cases = [
    ['a stopped request with room', node, INTERRUPTED, 300, { text: 'Interrupted: a silent clock', label: false }],
    ['a stopped request without', node, INTERRUPTED, 150, { text: '', label: true }],
    ['a plain title cut at its end', { type: 'note', title: 'a silent clock at dawn' }, null, 100, { text: 'a silent cl…', label: false }],
  ];
  for (const [what, shown, state, room, band] of cases) assert.deepEqual(bandTitle(shown, state, room, false, measure), band, what);
});
