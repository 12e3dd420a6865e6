// Results the host recorded that their nodes on this canvas do not show yet, put there: a slot's
// stored result (auto-generation's), and a request's result whose asking window is gone (it
// closed, or reloaded). Each was paid for; which one a node shows, and that each is listed in the
// node's history, is decided here from the host's readings (slot-readings.js).
import { generation, projects } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { reportError } from '../lib/dom.js';
import {
  deliverResult, placeholderRequest, resultOfAnswer, resultOfEnd, resultSummary, sendingNow, storedResultSummary,
} from './generation-results.js';
import { storedRequestId, storedResultRoad } from './auto-generation.js';
import { sceneOfDocument } from './scene.js';
import { RESULT_HEADER, holdsResultOf, resultChanges, slotFields } from './slot-state.js';

// How long a request's result may stay off its node before this window puts it there: the window
// that asked places it as its answer comes; one that closed first leaves it to the others. Each
// window waits a little more or less, so that two showing the project seldom place it at once
// (the later one finds it placed and saved, and takes that).
const ORPHAN_GRACE_MS = 3000;
const ORPHAN_SPREAD_MS = 2000;
// Past this, a node whose result came and is not on it says why.
export const RESULT_LATE_MS = ORPHAN_GRACE_MS + ORPHAN_SPREAD_MS + 2000;

export const RESULT_COMING = 'Its result came: it goes on this node in a moment.';

// What a node whose request's result came says while the result is not on it (waitOf): "in a
// moment" for a few seconds, then why not, as this window knows it.
export function resultWaitSentence({ waited = 0, error = null, conflict = null, asking = false, unsaved = false } = {}) {
  if (waited < RESULT_LATE_MS) return RESULT_COMING;
  const late = 'Its result came but is not on this node yet';
  if (error) return `${late}: putting it there failed (${error}). It is tried again at the next reading; the result is in this node’s history.`;
  if (conflict === 'deleted') return `${late}: this project was deleted elsewhere. The result is in this node’s history.`;
  if (conflict) return `${late}: this window’s canvas and the stored project are in conflict. Choose a way out above, then it goes on this node.`;
  if (asking) return `${late}: this window asked for it and is still putting it there.`;
  if (unsaved) return `${late}: this window has unsaved edits; the next reading puts it on this node as an edit of its own, saved with them.`;
  return `${late}: the canvas reads it again in a few seconds. The result is in this node’s history.`;
}

// The changes that put on `mine` (a node of this window) the result `stored` (the same node as
// the store holds it) shows, or null when `stored` shows no request's result, or `mine` shows it
// already or a newer one: a result the host placed stays on its node whatever this window does
// with its own scene (a conflict choice, a save over the store). Only the result goes over:
// `mine` takes it as it would have taken it had it landed here (resultChanges), and keeps what
// the person gave it (a title, a text, a size, any other member of its own).
export function placedResultChanges(mine, stored) {
  const made = stored && stored.data && stored.data.generation;
  if (!mine || !made || !made.requestId || (!stored.data.assetId && typeof stored.data.text !== 'string')) return null;
  if (holdsResultOf(mine, made.requestId)) return null;
  const own = mine.data && mine.data.generation;
  if (own && own.requestId && String(own.at || '') > String(made.at || '')) return null;
  const data = stored.data;
  // The picture's proportions, as the result's node was fitted to them (its header aside).
  const size = stored.size && stored.size.width > 0 && stored.size.height > RESULT_HEADER
    ? { width: stored.size.width, height: stored.size.height - RESULT_HEADER } : {};
  const result = data.assetId
    ? { ...made, asset: { id: data.assetId, mime: data.mime, name: data.name, ...size } }
    : { ...made, text: data.text };
  const changes = resultChanges(mine, result);
  // The result's own record of where it came from, whole.
  changes.data.generation = { ...made };
  if (changes.type === mine.type) delete changes.type;
  if (changes.size && changes.size.width === mine.size.width && changes.size.height === mine.size.height) delete changes.size;
  return changes;
}

export class ResultPlacement {
  // `readings`: the slot readings of the editor (slot-readings.js).
  constructor(editor, readings) {
    this.editor = editor;
    this.readings = readings;
    this.placing = new Set(); // slot id@revision or request id being placed
    this.listed = new Set(); // slot id@revision whose stored result the node's history lists
    this.unplaced = new Map(); // request id -> when this window puts its result, found off its node, there
    this.seen = new Map(); // request id -> when its node was first seen without its result
    this.failures = new Map(); // request id -> why putting its result on its node last failed
  }

  // Why the result of `requestId` is not on its node yet, as this window knows it (see
  // resultWaitSentence): {waited, error, conflict, asking, unsaved}.
  waitOf(requestId) {
    const now = Date.now();
    if (!this.seen.has(requestId)) this.seen.set(requestId, now);
    const conflict = this.editor.element ? this.editor.element.dataset.conflict : undefined;
    return {
      waited: now - this.seen.get(requestId),
      error: this.failures.get(requestId) || null,
      conflict: conflict === 'true' || conflict === 'deleted' ? conflict : null,
      asking: sendingNow(requestId),
      unsaved: !this.editor.settled,
    };
  }

