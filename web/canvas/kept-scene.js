// The scene of the project the editor shows, as the host keeps it for this window. The scene
// is sent once when it is shown; after that each edit goes as its scene command and each view
// as its camera and viewport, and the host answers what changed: in the scene after an edit,
// in the render plan since the last plan it sent (an edit may carry the view, and is then
// answered with the plan that shows it too: one call). The page keeps its own copy of both and
// patches them with these changes, so no whole document crosses the channel per edit or plan.
// The host alone carries out the commands and plans (the scene code); the patches only put
// records where the answer says.
//
// Calls go to the host one at a time, in order, so the host's scene and the page's copy move
// together. When the host no longer keeps the scene (it answers "canvas_scene_not_kept"), the
// page's copy is sent again and the call is made once more. A draft or a save waits its turn
// only to hold the scene on the host; it is written from that while the next edits go on.
//
// No DOM here.
import { handOnNodeGrid, hasNodeGrid, nodeGridSteps } from './node-grid.js';

const NOT_KEPT = /canvas_scene_not_kept/;
const SNAPSHOT_MISSING = /canvas_scene_snapshot_missing/;
const textOf = (error) => String(error && error.message ? error.message : error);

// Where each record of a list is, by id: made once for a list and handed on to the list a
// patch makes of it, so that a patch costs what it changes.
const positions = new WeakMap(); // list -> Map(id -> index)

function positionsOf(list, idOf) {
  if (!positions.has(list)) for (const _ of positionSteps(list, Infinity, idOf));
  return positions.get(list);
}

// The record of `list` with the id `id` (the first, should two have it), through its index.
export function recordOf(list, id, idOf = (item) => item.id) {
  const index = positionsOf(list, idOf).get(id);
  return index === undefined ? undefined : list[index];
}

// Makes the index of ids of `list` (as positionsOf does), `slice` records a step; the list keeps
// it unless it got one meanwhile.
function* positionSteps(list, slice, idOf = (item) => item.id) {
  if (positions.has(list)) return;
  const at = new Map();
  // From the end, so that an id found twice keeps its first place.
  for (let index = list.length - 1; index >= 0; index -= 1) {
    at.set(idOf(list[index]), index);
    if (index % slice === 0) yield;
  }
  if (!positions.has(list)) positions.set(list, at);
}

