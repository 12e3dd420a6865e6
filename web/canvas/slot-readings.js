// What the host says of the generation slots and requests of the project an editor shows, read
// with each poll: the project's slots, auto-generation's view and log, a slot revision's latest
// paid request whatever road sent it, what holds it and auto-generation's tries of it, and the
// latest free request of each node that stands for one (paid-requests.js). Whether a request runs,
// was cut off or how it ended is the host's answer; nothing here counts, orders or decides it.
import { generation } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { droppedByCancel, progressOf, retryOf, sendingNow } from './generation-results.js';
import { placeholderReading, requestError, slotRequestsOfView } from './paid-requests.js';
import { autoRuns, failureOf } from './auto-generation.js';
import { readAutoGeneration } from './auto-switch.js';
import { showsRevision, slotState, slotsByNode } from './slot-state.js';

export class SlotReadings {
  // `editor`: the editor whose project is read; `afterRead()`: what follows each read (placing
  // results, drawing); `changed()`: called when what is shown changes.
  constructor(editor, { afterRead, changed }) {
    this.editor = editor;
    this.afterRead = afterRead;
    this.changed = changed;
    this.projectId = null;
    this.readFor = null; // the project whose slots the host has answered since it was shown
    this.slots = [];
    this.drafts = new Map(); // node id -> {capability, model, prompt} not committed yet
    this.requests = new Map(); // slot id@revision -> {held, request, runNow, tries} as the host said at the last poll
    this.free = new Map(); // node id -> its latest free request as the host said (null: none), for the nodes asked
    this.auto = null; // the host's view of auto-generation ({inForce, status, slots})
    this.autoReport = null; // what its log says since it last started (auto-generation.js)
    this.pause = null; // the failure that paused it, or null
    this.pollError = null;
  }

  get project() {
    return this.editor.record ? this.editor.projectId : null;
  }

  // Whether the host has said which slots the project shown has: until then a node's slot is
  // not known, and nothing is drawn or offered from its absence.
  get read() {
    return !!this.project && this.readFor === this.project;
  }

  // The slot of a node, or null. Asked for every node drawn, each frame: the index by node is
  // made again only when the slots change.
  slotOf(nodeId) {
    if (this.indexed !== this.slots) {
      this.indexed = this.slots;
      this.slotIndex = slotsByNode(this.slots);
    }
    return this.slotIndex.get(nodeId) || null;
  }

  // The state to show on a node ({state, percent?, error?, ...}), or null for a node with no slot
  // that stands for no request.
  stateOf(node) {
    const slot = this.slotOf(node.id);
    const draft = this.drafts.get(node.id) || null;
    if (!slot && !draft) {
      const reading = this.placeholderOf(node);
      if (!reading) return null;
      if (reading.state === 'running') {
        const percent = reading.requestId ? progressOf(reading.requestId) : null;
        return percent !== null ? { state: 'running', percent } : { state: 'running' };
      }
      if (reading.state === 'cancelled') return { state: 'cancelled', paid: !!reading.paid, cancelledBy: 'person' };
      return reading.error ? { state: reading.state, error: reading.error } : { state: reading.state };
    }
    const request = this.requestOf(slot);
    const reading = this.readingOf(slot);
    return slotState({
      slot, draft, placed: showsRevision(node, slot), auto: slot ? this.autoOf(slot) : null,
      request, tries: reading ? reading.tries : 0, percent: request ? progressOf(request.requestId) : null,
    });
  }

  // What the host said at the last poll of the slot's revision ({held, request, runNow, tries},
  // see paid-requests.js slotRequestsOfView), or null.
  readingOf(slot) {
    return (slot && this.requests.get(`${slot.id}@${slot.revision}`)) || null;
  }

  // The latest paid request of the slot's revision, whatever road sent it, with the error it
  // ended with when known ({at, attempts, cancelledBy, nodeId, paid, requestId, road, state,
  // error}), or null.
  requestOf(slot) {
    const reading = this.readingOf(slot);
    return reading && reading.request ? { ...reading.request, error: requestError(reading) } : null;
  }

  // What a node that stands for a free request shows, as the host says it (placeholderReading),
  // or null.
  placeholderOf(node) {
    const data = node.data || {};
    const free = this.free.has(node.id) ? this.free.get(node.id) : undefined;
    const sending = typeof data.requestId === 'string' && sendingNow(data.requestId);
    return placeholderReading(node, free, { now: Date.now(), sending, retrying: retryOf(node.id) });
  }

  // The nodes whose latest free request the host is asked about: those without a slot that wait
  // for a request or say theirs failed.
  placeholderIds() {
    const scene = this.editor.scene;
    return (scene ? scene.nodes : [])
      .filter((node) => node.data && (node.data.pending || node.data.failed) && !this.slotOf(node.id) && !this.drafts.has(node.id))
      .map((node) => node.id);
  }