  async place() {
    await this.placeStoredResults();
    await this.placeOrphans();
  }

  // A stored result (auto-generation's) that its node does not show yet goes onto the node, over
  // a Run now result of the same revision that came before it (see takesStoredResult). Either
  // way the node's history lists it: a Run now result that came after it stays on the node, and
  // both were paid for.
  async placeStoredResults() {
    const scene = this.editor.scene;
    for (const slot of this.readings.slots) {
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
  // request whose placeholder still waits for it or says its earlier request failed.
  async placeOrphans() {
    const now = Date.now();
    const pending = new Set();
    const orphans = this.orphans();
    for (const orphan of orphans) {
      if (sendingNow(orphan.requestId)) continue; // this window asked: it places it itself
      pending.add(orphan.requestId);
      if (!this.unplaced.has(orphan.requestId)) {
        this.unplaced.set(orphan.requestId, now + ORPHAN_GRACE_MS + Math.random() * ORPHAN_SPREAD_MS);
      }
      if (now < this.unplaced.get(orphan.requestId) || this.placing.has(orphan.requestId)) continue;
      this.placing.add(orphan.requestId);
      try {
        await this.placeOrphan(orphan);
        this.failures.delete(orphan.requestId);
      } catch (error) {
        this.failures.set(orphan.requestId, errorText(error));
        reportError('Placing a generated result', error, null);
      } finally {
        this.placing.delete(orphan.requestId);
      }
    }
    for (const id of this.unplaced.keys()) {
      if (!pending.has(id)) this.unplaced.delete(id);
    }
    const off = new Set(orphans.map((orphan) => orphan.requestId));
    for (const kept of [this.seen, this.failures]) {
      for (const id of kept.keys()) {
        if (!off.has(id)) kept.delete(id);
      }
    }
  }

  // The results the host recorded that their nodes here do not show: [{requestId, node, record
  // (what the request asked, its end's members over it), summary (its end's result)}].
  orphans() {
    const scene = this.editor.scene;
    const found = [];
    for (const slot of this.readings.slots) {
      const reading = this.readings.readingOf(slot);
      const runNow = reading && reading.runNow;
      const end = runNow && runNow.end;
      if (!runNow || runNow.state !== 'done' || !end || !end.result) continue;
      const node = scene.nodes.find((item) => item.id === runNow.nodeId);
      const made = node && node.data && node.data.generation;
      if (!node || (made && (made.requestId === runNow.requestId || (made.slotId === slot.id && made.revision === slot.revision && String(made.at || '') > String(runNow.at || ''))))) continue;
      found.push({ requestId: runNow.requestId, node, record: { ...end, projectId: slot.projectId }, summary: end.result });
    }
    for (const node of scene.nodes) {
      if (this.readings.slotOf(node.id) || !node.data || !(node.data.pending || node.data.failed)) continue;
      const reading = this.readings.placeholderOf(node);
      const end = reading && reading.state === 'result' ? reading.end : null;
      if (!end || !end.result) continue;
      const record = { ...placeholderRequest(node), ...end, requestId: reading.requestId, slotId: null, projectId: this.readings.project };
      found.push({ requestId: reading.requestId, node, record, summary: end.result });
    }
    return found;
  }

  // Puts an orphan's result on its node. When another window showing the project has put it
  // there and saved it, this window takes that stored project when it has nothing unsaved, and
  // else puts the stored node's result on its own node (an edit of its own, saved with the
  // others): either way the node shows it within a poll.
  async placeOrphan({ requestId, node, record, summary }) {
    const editor = this.editor;
    const projectId = this.readings.project;
    const stored = await projects.get(projectId);
    const storedNode = stored && sceneOfDocument(stored.id, stored.document).nodes.find((item) => item.id === node.id);
    if (holdsResultOf(storedNode, requestId)) {
      if (editor.settled) {
        await editor.savedElsewhere({ projectId, revision: stored.revision, where: 'another window', read: async () => stored });
        return;
      }
      const mine = editor.projectId === projectId && editor.scene.nodes.find((item) => item.id === node.id);
      const changes = placedResultChanges(mine, storedNode);
      if (changes) await editor.apply({ type: 'node.update', nodeId: node.id, changes });
      return;
    }
    if (this.readings.project !== projectId) return;
    const result = await resultOfEnd(record, summary);
    await deliverResult(editor, { projectId, sceneId: editor.scene.id, nodeId: node.id }, result);
  }
}

// The nodes of `mine` (a scene) whose stored counterpart in `stored` shows a request's result
// they do not: [{nodeId, changes}] (placedResultChanges), for a save that writes `mine` over the
// store.
export function placedResultsOf(mine, stored) {
  const kept = new Map((stored ? stored.nodes : []).map((node) => [node.id, node]));
  const out = [];
  for (const node of mine ? mine.nodes : []) {
    const changes = placedResultChanges(node, kept.get(node.id));
    if (changes) out.push({ nodeId: node.id, changes });
  }
  return out;
}
