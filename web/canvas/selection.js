// The scene commands of what a person does to a selection of nodes: delete, move, duplicate,
// copy and paste. Each is one command (a `scene.batch` when it has several steps), so that it is
// one step of the history and one undo takes it back whole.
//
// The clipboard holds copies of nodes and of the edges among them; pasted, they get new ids and
// keep the rest, media nodes their asset reference (the asset itself is not copied).
//
// No DOM here.
import { newId } from '../lib/format.js';

// How far (world units) a duplicate lands from its original, and an arrow key's nudge.
export const DUPLICATE_OFFSET = 40;
export const NUDGE = 1;
export const NUDGE_FAR = 10;

const oneCommand = (steps) => (steps.length === 1 ? steps[0] : { type: 'scene.batch', commands: steps });

// The ids of the entries ({node, box}) whose boxes meet `rect` ({x, y, width, height}, world
// units): what a box drawn on empty canvas selects.
export function nodesInBox(entries, rect) {
  const ids = [];
  for (const { node, box } of entries) {
    if (box.x <= rect.x + rect.width && rect.x <= box.x + box.width &&
        box.y <= rect.y + rect.height && rect.y <= box.y + box.height) ids.push(node.id);
  }
  return ids;
}

// The command that deletes the nodes `ids` (their edges go with them), or null for none.
export function deleteCommand(ids) {
  const steps = [...new Set(ids)].map((nodeId) => ({ type: 'node.delete', nodeId }));
  return steps.length ? oneCommand(steps) : null;
}

// The command that moves the nodes `ids` by `delta` together, or null.
export function moveCommand(ids, delta) {
  if (!ids.length || (!delta.x && !delta.y)) return null;
  return { type: 'node.move', nodeIds: [...new Set(ids)], delta: { x: delta.x, y: delta.y } };
}

// The clipboard of the nodes `ids` of `scene`: copies of them and of the edges whose two ends
// are among them; null when none of the ids is a node of the scene.
export function clipOf(scene, ids) {
  const wanted = new Set(ids);
  const nodes = scene.nodes.filter((node) => wanted.has(node.id)).map((node) => structuredClone(node));
  if (!nodes.length) return null;
  const edges = scene.edges
    .filter((edge) => wanted.has(edge.from.nodeId) && wanted.has(edge.to.nodeId))
    .map((edge) => structuredClone(edge));
  return { nodes, edges };
}

// The box ({x, y, width, height}) around the nodes of a clipboard.
export function clipBox(clip) {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const { position, size } of clip.nodes) {
    minX = Math.min(minX, position.x);
    minY = Math.min(minY, position.y);
    maxX = Math.max(maxX, position.x + size.width);
    maxY = Math.max(maxY, position.y + size.height);
  }
  return { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
}

// The command that pastes `clip` with its box's top-left corner at `at` (world units), above
// every node (from `zIndex` up), with new ids: {command, ids} (the new nodes' ids in order).
// `makeId(prefix)` makes the ids.
export function pasteCommand(clip, at, { zIndex = 0, makeId = newId } = {}) {
  const box = clipBox(clip);
  const dx = Math.round(at.x - box.x);
  const dy = Math.round(at.y - box.y);
  const idOf = new Map();
  const lowest = Math.min(...clip.nodes.map((node) => node.zIndex || 0));
  const steps = [];
  for (const node of clip.nodes) {
    const id = makeId('node');
    idOf.set(node.id, id);
    steps.push({
      type: 'node.create',
      node: {
        ...structuredClone(node),
        id,
        position: { x: node.position.x + dx, y: node.position.y + dy },
        zIndex: zIndex + ((node.zIndex || 0) - lowest),
      },
    });
  }
  for (const edge of clip.edges) {
    steps.push({
      type: 'edge.create',
      edge: {
        ...structuredClone(edge),
        id: makeId('edge'),
        from: { ...edge.from, nodeId: idOf.get(edge.from.nodeId) },
        to: { ...edge.to, nodeId: idOf.get(edge.to.nodeId) },
      },
    });
  }
  return { command: oneCommand(steps), ids: [...idOf.values()] };
}

// The command that duplicates the nodes `ids` of `scene` (and the edges among them) a little
// below and right of them: {command, ids}, or null.
export function duplicateCommand(scene, ids, options = {}) {
  const clip = clipOf(scene, ids);
  if (!clip) return null;
  const box = clipBox(clip);
  return pasteCommand(clip, { x: box.x + DUPLICATE_OFFSET, y: box.y + DUPLICATE_OFFSET }, options);
}
