// The scene of the project the editor shows, as the host keeps it for this window. The scene
// is sent once when it is shown; after that each edit goes as its scene command and each view
// as its camera and viewport, and the host answers what changed: in the scene after an edit,
// in the render plan since the last plan it sent. The page keeps its own copy of both and
// patches them with these changes, so no whole document crosses the channel per edit or plan.
// The host alone carries out the commands and plans (the scene code); the patches only put
// records where the answer says.
//
// Calls go to the host one at a time, in order, so the host's scene and the page's copy move
// together. When the host no longer keeps the scene (it answers "canvas_scene_not_kept"), the
// page's copy is sent again and the call is made once more.
//
// No DOM here.

const NOT_KEPT = /canvas_scene_not_kept/;
const SNAPSHOT_MISSING = /canvas_scene_snapshot_missing/;
const textOf = (error) => String(error && error.message ? error.message : error);

// Where each record of a list is, by id: made once for a list and handed on to the list a
// patch makes of it, so that a patch costs what it changes.
const positions = new WeakMap(); // list -> Map(id -> index)

function positionsOf(list, idOf) {
  let at = positions.get(list);
  if (!at) {
    at = new Map();
    list.forEach((item, index) => {
      const id = idOf(item);
      if (!at.has(id)) at.set(id, index);
    });
    positions.set(list, at);
  }
  return at;
}

// The records of `list` with the ids a change sets or removes (undefined for an id the list
// has not), by id; null when the change replaces the list whole.
export function recordsTouched(list, change, idOf = (item) => item.id) {
  if (!change || Array.isArray(change.all)) return null;
  const at = positionsOf(list, idOf);
  const records = new Map();
  const add = (id) => {
    const index = at.get(id);
    records.set(id, index === undefined ? undefined : list[index]);
  };
  for (const id of change.removed || []) add(id);
  for (const item of change.set || []) add(idOf(item));
  return records;
}

// A list patched with a change: {all} replaces it; {removed, set} drops the removed ids, puts
// each record of `set` in the place of the record with its id and appends the others in order.
export function patchList(list, change, idOf = (item) => item.id) {
  if (!change) return list;
  if (Array.isArray(change.all)) return change.all;
  const removed = new Set(change.removed || []);
  const set = change.set || [];
  if (!removed.size && !set.length) return list;
  let next;
  let at;
  if (removed.size) {
    next = list.filter((item) => !removed.has(idOf(item)));
    at = null;
  } else {
    next = list.slice();
    at = positionsOf(list, idOf);
    positions.delete(list);
  }
  if (at) positions.set(next, at);
  else at = positionsOf(next, idOf);
  for (const item of set) {
    const id = idOf(item);
    const index = at.get(id);
    if (index === undefined) {
      at.set(id, next.length);
      next.push(item);
    } else {
      next[index] = item;
    }
  }
  return next;
}

// The scene after an edit: its other members as the change gives them, and its lists patched.
export function patchScene(scene, change) {
  const next = { ...scene, ...(change.members || {}) };
  for (const name of change.dropped || []) delete next[name];
  next.nodes = patchList(scene.nodes || [], change.nodes);
  next.edges = patchList(scene.edges || [], change.edges);
  return next;
}

const plannedNodeId = (planned) => planned.node.id;
const plannedEdgeId = (planned) => planned.edge.id;

// plan -> {base, change}: the plan a patch was made from and the change (see planPatchOf).
const planPatches = new WeakMap();

export function patchPlan(plan, change) {
  const next = {
    ...plan,
    ...(change.members || {}),
    nodes: patchList(plan.nodes, change.nodes, plannedNodeId),
    edges: patchList(plan.edges, change.edges, plannedEdgeId),
  };
  planPatches.set(next, { base: plan, change });
  return next;
}

// The plan `plan` was patched from and the change, for a plan patchPlan made; else undefined.
export function planPatchOf(plan) {
  return planPatches.get(plan);
}

export class KeptScene {
  // host: {open({document}), openProject({projectId}), apply({sceneId, revision, command}),
  // plan({sceneId, revision, camera, viewport, basis}), hold({sceneId, revision}),
  // save({projectId, expectedRevision, document, sceneId, revision, operations}),
  // draft({sceneId, revision, key, expectedRevision, value})}, each answering a promise (api.js
  // canvasScene).
  constructor(host) {
    this.host = host;
    this.scene = null;
    this.sent = null; // the scene the host keeps, as far as this page knows
    this.lastPlan = null; // {number, plan} of the scene on the host
    this.sends = 0; // scenes sent so far: a plan answered for an earlier one is no basis
    this.queue = Promise.resolve();
    // scene -> {change, before} of the edit that made it: the host's change and the records
    // before it of the nodes and edges it touched (see recordsTouched).
    this.edits = new WeakMap();
  }

