// The slot panel of the selected node, in the inspector: its slot's fields (capability, model,
// prompt, inputs) with Commit, Run now and Cancel, what the host says of its latest request in
// words (running, failed, cancelled, not sent, interrupted with Retry and Dismiss), why
// auto-generation leaves it alone when it does, auto-generation's line, and the node's history.
// A node that stands for a free request (a Generate placeholder) shows that request instead.
// Everything said of a request is the host's reading (slot-readings.js); the panel draws it.
import { generation, plugins } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { modelBundle, modelName } from '../lib/model-bundle.js';
import { busy, errorLine, h, refusal, replace } from '../lib/dom.js';
import { newId } from '../lib/format.js';
import { describeError } from '../lib/messages.js';
import { cancelRequest, refusedBeforeSending, retryPlaceholder, sendingNow } from './generation-results.js';
import { AUTO_PACKAGE, autoRuns } from './auto-generation.js';
import { pauseNotice, resumeAutoGeneration, turnAutoGenerationOn } from './auto-switch.js';
import { cancelledSentence, heldSentence } from './paid-requests.js';
import { resultWaitSentence } from './result-placement.js';
import { recordOf } from './kept-scene.js';
import { showHistory } from './slot-history.js';
import { STATE_COLOURS, failureLine } from './slot-drawing.js';
import { checkParameters, pickedParameters, slotModelPicker } from './slot-model.js';
import {
  CAPABILITIES, NEW_SLOT, STATE_LABELS, inputsChanged, promptProblem, promptSent, slotFields, slotInputs,
} from './slot-state.js';

// What the panel of a node says until the host has said which slots the project has.
export const READING_SENTENCE = 'Reading this node’s generation slot…';

// What a Commit of a new slot's draft says when the node has a committed slot the draft did not
// start from (made in another window, or read after the draft began): the host replaced nothing.
export const SLOT_THERE_SENTENCE = 'This node has a committed slot already, which this draft did not start from: nothing was replaced. Commit again to replace it with what is shown here.';

// What a slot's request that ended without a result says, in the words a cancel's answer uses.
export const NOT_SENT_SENTENCE = 'Not sent: the program stopped before it left. Nothing was paid. Run now sends it (paid).';

// The sentence of a node's state that is not a failure's, or null (see slotState).
export function stateSentence(state) {
  if (!state) return null;
  if (state.state === 'cancelled') return cancelledSentence(state.paid, state.cancelledBy, state.sent ?? state.paid);
  if (state.stoppedBy) return cancelledSentence(false, state.stoppedBy);
  if (state.state === 'unsent') return NOT_SENT_SENTENCE;
  return null;
}

export class SlotPanel {
  // `board`: the slot board (slots.js), whose readings, Run now and saves the panel uses.
  constructor(board) {
    this.board = board;
    this.parts = null;
    this.picker = null;
  }

  get readings() {
    return this.board.readings;
  }

  get editor() {
    return this.board.editor;
  }

  // The panel of a selected node, for the inspector.
  panel(node) {
    const readings = this.readings;
    readings.followProject();
    const errors = errorLine();
    const slot = readings.slotOf(node.id);
    const draft = readings.drafts.get(node.id);
    const holder = h('section.slot-panel', { dataset: { nodeId: node.id } });
    const kind = this.kindOf(node);
    this.parts = { holder, errors, kind, status: h('div.slot-status'), auto: h('div.slot-auto'), history: h('ol.slot-history') };
    if (kind === 'reading') {
      // Nothing is offered from a slot not read yet: the panel is drawn again when it comes.
      holder.dataset.state = 'reading';
      replace(holder, h('h4', {}, 'Generation'), h('p.muted.slot-reading', {}, READING_SENTENCE), this.parts.status);
      this.update({ fresh: true });
      return holder;
    }
    if (!slot && !draft) {
      const request = this.requestPanel(node, errors);
      replace(holder, h('h4', {}, 'Generation'), ...(request ? [request, errors] : this.noSlot(node)), this.parts.auto);
    } else {
      replace(holder, ...this.slotFields(node, slot, draft || slotFields(slot), errors));
    }
    this.update({ fresh: true });
    return holder;
  }

