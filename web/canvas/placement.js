// Where a new node goes: every node the canvas adds (a note, a prompt, imported or dropped media,
// an asset from the asset browser, a generation's placeholder or result, a pasted node) takes the
// free spot nearest the point it was made for (the pointer, else the centre of the view), so that
// nothing new hides what is already there and nothing piles up on one spot. A list of nodes that
// a view shows has the part of the world the view shows (placementArea): spots inside it come
// first, so that a new node appears where the person is looking; only when that part is full
// does the node go further out (and the view follows it, see the editor). Only the nodes near a
// spot are looked at, through the grid of the list's nodes (node-grid.js).
//
// A node that grows (a result fitted to its picture) pushes the nodes it would now cover out of
// its way (settleGrowth).
//
// No DOM here.
import { nodeGridOf } from './node-grid.js';

// World units kept free between a placed node and its neighbours, and the step of the grid of
// spots tried around the point asked for (the node's own size plus this gap).
export const PLACEMENT_GAP = 40;
// Rings of that grid tried before giving up on the neighbourhood.
export const PLACEMENT_RINGS = 8;
// Rings tried at most when the node has to leave the area shown.
const FAR_RINGS = 40;

// The spots of a grid around (0, 0) out to `rings` in the order they are tried: nearest first, a
// column counting less than a row (wide nodes sit side by side before they stack), and on equal
// distance right before left, then below before above.
const orders = new Map();
function spotOrder(rings) {
  if (orders.has(rings)) return orders.get(rings);
  const cells = [];
  for (let i = -rings; i <= rings; i += 1) for (let j = -rings; j <= rings; j += 1) cells.push([i, j]);
  const distance = ([i, j]) => Math.hypot(i, j * 1.5);
  cells.sort((a, b) => distance(a) - distance(b) || b[0] - a[0] || b[1] - a[1]);
  orders.set(rings, cells);
  return cells;
}

function boxOf(node) {
  return { x: node.position.x, y: node.position.y, width: node.size.width, height: node.size.height };
}

// Whether `box`, with `clearance` around it, meets `other`.
function crowds(box, other, clearance) {
  return box.x - clearance < other.x + other.width && other.x < box.x + box.width + clearance &&
    box.y - clearance < other.y + other.height && other.y < box.y + box.height + clearance;
}

// Whether `box` lies wholly inside `area` ({x, y, width, height}).
function inside(area, box) {
  return box.x >= area.x && box.y >= area.y &&
    box.x + box.width <= area.x + area.width && box.y + box.height <= area.y + area.height;
}

// Whether a spot is free: no node of the grid within `clearance` of it (`skip`: a node not to
// count, the one being placed).
function isFree(grid, spot, clearance, skip) {
  const reach = { x: spot.x - clearance, y: spot.y - clearance, width: spot.width + 2 * clearance, height: spot.height + 2 * clearance };
  for (const node of grid.near(reach)) {
    if (node === skip || (skip && node.id === skip.id)) continue;
    if (node.position && node.size && crowds(spot, boxOf(node), clearance)) return false;
  }
  return true;
}

// The area a view shows of the list `nodes`, as its view registered it: a function answering
// {x, y, width, height} in world units, or null.
const areas = new WeakMap();

// Registers `area()` (the world rectangle a view shows, where new nodes of `nodes` should land);
// the view does this for the node list of each scene it shows.
export function placementArea(nodes, area) {
  if (nodes && typeof nodes === 'object') areas.set(nodes, area);
}

function areaOf(nodes) {
  const area = areas.get(nodes);
  const rect = area ? area() : null;
  return rect && [rect.x, rect.y, rect.width, rect.height].every(Number.isFinite) && rect.width > 0 && rect.height > 0 ? rect : null;
}

