// Undo and redo of canvas edits. Every step is one scene command that the host carried out
// (`scene.applyCommand`) and the command that takes its result back to the scene before it,
// which the host carries out as well: the host stays the one judge of a valid document, and the
// history is a list of commands that another keeper of the scene could replay.
//
// No DOM here.

export const HISTORY_LIMIT = 200;

// The ids of the nodes a command may touch, or null when it cannot be told (an unknown form):
// then every node is compared.
function touchedNodes(command, out = new Set()) {
  if (!command || typeof command !== 'object' || Array.isArray(command)) return null;
  switch (command.type) {
    case 'node.create':
      out.add(command.node && command.node.id);
      return out;
    case 'node.update':
      out.add(command.nodeId);
      if (command.changes && typeof command.changes.id === 'string') out.add(command.changes.id);
      return out;
    case 'node.delete':
      out.add(command.nodeId);
      return out;
    case 'node.move':
      for (const id of command.nodeIds || []) out.add(id);
      return out;
    case 'edge.create':
    case 'edge.delete':
    case 'camera.set':
      return out;
    case 'scene.batch':
      for (const inner of command.commands || []) if (!touchedNodes(inner, out)) return null;
      return out;
    default:
      return null;
  }
}

function byId(items) {
  const map = new Map();
  for (const item of items || []) if (!map.has(item.id)) map.set(item.id, item);
  return map;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// The members of `before` that `after` changed (a member `after` added comes back as null: a
// node update never removes a member).
function changedMembers(before, after) {
  const changes = {};
  for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (!same(before[key], after[key])) changes[key] = key in before ? before[key] : null;
  }
  return changes;
}

// inverseOf from the host's change alone: `edit` is {change, before}, the change that made
// `after` and the records `before` had of the ids it sets or removes (kept-scene.js
// recordsTouched); null when a list was replaced whole (then every record is compared).
function inverseOfEdit(before, after, { change, before: records }) {
  if (!records || !records.nodes || !records.edges) return null;
  const nodes = change.nodes || {};
  const edges = change.edges || {};
  const setNodes = nodes.set || [];
  const setEdges = edges.set || [];
  const changed = (earlier, now) => earlier !== now && !same(earlier, now);
  const steps = [];
  // Edges first: deleting a node would take its edges with it.
  for (const edge of setEdges) {
    const earlier = records.edges.get(edge.id);
    if (!earlier || changed(earlier, edge)) steps.push({ type: 'edge.delete', edgeId: edge.id });
  }
  for (const node of setNodes) if (!records.nodes.get(node.id)) steps.push({ type: 'node.delete', nodeId: node.id });
  for (const node of setNodes) {
    const earlier = records.nodes.get(node.id);
    if (earlier && changed(earlier, node)) {
      steps.push({ type: 'node.update', nodeId: node.id, changes: changedMembers(earlier, node) });
    }
  }
  for (const id of nodes.removed || []) {
    const earlier = records.nodes.get(id);
    if (earlier) steps.push({ type: 'node.create', node: earlier });
  }
  for (const id of edges.removed || []) {
    const earlier = records.edges.get(id);
    if (earlier) steps.push({ type: 'edge.create', edge: earlier });
  }
  for (const edge of setEdges) {
    const earlier = records.edges.get(edge.id);
    if (earlier && changed(earlier, edge)) steps.push({ type: 'edge.create', edge: earlier });
  }
  if (!same(before.camera, after.camera)) steps.push({ type: 'camera.set', camera: before.camera });
  return steps;
}

// The command that turns `after` (the host's answer to `command` on `before`) back into
// `before`, or null when the command changed nothing but the revision. Nodes that come back are
// added at the end of the list (the host has no command that places one elsewhere), so among
// nodes of the same z-index they come back on top. With `edit` (the host's change and the
// records it touched, see inverseOfEdit) only those records are looked at.
export function inverseOf(before, after, command, edit = null) {
  const fromEdit = edit ? inverseOfEdit(before, after, edit) : null;
  if (fromEdit) return asCommand(fromEdit);
  const touched = touchedNodes(command);
  const nodesBefore = byId(before.nodes);
  const nodesAfter = byId(after.nodes);
  const edgesBefore = byId(before.edges);
  const edgesAfter = byId(after.edges);
  const steps = [];
  // Edges first: deleting a node would take its edges with it.
  for (const [id, edge] of edgesAfter) {
    const earlier = edgesBefore.get(id);
    if (!earlier || !same(earlier, edge)) steps.push({ type: 'edge.delete', edgeId: id });
  }
  for (const id of nodesAfter.keys()) if (!nodesBefore.has(id)) steps.push({ type: 'node.delete', nodeId: id });
  for (const [id, node] of nodesBefore) {
    if (touched && !touched.has(id)) continue;
    const now = nodesAfter.get(id);
    if (!now || same(node, now)) continue;
    steps.push({ type: 'node.update', nodeId: id, changes: changedMembers(node, now) });
  }
  for (const [id, node] of nodesBefore) if (!nodesAfter.has(id)) steps.push({ type: 'node.create', node });
  for (const [id, edge] of edgesBefore) {
    const now = edgesAfter.get(id);
    if (!now || !same(edge, now)) steps.push({ type: 'edge.create', edge });
  }
  if (!same(before.camera, after.camera)) steps.push({ type: 'camera.set', camera: before.camera });
  return asCommand(steps);
}

function asCommand(steps) {
  if (!steps.length) return null;
  return steps.length === 1 ? steps[0] : { type: 'scene.batch', commands: steps };
}

// The steps of the open project since it was opened: `position` steps are done, the ones after
// it were undone and can be redone until a new edit drops them. Keeps the last `limit` steps.
export class EditHistory {
  constructor(limit = HISTORY_LIMIT) {
    this.limit = limit;
    this.reset();
  }

  // Forgets every step; the scene shown is the saved one unless `saved` is false.
  reset({ saved = true } = {}) {
    this.steps = [];
    this.position = 0;
    this.savedAt = saved ? 0 : null;
  }

  get canUndo() {
    return this.position > 0;
  }

  get canRedo() {
    return this.position < this.steps.length;
  }

  // Whether the steps done are exactly those of the last save.
  get atSaved() {
    return this.savedAt === this.position;
  }

  // The steps done up to `position` (by default all of them) are the saved ones.
  markSaved(position = this.position) {
    this.savedAt = position;
  }

  // A new edit: `command` and the `inverse` that takes it back.
  record(command, inverse) {
    if (this.savedAt !== null && this.savedAt > this.position) this.savedAt = null;
    this.steps.length = this.position;
    this.steps.push({ command, inverse });
    this.position += 1;
    if (this.steps.length > this.limit) {
      this.steps.shift();
      this.position -= 1;
      if (this.savedAt !== null) this.savedAt = this.savedAt > 0 ? this.savedAt - 1 : null;
    }
  }

  // The step to undo next (its `inverse` is the command to send), or null.
  nextUndo() {
    return this.canUndo ? this.steps[this.position - 1] : null;
  }

  // The step to redo next (its `command`), or null.
  nextRedo() {
    return this.canRedo ? this.steps[this.position] : null;
  }

  // After the host carried out nextUndo()'s inverse.
  undone() {
    this.position -= 1;
  }

  // After the host carried out nextRedo()'s command again; `inverse` takes that result back.
  redone(inverse) {
    const step = this.steps[this.position];
    if (inverse) step.inverse = inverse;
    this.position += 1;
  }
}
