// Where the nodes of a scene lie, by cells of a grid of the world: what lies near a place is
// found by looking at the few cells around it instead of every node. Made once for a list of
// scene nodes and handed on to the list a patch makes of it (kept-scene.js patchScene), as the
// index of ids is, so that keeping it costs what the patch changed.
//
// No DOM here.

// World units of a cell's side.
export const GRID_CELL = 512;
// A node covering more cells than this (or with no finite box) is not put in cells: it is kept
// apart and answered for every place.
const MOST_CELLS = 64;

// Cells far apart may share a key: that answers a few more nodes, never fewer.
const keyOf = (column, row) => column * 4194304 + row;

// The cells a box covers ({first, last} columns and rows, and their count), or null for a box
// with no finite place.
function cellsOf(x, y, width, height) {
  if (![x, y, width, height].every(Number.isFinite) || width < 0 || height < 0) return null;
  const cells = {
    firstColumn: Math.floor(x / GRID_CELL),
    lastColumn: Math.floor((x + width) / GRID_CELL),
    firstRow: Math.floor(y / GRID_CELL),
    lastRow: Math.floor((y + height) / GRID_CELL),
  };
  cells.count = (cells.lastColumn - cells.firstColumn + 1) * (cells.lastRow - cells.firstRow + 1);
  return cells;
}

// Calls visit(key) for the key of each cell of `cells`.
function eachKey(cells, visit) {
  for (let column = cells.firstColumn; column <= cells.lastColumn; column += 1) {
    for (let row = cells.firstRow; row <= cells.lastRow; row += 1) visit(keyOf(column, row));
  }
}

// The cells of a node, or null for one kept apart.
function nodeCells(node) {
  const position = node && node.position;
  const size = node && node.size;
  const cells = position && size ? cellsOf(position.x, position.y, size.width, size.height) : null;
  return cells && cells.count <= MOST_CELLS ? cells : null;
}

export class NodeGrid {
  constructor(nodes = []) {
    this.cells = new Map(); // cell key -> the nodes in it
    this.apart = new Set(); // nodes in no cell, answered for every place
    for (const node of nodes) this.add(node);
  }

  add(node) {
    const cells = nodeCells(node);
    if (!cells) {
      this.apart.add(node);
      return;
    }
    eachKey(cells, (key) => {
      const placed = this.cells.get(key);
      if (placed) placed.push(node);
      else this.cells.set(key, [node]);
    });
  }

  // Takes out `node`, a record added before (the same object).
  remove(node) {
    const cells = nodeCells(node);
    if (!cells) {
      this.apart.delete(node);
      return;
    }
    eachKey(cells, (key) => {
      const placed = this.cells.get(key);
      const at = placed ? placed.indexOf(node) : -1;
      if (at < 0) return;
      if (placed.length === 1) this.cells.delete(key);
      else placed.splice(at, 1);
    });
  }

  // Every node whose box may meet the rectangle ({x, y, width, height}, world units), each
  // once: all those that do, and perhaps a few more nearby.
  near(rect) {
    const found = new Set(this.apart);
    const cells = cellsOf(rect.x, rect.y, rect.width, rect.height);
    if (!cells || cells.count > this.cells.size) {
      // A place with no finite box, or wider than the cells made: every node is near it.
      for (const placed of this.cells.values()) for (const node of placed) found.add(node);
      return found;
    }
    eachKey(cells, (key) => {
      const placed = this.cells.get(key);
      if (placed) for (const node of placed) found.add(node);
    });
    return found;
  }
}

const grids = new WeakMap(); // list of nodes -> its NodeGrid

// The grid of a list of scene nodes, made when first asked for.
export function nodeGridOf(nodes) {
  if (!grids.has(nodes)) for (const _ of nodeGridSteps(nodes, Infinity));
  return grids.get(nodes);
}

// Whether `nodes` has its grid made.
export function hasNodeGrid(nodes) {
  return grids.has(nodes);
}

// Hands the grid of `list` (when made) on to `next`, the list a patch made of it: `before` holds
// the records of `list` the patch replaced or removed (by id, undefined for an id it added) and
// `set` the records it put in. `list` is left without a grid.
export function handOnNodeGrid(list, next, before, set) {
  const grid = grids.get(list);
  if (!grid || next === list) return;
  grids.delete(list);
  for (const record of before.values()) if (record) grid.remove(record);
  // A record set twice in one patch: the last one is the list's.
  const added = new Map();
  for (const record of set) added.set(record.id, record);
  for (const record of added.values()) grid.add(record);
  grids.set(next, grid);
}

// Makes the grid of `nodes` (as nodeGridOf does), `slice` nodes a step; the list keeps it unless
// it got one meanwhile.
export function* nodeGridSteps(nodes, slice) {
  if (grids.has(nodes)) return;
  const grid = new NodeGrid();
  for (let index = 0; index < nodes.length; index += 1) {
    grid.add(nodes[index]);
    if ((index + 1) % slice === 0) yield;
  }
  if (!grids.has(nodes)) grids.set(nodes, grid);
}