  // What auto-generation does with the slot's revision (see slotState).
  autoOf(slot) {
    if (!this.auto) return null;
    return { runs: autoRuns(slot, this.auto, this.autoReport), failure: failureOf(this.autoReport, slot) };
  }

  // Whether auto-generation is on (paused or not).
  get autoOn() {
    return !!(this.auto && this.auto.status && this.auto.status.enabled);
  }

  // Takes in auto-generation's view and log ({view, report, pause} of readAutoGeneration), with
  // the latest paid request of each slot revision as the host answers it and, when the view was
  // asked about the nodes `nodeIds`, the latest free request of each.
  tookAuto({ view, report, pause }, nodeIds = null) {
    this.auto = view;
    if (view && Array.isArray(view.slots)) this.requests = slotRequestsOfView(this.project, view);
    if (nodeIds) {
      const given = view && view.free && typeof view.free === 'object' ? view.free : {};
      this.free = new Map(nodeIds.map((id) => [id, given[id] || null]));
    }
    this.autoReport = report;
    this.pause = pause;
  }

  // Auto-generation's view and log read again (the slots as they were).
  async readAuto() {
    this.tookAuto(await readAutoGeneration(this.project));
  }

  // The slot drafts of the project shown in which something was typed (a prompt, a model), by
  // node id, for its page draft (drafts.js).
  typedDrafts() {
    if (!this.project || this.projectId !== this.project) return {};
    return Object.fromEntries([...this.drafts].filter(([, fields]) => (fields.prompt || '').trim() || fields.model));
  }

  // Takes back the slot drafts of a page draft (typedDrafts), over what the host reads.
  restoreDrafts(drafts) {
    this.followProject();
    for (const [nodeId, fields] of Object.entries(drafts || {})) {
      if (fields && typeof fields === 'object') this.drafts.set(nodeId, { ...fields });
    }
    this.changed();
  }

  // Every node's state, by id, for the page's tests and tools.
  states() {
    const scene = this.editor.scene;
    const out = {};
    for (const node of scene ? scene.nodes : []) {
      const state = this.stateOf(node);
      if (state) out[node.id] = state;
    }
    return out;
  }

  // Forgets the slots and drafts of the project shown before once the editor shows another;
  // answers the project shown. Called before a draft is made too, so that the next poll does not
  // take a draft of the new project for one of the old.
  // A project newly shown is read at once (`read`), not at the next poll.
  followProject({ read = true } = {}) {
    const projectId = this.project;
    if (projectId !== this.projectId) {
      this.projectId = projectId;
      this.readFor = null;
      this.slots = [];
      this.requests = new Map();
      this.free = new Map();
      this.drafts.clear();
      this.changed();
      if (projectId && read) this.soon(0);
    }
    return projectId;
  }

  // Reads the slots and the host's view again; one read at a time (one asked meanwhile follows
  // it).
  async refresh() {
    const projectId = this.followProject({ read: false });
    if (!projectId) return;
    if (this.refreshing) {
      this.again = true;
      return;
    }
    this.refreshing = true;
    try {
      const nodeIds = this.placeholderIds();
      const [slots, auto] = await Promise.all([
        generation.listSlots({ projectId }),
        readAutoGeneration(projectId, nodeIds),
      ]);
      if (this.project !== projectId) return;
      this.slots = slots;
      this.readFor = projectId;
      this.tookAuto(auto, nodeIds);
      this.dropCancelled();
      this.pollError = null;
      await this.afterRead();
    } catch (error) {
      // A poll that fails is tried again on the next tick; the panel shows why.
      this.pollError = errorText(error);
      this.changed();
    } finally {
      this.refreshing = false;
      if (this.again) {
        this.again = false;
        this.soon();
      }
    }
  }

  // Reads again in a moment (a send started or was answered: the host says what it is now).
  soon(ms = 150) {
    clearTimeout(this.soonTimer);
    this.soonTimer = setTimeout(() => this.refresh(), ms);
  }

  // A request this window sends that the host says was cancelled (in another window, say): the
  // window stops waiting for it.
  dropCancelled() {
    for (const slot of this.slots) {
      const request = this.requestOf(slot);
      if (request && request.state === 'cancelled' && sendingNow(request.requestId)) droppedByCancel(request.requestId, request.paid !== false);
    }
    for (const node of this.editor.scene ? this.editor.scene.nodes : []) {
      if (!node.data || !(node.data.pending || node.data.failed) || this.slotOf(node.id)) continue;
      const reading = this.placeholderOf(node);
      if (reading && reading.state === 'cancelled' && sendingNow(reading.requestId)) droppedByCancel(reading.requestId, reading.paid);
    }
  }
}
