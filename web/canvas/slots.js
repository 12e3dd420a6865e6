// Generation slots on the canvas of one editor: the slot panel of the selected node, the state
// of every slot node drawn on its node, "Run now", and the results auto-generation stores on
// the slots placed on their nodes without a reload (the open project's slots and runs are
// polled while it is open). Whether a request runs, was cut off or how it ended is the host's
// answer, read with each poll (paid-requests.js): a slot revision's latest paid request, whatever
// road sent it, and the latest free request of each node that stands for one.
import { generation, plugins, projects } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { modelBundle, modelName } from '../lib/model-bundle.js';
import { ModelPicker } from '../lib/model-picker.js';
import { busy, errorLine, h, replace, reportError, toast } from '../lib/dom.js';
import { formatDate, newId } from '../lib/format.js';
import {
  cancelRequest, deliverResult, droppedByCancel, placeholderRequest, progressOf, refusedBeforeSending, resultOfAnswer, resultOfEnd,
  resultSummary, retryPlaceholder, sendRunNow, sendingNow, storedResultSummary, watchRequests,
} from './generation-results.js';
import { BADGE_FONT, BADGE_PADDING, badgeBox } from './labels.js';
import { placeholderReading, readHistory, requestError, slotRequestsOfView } from './paid-requests.js';
import { sceneOfDocument } from './scene.js';
import { recordOf } from './kept-scene.js';
import {
  AUTO_PACKAGE, autoRuns, failureOf, storedRequestId, storedResultRoad,
} from './auto-generation.js';
import { pauseNotice, readAutoGeneration, resumeAutoGeneration, turnAutoGenerationOn } from './auto-switch.js';
import { describeError } from '../lib/messages.js';
import {
  CAPABILITIES, STATE_LABELS, holdsResultOf, inputsChanged, promptSent, readinessOf, slotFields,
  showsRevision, slotInputs, slotSave, slotState, slotsByNode,
} from './slot-state.js';

const POLL_MS = 1500;
// How long a request's result may stay off its node before this window puts it there: the window
// that asked places it as its answer comes; one that closed first leaves it to the others. Each
// window waits a little more or less, so that two showing the project seldom place it at once
// (the later one finds it placed and saved, and takes that).
const ORPHAN_GRACE_MS = 3000;
const ORPHAN_SPREAD_MS = 2000;
// How soon the host is asked again once a send starts or is answered.
const SOON_MS = 150;

// A model as people know it: its name in the catalog, else its id.
function shownModel(id) {
  return modelName(modelBundle().bundle, id);
}

export const STATE_COLOURS = {
  draft: '#8a93a8',
  ready: '#2f8f5b',
  blocked: '#b7791f',
  queued: '#6b5bd6',
  running: '#4f7cff',
  result: '#1f7a8c',
  failed: '#c53030',
  interrupted: '#c05621',
  cancelled: '#6b7280',
  unsent: '#9a6b1f',
};

// A slot's failures as a sentence: how often it failed, what that means, and what comes next.
export function failureLine(state) {
  const times = !state.attempts ? '' : state.attempts === 1 ? ' once' : ` ${state.attempts} times`;
  const next = state.state === 'queued' ? ' Auto-generation tries again.' : state.state === 'running' ? ' Auto-generation is trying again.' : '';
  return `Failed${times}: ${describeError(state.error).sentence}${next}`;
}

export class SlotBoard {
  constructor(editor) {
    this.editor = editor;
    this.projectId = null;
    this.slots = [];
    this.runs = [];
    this.drafts = new Map(); // node id -> {capability, model, prompt} not committed yet
    this.placing = new Set(); // slot id@revision being placed
    this.listed = new Set(); // slot id@revision whose stored result the node's history lists
    this.requests = new Map(); // slot id@revision -> {held, request, runNow} as the host said at the last poll
    this.free = new Map(); // node id -> its latest free request as the host said (null: none), for the nodes asked
    this.unplaced = new Map(); // request id -> when this window puts its result, found off its node, there
    this.pressing = new Set(); // node ids whose Run now is being committed or asked for
    this.auto = null; // the host's view of auto-generation ({inForce, status, slots})
    this.autoReport = null; // what its log says since it last started (auto-generation.js)
    this.pause = null; // the failure that paused it, or null
    this.panelNode = null;
    // A send that starts or is answered is asked about at once: the host says what it is.
    watchRequests((what) => {
      this.changed();
      if (what !== 'progress') this.soon();
    });
    this.timer = setInterval(() => this.refresh(), POLL_MS);
  }

  // ---- state -------------------------------------------------------------------------------

