// A model picker with the chosen model's parameters and price, as the Generate panel and the
// slot panel show them: "Choose for me" and the catalog's models by name (from the model
// metadata bundle, web/lib/model-bundle.js), the form of the model's parameters
// (web/lib/parameters-form.js) and the price its contract gives. With "Choose for me" the host
// says which model it would run, and that model's form and price are shown.
//
//   const picker = new ModelPicker({name, capability: () => 'image', model, parameters, onChange});
//   picker.element; picker.model ('' for "Choose for me"); picker.read() -> {values, errors}
//   (errors shown beside their fields); await picker.runModel() -> the model id a run sends;
//   picker.capabilityChanged(); picker.stop().
import { models } from './api.js';
import { h, replace } from './dom.js';
import { describeError } from './messages.js';
import { contractOf, loadModelBundle, modelBundle, modelChoices, modelName, onModelBundle, startModelBundle } from './model-bundle.js';
import { defaultOperation, formTexts, parameterFields, priceText, readParameters } from './parameters-form.js';

function isLoading(state) {
  return state.state === 'loading' || state.state === 'idle';
}

// What the picker says while the catalog is not there.
function emptyText(state) {
  if (isLoading(state)) return 'Loading the models…';
  if (state.state === 'failed') return 'The models could not be loaded';
  return 'No models';
}

// What the line under the picker says when there are no models: the list reads only "No models"
// (a longer text would be cut at a narrow panel's width), and here it says what to do.
const NO_MODELS_NOTE = 'Log in under Settings to load the models.';

export class ModelPicker {
  // `beside`: an element shown beside the select (such as a reload button), or null.
  constructor({ name, capability, model = '', parameters = {}, onChange = () => {}, beside = null }) {
    this.name = name;
    this.capability = capability;
    this.chosen = model;
    this.parameters = parameters && typeof parameters === 'object' ? { ...parameters } : {};
    this.onChange = onChange;
    this.select = h('select', { name, onchange: () => this.picked() });
    this.note = h('p.model-note.muted');
    this.form = h('div.parameters');
    this.price = h('p.model-price');
    this.element = h('div.model-picker', h('label', {}, 'Model', beside ? h('div.row', this.select, beside) : this.select),
      this.note, this.form, this.price);
    this.fields = [];
    this.inputs = new Map();
    this.formReady = false;
    this.stopListening = onModelBundle(() => this.render());
    // A picker shown with no bundle looks at the session again (a login may have come from
    // elsewhere, such as the control API): the bundle of a signed-in session is loaded.
    if (modelBundle().state === 'idle' || modelBundle().state === 'signed-out') startModelBundle();
    this.render();
  }

  get model() {
    return this.select.value;
  }

  stop() {
    this.stopListening();
  }

  picked() {
    this.chosen = this.select.value;
    // Another model has other parameters.
    this.parameters = {};
    this.formReady = false;
    this.showModel();
    this.onChange();
  }

  capabilityChanged() {
    if (!this.chosen) this.showModel();
  }

  // The picker's options from the bundle, keeping the choice.
  render() {
    const state = modelBundle();
    const choices = modelChoices(state.bundle);
    const options = [h('option', { value: '' }, choices.length ? 'Choose for me' : emptyText(state))];
    for (const choice of choices) options.push(h('option', { value: choice.id }, choice.name));
    // A model the catalog no longer lists stays chosen, under its id.
    if (this.chosen && !choices.some((choice) => choice.id === this.chosen)) {
      options.push(h('option', { value: this.chosen }, `${this.chosen} (not in the catalog)`));
    }
    replace(this.select, options);
    this.select.value = this.chosen;
    this.select.dataset.state = state.state;
    this.showModel();
  }

  // The model a run uses now: the chosen one, or the host's choice for the capability.
  async runModel() {
    if (this.chosen) return this.chosen;
    const { model } = await models.choose({ capability: this.capability(), model: '' });
    return model;
  }

  async showModel() {
    // What a person typed stays when the form is drawn again.
    if (this.formReady) this.read();
    const state = modelBundle();
    this.asked = (this.asked || 0) + 1;
    const asked = this.asked;
    let shown = this.chosen;
    if (state.state === 'failed') {
      replace(this.note, `${describeError(state.error).sentence} `, h('button.link', { type: 'button', onclick: () => loadModelBundle({ force: true }) }, 'Try again'));
    } else if (!isLoading(state) && !modelChoices(state.bundle).length) {
      replace(this.note, NO_MODELS_NOTE);
    } else {
      replace(this.note);
    }
    if (!shown && modelChoices(state.bundle).length) {
      try {
        shown = (await models.choose({ capability: this.capability(), model: '' })).model;
        if (this.asked !== asked) return;
        replace(this.note, 'Chosen for you: ', h('strong', {}, modelName(state.bundle, shown)));
      } catch (error) {
        if (this.asked !== asked) return;
        replace(this.note, describeError(error).sentence);
        shown = '';
      }
    }
    if (this.asked !== asked) return;
    this.showForm(shown ? contractOf(state.bundle, shown) : null, shown);
  }

