// Where a new node goes: every node the canvas adds (a note, a prompt, imported or dropped media,
// an asset from the asset browser, a generation's placeholder or result) takes the free spot
// nearest the point it was made for, usually the centre of the view, so that nothing new hides
// what is already there and nothing piles up on one spot. Only the nodes near the point are
// looked at, through the grid of the list's nodes (node-grid.js).
import { nodeGridOf } from './node-grid.js';

// World units kept free between a placed node and its neighbours, and the step of the grid of
// spots tried around the point asked for (the node's own size plus this gap).
export const PLACEMENT_GAP = 40;
// Rings of that grid tried before giving up on the neighbourhood.
export const PLACEMENT_RINGS = 8;

// The spots of the grid around (0, 0) in the order they are tried: nearest first, a column
// counting less than a row (wide nodes sit side by side before they stack), and on equal
// distance right before left, then below before above.
function spotOrder(rings) {
  const cells = [];
  for (let i = -rings; i <= rings; i += 1) for (let j = -rings; j <= rings; j += 1) cells.push([i, j]);
  const distance = ([i, j]) => Math.hypot(i, j * 1.5);
  return cells.sort((a, b) => distance(a) - distance(b) || b[0] - a[0] || b[1] - a[1]);
}
const ORDER = spotOrder(PLACEMENT_RINGS);

function boxOf(node) {
  return { x: node.position.x, y: node.position.y, width: node.size.width, height: node.size.height };
}

// Whether `box`, with `clearance` around it, meets `other`.
function crowds(box, other, clearance) {
  return box.x - clearance < other.x + other.width && other.x < box.x + box.width + clearance &&
    box.y - clearance < other.y + other.height && other.y < box.y + box.height + clearance;
}

// The top-left corner of the free spot nearest `box`'s own ({x, y, width, height}, world units)
// among `nodes` (scene nodes with `position` and `size`): the box itself when it meets no node;
// else the nearest spot of a grid around it (steps of its size plus `gap`) that keeps half the
// gap from every node; when the whole neighbourhood is taken, the spot right of every node on
// its row.
export function freeSpot(nodes, box, gap = PLACEMENT_GAP) {
  const clearance = gap / 2;
  const stepX = box.width + gap;
  const stepY = box.height + gap;
  // Only the nodes near enough to matter are looked at for every spot.
  const reach = {
    x: box.x - PLACEMENT_RINGS * stepX - gap,
    y: box.y - PLACEMENT_RINGS * stepY - gap,
    width: box.width + 2 * (PLACEMENT_RINGS * stepX + gap),
    height: box.height + 2 * (PLACEMENT_RINGS * stepY + gap),
  };
  const near = [];
  for (const node of nodeGridOf(nodes).near(reach)) {
    const other = boxOf(node);
    if (crowds(reach, other, 0)) near.push(other);
  }
  if (!near.some((other) => crowds(box, other, 0))) return { x: box.x, y: box.y };
  for (const [i, j] of ORDER) {
    const spot = { x: box.x + i * stepX, y: box.y + j * stepY, width: box.width, height: box.height };
    if (!near.some((other) => crowds(spot, other, clearance))) return { x: spot.x, y: spot.y };
  }
  let right = box.x;
  for (const node of nodes) {
    const other = boxOf(node);
    if (other.y < box.y + box.height + clearance && box.y - clearance < other.y + other.height) {
      right = Math.max(right, other.x + other.width + gap);
    }
  }
  return { x: right, y: box.y };
}

// `node` (a new scene node) moved to the free spot nearest where it stands among `nodes`.
export function placeNode(nodes, node, gap = PLACEMENT_GAP) {
  const position = freeSpot(nodes, boxOf(node), gap);
  return { ...node, position };
}