// The indexes an edit of `scene` looks its records up in (the ids of its nodes and of its
// edges, the grid of its nodes), made ahead of the first edit: each step of the generator makes
// about `slice` records' worth. An edit that comes before they are done makes what it needs
// itself, and the steps then leave that alone.
export function* editIndexSteps(scene, slice = 4096) {
  yield* positionSteps(scene.nodes || [], slice);
  yield* positionSteps(scene.edges || [], slice);
  yield* nodeGridSteps(scene.nodes || [], slice);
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
// The index of ids is handed on to the new list: a removal renumbers only the records after the
// first one removed.
export function patchList(list, change, idOf = (item) => item.id) {
  if (!change) return list;
  if (Array.isArray(change.all)) return change.all;
  const removed = change.removed || [];
  const set = change.set || [];
  if (!removed.length && !set.length) return list;
  const at = positionsOf(list, idOf);
  positions.delete(list);
  let next = list;
  if (removed.length && at.size !== list.length) {
    // An id found twice: each record of a removed id goes.
    const gone = new Set(removed);
    next = list.filter((item) => !gone.has(idOf(item)));
    at.clear();
    for (let index = next.length - 1; index >= 0; index -= 1) at.set(idOf(next[index]), index);
  } else if (removed.length) {
    const places = [];
    for (const id of removed) {
      const index = at.get(id);
      if (index !== undefined) places.push(index);
      at.delete(id);
    }
    places.sort((x, y) => x - y);
    if (places.length) {
      next = list.slice(0, places[0]);
      places.forEach((index, k) => {
        const end = k + 1 < places.length ? places[k + 1] : list.length;
        for (let i = index + 1; i < end; i += 1) next.push(list[i]);
      });
      for (let i = places[0]; i < next.length; i += 1) at.set(idOf(next[i]), i);
    }
  }
  // The records of new ids are appended in one go: a list of 100,000 records is copied once.
  const base = next.length;
  const appended = [];
  const replaced = [];
  for (const item of set) {
    const id = idOf(item);
    const index = at.get(id);
    if (index === undefined) {
      at.set(id, base + appended.length);
      appended.push(item);
    } else if (index >= base) {
      appended[index - base] = item;
    } else {
      replaced.push(index, item);
    }
  }
  if (next === list) next = list.concat(appended);
  else for (const item of appended) next.push(item);
  for (let k = 0; k < replaced.length; k += 2) next[replaced[k]] = replaced[k + 1];
  positions.set(next, at);
  return next;
}

// The scene after an edit: its other members as the change gives them, and its lists patched.
// The grid of the nodes, when made, is handed on with the ids (not when an id is found twice).
export function patchScene(scene, change) {
  const next = { ...scene, ...(change.members || {}) };
  for (const name of change.dropped || []) delete next[name];
  const nodes = scene.nodes || [];
  const gridded = hasNodeGrid(nodes) && positionsOf(nodes, (item) => item.id).size === nodes.length;
  const touched = gridded ? recordsTouched(nodes, change.nodes) : null;
  next.nodes = patchList(nodes, change.nodes);
  if (touched) handOnNodeGrid(nodes, next.nodes, touched, change.nodes.set || []);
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

// Whether a plan answer's plan names its records (see planOfIds) rather than carrying them.
const isNamed = (plan) => !!plan && !Array.isArray(plan.nodes) && plan.lod !== undefined;

// The records of `list` that `ids` names, in that order (the whole list for `all`, when its
// length is `total`); null when the list lacks one of them or holds an id twice.
function recordsNamed(list, ids, all, total) {
  if (all) return list.length === total ? list : null;
  const at = positionsOf(list, (item) => item.id);
  if (at.size !== list.length) return null;
  const records = new Array(ids.length);
  for (let i = 0; i < ids.length; i += 1) {
    const record = list[at.get(ids[i])];
    if (!record) return null;
    records[i] = record;
  }
  return records;
}

// A whole plan the host named by ids (its members with `nodeIds`, `edgeIds` and `lod`, see
// KeptScene.plan; `allNodes` or `allEdges` for a list the plan holds whole, in the scene's order)
// made whole again from `scene`, the scene it was planned of: each planned node is the scene's
// record with its position from the floating origin. Null when the scene has no record of an
// id, or two records of one id: then the plan is asked for with its records.
export function planOfIds(named, scene) {
  const { nodeIds, edgeIds, allNodes, allEdges, lod, ...members } = named;
  const sceneNodes = recordsNamed(scene.nodes || [], nodeIds, allNodes, named.totalNodes);
  const sceneEdges = sceneNodes && recordsNamed(scene.edges || [], edgeIds, allEdges, named.totalEdges);
  if (!sceneEdges) return null;
  const origin = named.floatingOrigin;
  const nodes = new Array(sceneNodes.length);
  for (let i = 0; i < sceneNodes.length; i += 1) {
    const node = sceneNodes[i];
    nodes[i] = { node, position: { x: node.position.x - origin.x, y: node.position.y - origin.y }, lod };
  }
  const edges = new Array(sceneEdges.length);
  for (let i = 0; i < sceneEdges.length; i += 1) edges[i] = { edge: sceneEdges[i] };
  return { ...members, nodes, edges };
}

// The plan `plan` was patched from and the change, for a plan patchPlan made; else undefined.
export function planPatchOf(plan) {
  return planPatches.get(plan);
}

export class KeptScene {
  // host: {open({document}), openProject({projectId, fit?, viewport?, around?, byIds?}),
  // apply({sceneId, revision, command, camera?, viewport?, basis?, byIds?}), plan({sceneId,
  // revision, camera, viewport, basis, byIds} or with fit, viewport and around for a camera), hold({sceneId, revision}), save({projectId, expectedRevision, document, sceneId,
  // revision, operations}), holdDraft({sceneId, revision}), draft({sceneId, revision, key, expectedRevision, value})},
  // each answering a promise (api.js canvasScene).
  constructor(host) {
    this.host = host;
    this.scene = null;
    this.sent = null; // the scene the host keeps, as far as this page knows
    this.lastPlan = null; // {number, plan} of the scene on the host
    this.first = null; // the view an opening planned (see firstView)
    this.sends = 0; // scenes sent so far: a plan answered for an earlier one is no basis
    this.queue = Promise.resolve();
    // scene -> {change, before, planned?} of the edit that made it: the host's change, the
    // records before it of the nodes and edges it touched (see recordsTouched) and, when the
    // edit was asked with a view, the plan of the new scene for it ({plan, camera, viewport}).
    this.edits = new WeakMap();
    this.shown = new WeakSet(); // every scene this page has shown through it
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
    this.shown.add(scene);
    this.lastPlan = null;
    this.sends += 1;
    return this.enqueue(() => this.send(scene));
  }

  // The stored project `projectId`, read by the host, which keeps its scene from now on (when
  // the project has one): answers its record, or null when there is none. Showing the record's
  // scene (open) then sends nothing. `fitView()`, when given, answers the viewport the scene
  // will be shown in and the units planned around it ({viewport, around}, see fit) or null: the
  // host then fits the camera to the scene and plans that view in the same answer, kept for
  // the first showing of the scene (firstView).
  openProject(projectId, fitView = null) {
    return this.enqueue(async () => {
      const view = fitView ? fitView() : null;
      const answer = await this.host.openProject({
        projectId, ...(view ? { fit: true, viewport: view.viewport, around: view.around, byIds: true } : {}),
      });
      const record = answer ? answer.project : null;
      const document = record && record.document;
      const scene = document && typeof document === 'object' ? document.canvasScene : null;
      this.sent = scene && answer.sceneId === scene.id && answer.revision === scene.revision ? scene : null;
      this.lastPlan = null;
      this.sends += 1;
      this.first = null;
      if (this.sent && view && answer.plan) {
        const plan = this.planOf(answer.plan, null, this.sends, scene);
        if (plan) this.first = { scene, camera: answer.camera, viewport: view.viewport, plan };
      }
      return record;
    });
  }

  // The view the opening planned for `scene` ({camera, viewport, plan}), once; null when the
  // opening planned none for it.
  firstView(scene) {
    const first = this.first;
    this.first = null;
    return first && first.scene === scene ? first : null;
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

  // Carries out `command`; answers the new scene (the page's copy, patched). `view()`, when
  // given, answers the view to plan ({camera, viewport}, as plan takes them) or null: the host
  // then plans the new scene for it in the same answer (see edits).
  apply(command, view = null) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const shown = view ? view() : null;
      const last = this.lastPlan;
      const sends = this.sends;
      const answer = await this.host.apply({
        sceneId: scene.id, revision: scene.revision, command,
        ...(shown ? { camera: shown.camera, viewport: shown.viewport, basis: last ? last.number : undefined, byIds: true } : {}),
      });
      const change = answer.change;
      const before = { nodes: recordsTouched(scene.nodes || [], change.nodes), edges: recordsTouched(scene.edges || [], change.edges) };
      const next = patchScene(scene, change);
      const edit = { change, before };
      const planned = shown && answer.plan ? this.planOf(answer.plan, last, sends, next) : null;
      if (planned) edit.planned = { ...shown, plan: planned };
      this.edits.set(next, edit);
      this.scene = next;
      this.shown.add(next);
      this.sent = next;
      return next;
    }));
  }

  // The render plan of the scene for a view (of the scene shown now, whichever `_scene` the
  // caller had). A whole plan comes with the ids of its nodes and edges, whose records the page
  // has (planOfIds); should the page's copy lack one, the plan is asked for again with them.
  plan(_scene, camera, viewport) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const last = this.lastPlan;
      const sends = this.sends;
      const ask = (byIds) => this.host.plan({
        sceneId: scene.id, revision: scene.revision, camera, viewport, basis: last ? last.number : undefined, byIds,
      });
      const plan = this.planOf(await ask(true), last, sends, scene);
      return plan || this.planOf(await ask(false), last, sends, scene);
    }));
  }

  // The camera that shows the whole scene in `viewport` (the host fits it) and the plan of that
  // view widened by `around` viewport units on every side: {camera, plan}.
  fit(_scene, viewport, around) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const last = this.lastPlan;
      const sends = this.sends;
      const ask = async (byIds) => {
        const answer = await this.host.plan({
          sceneId: scene.id, revision: scene.revision, fit: true, viewport, around, basis: last ? last.number : undefined, byIds,
        });
        const plan = this.planOf(answer, last, sends, scene);
        return plan && { camera: answer.camera, plan };
      };
      return (await ask(true)) || ask(false);
    }));
  }

  // The plan a plan answer gives: whole (made whole from `scene`, the scene planned, when it
  // names its records by id), or the change since `last` (the last plan when the call was made,
  // `sends` the scenes sent by then) applied to it; it is the basis of the next unless another
  // scene was sent meanwhile. Null when `scene` lacks a record the plan names: the plan is then
  // to be asked for with its records.
  planOf(answer, last, sends, scene) {
    let plan;
    if (answer.change && last && answer.basis === last.number) plan = patchPlan(last.plan, answer.change);
    else if (isNamed(answer.plan)) plan = planOfIds(answer.plan, scene);
    else plan = answer.plan;
    if (plan === null && answer.plan) return null;
    if (!plan) throw new Error('canvas_scene_plan_missing');
    if (sends === this.sends) this.lastPlan = { number: answer.number, plan };
    return plan;
  }

  // Keeps the scene as it is now on the host for the next commit; answers its revision.
  hold() {
    return this.enqueue(() => this.withKept(async (scene) => {
      await this.host.hold({ sceneId: scene.id, revision: scene.revision });
      return scene.revision;
    }));
  }

  // Whether `scene` is the scene shown or an earlier one of it that this page showed (the scene
  // shown is its edit).
  knows(scene) {
    return !!scene && !!this.scene && (scene === this.scene || (scene.id === this.scene.id && this.shown.has(scene)));
  }

  // Writes a draft ({key, value, expectedRevision}, the value's `scene` being the scene shown)
  // through the host, which adds its own copy of the scene; answers the stored state's record
  // without its value. When its turn comes after an edit of that scene (the draft was made while
  // the edit was under way), nothing is written and the answer is null: the draft is out of
  // date, and the edit's own draft follows it. A draft of another scene, or one the host no
  // longer keeps at that revision, goes whole through `store` ({saveState}). Only the draft's
  // hold waits its turn among the edits: the host writes the draft from the scene held while
  // the next edits go on.
  async saveDraft({ key, value, expectedRevision }, store) {
    const whole = () => store.saveState({ key, value, expectedRevision });
    const scene = value && value.scene;
    const held = await this.enqueue(async () => {
      if (scene !== this.scene && this.knows(scene)) return 'edited';
      if (!scene || scene !== this.scene || scene !== this.sent) return false;
      try {
        await this.host.holdDraft({ sceneId: scene.id, revision: scene.revision });
        return true;
      } catch (error) {
        if (!NOT_KEPT.test(textOf(error))) throw error;
        return false;
      }
    });
    if (held === 'edited') return null;
    if (!held) return whole();
    const { scene: _omitted, ...rest } = value;
    try {
      return await this.host.draft({ sceneId: scene.id, revision: scene.revision, key, expectedRevision, value: rest });
    } catch (error) {
      if (!NOT_KEPT.test(textOf(error))) throw error;
      return whole();
    }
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