  // A node without a slot: where it came from, and Add generation slot.
  noSlot(node) {
    const add = h('button', {
      onclick: () => {
        this.readings.drafts.set(node.id, { ...slotFields(null), base: NEW_SLOT });
        this.editor.renderInspector({ force: true });
        this.board.changed();
      },
    }, 'Add generation slot');
    return [this.provenance(node),
      h('p.muted', {}, 'A slot makes this node generate: a capability, a model, a prompt, and the media of the nodes connected into it.'),
      h('div.actions', add)];
  }

  // Where the node's result came from, when it shows one.
  provenance(node) {
    const made = node.data && node.data.generation;
    if (!made) return null;
    return h('p.slot-provenance', {},
      h('strong', {}, 'Generated'), ` by ${made.model ? modelName(modelBundle().bundle, made.model) : 'an unknown model'}`,
      made.slotId ? ' through this node\'s slot' : ' from a free prompt',
      h('br'), h('q', {}, made.prompt || ''));
  }

  // The slot's fields and actions (see panel).
  slotFields(node, slot, fields, errors) {
    const readings = this.readings;
    const capability = h('select', { name: 'slot-capability' }, CAPABILITIES.map((item) => h('option', { value: item, selected: item === fields.capability }, item)));
    const prompt = h('textarea', { name: 'slot-prompt', rows: 4, placeholder: 'What this node should generate', value: fields.prompt });
    const edited = () => {
      readings.drafts.set(node.id, current());
      this.board.changed();
      this.editor.typedChanged();
    };
    const model = this.picker = slotModelPicker(this.picker, fields, () => capability.value, edited);
    // A draft of a new slot stays one (the host refuses its commit over a slot committed since);
    // one begun over the stored slot is committed over the slot as it is then.
    const base = () => {
      const draft = readings.drafts.get(node.id);
      if (draft) return draft.base === NEW_SLOT ? { base: NEW_SLOT } : {};
      return readings.slotOf(node.id) ? {} : { base: NEW_SLOT };
    };
    const current = () => ({ capability: capability.value, model: model.model, prompt: prompt.value, parameters: pickedParameters(model, fields), ...base() });
    capability.addEventListener('change', () => {
      model.capabilityChanged();
      edited();
    });
    prompt.addEventListener('input', edited);
    const inputs = slotInputs(this.editor.scene, node.id);
    // The prompt a Run now sends, when it is more than the slot's own (see promptSent).
    const sent = h('p.slot-prompt-sent', { hidden: true });
    const showSent = () => {
      const whole = promptSent({ slot, drafted: readings.drafts.has(node.id), prompt: prompt.value, inputs });
      sent.hidden = whole === prompt.value;
      replace(sent, h('span.muted', {}, 'Prompt sent: '), h('q', {}, whole));
    };
    prompt.addEventListener('input', showSent);
    showSent();
    const actions = this.actions(node, model, current, errors, () => promptSent({ slot: readings.slotOf(node.id), drafted: readings.drafts.has(node.id), prompt: prompt.value, inputs }));
    const history = this.parts.history;
    return [
      h('h4', {}, 'Generation slot'),
      this.parts.status,
      this.parts.auto,
      this.provenance(node),
      h('label', {}, 'Capability', capability),
      model.element,
      h('label', {}, 'Prompt', prompt),
      h('div.slot-inputs-box', h('span.muted', {}, 'Inputs'), inputList(inputs)),
      sent,
      slot && inputsChanged(slot, this.editor.scene) && slot.readinessStatus !== 'blocked'
        ? h('p.muted.slot-inputs-changed', {}, 'The inputs changed since the last commit: Commit uses them.') : null,
      actions,
      this.parts.turn,
      errors,
      this.parts.historyBox = h('details.slot-history-box', { ontoggle: () => this.showHistory(node) },
        h('summary', {}, 'History'), history),
    ];
  }

