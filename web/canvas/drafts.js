// Drafts: the unsaved edits of an open project, kept in the workspace state (one key per
// project) a moment after each edit or keystroke, so that a crash or a kill loses nothing: the
// scene's edits, and what was typed for the project and not committed (a slot's prompt, the
// Generate panel's prompt: `typed`, by part). A save or a discard clears the draft; a draft still there when the project is next opened is offered back,
// unless it was written in this run of the program: then a window still open holds those edits
// (the main window, a canvas window) and they are its, not a crash's. The main window starts a
// run when it starts (startRun); every draft says the run that wrote it.
//
// No DOM here: the store is {getState(key), saveState({key, value, expectedRevision})}; a
// saveState that answers null wrote nothing (the draft was out of date: a newer one follows).

// The longest a change waits before its draft is written: edits and typing that go on are
// written every so often, not only once they pause. One write of a project at a time: changes
// meanwhile go into the next.
export const DRAFT_DELAY_MS = 150;

// How many times a draft is written over values other windows wrote meanwhile.
const WRITE_TRIES = 4;

export function draftKey(projectId) {
  return `pelm.canvas.draft.v1.${projectId}`;
}

// The draft of an editor's state: the scene shown, whether it has unsaved edits (`edited`), the
// revision of the stored project the edits start from, the commands since the last save, and
// what was typed and not committed ({part: value}, parts with nothing typed left out).
export function makeDraft({ projectId, title, baseRevision, scene, pending, edited = true, typed = {}, run = null, at = new Date() }) {
  return { projectId, title, baseRevision, scene, pending, edited, typed, run, savedAt: at.toISOString() };
}

// What was typed in a part, when it is something: a text with more than spaces, or an object
// (by key) with at least one member.
export function typedSomething(value) {
  if (typeof value === 'string') return value.trim() !== '';
  return !!value && typeof value === 'object' && Object.keys(value).length > 0;
}

// The parts of `parts` ({name: value}) in which something was typed.
export function typedParts(parts) {
  return Object.fromEntries(Object.entries(parts || {}).filter(([, value]) => typedSomething(value)));
}

// The workspace state key that names the run of the program going on.
export const RUN_KEY = 'pelm.canvas.run.v1';

// Records `run` (a new id) as the run going on; answers it.
export async function startRun(store, run, at = new Date()) {
  const record = await store.getState(RUN_KEY);
  await store.saveState({ key: RUN_KEY, value: { run, startedAt: at.toISOString() }, expectedRevision: record ? record.revision : -1 });
  return run;
}

// The run going on, as the main window recorded it, or null.
export async function currentRun(store) {
  const record = await store.getState(RUN_KEY);
  const value = record && record.value;
  return value && typeof value.run === 'string' ? value.run : null;
}

// Whether a stored draft is worth offering for the project record just opened: null when there
// is none, it is of another project, it was written in the run going on (`run`), or it shows
// the stored scene anyway and nothing typed; else {draft, stale, scene, typed} where stale says
// that the project was saved since the draft's edits began, `scene` whether its scene is offered
// (it has edits the store lacks) and `typed` the parts typed in.
export function draftOffer(draft, record, run = null) {
  if (!draft || typeof draft !== 'object' || !record || draft.projectId !== record.id) return null;
  if (run && draft.run === run) return null;
  const scene = draft.scene;
  if (!scene || typeof scene !== 'object' || !Array.isArray(scene.nodes) || !Array.isArray(scene.edges)) return null;
  const stored = record.document && record.document.canvasScene;
  const edits = draft.edited !== false && !(stored && sameContent(stored, scene));
  const typed = typedParts(draft.typed);
  if (!edits && !Object.keys(typed).length) return null;
  return { draft, stale: edits && draft.baseRevision !== record.revision, scene: edits, typed };
}

// Two scenes with the same nodes, edges and camera (revisions and times aside).
function sameContent(a, b) {
  const text = (scene) => JSON.stringify([scene.nodes, scene.edges || [], scene.camera]);
  return text(a) === text(b);
}

function isRevisionConflict(error) {
  return /revision_conflict/.test(typeof error === 'string' ? error : String(error && error.message));
}

export class DraftKeeper {
  // failed(error): a draft written after a pause could not be stored.
  constructor(store, { delay = DRAFT_DELAY_MS, failed = () => {} } = {}) {
    this.store = store;
    this.delay = delay;
    this.failed = failed;
    this.revisions = new Map(); // key -> revision of the stored value (-1: none)
    this.timers = new Map(); // project id -> {timer, make}
    this.queue = Promise.resolve();
  }

  // Writes make() as the project's draft within `delay`, once the writes before it are done; a
  // later call meanwhile replaces it (the draft written is the latest).
  schedule(projectId, make) {
    const waiting = this.timers.get(projectId);
    if (waiting) {
      waiting.make = make;
      return;
    }
    const entry = { make, timer: null };
    entry.timer = setTimeout(() => {
      this.queue.then(() => {
        if (this.timers.get(projectId) === entry) this.flush(projectId).catch(this.failed);
      });
    }, this.delay);
    this.timers.set(projectId, entry);
  }

  // Writes the waiting draft of the project now; answers when it is stored.
  flush(projectId) {
    const waiting = this.timers.get(projectId);
    if (!waiting) return this.queue;
    clearTimeout(waiting.timer);
    this.timers.delete(projectId);
    return this.write(draftKey(projectId), waiting.make());
  }

  // Drops the waiting draft and clears the stored one.
  clear(projectId) {
    const waiting = this.timers.get(projectId);
    if (waiting) clearTimeout(waiting.timer);
    this.timers.delete(projectId);
    const key = draftKey(projectId);
    if (this.revisions.get(key) === -1) return this.queue;
    return this.write(key, null, { onlyIfStored: true });
  }

  async read(projectId) {
    await this.queue;
    return this.readKey(draftKey(projectId));
  }

  async readKey(key) {
    const record = await this.store.getState(key);
    this.revisions.set(key, record ? record.revision : -1);
    return record ? record.value : null;
  }

  // One write at a time, in order; a value another window wrote meanwhile is replaced (two
  // windows of one project write its draft by turns: each may find the other's there).
  write(key, value, { onlyIfStored = false } = {}) {
    const step = this.queue.then(async () => {
      if (!this.revisions.has(key)) await this.readKey(key);
      if (onlyIfStored && this.revisions.get(key) === -1) return;
      for (let attempt = 0; ; attempt += 1) {
        try {
          const saved = await this.store.saveState({ key, value, expectedRevision: this.revisions.get(key) });
          if (saved) this.revisions.set(key, saved.revision);
          return;
        } catch (error) {
          if (attempt >= WRITE_TRIES - 1 || !isRevisionConflict(error)) throw error;
          await this.readKey(key);
        }
      }
    });
    this.queue = step.catch(() => {});
    return step;
  }
}
