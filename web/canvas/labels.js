// The texts of nodes at every zoom: how large titles and bodies are drawn, and which titles get
// a label when the nodes are too small to hold them.
//
// Texts grow with the zoom from their size at 100% and never shrink below a size that can be
// read. From the middle level of detail up a node holds its title in its band and its text
// below; at the two lower levels each node's title is a label of fixed size centred on it,
// and labels that would cover one drawn before them are left out, so that the board stays
// readable however far it is zoomed out. A label that says a node's request stopped is placed
// before any plain title, so that a neighbour's never hides it, and is never left out for
// another such label: it moves a row up or down instead. Cut short, it keeps the state and the
// end of the node's name, where names alike most often differ.
//
// From the middle level up, a node with a state badge (drawn by the slot board over its band)
// has its title cut before the badge, which then says the state; a node whose request stopped
// and whose band cannot tell its name is labelled as at the lower levels, across its band,
// moving up off the badges and the labels in its way.
import { STATE_LABELS, WAITING_TITLE } from './slot-state.js';

export const TITLE_FONT = 'system-ui, sans-serif';
export const LABEL_SIZE = 11;
export const LABEL_HEIGHT = 15;
// A label is never cut shorter than this (viewport units), however narrow its node.
export const LABEL_MIN_WIDTH = 96;
// Nor one that says a node's state, which keeps room for the node's name after it.
export const STATED_LABEL_MIN_WIDTH = 180;
// Labels drawn in one frame at most.
export const LABEL_BUDGET = 150;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// What a node whose request stopped says before its title, by the state it shows (a free
// request's placeholder may also have had its request cancelled, or never sent).
const STOPPED = { failed: 'Failed', interrupted: 'Interrupted', cancelled: 'Cancelled', unsent: 'Not sent' };

// The name the canvas gives a node, in its band and as its label at every zoom: its title, or
// its kind when it has none. `state` is the state the node shows ({state}, see slot-state.js)
// or null: a node whose request failed, was interrupted, cancelled or not sent says so first
// (statePrefix), and no longer says it is generating.
export function nodeLabel(node, state = null) {
  return `${statePrefix(state)}${nodeName(node, state)}`;
}

// A node's name without the state its label starts with (see nodeLabel).
export function nodeName(node, state = null) {
  const title = String(node.title || node.type || '');
  return saysState(state) && title.startsWith(WAITING_TITLE) ? title.slice(WAITING_TITLE.length) : title;
}

// What the label of a node in `state` starts with: "Failed: ", "Interrupted: ", "Cancelled: ",
// "Not sent: " or nothing.
export function statePrefix(state) {
  return saysState(state) ? `${STOPPED[state.state]}: ` : '';
}

// Whether a node's name says the state it shows (see nodeLabel).
export function saysState(state) {
  return !!state && Object.hasOwn(STOPPED, state.state);
}

// The state badge of a node with a generation slot or request: a pill the slot board draws at
// the top right of the node's band from the middle level of detail up (SlotBoard.decorate in
// slots.js draws it where badgeBox puts it): the state's name in BADGE_FONT, BADGE_PADDING wider
// than its text and BADGE_HEIGHT high, BADGE_MARGIN in from the node's right border, in the
// middle of its band but no nearer its top than 3, and left out where that would bring it
// nearer than BADGE_MIN_LEFT to the node's left border.
export const BADGE_FONT = '600 10px system-ui, sans-serif';
export const BADGE_PADDING = 14;
export const BADGE_HEIGHT = 16;
export const BADGE_MARGIN = 6;
export const BADGE_MIN_LEFT = 40;
// The room kept between a title and the badge after it.
export const BADGE_GAP = 6;

// What the badge of a node in `state` says ('' when it has none).
export function badgeText(state) {
  if (!state || !Object.hasOwn(STATE_LABELS, state.state)) return '';
  return state.state === 'running' && state.percent > 0 ? `running ${Math.round(state.percent)}%` : STATE_LABELS[state.state];
}

// The box ({x, y, width, height}) of the badge of a node shown at {x, y, w} with a band `band`
// high, the badge's text `textWidth` wide in BADGE_FONT; null where the node is too narrow to
// show it.
export function badgeBox({ x, y, w }, band, textWidth) {
  const width = textWidth + BADGE_PADDING;
  const left = x + w - width - BADGE_MARGIN;
  if (left < x + BADGE_MIN_LEFT) return null;
  return { x: left, y: y + Math.max(3, (band - BADGE_HEIGHT) / 2), width, height: BADGE_HEIGHT };
}

