// Generation slots on the canvas of one editor, put together from rooms of one job each: the
// host's readings of the project's slots and requests, polled while it is open
// (slot-readings.js); results placed on their nodes (result-placement.js); the slot panel
// (slot-panel.js, with its model picker in slot-model.js and the history in slot-history.js);
// the state drawn on each node (slot-drawing.js). This board holds them and the edits: a slot's
// commit and its Run now.
import { generation } from '../lib/api.js';
import { choose, toast } from '../lib/dom.js';
import { cancelRequest, refusedBeforeSending, sendRunNow, sendingNow, watchRequests } from './generation-results.js';
import { nodeLabel } from './labels.js';
import { autoRuns } from './auto-generation.js';
import { ResultPlacement } from './result-placement.js';
import { SlotReadings } from './slot-readings.js';
import { SlotPanel } from './slot-panel.js';
import { drawSlotState } from './slot-drawing.js';
import { inputsChanged, readinessOf, slotFields, slotInputs, slotSave } from './slot-state.js';

export { STATE_COLOURS, failureLine } from './slot-drawing.js';

const POLL_MS = 1500;

export class SlotBoard {
  constructor(editor) {
    this.editor = editor;
    this.pressing = new Set(); // node ids whose Run now is being committed or asked for
    this.readings = new SlotReadings(editor, {
      afterRead: async () => {
        await this.placement.place();
        await this.renewBlocked();
        this.changed();
      },
      changed: () => this.changed(),
    });
    this.placement = new ResultPlacement(editor, this.readings);
    this.panels = new SlotPanel(this);
    // A send that starts or is answered is asked about at once: the host says what it is.
    watchRequests((what) => {
      this.changed();
      if (what !== 'progress') this.readings.soon();
    });
    this.timer = setInterval(() => this.readings.refresh(), POLL_MS);
  }

  // ---- what the editor, its tools and tests read --------------------------------------------

  // The project whose slots the board follows (its drafts are that project's).
  get projectId() {
    return this.readings.projectId;
  }

  slotOf(nodeId) {
    return this.readings.slotOf(nodeId);
  }

  stateOf(node) {
    return this.readings.stateOf(node);
  }

  states() {
    return this.readings.states();
  }

  // What a node that stands for a free request shows (placeholderReading), or null.
  placeholderOf(node) {
    return this.readings.placeholderOf(node);
  }

  refresh() {
    return this.readings.refresh();
  }

  changed() {
    this.editor.view.schedule();
    this.panels.update();
  }

  decorate(ctx, item, lod) {
    if (lod < 2) return;
    drawSlotState(ctx, item, lod, this.stateOf(item.node), () => this.editor.view.schedule());
  }

  panel(node) {
    return this.panels.panel(node);
  }

  // ---- edits ---------------------------------------------------------------------------------

  // Whether the nodes `ids` may be deleted: true at once when none of them waits for a running
  // free request; else a node whose request runs asks first, to cancel the request (its result
  // then comes to nothing), to keep it running (said where its result goes), or to keep the node,
  // and the answer comes as a promise.
  mayDelete(ids) {
    const scene = this.editor.scene;
    const running = (scene ? scene.nodes : []).filter((node) => ids.includes(node.id) && !this.slotOf(node.id))
      .map((node) => ({ node, reading: this.placeholderOf(node) }))
      .filter(({ reading }) => reading && reading.state === 'running' && reading.requestId);
    return running.length ? this.askBeforeDeleting(running) : true;
  }

  async askBeforeDeleting(running) {
    const one = running.length === 1;
    const named = running.map(({ node }) => `“${nodeLabel(node)}”`).join(', ');
    const here = running.every(({ reading }) => sendingNow(reading.requestId));
    const lands = here ? 'its result then comes as a new node on this canvas' : 'its result then goes to the asset library only, on no node';
    const choice = await choose({
      title: one ? 'Cancel its request?' : 'Cancel their requests?',
      message: `${named} ${one ? 'waits' : 'wait'} for a generation that is running. Cancel ${one ? 'it' : 'them'} and delete, or keep ${one ? 'it' : 'them'} running and delete: ${lands}.`,
      choices: [
        { label: 'Keep the node', value: 'none', kind: 'primary', focus: true },
        { label: one ? 'Cancel the request and delete' : 'Cancel the requests and delete', value: 'cancel', kind: 'danger' },
        { label: one ? 'Keep it running and delete' : 'Keep them running and delete', value: 'keep' },
      ],
      cancel: 'none',
    });
    if (choice === 'cancel') {
      for (const { reading } of running) await cancelRequest(reading.requestId);
      return true;
    }
    if (choice === 'keep') {
      toast(here ? 'Its result comes as a new node on this canvas.' : 'Its result goes to the asset library only.');
      return true;
    }
    return false;
  }

  // A blocked slot whose inputs have media now is saved again, so that it can run.
  async renewBlocked() {
    const scene = this.editor.scene;
    for (const slot of this.readings.slots) {
      if (slot.readinessStatus !== 'blocked' || this.readings.drafts.has(slot.instanceKey)) continue;
      if (!scene.nodes.some((node) => node.id === slot.instanceKey) || !inputsChanged(slot, scene)) continue;
      if (readinessOf(slotInputs(scene, slot.instanceKey)).status !== 'ready') continue;
      await this.save(slot.instanceKey, slotFields(slot));
    }
  }

  // Stores the node's slot with `fields` (committing a draft).
  async save(nodeId, fields) {
    const readings = this.readings;
    const projectId = readings.project;
    const slot = readings.slotOf(nodeId);
    const saved = await generation.saveSlot(slotSave({ projectId, scene: this.editor.scene, nodeId, fields, slot }));
    if (readings.project !== projectId) return saved;
    readings.slots = [saved, ...readings.slots.filter((item) => item.id !== saved.id)];
    readings.drafts.delete(nodeId);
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
      this.panels.update();
    }
  }

  async pressRunNow(nodeId) {
    const readings = this.readings;
    // What the node showed when the person pressed: the press stands on it (see below).
    const before = readings.slotOf(nodeId);
    const latest = before && readings.readingOf(before);
    const pressedOver = before && {
      slotId: before.id, revision: before.revision, requestId: latest && latest.request ? latest.request.requestId : null,
    };
    if (readings.drafts.has(nodeId)) await this.save(nodeId, readings.drafts.get(nodeId));
    const slot = readings.slotOf(nodeId);
    if (!slot) throw new Error('Commit the slot first');
    if (slot.readinessStatus === 'blocked') throw new Error('An input has no media yet');
    // While auto-generation is on, a saved slot is its own: one run per slot revision.
    await readings.readAuto();
    if (autoRuns(slot, readings.auto, readings.autoReport)) {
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
      await readings.readAuto().catch(() => {});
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
}