  // Runs `work` after the calls before it.
  enqueue(work) {
    const step = this.queue.then(work);
    this.queue = step.catch(() => {});
    return step;
  }

  // Shows `scene`: the host keeps it from now on.
  open(scene) {
    this.scene = scene;
    this.lastPlan = null;
    this.sends += 1;
    return this.enqueue(() => this.send(scene));
  }

  // The stored project `projectId`, read by the host, which keeps its scene from now on (when
  // the project has one): answers its record, or null when there is none. Showing the record's
  // scene (open) then sends nothing.
  openProject(projectId) {
    return this.enqueue(async () => {
      const answer = await this.host.openProject({ projectId });
      const record = answer ? answer.project : null;
      const document = record && record.document;
      const scene = document && typeof document === 'object' ? document.canvasScene : null;
      this.sent = scene && answer.sceneId === scene.id && answer.revision === scene.revision ? scene : null;
      this.lastPlan = null;
      this.sends += 1;
      return record;
    });
  }

  async send(scene) {
    if (this.scene !== scene || this.sent === scene) return;
    this.sent = null;
    this.lastPlan = null;
    this.sends += 1;
    await this.host.open({ document: scene });
    this.sent = scene;
  }

  // `call(scene)` for the page's scene, sent again first when the host does not keep it.
  async withKept(call) {
    const scene = this.scene;
    if (!scene) throw new Error('no_project_open');
    if (this.sent !== scene) await this.send(scene);
    try {
      return await call(scene);
    } catch (error) {
      if (!NOT_KEPT.test(textOf(error))) throw error;
      this.sent = null;
      await this.send(scene);
      return call(scene);
    }
  }

  // Carries out `command`; answers the new scene (the page's copy, patched).
  apply(command) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const answer = await this.host.apply({ sceneId: scene.id, revision: scene.revision, command });
      const change = answer.change;
      const before = { nodes: recordsTouched(scene.nodes || [], change.nodes), edges: recordsTouched(scene.edges || [], change.edges) };
      const next = patchScene(scene, change);
      this.edits.set(next, { change, before });
      this.scene = next;
      this.sent = next;
      return next;
    }));
  }

  // The render plan of the scene for a view (of the scene shown now, whichever `_scene` the
  // caller had).
  plan(_scene, camera, viewport) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const last = this.lastPlan;
      const sends = this.sends;
      const answer = await this.host.plan({
        sceneId: scene.id, revision: scene.revision, camera, viewport, basis: last ? last.number : undefined,
      });
      const plan = answer.change && last && answer.basis === last.number
        ? patchPlan(last.plan, answer.change)
        : answer.plan;
      if (!plan) throw new Error('canvas_scene_plan_missing');
      if (sends === this.sends) this.lastPlan = { number: answer.number, plan };
      return plan;
    }));
  }

  // Keeps the scene as it is now on the host for the next commit; answers its revision.
  hold() {
    return this.enqueue(() => this.withKept(async (scene) => {
      await this.host.hold({ sceneId: scene.id, revision: scene.revision });
      return scene.revision;
    }));
  }

  // Writes a draft ({key, value, expectedRevision}, the value's `scene` being the scene shown)
  // through the host, which adds its own copy of the scene; answers the stored state's record
  // without its value. A draft of another scene, or one the host no longer keeps at that
  // revision, goes whole through `store` ({saveState}).
  saveDraft({ key, value, expectedRevision }, store) {
    const whole = () => store.saveState({ key, value, expectedRevision });
    return this.enqueue(async () => {
      const scene = value && value.scene;
      if (!scene || scene !== this.scene || scene !== this.sent) return whole();
      const { scene: _omitted, ...rest } = value;
      try {
        return await this.host.draft({ sceneId: scene.id, revision: scene.revision, key, expectedRevision, value: rest });
      } catch (error) {
        if (!NOT_KEPT.test(textOf(error))) throw error;
        return whole();
      }
    });
  }

  // Saves the project: `document` (the project document's members other than its scene) with
  // the scene shown now (at `revision`), and commits the edits `operations` with that scene as
  // the snapshot. The host holds the scene first, so edits made meanwhile go on without waiting
  // for the save; the save is sent at once, and again once the scene is held when the host had
  // to be sent the scene first. Answers {project: the record without its document,
  // historyError?}.
  async save({ projectId, expectedRevision, document, sceneId, revision, operations }) {
    const held = this.hold();
    const save = () => this.host.save({ projectId, expectedRevision, document, sceneId, revision, operations });
    try {
      return await save();
    } catch (error) {
      if (!SNAPSHOT_MISSING.test(textOf(error))) throw error;
      await held;
      return save();
    } finally {
      await held.catch(() => {});
    }
  }
}