  showForm(contract, model) {
    // Without the model's contract the form is not drawn, and the parameters stay as given.
    this.formReady = !!contract;
    const operation = defaultOperation(contract);
    this.fields = parameterFields(operation);
    const texts = formTexts(this.fields, this.parameters);
    this.inputs = new Map();
    // Drawn as the settings forms are (web/lib/settings-form.js), and styled alike.
    const rows = this.fields.map((field) => {
      const input = fieldInput(field, texts[field.name]);
      input.addEventListener(field.kind === 'boolean' || field.kind === 'choice' ? 'change' : 'input', () => {
        this.markError(field.name, null);
        this.onChange();
      });
      this.inputs.set(field.name, input);
      const hint = field.hint ? h('span.hint', {}, field.hint) : null;
      const problem = h('span.field-error', { hidden: true, role: 'alert' });
      return field.kind === 'boolean'
        ? h('label.check.field', { dataset: { parameter: field.name } }, input, h('span', {}, field.label), hint, problem)
        : h('label.field', { dataset: { parameter: field.name } }, h('span', {}, field.label), input, hint, problem);
    });
    replace(this.form, rows.length ? h('details.parameters-box', { open: Object.keys(this.parameters).length > 0 },
      h('summary', {}, `Parameters (${rows.length})`), h('div.settings-form', rows)) : null);
    const listed = (modelBundle().bundle?.models || []).find((entry) => entry && entry.id === model);
    const price = (contract && priceText(contract.pricing)) || (listed && priceText(listed.pricing)) || null;
    replace(this.price, price ? [h('strong', {}, 'Price: '), price, ` (${modelName(modelBundle().bundle, model)})`] : null);
    this.price.hidden = !price;
  }

  markError(name, sentence) {
    const input = this.inputs.get(name);
    const row = input && input.closest('.field');
    if (!row) return;
    row.classList.toggle('invalid', !!sentence);
    const line = row.querySelector(':scope > .field-error');
    line.textContent = sentence || '';
    line.hidden = !sentence;
  }

  // The parameters as the form holds them; refused ones are marked beside their fields.
  read() {
    // Until the form is drawn, the parameters are the ones given.
    if (!this.formReady) return { values: { ...this.parameters }, errors: {} };
    const texts = {};
    for (const [name, input] of this.inputs) texts[name] = input.type === 'checkbox' ? input.checked : input.value;
    const read = readParameters(this.fields, texts);
    for (const field of this.fields) this.markError(field.name, read.errors[field.name] || null);
    // Parameters the form does not draw are kept as they are.
    const values = Object.fromEntries(Object.entries(this.parameters).filter(([name]) => !this.fields.some((field) => field.name === name)));
    Object.assign(values, read.values);
    if (!Object.keys(read.errors).length) this.parameters = values;
    return { values, errors: read.errors };
  }
}

function fieldInput(field, text) {
  const name = `parameter-${field.name}`;
  switch (field.kind) {
    case 'boolean':
      return h('input', { type: 'checkbox', name, checked: text === true });
    case 'choice': {
      const placeholder = field.default !== undefined ? `Model default (${typeof field.default === 'string' ? field.default : JSON.stringify(field.default)})` : 'Model default';
      const select = h('select', { name }, h('option', { value: '' }, placeholder),
        field.options.map((option) => h('option', { value: option.key }, option.label)));
      select.value = text;
      return select;
    }
    case 'json':
      return h('textarea', { name, rows: 3, spellcheck: false, value: text, placeholder: field.default !== undefined ? JSON.stringify(field.default) : 'JSON' });
    default: {
      const numeric = field.kind === 'integer' || field.kind === 'number';
      return h('input', {
        name, value: text, inputMode: numeric ? (field.kind === 'integer' ? 'numeric' : 'decimal') : undefined,
        placeholder: field.default !== undefined ? `Model default: ${typeof field.default === 'string' ? field.default : JSON.stringify(field.default)}` : '',
      });
    }
  }
}
