// The generation panel: a model from the catalog (or the host's choice), its parameters and
// price, a free prompt, `pelm.test.invoke` with live progress, and the result on a node of its
// own (no slot). The node is made on the open canvas when the request starts and shows it
// running; the result goes to that project and node even when another project is open by then.
// The request in flight is also written to local storage for the prompt-follower window. The
// prompt and the state shown belong to the project open: another project shows its own, and the
// prompt typed is kept in that project's draft (editor.js keepTyped), so that a crash loses none
// of it.
import { EVENTS, on, promptFollowerWindow } from '../lib/api.js';
import { busy, clearError, errorLine, h, refusal, replace, reportError } from '../lib/dom.js';
import { newId } from '../lib/format.js';
import { cancelRequest, placeholderNode, runRequest, watchRequests } from '../canvas/generation-results.js';
import { placeNode } from '../canvas/placement.js';
import { highestZ } from '../canvas/scene.js';
import { loadModelBundle, modelBundle } from '../lib/model-bundle.js';
import { ModelPicker } from '../lib/model-picker.js';

export const FOLLOW_KEY = 'pelm.generation.current';
const KINDS = ['image', 'video', 'audio', 'text'];

export function publishFollow(request) {
  try {
    localStorage.setItem(FOLLOW_KEY, JSON.stringify({ ...request, at: Date.now() }));
  } catch {
    // Local storage may be unavailable; the follower window then shows nothing.
  }
}