// `text` cut with an ellipsis to `width` as `measure(text)` (the width of a text in the font it
// is drawn in) reads it: whole when it fits, else its start; '' when nothing fits.
export function cutEnd(text, width, measure) {
  if (measure(text) <= width) return text;
  let low = 0;
  let high = text.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (measure(`${text.slice(0, middle).trimEnd()}…`) <= width) low = middle;
    else high = middle - 1;
  }
  return low ? `${text.slice(0, low).trimEnd()}…` : '';
}

// `text` cut to `width` (see cutEnd) in its middle: its first `keep` characters (the state a
// label says) stay whole, and of the rest its start and its end, the end a character ahead, so
// that two names that differ only at their end still differ once cut. Where `others` (the texts
// of its neighbours) are given, the cut leans towards its start or its end as far as it must to
// still tell `text` from each of them. '' when fewer than `least` characters of the rest would
// be left, or, `strict`, when the cut would not tell it from all of `others`.
export function cutMiddle(text, width, measure, { keep = 0, least = 2, others = [], strict = false } = {}) {
  if (measure(text) <= width) return text;
  const head = text.slice(0, keep);
  const rest = text.slice(keep);
  // How much of each neighbour's text this one shares at its start and at its end.
  const alike = [];
  for (const other of others) {
    if (other === text) continue;
    let start = 0;
    while (start < text.length && text[start] === other[start]) start += 1;
    let end = 0;
    while (end < text.length && end < other.length && text[text.length - 1 - end] === other[other.length - 1 - end]) end += 1;
    alike.push([start - keep, end]);
  }
  // Of `count` characters, how many the start keeps: about half, the end a character ahead,
  // or the nearest share that shows where each neighbour differs (null where none does).
  const startOf = (count) => {
    const even = count - Math.ceil(count / 2);
    for (let step = 0; step <= count; step += 1) {
      for (const start of step ? [even - step, even + step] : [even]) {
        if (start >= 0 && start <= count && alike.every(([s, e]) => start > s || count - start > e)) return start;
      }
    }
    return null;
  };
  const cut = (count) => {
    const start = startOf(count) ?? count - Math.ceil(count / 2);
    return `${head}${rest.slice(0, start).trimEnd()}…${rest.slice(rest.length - (count - start)).trimStart()}`;
  };
  let low = 0;
  let high = rest.length - 1;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (measure(cut(middle)) <= width) low = middle;
    else high = middle - 1;
  }
  return low >= least && (!strict || startOf(low) !== null) ? cut(low) : '';
}

// The fewest characters of a node's name its band shows cut: fewer tell too little of it.
export const BAND_NAME_LEAST = 10;

// What the band of a node in `state` says from the middle level of detail up, in `room`
// viewport units (up to the badge where `badge`: the node shows one, which says the state),
// measured by `measure` in the title's font: {text, label}, `label` true when the band cannot
// tell the node's stated name and a label over the node does instead (the band then says
// nothing). A title beside a badge is cut in its middle (see cutMiddle), so that what tells it
// from `others`, the names beside the other badges in view, is never left under its badge;
// titles without one are cut at their end.
export function bandTitle(node, state, room, badge, measure, others = []) {
  const stated = saysState(state);
  if (!stated) {
    const title = nodeLabel(node, state);
    return { text: badge ? cutMiddle(title, room, measure, { others }) : cutEnd(title, room, measure), label: false };
  }
  const whole = badge ? nodeName(node, state) : nodeLabel(node, state);
  if (measure(whole) <= room) return { text: whole, label: false };
  const cut = badge ? cutMiddle(whole, room, measure, { least: BAND_NAME_LEAST, others, strict: true }) : '';
  return cut ? { text: cut, label: false } : { text: '', label: true };
}

// Sizes in viewport units at `zoom`: the title's font and its band, the body's font, line
// height and the padding inside a node.
export function textSizes(zoom) {
  const z = Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
  const title = clamp(13 * z, LABEL_SIZE, 22);
  const body = clamp(12 * z, 10, 20);
  return {
    title,
    band: Math.round(title * 2),
    body,
    line: Math.round(body * 1.35),
    padding: clamp(10 * z, 5, 16),
  };
}

// The width a label of `text` takes at most (its padding included), before it is measured: a
// generous guess of the text's width, cut to `maxWidth`.
export function labelWidthGuess(text, maxWidth) {
  return Math.min(maxWidth, text.length * LABEL_SIZE * 0.62) + 8;
}

// The widest a label may be over a node `nodeWidth` viewport units wide; `stated`: the label
// says the node's state (see saysState).
export function labelMaxWidth(nodeWidth, stated = false) {
  return Math.max(stated ? STATED_LABEL_MIN_WIDTH : LABEL_MIN_WIDTH, nodeWidth - 8);
}