  // Commit, Run now and Cancel. `sent()`: the prompt a run sends as the panel stands.
  actions(node, model, current, errors, sent) {
    const readings = this.readings;
    const refuseBlank = () => {
      const problem = promptProblem(sent());
      if (problem) throw refusal(problem);
    };
    const commit = h('button.primary', {
      onclick: () => busy(commit, 'Commit slot', errors, async () => {
        checkParameters(model);
        refuseBlank();
        const fields = current();
        try {
          await this.board.save(node.id, fields);
        } catch (error) {
          if (fields.base !== NEW_SLOT || !/^generation_slot_revision_conflict/.test(errorText(error))) throw error;
          // The draft is kept, now over the slot the host has: a second Commit replaces it.
          const { base: _new, ...over } = fields;
          readings.drafts.set(node.id, over);
          await readings.refresh();
          throw refusal(SLOT_THERE_SENTENCE);
        }
        this.editor.renderInspector({ force: true });
        this.editor.typedChanged();
      }),
    }, 'Commit');
    const run = h('button', {
      // The second click of a double-click is the same press: a quick answer may have ended the
      // first one's request already, and a Run now pressed again is paid again.
      onclick: (event) => {
        if (event.detail > 1) return;
        busy(run, 'Run now', errors, async () => {
          if (readings.drafts.has(node.id)) {
            checkParameters(model);
            readings.drafts.set(node.id, current());
          }
          refuseBlank();
          try {
            await this.board.runNow(node.id);
            this.editor.typedChanged();
          } catch (error) {
            // The host's gate declined it: nothing was sent, and the panel says why.
            throw refusedBeforeSending(error) ? refusal(describeError(error).sentence) : error;
          }
        });
      },
    }, 'Run now');
    // Cancels the slot revision's request in flight, whatever window or task sent it: only while
    // the host says it runs, and the host's answer says what the cancel did.
    const cancel = h('button', {
      hidden: true,
      onclick: () => busy(cancel, 'Cancel', errors, async () => {
        const request = readings.requestOf(readings.slotOf(node.id));
        if (!request || request.state !== 'running') return;
        await cancelRequest(request.requestId);
        readings.soon();
      }),
    }, 'Cancel');
    Object.assign(this.parts, { cancel, run, commit, turn: h('p.muted.slot-auto-turn', { hidden: true }) });
    return h('div.actions', commit, run, cancel);
  }

  // What a slot node whose latest request the program's end cut off says (a Run now's, or
  // auto-generation's), with Retry (a Run now that stands on that request) and Dismiss, which ends
  // the interruption and leaves the node, its text and its edges as they are. Auto-generation
  // holds the revision either way: only a person's ask or a new revision sends it again.
  interruptedRequest(node, errors) {
    const readings = this.readings;
    const slot = readings.slotOf(node.id);
    const retry = h('button.primary', {
      onclick: () => busy(retry, 'Retry', errors, () => this.board.runNow(node.id)),
    }, 'Retry');
    const dismiss = h('button', {
      onclick: () => busy(dismiss, 'Dismiss', errors, () => this.dismissInterruption(slot)),
    }, 'Dismiss');
    const on = readings.autoOn && !readings.pause;
    const reading = readings.readingOf(slot);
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
    const readings = this.readings;
    const reading = readings.readingOf(slot);
    const request = reading && reading.request;
    if (!request || request.state !== 'interrupted') return;
    const runNow = reading.runNow && reading.runNow.requestId === request.requestId ? reading.runNow : null;
    // What the request asked, from its trace (a scheduler's run has none: its slot says it).
    const fields = slotFields(slot);
    const { sent: _sent, run: _run, ...asked } = (runNow && runNow.trace) || { prompt: fields.prompt, model: fields.model, kind: fields.capability };
    await generation.appendInput({
      id: newId('input'),
      projectId: readings.project,
      sceneId: this.editor.scene.id,
      nodeId: request.nodeId || slot.instanceKey,
      input: { ...asked, road: 'run', requestId: request.requestId, slotId: slot.id, revision: slot.revision, dismissed: true },
      requestedAt: request.at,
    });
    readings.requests.set(`${slot.id}@${slot.revision}`, { ...reading, request: { ...request, state: 'dismissed' } });
    this.board.changed();
    readings.soon();
  }

  // Reads the node's history into the open History box when what the host says of the node's
  // requests changed since it was read (historyKey), and at once when the box opens.
  showHistory(node, slot = this.readings.slotOf(node.id)) {
    const parts = this.parts;
    if (!parts.historyBox || !parts.historyBox.open) {
      if (parts.historyBox) parts.shownHistory = null;
      return;
    }
    const key = this.historyKey(node, slot);
    if (key === parts.shownHistory) return;
    parts.shownHistory = key;
    showHistory(parts.history, this.readings.project, node.id);
  }

  // What the node's history follows: its slot's revision, its latest request and how it stands,
  // and the result the node shows.
  historyKey(node, slot) {
    const request = slot ? this.readings.requestOf(slot) : null;
    const made = node.data && node.data.generation;
    return JSON.stringify([slot ? slot.revision : null, request && request.requestId, request && request.state, made && made.requestId]);
  }