  get project() {
    return this.editor.record ? this.editor.projectId : null;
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

  // The state to show on a node ({state, percent?, error?}), or null for a node with no slot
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
      return reading.error ? { state: reading.state, error: reading.error } : { state: reading.state };
    }
    const request = this.requestOf(slot);
    return slotState({
      slot, draft, runs: this.runs, placed: showsRevision(node, slot), auto: slot ? this.autoOf(slot) : null,
      request, percent: request ? progressOf(request.requestId) : null,
    });
  }

  // What the host said at the last poll of the slot's revision ({held, request, runNow}, see
  // paid-requests.js slotRequestsOfView), or null.
  readingOf(slot) {
    return (slot && this.requests.get(`${slot.id}@${slot.revision}`)) || null;
  }

  // The latest paid request of the slot's revision, whatever road sent it, with the error it
  // ended with when known ({at, nodeId, paid, requestId, road, state, error}), or null.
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
    return placeholderReading(node, free, { now: Date.now(), sending });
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

  changed() {
    this.editor.view.schedule();
    this.updatePanel();
  }

  // ---- polling -----------------------------------------------------------------------------

  // Forgets the slots, runs and drafts of the project shown before once the editor shows
  // another; answers the project shown. Called before a draft is made too, so that the next
  // poll does not take a draft of the new project for one of the old.
  followProject() {
    const projectId = this.project;
    if (projectId !== this.projectId) {
      this.projectId = projectId;
      this.slots = [];
      this.runs = [];
      this.requests = new Map();
      this.free = new Map();
      this.drafts.clear();
      this.changed();
    }
    return projectId;
  }

  // Reads the slots, runs and the host's view again; one read at a time (one asked meanwhile
  // follows it).
  async refresh() {
    const projectId = this.followProject();
    if (!projectId) return;
    if (this.refreshing) {
      this.again = true;
      return;
    }
    this.refreshing = true;
    try {
      // Auto-generation's status and log are read with the runs, so that a slot's state never
      // mixes runs of now with a status of before.
      const nodeIds = this.placeholderIds();
      const [slots, runs, auto] = await Promise.all([
        generation.listSlots({ projectId }),
        generation.listRuns({ projectId, limit: 200 }),
        readAutoGeneration(projectId, nodeIds),
      ]);
      if (this.project !== projectId) return;
      this.slots = slots;
      this.runs = runs;
      this.tookAuto(auto, nodeIds);
      this.dropCancelled();
      this.pollError = null;
      await this.placeStoredResults();
      await this.placeOrphans();
      await this.renewBlocked();
      this.changed();
    } catch (error) {
      // A poll that fails is tried again on the next tick; the panel shows why.
      this.pollError = errorText(error);
      this.updatePanel();
    } finally {
      this.refreshing = false;
      if (this.again) {
        this.again = false;
        this.soon();
      }
    }
  }

  // A request this window sends that the host says was cancelled (in another window, say): the
  // window stops waiting for it.
  dropCancelled() {
    for (const slot of this.slots) {
      const request = this.requestOf(slot);
      if (request && request.state === 'cancelled' && sendingNow(request.requestId)) droppedByCancel(request.requestId, request.paid !== false);
    }
    for (const node of this.editor.scene ? this.editor.scene.nodes : []) {
      if (!node.data || !node.data.pending || this.slotOf(node.id)) continue;
      const reading = this.placeholderOf(node);
      if (reading && reading.state === 'cancelled' && sendingNow(reading.requestId)) droppedByCancel(reading.requestId, reading.paid);
    }
  }

  // Reads again in a moment (a send started or was answered: the host says what it is now).
  soon() {
    clearTimeout(this.soonTimer);
    this.soonTimer = setTimeout(() => this.refresh(), SOON_MS);
  }

  // A stored result (auto-generation's) that its node does not show yet goes onto the node, over
  // a Run now result of the same revision that came before it (see takesStoredResult). Either
  // way the node's history lists it: a Run now result that came after it stays on the node, and
  // both were paid for.
  async placeStoredResults() {
    const scene = this.editor.scene;
    for (const slot of this.slots) {
      const node = scene.nodes.find((item) => item.id === slot.instanceKey);
      const key = `${slot.id}@${slot.revision}`;
      const road = storedResultRoad(node, slot);
      if (!road || this.placing.has(key) || (road === 'list' && this.listed.has(key))) continue;
      const takes = road === 'place';
      this.placing.add(key);
      try {
        const fields = slotFields(slot);
        let summary = storedResultSummary(slot.currentResult);
        let model = slot.currentResult.model || fields.model;
        if (takes) {
          const result = await resultOfAnswer(slot.currentResult, {
            ...fields, kind: fields.capability, slotId: slot.id, revision: slot.revision,
            requestId: storedRequestId(slot), projectId: slot.projectId,
          });
          await deliverResult(this.editor, { projectId: slot.projectId, sceneId: scene.id, nodeId: node.id }, result);
          summary = resultSummary(result);
          model = result.model;
        }
        await generation.appendInput({
          id: `input-${slot.id}-auto-${slot.revision}`,
          projectId: slot.projectId, sceneId: scene.id, nodeId: node.id,
          input: {
            road: 'auto', slotId: slot.id, revision: slot.revision, prompt: fields.prompt,
            model, kind: fields.capability, result: summary,
          },
          requestedAt: slot.updatedAt,
        }).catch(() => {}); // written once per slot revision: a second page finds it there
        this.listed.add(key);
      } catch (error) {
        reportError('Placing a generated result', error, null);
      } finally {
        this.placing.delete(key);
      }
    }
  }

  // A request's result that its node does not show goes onto the node once the window that asked
  // has had its time to put it there (it closed, or reloaded): the host recorded it, and it was
  // paid for. So for a slot's Run now (the node keeps a newer result of its own) and for a free
  // request whose placeholder still waits for it.
  async placeOrphans() {
    const now = Date.now();
    const pending = new Set();
    for (const orphan of this.orphans()) {
      if (sendingNow(orphan.requestId)) continue; // this window asked: it places it itself
      pending.add(orphan.requestId);
      if (!this.unplaced.has(orphan.requestId)) {
        this.unplaced.set(orphan.requestId, now + ORPHAN_GRACE_MS + Math.random() * ORPHAN_SPREAD_MS);
      }
      if (now < this.unplaced.get(orphan.requestId) || this.placing.has(orphan.requestId)) continue;
      this.placing.add(orphan.requestId);
      try {
        await this.placeOrphan(orphan);
      } catch (error) {
        reportError('Placing a generated result', error, null);
      } finally {
        this.placing.delete(orphan.requestId);
      }
    }
    for (const id of this.unplaced.keys()) {
      if (!pending.has(id)) this.unplaced.delete(id);
    }
  }

  // The results the host recorded that their nodes here do not show: [{requestId, node, record
  // (what the request asked, its end's members over it), summary (its end's result)}].
  orphans() {
    const scene = this.editor.scene;
    const found = [];
    for (const slot of this.slots) {
      const reading = this.readingOf(slot);
      const runNow = reading && reading.runNow;
      const end = runNow && runNow.end;
      if (!runNow || runNow.state !== 'done' || !end || !end.result) continue;
      const node = scene.nodes.find((item) => item.id === runNow.nodeId);
      const made = node && node.data && node.data.generation;
      if (!node || (made && (made.requestId === runNow.requestId || (made.slotId === slot.id && made.revision === slot.revision && String(made.at || '') > String(runNow.at || ''))))) continue;
      found.push({ requestId: runNow.requestId, node, record: { ...end, projectId: slot.projectId }, summary: end.result });
    }
    for (const node of scene.nodes) {
      if (this.slotOf(node.id) || !node.data || !node.data.pending) continue;
      const reading = this.placeholderOf(node);
      const end = reading && reading.state === 'result' ? reading.end : null;
      if (!end || !end.result) continue;
      const record = { ...placeholderRequest(node), ...end, requestId: reading.requestId, slotId: null, projectId: this.project };
      found.push({ requestId: reading.requestId, node, record, summary: end.result });
    }
    return found;
  }

  // Puts an orphan's result on its node, unless another window showing the project has put it
  // there and saved it: that stored project is taken instead (with nothing unsaved here).
  async placeOrphan({ requestId, node, record, summary }) {
    const projectId = this.project;
    const stored = await projects.get(projectId);
    const storedNode = stored && sceneOfDocument(stored.id, stored.document).nodes.find((item) => item.id === node.id);
    if (holdsResultOf(storedNode, requestId)) {
      if (this.editor.settled) {
        await this.editor.savedElsewhere({ projectId, revision: stored.revision, where: 'another window', read: async () => stored });
      }
      return;
    }
    if (this.project !== projectId) return;
    const result = await resultOfEnd(record, summary);
    await deliverResult(this.editor, { projectId, sceneId: this.editor.scene.id, nodeId: node.id }, result);
  }

  // A blocked slot whose inputs have media now is saved again, so that it can run.
  async renewBlocked() {
    const scene = this.editor.scene;
    for (const slot of this.slots) {
      if (slot.readinessStatus !== 'blocked' || this.drafts.has(slot.instanceKey)) continue;
      if (!scene.nodes.some((node) => node.id === slot.instanceKey) || !inputsChanged(slot, scene)) continue;
      if (readinessOf(slotInputs(scene, slot.instanceKey)).status !== 'ready') continue;
      await this.save(slot.instanceKey, slotFields(slot));
    }
  }

  // ---- edits ---------------------------------------------------------------------------------

  // Stores the node's slot with `fields` (committing a draft).
  async save(nodeId, fields) {
    const projectId = this.project;
    const slot = this.slotOf(nodeId);
    const saved = await generation.saveSlot(slotSave({ projectId, scene: this.editor.scene, nodeId, fields, slot }));
    if (this.project !== projectId) return saved;
    this.slots = [saved, ...this.slots.filter((item) => item.id !== saved.id)];
    this.drafts.delete(nodeId);
    this.changed();
    return saved;
  }

  // Runs the node's committed slot once through the generation road and puts the result on it.
  async runNow(nodeId) {
    // A second press while the first is still committing or asking is the same press.
    if (this.pressing.has(nodeId)) return;
    this.pressing.add(nodeId);
    try {
      await this.pressRunNow(nodeId);
    } finally {
      this.pressing.delete(nodeId);
      this.updatePanel();
    }
  }

  async pressRunNow(nodeId) {
    // What the node showed when the person pressed: the press stands on it (see below).
    const before = this.slotOf(nodeId);
    const latest = before && this.readingOf(before);
    const pressedOver = before && {
      slotId: before.id, revision: before.revision, requestId: latest && latest.request ? latest.request.requestId : null,
    };
    if (this.drafts.has(nodeId)) await this.save(nodeId, this.drafts.get(nodeId));
    const slot = this.slotOf(nodeId);
    if (!slot) throw new Error('Commit the slot first');
    if (slot.readinessStatus === 'blocked') throw new Error('An input has no media yet');
    // While auto-generation is on, a saved slot is its own: one run per slot revision.
    this.tookAuto(await readAutoGeneration(this.project));
    if (autoRuns(slot, this.auto, this.autoReport)) {
      this.changed();
      toast('Auto-generation runs this slot: its node shows the run.');
      return;
    }
    // The press stands on the revision's latest paid request this window showed when it was
    // pressed, whatever road sent it (none for a revision just committed): the host refuses it
    // when another has come since (a press in another window of the same moment, already
    // answered), so two presses of one moment pay once. A Retry of a cut-off request stands on it.
    const shown = pressedOver && pressedOver.slotId === slot.id && pressedOver.revision === slot.revision ? pressedOver : null;
    const reread = async () => {
      this.tookAuto(await readAutoGeneration(this.project).catch(() => ({ view: this.auto, report: this.autoReport, pause: this.pause })));
      this.changed();
    };
    try {
      // The host sends it, or refuses when a Run now of the revision is in flight, whoever sent
      // it: one request per press, and one at a time per slot revision.
      await sendRunNow(slot, { sceneId: this.editor.scene.id, editor: this.editor, shownRunNow: shown ? shown.requestId : null });
    } catch (error) {
      if (refusedBeforeSending(error)) await reread();
      throw error;
    }
    // The next press stands on this one.
    await reread();
  }

  // ---- drawing -------------------------------------------------------------------------------

  // Draws a node's slot state over it: a pill with the state at its top right and, while it
  // runs, a veil over its body with the progress.
  decorate(ctx, item, lod) {
    if (lod < 2) return;
    const state = this.stateOf(item.node);
    if (!state) return;
    const colour = STATE_COLOURS[state.state] || STATE_COLOURS.draft;
    if (state.state === 'running') {
      const band = item.band ?? Math.min(item.h, 26);
      const top = item.y + band;
      const height = item.h - band;
      if (height > 8) {
        ctx.fillStyle = 'rgba(236, 241, 255, 0.82)';
        ctx.fillRect(item.x + 1, top, item.w - 2, height - 1);
        // 0% is what a request reports before it knows: the bar then sweeps.
        const percent = state.percent > 0 ? state.percent : null;
        ctx.fillStyle = colour;
        ctx.font = '600 12px system-ui, sans-serif';
        ctx.textBaseline = 'middle';
        ctx.textAlign = 'center';
        ctx.fillText(percent !== null ? `Generating… ${Math.round(percent)}%` : 'Generating…', item.x + item.w / 2, top + height / 2 - 6);
        ctx.textAlign = 'left';
        const barWidth = Math.max(0, item.w - 40);
        ctx.fillStyle = '#d5ddf5';
        ctx.fillRect(item.x + 20, top + height / 2 + 6, barWidth, 4);
        ctx.fillStyle = colour;
        // Without a figure the bar sweeps, so that waiting shows.
        const share = percent !== null ? percent / 100 : ((performance.now() / 1200) % 1);
        if (percent !== null) ctx.fillRect(item.x + 20, top + height / 2 + 6, barWidth * share, 4);
        else ctx.fillRect(item.x + 20 + barWidth * share * 0.75, top + height / 2 + 6, barWidth * 0.25, 4);
        if (percent === null) this.editor.view.schedule();
      }
    }
    const label = state.state === 'running' && state.percent > 0
      ? `running ${Math.round(state.percent)}%` : STATE_LABELS[state.state];
    // Where the badge goes is labels.js's (titles and labels keep clear of it).
    ctx.font = BADGE_FONT;
    ctx.textBaseline = 'middle';
    const box = badgeBox(item, item.band ?? 26, ctx.measureText(label).width);
    if (!box) return;
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.roundRect(box.x, box.y, box.width, box.height, box.height / 2);
    ctx.fill();
    ctx.fillStyle = '#ffffff';
    ctx.fillText(label, box.x + BADGE_PADDING / 2, box.y + box.height / 2 + 0.5);
    if (state.error && state.state !== 'running') this.drawFailure(ctx, item, state, colour);
  }

  // A failure written along the bottom of its node: how often, and what it means.
  drawFailure(ctx, item, state, colour) {
    const band = item.band ?? Math.min(item.h, 26);
    if (item.h - band < 24) return;
    const line = state.state === 'interrupted' ? 'Interrupted: select it to retry' : failureLine(state);
    ctx.font = '500 11px system-ui, sans-serif';
    let shown = line;
    const room = item.w - 16;
    if (ctx.measureText(shown).width > room) {
      while (shown.length > 1 && ctx.measureText(`${shown}…`).width > room) shown = shown.slice(0, -1);
      shown = `${shown}…`;
    }
    ctx.fillStyle = 'rgba(255, 245, 245, 0.92)';
    ctx.fillRect(item.x + 1, item.y + item.h - 21, item.w - 2, 20);
    ctx.fillStyle = colour;
    ctx.textBaseline = 'middle';
    ctx.fillText(shown, item.x + 8, item.y + item.h - 11);
  }

  // ---- the slot panel ------------------------------------------------------------------------

  // The slot panel of a selected node, for the inspector.
  panel(node) {
    this.followProject();
    this.panelNode = node.id;
    const errors = errorLine();
    const slot = this.slotOf(node.id);
    const draft = this.drafts.get(node.id);
    const holder = h('section.slot-panel', { dataset: { nodeId: node.id } });
    this.panelParts = { holder, errors, status: h('div.slot-status'), auto: h('div.slot-auto'), history: h('ol.slot-history') };
    const made = node.data && node.data.generation;
    const provenance = made ? h('p.slot-provenance', {},
      h('strong', {}, 'Generated'), ` by ${made.model ? shownModel(made.model) : 'an unknown model'}`,
      made.slotId ? ' through this node\'s slot' : ' from a free prompt',
      h('br'), h('q', {}, made.prompt || '')) : null;
    const request = !slot && !draft ? this.requestPanel(node, errors) : null;
    this.panelParts.request = !slot && !draft ? this.requestKey(node) : undefined;
    if (request) {
      replace(holder, h('h4', {}, 'Generation'), request, errors, this.panelParts.auto);
      this.updatePanel({ fresh: true });
      return holder;
    }
    if (!slot && !draft) {
      const add = h('button', {
        onclick: () => {
          this.drafts.set(node.id, slotFields(null));
          this.editor.renderInspector({ force: true });
          this.changed();
        },
      }, 'Add generation slot');
      replace(holder, h('h4', {}, 'Generation'), provenance,
        h('p.muted', {}, 'A slot makes this node generate: a capability, a model, a prompt, and the media of the nodes connected into it.'),
        h('div.actions', add), this.panelParts.auto);
      this.updatePanel({ fresh: true });
      return holder;
    }
    const fields = draft || slotFields(slot);
    const capability = h('select', { name: 'slot-capability' }, CAPABILITIES.map((item) => h('option', { value: item, selected: item === fields.capability }, item)));
    const prompt = h('textarea', { name: 'slot-prompt', rows: 4, placeholder: 'What this node should generate', value: fields.prompt });
    const model = this.modelPicker(fields, () => capability.value, () => edited());
    const current = () => ({ capability: capability.value, model: model.model, prompt: prompt.value, parameters: this.pickedParameters(model, fields) });
    const edited = () => {
      this.drafts.set(node.id, current());
      this.changed();
    };
    capability.addEventListener('change', () => {
      model.capabilityChanged();
      edited();
    });
    prompt.addEventListener('input', edited);
    const inputs = slotInputs(this.editor.scene, node.id);
    const inputList = inputs.length
      ? h('ul.slot-inputs', inputs.map((input) => h('li', { className: input.media || input.text != null ? '' : 'blocking' },
        input.title, input.media ? ` · ${input.media.kind}` : input.text != null ? ' · text, added to the prompt' : ' · no media yet (blocks the slot)')))
      : h('p.muted', {}, 'No inputs: connect media nodes into this one to give it their media, and notes or prompts to add their text to its prompt.');
    // The prompt a Run now sends, when it is more than the slot's own (see promptSent).
    const sent = h('p.slot-prompt-sent', { hidden: true });
    const showSent = () => {
      const whole = promptSent({ slot, drafted: this.drafts.has(node.id), prompt: prompt.value, inputs });
      sent.hidden = whole === prompt.value;
      replace(sent, h('span.muted', {}, 'Prompt sent: '), h('q', {}, whole));
    };
    prompt.addEventListener('input', showSent);
    showSent();
    const commit = h('button.primary', {
      onclick: () => busy(commit, 'Commit slot', errors, async () => {
        this.checkParameters(model);
        await this.save(node.id, current());
        this.editor.renderInspector({ force: true });
      }),
    }, 'Commit');
    const run = h('button', {
      // The second click of a double-click is the same press: a quick answer may have ended the
      // first one's request already, and a Run now pressed again is paid again.
      onclick: (event) => {
        if (event.detail > 1) return;
        busy(run, 'Run now', errors, async () => {
          if (this.drafts.has(node.id)) {
            this.checkParameters(model);
            this.drafts.set(node.id, current());
          }
          await this.runNow(node.id);
        });
      },
    }, 'Run now');
    // Cancels the slot revision's request in flight, whatever window or task sent it: only while
    // the host says it runs, and the host's answer says what the cancel did.
    const cancel = h('button', {
      hidden: true,
      onclick: () => busy(cancel, 'Cancel', errors, async () => {
        const request = this.requestOf(this.slotOf(node.id));
        if (!request || request.state !== 'running') return;
        await cancelRequest(request.requestId);
      }),
    }, 'Cancel');
    this.panelParts.cancel = cancel;
    this.panelParts.turn = h('p.muted.slot-auto-turn', { hidden: true });
    this.panelParts.run = run;
    this.panelParts.commit = commit;
    replace(holder,
      h('h4', {}, 'Generation slot'),
      this.panelParts.status,
      this.panelParts.auto,
      provenance,
      h('label', {}, 'Capability', capability),
      model.element,
      h('label', {}, 'Prompt', prompt),
      h('div.slot-inputs-box', h('span.muted', {}, 'Inputs'), inputList),
      sent,
      slot && inputsChanged(slot, this.editor.scene) && slot.readinessStatus !== 'blocked'
        ? h('p.muted.slot-inputs-changed', {}, 'The inputs changed since the last commit: Commit uses them.') : null,
      h('div.actions', commit, run, cancel),
      this.panelParts.turn,
      errors,
      h('details.slot-history-box', { ontoggle: (event) => { if (event.target.open) this.loadHistory(node.id); } },
        h('summary', {}, 'History'), this.panelParts.history));
    this.updatePanel({ fresh: true });
    return holder;
  }

  // ---- the model and its parameters -----------------------------------------------------

  // The slot panel's model picker (web/lib/model-picker.js) for the fields shown; `capability`
  // answers the capability chosen in the panel.
  modelPicker(fields, capability, edited) {
    if (this.picker) this.picker.stop();
    this.picker = new ModelPicker({
      name: 'slot-model', capability, model: fields.model, parameters: fields.parameters, onChange: edited,
    });
    return this.picker;
  }

  // The parameters the form holds now; the stored ones while a field is refused.
  pickedParameters(picker, fields) {
    const { values, errors } = picker.read();
    return Object.keys(errors).length ? fields.parameters || {} : values;
  }

  // Fails with the first refused parameter's sentence (shown beside its field too).
  checkParameters(picker) {
    const refused = Object.values(picker.read().errors)[0];
    if (refused) throw new Error(`Nothing was saved: ${refused}`);
  }

  // What a slot node whose latest request the program's end cut off says (a Run now's, or
  // auto-generation's), with Retry (a Run now that stands on that request) and Dismiss, which ends
  // the interruption and leaves the node, its text and its edges as they are. Auto-generation
  // holds the revision either way: only a person's ask or a new revision sends it again.
  interruptedRequest(node, errors) {
    const slot = this.slotOf(node.id);
    const retry = h('button.primary', {
      onclick: () => busy(retry, 'Retry', errors, () => this.runNow(node.id)),
    }, 'Retry');
    const dismiss = h('button', {
      onclick: () => busy(dismiss, 'Dismiss', errors, () => this.dismissInterruption(slot)),
    }, 'Dismiss');
    const on = !!(this.auto && this.auto.status && this.auto.status.enabled) && !this.pause;
    const reading = this.readingOf(slot);
    const request = reading && reading.request;
    const runNow = reading && reading.runNow && request && reading.runNow.requestId === request.requestId ? reading.runNow : null;
    // Windows that closed while their Run now ran used to record it so; the host now keeps it.
    const who = runNow && runNow.closed ? 'the window that sent it closed' : 'the program stopped';
    const what = request && request.road === 'auto' ? 'Auto-generation’s request for this slot' : 'This Run now';
    return h('div.slot-request', { dataset: { state: 'interrupted' } },
      h('p', {}, `${what} was interrupted: ${who} before its result came, after it was sent and paid for. Retry sends it again (paid); Dismiss keeps the node as it is.`),
      on ? h('p.muted', {}, 'Auto-generation is on but does not run this slot again, dismissed or not: only Retry or a new commit of the slot sends it (paid).') : null,
      h('div.actions', retry, dismiss));
  }

  // Ends the interruption of the slot's cut-off request: its end is recorded as dismissed, as a
  // Run now's (the node's history still says it was paid for); auto-generation still holds the
  // revision.
  async dismissInterruption(slot) {
    const reading = this.readingOf(slot);
    const request = reading && reading.request;
    if (!request || request.state !== 'interrupted') return;
    const runNow = reading.runNow && reading.runNow.requestId === request.requestId ? reading.runNow : null;
    // What the request asked, from its trace (a scheduler's run has none: its slot says it).
    const fields = slotFields(slot);
    const { sent: _sent, run: _run, ...asked } = (runNow && runNow.trace) || { prompt: fields.prompt, model: fields.model, kind: fields.capability };
    await generation.appendInput({
      id: newId('input'),
      projectId: this.project,
      sceneId: this.editor.scene.id,
      nodeId: request.nodeId || slot.instanceKey,
      input: { ...asked, road: 'run', requestId: request.requestId, slotId: slot.id, revision: slot.revision, dismissed: true },
      requestedAt: request.at,
    });
    this.requests.set(`${slot.id}@${slot.revision}`, { ...reading, request: { ...request, state: 'dismissed' } });
    this.changed();
    this.soon();
  }

  // A failed slot's error as a sentence, with the raw text in a details line.
  errorLine(state) {
    const { details } = describeError(state.error);
    return h('p.error-line.slot-error', {}, failureLine(state), details ? h('small.error-details', {}, details) : null);
  }

  // Refreshes the parts of the open panel that follow the polls.
  updatePanel({ fresh = false } = {}) {
    const parts = this.panelParts;
    if (!parts || (!fresh && !parts.holder.isConnected)) return;
    const node = this.editor.scene && recordOf(this.editor.scene.nodes, parts.holder.dataset.nodeId);
    if (!node) return;
    // A free request's node shows its request as it goes: running, failed, interrupted, done.
    if (parts.request !== undefined && !fresh && parts.request !== this.requestKey(node)) {
      this.editor.renderInspector({ force: true });
      return;
    }
    const state = this.stateOf(node);
    parts.holder.dataset.state = state ? state.state : '';
    if (state) {
      const slot = this.slotOf(node.id);
      const label = STATE_LABELS[state.state] + (state.percent > 0 && state.state === 'running' ? ` ${Math.round(state.percent)}%` : '');
      replace(parts.status,
        h('span.slot-pill', { style: `background:${STATE_COLOURS[state.state]}` }, label),
        slot ? h('span.muted', {}, ` revision ${slot.revision} · ${slot.readinessStatus}`) : h('span.muted', {}, ' not committed'),
        state.state === 'interrupted' ? this.interruptedRequest(node, parts.errors)
          : state.error ? this.errorLine(state) : null,
        this.pollError ? h('p.muted', {}, `Not up to date: ${this.pollError}`) : null);
    }
    const slot = this.slotOf(node.id);
    const draft = this.drafts.has(node.id);
    // The revision's request in flight, in any window or the scheduler: paid for already, so Run
    // now waits, and any window may cancel it.
    const request = !draft && slot ? this.requestOf(slot) : null;
    const running = !!request && request.state === 'running';
    if (parts.cancel) parts.cancel.hidden = !running;
    // A saved slot that auto-generation runs is left to it: Run now would pay a second time.
    const autos = !draft && slot && this.auto ? autoRuns(slot, this.auto, this.autoReport) : false;
    // Sent by another window, or by auto-generation (this window's own shows its progress).
    const elsewhere = running && !sendingNow(request.requestId);
    if (parts.run) parts.run.disabled = running || autos || this.pressing.has(node.id);
    // A revision whose latest request was cancelled or dismissed is held: auto-generation, on,
    // leaves it alone.
    const on = !!(this.auto && this.auto.status && this.auto.status.enabled);
    const left = on && !draft && !running && !!request && (request.state === 'cancelled' || request.state === 'dismissed');
    if (parts.turn) {
      parts.turn.hidden = !autos && !elsewhere && !left;
      parts.turn.textContent = autos ? 'Auto-generation runs this slot; its node shows the run.'
        : left ? `Auto-generation does not run this slot again: its latest request was ${request.state === 'cancelled' ? 'cancelled' : 'cut off and dismissed'}. Run now sends it again (paid).`
          : request && request.road === 'auto' ? 'Auto-generation runs this slot: its request is running, and its node shows the result when it comes.'
            : 'A Run now of this slot is running in another window; its node shows the result when it comes.';
    }
    if (parts.commit) parts.commit.disabled = !draft && !(slot && inputsChanged(slot, this.editor.scene));
    this.updateAuto(parts);
  }

  // The auto-generation line of the panel: on or off, and its pause with Resume.
  updateAuto(parts) {
    if (!this.auto) return;
    const on = !!(this.auto.status && this.auto.status.enabled);
    const openScene = () => ({ projectId: this.project, scene: this.editor.scene });
    const again = async () => {
      this.tookAuto(await readAutoGeneration(this.project));
      this.updatePanel();
    };
    const toggle = h('button.link', {
      onclick: () => busy(toggle, 'Auto-generation', parts.errors, async () => {
        if (on) await plugins.setEnabled(AUTO_PACKAGE, false);
        else await turnAutoGenerationOn({ openScene: openScene(), editor: this.editor });
        await again();
      }),
    }, on ? 'Turn off' : 'Turn on');
    const pause = this.pause;
    parts.auto.dataset.enabled = String(on);
    parts.auto.dataset.paused = String(!!pause);
    if (pause) {
      replace(parts.auto,
        h('span.badge.paused', {}, 'Auto-generation paused'), ' ', toggle,
        pauseNotice(pause, {
          resuming: this.resuming,
          onResume: (button) => busy(button, 'Resume auto-generation', parts.errors, async () => {
            this.resuming = true;
            try {
              await resumeAutoGeneration({ openScene: openScene(), editor: this.editor });
            } finally {
              this.resuming = false;
            }
            await again();
          }),
        }));
      return;
    }
    replace(parts.auto,
      h('span', { className: `badge ${on ? 'on' : 'off'}` }, on ? 'Auto-generation on' : 'Auto-generation off'),
      ' ', on ? 'Committed, ready slots run by themselves.' : 'Committed slots run only with Run now.', ' ', toggle);
  }

  // What a node without a slot shows of a free request for it (see placeholderOf): its state and
  // request, or null for none; the panel is drawn again when it changes.
  requestKey(node) {
    const reading = this.placeholderOf(node);
    return reading ? `${reading.state} ${reading.requestId || ''}` : null;
  }

  // The panel of a node that stands for a free request (a placeholder of the Generate panel):
  // running with Cancel (whatever window sent it), its result on its way, or failed,
  // interrupted, cancelled or never sent with Retry and Remove. Null for any other node.
  requestPanel(node, errors) {
    const reading = this.placeholderOf(node);
    if (!reading) return null;
    if (reading.state === 'running') {
      const cancel = h('button', {
        onclick: () => busy(cancel, 'Cancel', errors, async () => {
          const now = this.placeholderOf(recordOf(this.editor.scene.nodes, node.id) || node);
          if (now && now.state === 'running' && now.requestId) await cancelRequest(now.requestId);
        }),
      }, 'Cancel');
      return h('div.slot-request', { dataset: { state: 'running' } },
        h('p', {}, 'Generating…'),
        reading.requestId ? h('div.actions', cancel) : null);
    }
    if (reading.state === 'result') {
      return h('div.slot-request', { dataset: { state: 'result' } }, h('p', {}, 'Its result came: it goes on this node in a moment.'));
    }
    const retry = h('button.primary', {
      onclick: () => busy(retry, 'Retry', errors, () => retryPlaceholder(this.editor, node.id)),
    }, 'Retry');
    const remove = h('button.danger', {
      onclick: () => busy(remove, 'Remove', errors, () => this.editor.apply({ type: 'node.delete', nodeId: node.id })),
    }, 'Remove');
    const said = {
      interrupted: 'This request was interrupted: the program stopped before its result came. Retry sends it again (paid).',
      cancelled: reading.paid
        ? 'This request was cancelled after it was sent: it was paid for, and its result was dropped. Retry sends it again (paid).'
        : 'This request was cancelled before it was sent: nothing was paid. Retry sends it (paid).',
      unsent: 'This request was not sent: nothing was paid. Retry sends it (paid).',
    }[reading.state] || `This request failed: ${describeError(reading.error).sentence}`;
    return h('div.slot-request', { dataset: { state: reading.state } },
      h('p', {}, said),
      reading.state === 'failed' ? h('small.error-details', {}, reading.error) : null,
      h('div.actions', retry, remove));
  }

  async loadHistory(nodeId) {
    const parts = this.panelParts;
    try {
      const entries = await readHistory(this.project, nodeId);
      replace(parts.history, entries.length ? entries.map((entry) => {
        return h('li', {},
          h('span.muted', {}, formatDate(entry.at)), ' ',
          h('strong', {}, entry.model ? shownModel(entry.model) : 'model chosen by the system'), ': ',
          h('q', {}, entry.prompt || '(no prompt)'), ' → ', entry.outcome);
      }) : h('li.muted', {}, 'Nothing generated for this node yet.'));
    } catch (error) {
      replace(parts.history, h('li.error-line', {}, errorText(error)));
    }
  }
}