// The top-left corner of the free spot nearest `box`'s own ({x, y, width, height}, world units)
// among `nodes` (scene nodes with `position` and `size`): the box itself when it meets no node;
// else the nearest spot of a grid around it (steps of its size plus `gap`) that keeps half the
// gap from every node. With an `area` (world units), a spot inside it comes before any outside
// it; the box itself is moved inside the area first when it sticks out. When the whole
// neighbourhood is taken, the spot right of every node on its row.
export function freeSpot(nodes, box, gap = PLACEMENT_GAP, area = null) {
  const clearance = gap / 2;
  const grid = nodeGridOf(nodes);
  let start = box;
  // An area the box does not fit in is no guide.
  const fits = area && box.width <= area.width && box.height <= area.height;
  if (fits && !inside(area, box)) {
    start = {
      ...box,
      x: Math.min(Math.max(box.x, area.x), area.x + area.width - box.width),
      y: Math.min(Math.max(box.y, area.y), area.y + area.height - box.height),
    };
  }
  if (isFree(grid, start, 0, null)) return { x: start.x, y: start.y };
  const stepX = box.width + gap;
  const stepY = box.height + gap;
  const spotAt = ([i, j]) => ({ x: start.x + i * stepX, y: start.y + j * stepY, width: box.width, height: box.height });
  if (fits) {
    // Every grid spot of the area, nearest first.
    const rings = Math.min(FAR_RINGS, Math.ceil(Math.max(area.width / stepX, area.height / stepY)) + 1);
    for (const cell of spotOrder(rings)) {
      const spot = spotAt(cell);
      if (inside(area, spot) && isFree(grid, spot, clearance, null)) return { x: spot.x, y: spot.y };
    }
  }
  for (const cell of spotOrder(fits ? FAR_RINGS : PLACEMENT_RINGS)) {
    const spot = spotAt(cell);
    if (isFree(grid, spot, clearance, null)) return { x: spot.x, y: spot.y };
  }
  let right = start.x;
  for (const node of nodes) {
    const other = boxOf(node);
    if (other.y < start.y + start.height + clearance && start.y - clearance < other.y + other.height) {
      right = Math.max(right, other.x + other.width + gap);
    }
  }
  return { x: right, y: start.y };
}

// `node` (a new scene node) moved to the free spot nearest where it stands among `nodes`, inside
// the area a view shows of `nodes` when one is registered (placementArea) or `area` is given.
export function placeNode(nodes, node, gap = PLACEMENT_GAP, area = areaOf(nodes)) {
  const position = freeSpot(nodes, boxOf(node), gap, area);
  return { ...node, position };
}

// The moves (`node.move` commands) that take the nodes `node` now covers out of its way once it
// has grown to `size` ({width, height}): each is pushed straight down or right, whichever is
// shorter, past the grown node and half the gap; nodes pushed into others push those in turn.
// Empty when nothing is covered.
export function settleGrowth(nodes, node, size, gap = PLACEMENT_GAP) {
  const clearance = gap / 2;
  const grid = nodeGridOf(nodes);
  const placed = new Map(); // id -> box after the moves
  const boxNow = (item) => placed.get(item.id) || boxOf(item);
  const moves = [];
  const queue = [{ id: node.id, box: { x: node.position.x, y: node.position.y, width: size.width, height: size.height } }];
  placed.set(node.id, queue[0].box);
  const grown = queue[0].box;
  for (let turn = 0; turn < queue.length && turn < 200; turn += 1) {
    const pusher = queue[turn].box;
    const reach = { x: pusher.x - gap, y: pusher.y - gap, width: pusher.width + 2 * gap, height: pusher.height + 2 * gap };
    const candidates = new Set(grid.near(reach));
    for (const [id, box] of placed) if (crowds(box, pusher, 0)) candidates.add({ id, position: box, size: box });
    for (const other of candidates) {
      if (other.id === node.id || other.id === queue[turn].id || !other.position || !other.size) continue;
      const box = boxNow(other);
      if (!crowds(pusher, box, 0)) continue;
      // Pushed away from the grown node: down past the pusher, or right past it.
      const down = pusher.y + pusher.height + clearance - box.y;
      const right = pusher.x + pusher.width + clearance - box.x;
      const delta = box.y >= grown.y && (down <= right || box.x < grown.x) ? { x: 0, y: Math.ceil(down) } : { x: Math.ceil(right), y: 0 };
      const moved = { ...box, x: box.x + delta.x, y: box.y + delta.y };
      placed.set(other.id, moved);
      const earlier = moves.find((move) => move.nodeIds[0] === other.id);
      if (earlier) {
        earlier.delta = { x: earlier.delta.x + delta.x, y: earlier.delta.y + delta.y };
      } else {
        moves.push({ type: 'node.move', nodeIds: [other.id], delta });
      }
      queue.push({ id: other.id, box: moved });
    }
  }
  return moves;
}
