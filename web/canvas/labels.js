// The texts of nodes at every zoom: how large titles and bodies are drawn, and which titles get
// a label when the nodes are too small to hold them.
//
// Texts grow with the zoom from their size at 100% and never shrink below a size that can be
// read. From the middle level of detail up a node holds its title in its band and its text
// below; at the two lower levels each node's title is a label of fixed size centred on it,
// and labels that would cover one drawn before them are left out, so that the board stays
// readable however far it is zoomed out. A label that says a node's request stopped is placed
// before any plain title, so that a neighbour's never hides it.
import { WAITING_TITLE } from './slot-state.js';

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

// What a node whose request stopped says before its title, by the state it shows.
const STOPPED = { failed: 'Failed', interrupted: 'Interrupted' };

// The name the canvas gives a node, in its band and as its label at every zoom: its title, or
// its kind when it has none. `state` is the state the node shows ({state}, see slot-state.js)
// or null: a node whose request failed or was interrupted says so first, and no longer says it
// is generating.
export function nodeLabel(node, state = null) {
  const title = String(node.title || node.type || '');
  if (!saysState(state)) return title;
  const stopped = STOPPED[state.state];
  return `${stopped}: ${title.startsWith(WAITING_TITLE) ? title.slice(WAITING_TITLE.length) : title}`;
}

// Whether a node's name says the state it shows (see nodeLabel).
export function saysState(state) {
  return !!state && Object.hasOwn(STOPPED, state.state);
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
// those on top; a label that would cover one placed before it is left out. Answers the items
// kept, each with the `box` its label takes; reorders `items`.
export function chooseLabels(items, budget = LABEL_BUDGET) {
  items.reverse();
  for (const item of items) item.rank = item.selected ? Infinity : item.w * item.h;
  spreadOrder(items);
  const boxes = items.map((item) => {
    const width = labelWidthGuess(item.label, labelMaxWidth(item.w, item.stated));
    item.box = { x: item.x + item.w / 2 - width / 2, y: item.y + item.h / 2 - LABEL_HEIGHT / 2, width, height: LABEL_HEIGHT };
    return item.box;
  });
  return placeLabels(boxes, budget).map((index) => items[index]);
}

// Which of `boxes` ({x, y, width, height}, viewport units, most important first) to draw: each
// one that covers none drawn before it, at most `budget` of them. Answers their indexes.
export function placeLabels(boxes, budget = LABEL_BUDGET, cell = 64) {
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
  for (let i = 0; i < boxes.length && kept.length < budget; i += 1) {
    const box = boxes[i];
    const free = cells(box, (key) => !(grid.get(key) || []).some((other) =>
      box.x < other.x + other.width && other.x < box.x + box.width &&
      box.y < other.y + other.height && other.y < box.y + box.height));
    if (!free) continue;
    kept.push(i);
    cells(box, (key) => {
      const list = grid.get(key);
      if (list) list.push(box);
      else grid.set(key, [box]);
    });
  }
  return kept;
}