export class GenerationPanel {
  constructor(canvasTab) {
    this.canvasTab = canvasTab;
    this.errors = errorLine();
    this.kind = h('select', { name: 'kind', onchange: () => this.picker.capabilityChanged() }, KINDS.map((kind) => h('option', { value: kind }, kind)));
    const reload = h('button', { type: 'button', title: 'Reload the catalog', onclick: () => this.loadModels(true) }, '↻');
    this.picker = new ModelPicker({ name: 'model', capability: () => this.kind.value, onChange: () => this.modelChosen(), beside: reload });
    this.prompt = h('textarea', {
      name: 'prompt', rows: 6, placeholder: 'Describe what to generate',
      oninput: () => this.canvasTab.editor.typedChanged(),
    });
    // The second click of a double-click is the same press: a quick answer may have ended the
    // first one's request already, and Generate pressed again is paid again.
    this.run = h('button.primary', { type: 'submit', onclick: (event) => { if (event.detail > 1) event.preventDefault(); } }, 'Generate');
    this.cancel = h('button', {
      type: 'button', hidden: true, dataset: { cancel: '' },
      onclick: () => busy(this.cancel, 'Cancel', this.errors, () => this.cancelled()),
    }, 'Cancel');
    this.progress = h('progress', { max: 100, value: 0, hidden: true });
    this.state = h('p.generation-state');
    this.result = h('div.generation-result');
    this.element = h('aside.generation-panel',
      h('h2', {}, 'Generate'),
      h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          // One ask at a time: a press while one is prepared or sent is the same ask.
          if (this.asking) return;
          this.asking = true;
          busy(this.run, 'Generation', this.errors, () => this.generate()).finally(() => { this.asking = false; });
        },
      },
      h('label', {}, 'Kind', this.kind),
      this.picker.element,
      h('label', {}, 'Prompt', this.prompt),
      h('div.actions', this.run, h('button', { type: 'button', onclick: () => promptFollowerWindow.open().catch((error) => reportError('Follower window', error)) }, 'Follow in window'), this.cancel)),
      this.progress, this.state, this.errors, this.result);
    this.prompts = new Map(); // project id -> the prompt written for it
    this.shownProject = null;
    on(EVENTS.generationProgress, (report) => this.progressed(report));
    // A Retry of the failed request's node (its panel's) that brought its result: not failed now.
    watchRequests((what) => {
      if (what === 'answer') this.retriedAfterFailure();
    });
  }

  // Once the node of the request that failed shows a result, the panel says so and "failed" goes.
  retriedAfterFailure() {
    if (!this.current || this.current.state !== 'failed' || !this.origin) return;
    const editor = this.canvasTab.editor;
    if (!editor.record || editor.projectId !== this.origin.projectId) return;
    const node = editor.scene.nodes.find((item) => item.id === this.origin.nodeId);
    const data = node && node.data;
    if (!data || !data.generation || data.pending || data.failed) return;
    this.progress.value = 100;
    this.state.textContent = 'completed after a retry';
    this.follow({ state: 'completed', percent: 100, error: null });
    clearError('Generation', this.errors);
  }

  // ↻: the catalog and the contracts fetched again.
  async loadModels(force) {
    await busy(null, 'Model catalog', this.errors, async () => {
      await loadModelBundle({ force });
      const state = modelBundle();
      if (state.state === 'failed') throw new Error(state.error);
    });
  }

  // The kind follows the chosen model's type.
  modelChosen() {
    const model = (modelBundle().bundle?.models || []).find((item) => item.id === this.picker.model);
    const type = model && typeof model.model_type === 'string' ? model.model_type.toLowerCase() : '';
    const kind = KINDS.find((item) => type.includes(item));
    if (kind && kind !== this.kind.value) {
      this.kind.value = kind;
      this.picker.capabilityChanged();
    }
  }

  // The prompt typed is a part of the shown project's draft (the editor is made after this panel,
  // and shows a project first after it is made).
  keepTyped(editor) {
    if (this.keeping) return;
    this.keeping = true;
    editor.keepTyped('generate', {
      read: () => (this.shownProject && this.shownProject === editor.projectId ? this.prompt.value : ''),
      restore: (text) => {
        if (typeof text !== 'string' || this.shownProject !== editor.projectId) return;
        this.prompt.value = text;
      },
      label: () => 'the Generate panel’s prompt',
    });
  }

  // Another project is shown: its own prompt, and no state of another project's request.
  projectShown(projectId) {
    this.keepTyped(this.canvasTab.editor);
    if (projectId === this.shownProject) return;
    if (this.shownProject !== null) this.prompts.set(this.shownProject, this.prompt.value);
    this.shownProject = projectId;
    this.prompt.value = (projectId && this.prompts.get(projectId)) || '';
    const running = this.current && this.current.state !== 'completed' && this.current.state !== 'failed' &&
      this.current.state !== 'cancelled' && !this.cancel.hidden;
    const own = this.origin && this.origin.projectId === projectId;
    if (running && own) return;
    this.progress.hidden = !running;
    this.state.textContent = running ? 'Generating for another project…' : '';
    replace(this.result);
    delete this.element.dataset.result;
    clearError('Generation', this.errors);
  }

  progressed(report) {
    if (!report || report.requestId !== this.requestId || this.current.state === 'cancelled') return;
    const percent = typeof report.progressPercent === 'number' ? report.progressPercent : null;
    if (percent !== null) this.progress.value = percent;
    this.state.textContent = `${report.state}${percent !== null ? ` · ${Math.round(percent)}%` : ''}`;
    if (report.delta) this.result.append(report.delta);
    this.follow({ state: report.state, percent });
  }

  follow(change) {
    this.current = { ...this.current, ...change };
    publishFollow(this.current);
  }

  async generate() {
    const editor = this.canvasTab.editor;
    const prompt = this.prompt.value.trim();
    const kind = this.kind.value;
    if (!prompt) throw refusal('Write a prompt first: nothing was sent.');
    const { values: parameters, errors } = this.picker.read();
    const refused = Object.values(errors)[0];
    if (refused) throw refusal(`Nothing was sent: ${refused}`);
    const model = await this.picker.runModel();
    this.requestId = newId('gen');
    this.current = { requestId: this.requestId, model, kind, prompt, state: 'starting', percent: 0 };
    publishFollow(this.current);
    this.progress.hidden = false;
    this.progress.value = 0;
    this.state.textContent = 'starting';
    replace(this.result);
    delete this.element.dataset.result;
    // The request belongs to the project open now: a node there shows it until its result.
    let origin = null;
    if (editor.record) {
      const clean = !editor.dirty;
      const node = placeNode(editor.scene.nodes, placeholderNode({ prompt, model, kind }, editor.view.centre(), highestZ(editor.scene) + 1, this.requestId));
      await editor.apply({ type: 'node.create', node });
      // A canvas with nothing unsaved stays so: the node is saved, and its result finds it there.
      if (clean) await editor.save();
      origin = { projectId: editor.projectId, sceneId: editor.scene.id, nodeId: node.id };
    }
    this.origin = origin;
    this.cancel.hidden = false;
    try {
      const { outcome, cancelled } = await runRequest({
        requestId: this.requestId, origin, editor, parameters,
        details: { model, kind, prompt, slotId: null, media: [] },
      });
      if (!outcome) {
        // Cancelled, here or in another window.
        this.state.textContent = cancelled === 'before' ? 'cancelled before it was sent' : 'cancelled after it was sent (paid)';
        this.follow({ state: 'cancelled' });
        return;
      }
      this.progress.value = 100;
      this.state.textContent = 'completed';
      this.follow({ state: 'completed', percent: 100 });
      this.result.append(h('p', {}, outcome.road === 'store' ? 'Stored in the project it was asked for.'
        : outcome.road === 'show' ? 'Open a project to place results on its canvas.'
          : outcome.road === 'gone' ? 'Its project was deleted meanwhile: the result was not placed.' : 'Placed on the canvas.'));
      if (outcome.road !== 'gone') this.element.dataset.result = 'placed';
    } catch (error) {
      this.state.textContent = 'failed';
      this.follow({ state: 'failed', error: String(error) });
      throw error;
    } finally {
      this.cancel.hidden = true;
    }
  }

  // Cancels the request; the host says whether it had left (paid for) or had ended already, and
  // the page says so. A cancelled request's answer is dropped, and its placeholder goes when it
  // is still on the open canvas.
  async cancelled() {
    const requestId = this.requestId;
    const answer = await cancelRequest(requestId);
    if (!answer || !answer.cancelled || requestId !== this.requestId) return;
    this.cancel.hidden = true;
    this.state.textContent = answer.paid ? 'cancelled after it was sent (paid)' : 'cancelled before it was sent';
    this.follow({ state: 'cancelled' });
    const editor = this.canvasTab.editor;
    const origin = this.origin;
    if (origin && editor.projectId === origin.projectId) {
      const node = editor.scene.nodes.find((item) => item.id === origin.nodeId);
      if (node && node.data && node.data.pending && node.data.requestId === requestId) {
        editor.apply({ type: 'node.delete', nodeId: node.id }).catch((error) => reportError('Cancel', error));
      }
    }
  }
}