// Puts `items` ({x, y, w, h, rank, stated}, viewport units) in the order their labels are
// tried: those whose labels say a state (`stated`) first, then an item of rank Infinity (the
// selection), then the others; the stated and the others each over the whole view before any
// part of it is filled. The view is cut into cells about a label's size; the first round takes
// the weightiest item of each cell, the next round the second, and so on; within a round the
// weightier (higher `rank`) come first. Sorts in place and answers `items`.
export function spreadOrder(items, cellWidth = LABEL_MIN_WIDTH + 24, cellHeight = LABEL_HEIGHT * 3) {
  items.sort((a, b) => b.rank - a.rank);
  const rounds = new Map();
  for (const item of items) {
    item.tier = item.stated ? 2 : item.rank === Infinity ? 1 : 0;
    const key = `${item.tier}:${Math.floor((item.x + item.w / 2) / cellWidth)},${Math.floor((item.y + item.h / 2) / cellHeight)}`;
    const round = rounds.get(key) || 0;
    rounds.set(key, round + 1);
    item.round = item.rank === Infinity ? -1 : round;
  }
  return items.sort((a, b) => b.tier - a.tier || a.round - b.round || b.rank - a.rank);
}

// The labels drawn over nodes too small to hold their titles. `items` are the nodes on screen in
// drawing order ({x, y, w, h, label, selected, stated}, viewport units): those that say a state
// come first (news of a stopped request matters more than the name of the node the person
// chose, which the inspector shows), then the selected node's, then the larger nodes', then
// those on top; a plain label that would cover one placed before it is left out, one that says
// a state moves to a free row (see placeLabels; one with `rise` set tries the row above first).
// Given the `view`'s width, a label that would run past its left or right border is moved
// along, as far as its node still lies under it, so that it is read from its start to its end.
// No label covers any of `obstacles` (see placeLabels). Answers the items kept, each with the
// `box` its label takes; reorders `items`.
export function chooseLabels(items, budget = LABEL_BUDGET, view = null, obstacles = []) {
  items.reverse();
  for (const item of items) item.rank = item.selected ? Infinity : item.w * item.h;
  spreadOrder(items);
  const boxes = items.map((item) => {
    const width = labelWidthGuess(item.label, labelMaxWidth(item.w, item.stated));
    let x = item.x + item.w / 2 - width / 2;
    if (view) x = clamp(clamp(x, 0, view.width - width), item.x - width, item.x + item.w);
    item.box = {
      x, y: item.y + item.h / 2 - LABEL_HEIGHT / 2, width, height: LABEL_HEIGHT,
      stack: item.stated ? (item.rise ? 'up' : true) : false,
    };
    return item.box;
  });
  return placeLabels(boxes, budget, undefined, obstacles).map((index) => items[index]);
}

// The rows a label that says a state may move, up or down, off its place to a free one.
export const STACK_ROWS = 3;

// Which of `boxes` ({x, y, width, height, stack}, viewport units, most important first) to draw:
// each one that covers none drawn before it nor any of `obstacles` (boxes not to be covered,
// such as state badges), at most `budget` of them. One with `stack` set
// that would cover one drawn before it takes the nearest free row instead, one below first,
// then one above (one above first where `stack` is 'up'), up to STACK_ROWS away (its `y` moves
// there); only where all of them are taken is it left out. Answers their indexes.
export function placeLabels(boxes, budget = LABEL_BUDGET, cell = 64, obstacles = []) {
  const kept = [];
  const grid = new Map();
  const cells = (box, visit) => {
    const x0 = Math.floor(box.x / cell);
    const x1 = Math.floor((box.x + box.width) / cell);
    const y0 = Math.floor(box.y / cell);
    const y1 = Math.floor((box.y + box.height) / cell);
    for (let x = x0; x <= x1; x += 1) {
      for (let y = y0; y <= y1; y += 1) if (visit(`${x},${y}`) === false) return false;
    }
    return true;
  };
  const free = (box) => cells(box, (key) => !(grid.get(key) || []).some((other) =>
    box.x < other.x + other.width && other.x < box.x + box.width &&
    box.y < other.y + other.height && other.y < box.y + box.height));
  const take = (box) => cells(box, (key) => {
    const list = grid.get(key);
    if (list) list.push(box);
    else grid.set(key, [box]);
  });
  for (const box of obstacles) take(box);
  for (let i = 0; i < boxes.length && kept.length < budget; i += 1) {
    const box = boxes[i];
    let placed = free(box);
    if (!placed && box.stack) {
      const y = box.y;
      const first = box.stack === 'up' ? -1 : 1;
      for (let row = 1; row <= STACK_ROWS * 2 && !placed; row += 1) {
        box.y = y + (row % 2 ? first : -first) * Math.ceil(row / 2) * box.height;
        placed = free(box);
      }
      if (!placed) box.y = y;
    }
    if (!placed) continue;
    kept.push(i);
    take(box);
  }
  return kept;
}