  // The line under the state pill: a failure's sentence with its raw text in a details line, or
  // the words of a request that ended without a result.
  stateLine(state, node, errors) {
    if (state.state === 'interrupted') return this.interruptedRequest(node, errors);
    const said = stateSentence(state);
    if (said) return h('p.slot-ended', {}, said);
    if (!state.error) return null;
    const { details } = describeError(state.error);
    return h('p.error-line.slot-error', {}, failureLine(state), details ? h('small.error-details', {}, details) : null);
  }

  // Refreshes the parts of the open panel that follow the polls.
  update({ fresh = false } = {}) {
    const parts = this.parts;
    const readings = this.readings;
    if (!parts || (!fresh && !parts.holder.isConnected)) return;
    const node = this.editor.scene && recordOf(this.editor.scene.nodes, parts.holder.dataset.nodeId);
    if (!node) return;
    // The panel follows what the host says of the node: its slot once read, a slot committed or
    // gone elsewhere, and a free request's node its request as it goes (running, failed,
    // interrupted, done).
    const kind = this.kindOf(node);
    if (!fresh && kind !== parts.kind) {
      if (kind.startsWith('request') && parts.kind.startsWith('request')) this.editor.renderInspector({ force: true });
      else parts.holder.replaceWith(this.panel(node));
      return;
    }
    if (kind === 'reading') {
      replace(parts.status, readings.pollError ? h('p.muted', {}, `Not up to date: ${readings.pollError}`) : null);
      return;
    }
    const state = readings.stateOf(node);
    const slot = readings.slotOf(node.id);
    parts.holder.dataset.state = state ? state.state : '';
    if (state) {
      const label = STATE_LABELS[state.state] + (state.percent > 0 && state.state === 'running' ? ` ${Math.round(state.percent)}%` : '');
      replace(parts.status,
        h('span.slot-pill', { style: `background:${STATE_COLOURS[state.state]}` }, label),
        slot ? h('span.muted', {}, ` revision ${slot.revision} · ${slot.readinessStatus}`) : h('span.muted', {}, ' not committed'),
        slot ? this.stateLine(state, node, parts.errors) : null,
        readings.pollError ? h('p.muted', {}, `Not up to date: ${readings.pollError}`) : null);
    }
    const draft = readings.drafts.has(node.id);
    // The revision's request in flight, in any window or the scheduler: paid for already, so Run
    // now waits, and any window may cancel it.
    const request = !draft && slot ? readings.requestOf(slot) : null;
    const running = !!request && request.state === 'running';
    if (parts.cancel) parts.cancel.hidden = !running;
    // A saved slot that auto-generation runs is left to it: Run now would pay a second time.
    const autos = !draft && slot && readings.auto ? autoRuns(slot, readings.auto, readings.autoReport) : false;
    if (parts.run) parts.run.disabled = running || autos || this.board.pressing.has(node.id);
    if (parts.turn) {
      const said = this.turnLine({ slot, draft, request, running, autos });
      parts.turn.hidden = !said;
      parts.turn.textContent = said || '';
    }
    if (parts.commit) parts.commit.disabled = !draft && !(slot && inputsChanged(slot, this.editor.scene));
    this.showHistory(node, slot);
    this.updateAuto(parts, slot);
  }

  // What the panel says of auto-generation and this slot: that it runs it, that another road's
  // request runs, or why it leaves the slot alone (the host's reason), or null.
  turnLine({ slot, draft, request, running, autos }) {
    if (draft || !slot) return null;
    if (autos) return 'Auto-generation runs this slot; its node shows the run.';
    if (running && !sendingNow(request.requestId)) {
      return request.road === 'auto'
        ? 'Auto-generation runs this slot: its request is running, and its node shows the result when it comes.'
        : 'A Run now of this slot is running in another window; its node shows the result when it comes.';
    }
    if (running || !this.readings.autoOn) return null;
    const reading = this.readings.readingOf(slot);
    return heldSentence(reading && reading.held, request);
  }

