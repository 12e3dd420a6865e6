// The generation panel: a model from the catalog, a prompt, `pelm.test.invoke` with live
// progress, and the result placed on the open canvas. The request in flight is also written to
// local storage for the prompt-follower window.
import { EVENTS, assets, models, on, promptFollowerWindow } from '../lib/api.js';
import { busy, errorLine, h, replace, reportError } from '../lib/dom.js';
import { newId } from '../lib/format.js';
import { collectResult, fileNameOf, parseDataUrl } from '../lib/generation-result.js';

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
    this.models = h('select', { name: 'model', onchange: () => this.modelChosen() });
    this.kind = h('select', { name: 'kind' }, KINDS.map((kind) => h('option', { value: kind }, kind)));
    this.prompt = h('textarea', { name: 'prompt', rows: 6, placeholder: 'Describe what to generate' });
    this.run = h('button.primary', { type: 'submit' }, 'Generate');
    this.progress = h('progress', { max: 100, value: 0, hidden: true });
    this.state = h('p.generation-state');
    this.result = h('div.generation-result');
    this.element = h('aside.generation-panel',
      h('h2', {}, 'Generate'),
      h('form.stack', {
        onsubmit: (event) => {
          event.preventDefault();
          busy(this.run, 'Generation', this.errors, () => this.generate());
        },
      },
      h('label', {}, 'Model', h('div.row', this.models, h('button', { type: 'button', title: 'Reload the catalog', onclick: () => this.loadModels(true) }, '↻'))),
      h('label', {}, 'Kind', this.kind),
      h('label', {}, 'Prompt', this.prompt),
      h('div.actions', this.run, h('button', { type: 'button', onclick: () => promptFollowerWindow.open().catch((error) => reportError('Follower window', error)) }, 'Follow in window'))),
      this.progress, this.state, this.errors, this.result);
    this.catalog = [];
    on(EVENTS.generationProgress, (report) => this.progressed(report));
    this.loadModels(false);
  }

  async loadModels(force) {
    await busy(null, 'Model catalog', this.errors, async () => {
      try {
        this.catalog = await models.list({ force });
      } catch (error) {
        // Not logged in yet is a state, not a failure.
        if (!/not_authenticated/.test(String(error))) throw error;
        this.catalog = [];
      }
      if (!this.catalog.length) {
        replace(this.models, h('option', { value: '' }, 'No models (log in under Settings)'));
        return;
      }
      replace(this.models, this.catalog.map((model) => h('option', { value: model.id }, model.display_name || model.id)));
      this.modelChosen();
    });
  }

  modelChosen() {
    const model = this.catalog.find((item) => item.id === this.models.value);
    const type = model && typeof model.model_type === 'string' ? model.model_type.toLowerCase() : '';
    const kind = KINDS.find((item) => type.includes(item));
    if (kind) this.kind.value = kind;
  }

  progressed(report) {
    if (!report || report.requestId !== this.requestId) return;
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
    const model = this.models.value;
    const prompt = this.prompt.value.trim();
    if (!model) throw new Error('Choose a model');
    if (!prompt) throw new Error('Write a prompt');
    this.requestId = newId('gen');
    this.current = { requestId: this.requestId, model, kind: this.kind.value, prompt, state: 'starting', percent: 0 };
    publishFollow(this.current);
    this.progress.hidden = false;
    this.progress.value = 0;
    this.state.textContent = 'starting';
    replace(this.result);
    try {
      const answer = await models.testInvoke({
        model, kind: this.kind.value, prompt, requestId: this.requestId, parameters: {}, media: [],
      });
      this.progress.value = 100;
      this.state.textContent = 'completed';
      this.follow({ state: 'completed', percent: 100 });
      if (editor.record) await this.place(editor, answer.response, prompt);
      else this.result.append(h('p.muted', {}, 'Open a project to place results on its canvas.'));
      this.element.dataset.result = 'placed';
    } catch (error) {
      this.state.textContent = 'failed';
      this.follow({ state: 'failed', error: String(error) });
      throw error;
    }
  }

  // Puts the answer's stored asset on the canvas; failing that, imports every media URL of the
  // answer as an asset of the project; an answer with text only becomes a note.
  async place(editor, response, prompt) {
    const centre = editor.view.centre();
    // The host has usually stored the answer's media already and names the asset.
    if (response && typeof response.assetId === 'string') {
      const stored = await assets.get(response.assetId);
      if (stored) {
        await editor.placeAsset(stored, centre);
        this.result.append(h('p', {}, `Placed ${stored.name} on the canvas.`));
        return;
      }
    }
    const { urls, texts } = collectResult(response);
    let offset = 0;
    for (const url of urls) {
      const name = fileNameOf(url, `generated-${this.kind.value}`);
      const data = parseDataUrl(url);
      const asset = data
        ? await assets.import({ name, mime: data.mime, base64: data.base64, projectId: editor.projectId })
        : await assets.importRemote({ url, name, projectId: editor.projectId });
      await editor.placeAsset(asset, { x: centre.x + offset, y: centre.y + offset });
      offset += 40;
    }
    if (!urls.length) {
      const text = texts.join('\n\n') || JSON.stringify(response);
      await editor.addNode('note', centre, { title: prompt.slice(0, 40), data: { text } });
    }
    this.result.append(h('p', {}, urls.length ? `Placed ${urls.length} result(s) on the canvas.` : 'Placed the answer as a note.'));
  }
}
