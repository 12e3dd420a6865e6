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

// A list patched with a change: {all} replaces it; {removed, set} drops the removed ids, puts
// each record of `set` in the place of the record with its id and appends the others in order.
export function patchList(list, change, idOf = (item) => item.id) {
  if (!change) return list;
  if (Array.isArray(change.all)) return change.all;
  const removed = new Set(change.removed || []);
  const next = removed.size ? list.filter((item) => !removed.has(idOf(item))) : list.slice();
  const set = change.set || [];
  if (!set.length) return next;
  const at = new Map();
  next.forEach((item, index) => at.set(idOf(item), index));
  for (const item of set) {
    const index = at.get(idOf(item));
    if (index === undefined) next.push(item);
    else next[index] = item;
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

export function patchPlan(plan, change) {
  return {
    ...plan,
    ...(change.members || {}),
    nodes: patchList(plan.nodes, change.nodes, plannedNodeId),
    edges: patchList(plan.edges, change.edges, plannedEdgeId),
  };
}

export class KeptScene {
  // host: {open({document}), apply({sceneId, revision, command}), plan({sceneId, revision,
  // camera, viewport, basis}), hold({sceneId, revision}), commit({projectId, sceneId, revision,
  // operations}), draft({sceneId, revision, key, expectedRevision, value})}, each answering a
  // promise (api.js canvasScene).
  constructor(host) {
    this.host = host;
    this.scene = null;
    this.sent = null; // the scene the host keeps, as far as this page knows
    this.lastPlan = null; // {number, plan} of the scene on the host
    this.sends = 0; // scenes sent so far: a plan answered for an earlier one is no basis
    this.queue = Promise.resolve();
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
      if (!NOT_KEPT.test(String(error && error.message ? error.message : error))) throw error;
      this.sent = null;
      await this.send(scene);
      return call(scene);
    }
  }

  // Carries out `command`; answers the new scene (the page's copy, patched).
  apply(command) {
    return this.enqueue(() => this.withKept(async (scene) => {
      const answer = await this.host.apply({ sceneId: scene.id, revision: scene.revision, command });
      const next = patchScene(scene, answer.change);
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
        if (!NOT_KEPT.test(String(error && error.message ? error.message : error))) throw error;
        return whole();
      }
    });
  }

  // Commits the edits `operations` with the scene at `revision` as the snapshot.
  commit({ projectId, sceneId, revision, operations }) {
    return this.enqueue(() => this.host.commit({ projectId, sceneId, revision, operations }));
  }
}