  // The auto-generation line of the panel: on or off, and its pause with Resume.
  updateAuto(parts, slot) {
    const readings = this.readings;
    if (!readings.auto) return;
    const on = readings.autoOn;
    // The turn-on question names the slot looked at first.
    const asked = () => ({
      openScene: { projectId: readings.project, scene: this.editor.scene },
      editor: this.editor,
      lookedAt: slot ? { projectId: readings.project, slotId: slot.id } : null,
    });
    const again = async () => {
      await readings.readAuto();
      this.update();
    };
    const toggle = h('button.link', {
      onclick: () => busy(toggle, 'Auto-generation', parts.errors, async () => {
        if (on) await plugins.setEnabled(AUTO_PACKAGE, false);
        else await turnAutoGenerationOn(asked());
        await again();
      }),
    }, on ? 'Turn off' : 'Turn on');
    const pause = readings.pause;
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
              await resumeAutoGeneration(asked());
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

  // What the panel of `node` draws: 'reading' until the host has said which slots the project
  // has, 'slot' for a node with a slot or a draft of one, else 'request …' (requestKey) for a
  // node without. The panel is drawn again when it changes.
  kindOf(node) {
    const readings = this.readings;
    if (!readings.read) return 'reading';
    if (readings.slotOf(node.id) || readings.drafts.has(node.id)) return 'slot';
    return `request ${this.requestKey(node) ?? 'none'}`;
  }

  // What a node without a slot shows of a free request for it (see placeholderOf): its state and
  // request, or null for none; the panel is drawn again when it changes.
  requestKey(node) {
    const reading = this.readings.placeholderOf(node);
    if (!reading) return null;
    return `${reading.state} ${reading.requestId || ''}${reading.state === 'result' ? ` ${this.resultWait(reading)}` : ''}`;
  }

  // What a node whose request's result came says while the result is not on it yet.
  resultWait(reading) {
    return resultWaitSentence(this.board.placement.waitOf(reading.requestId));
  }

  // The panel of a node that stands for a free request (a placeholder of the Generate panel):
  // running with Cancel (whatever window sent it), its result on its way, or failed,
  // interrupted, cancelled or never sent with Retry and Remove. Null for any other node.
  requestPanel(node, errors) {
    const readings = this.readings;
    const reading = readings.placeholderOf(node);
    if (!reading) return null;
    if (reading.state === 'running') {
      const cancel = h('button', {
        onclick: () => busy(cancel, 'Cancel', errors, async () => {
          const now = readings.placeholderOf(recordOf(this.editor.scene.nodes, node.id) || node);
          if (now && now.state === 'running' && now.requestId) await cancelRequest(now.requestId);
          readings.soon();
        }),
      }, 'Cancel');
      return h('div.slot-request', { dataset: { state: 'running' } },
        h('p', {}, 'Generating…'),
        reading.requestId ? h('div.actions', cancel) : null);
    }
    if (reading.state === 'result') {
      return h('div.slot-request', { dataset: { state: 'result' } }, h('p', {}, this.resultWait(reading)));
    }
    const retry = h('button.primary', {
      onclick: () => busy(retry, 'Retry', errors, async () => {
        try {
          await retryPlaceholder(this.editor, node.id);
        } finally {
          readings.soon();
        }
      }),
    }, 'Retry');
    const remove = h('button.danger', {
      onclick: () => busy(remove, 'Remove', errors, () => this.editor.apply({ type: 'node.delete', nodeId: node.id })),
    }, 'Remove');
    const said = {
      interrupted: 'This request was interrupted: the program stopped before its result came. Retry sends it again (paid).',
      cancelled: `${cancelledSentence(reading.paid)} Retry sends it${reading.paid ? ' again' : ''} (paid).`,
      unsent: 'This request was not sent: nothing was paid. Retry sends it (paid).',
    }[reading.state] || `This request failed: ${describeError(reading.error).sentence}`;
    return h('div.slot-request', { dataset: { state: reading.state } },
      h('p', {}, said),
      reading.state === 'failed' ? h('small.error-details', {}, reading.error) : null,
      h('div.actions', retry, remove));
  }
}

// The list of a slot's inputs, or what connecting some would do.
function inputList(inputs) {
  return inputs.length
    ? h('ul.slot-inputs', inputs.map((input) => h('li', { className: input.media || input.text != null ? '' : 'blocking' },
      input.title, input.media ? ` · ${input.media.kind}` : input.text != null ? ' · text, added to the prompt' : ' · no media yet (blocks the slot)')))
    : h('p.muted', {}, 'No inputs: connect media nodes into this one to give it their media, and notes or prompts to add their text to its prompt.');
}
