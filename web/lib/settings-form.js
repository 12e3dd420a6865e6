// Forms built from a package's declared settings (its manifest's contributes.configuration
// entry: properties with type, default, description, minimum and maximum), with the checks
// that refuse a value before it is saved.
//
//   settingFields(properties, rules) -> fields
//     `rules` refine a declared setting by name where the declaration says less than the reader
//     of the values needs: {label, hint, integer, minimum, maximum, options}.
//   validateSettings(fields, values) -> {values, errors}
//     `errors` maps a setting's name (or "" for the whole) to a sentence; empty when valid.
//   settingsForm(fields, initial) -> {element, read(), showErrors(errors)}
//   settingsDiffer(fields, stored, inForce) -> the names whose stored value is not in force.
import { h, replace } from './dom.js';

// "maxConcurrent" -> "Max concurrent".
export function labelOf(name) {
  const words = name.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function settingFields(properties, rules = {}) {
  const declared = properties && typeof properties === 'object' ? properties : {};
  return Object.entries(declared).map(([name, setting]) => {
    const rule = rules[name] || {};
    const field = {
      name,
      label: rule.label || labelOf(name),
      hint: rule.hint || (typeof setting.description === 'string' ? setting.description : ''),
      default: setting.default,
    };
    if (setting.type === 'boolean') {
      field.kind = 'boolean';
    } else if (setting.type === 'number' || setting.type === 'integer') {
      field.kind = 'number';
      field.integer = setting.type === 'integer' || rule.integer === true;
      field.minimum = rule.minimum ?? (typeof setting.minimum === 'number' ? setting.minimum : undefined);
      field.maximum = rule.maximum ?? (typeof setting.maximum === 'number' ? setting.maximum : undefined);
    } else if (setting.type === 'array') {
      field.kind = 'choices';
      field.options = rule.options ||
        (Array.isArray(setting.default) ? setting.default.filter((item) => typeof item === 'string') : []);
    } else {
      field.kind = 'text';
    }
    return field;
  });
}

function rangeText(field) {
  const whole = field.integer ? 'a whole number' : 'a number';
  const { minimum, maximum } = field;
  if (minimum !== undefined && maximum !== undefined) return `${whole} from ${minimum} to ${maximum}`;
  if (minimum !== undefined) return `${whole} of at least ${minimum}`;
  if (maximum !== undefined) return `${whole} of at most ${maximum}`;
  return whole;
}

function checkValue(field, value) {
  switch (field.kind) {
    case 'boolean':
      return typeof value === 'boolean' ? null : `${field.label} must be on or off.`;
    case 'number': {
      const fits = typeof value === 'number' && Number.isFinite(value) &&
        (!field.integer || Number.isSafeInteger(value)) &&
        (field.minimum === undefined || value >= field.minimum) &&
        (field.maximum === undefined || value <= field.maximum);
      return fits ? null : `${field.label} must be ${rangeText(field)}.`;
    }
    case 'choices':
      return Array.isArray(value) && value.every((item) => typeof item === 'string')
        ? null : `${field.label} must be a list chosen from: ${field.options.join(', ')}.`;
    default:
      return typeof value === 'string' ? null : `${field.label} must be text.`;
  }
}

export function validateSettings(fields, values) {
  const errors = {};
  if (values === null || typeof values !== 'object' || Array.isArray(values)) {
    errors[''] = 'The settings must be a set of named values.';
    return { values, errors };
  }
  const byName = new Map(fields.map((field) => [field.name, field]));
  for (const [name, value] of Object.entries(values)) {
    const field = byName.get(name);
    const error = field ? checkValue(field, value) : `“${name}” is not a setting of this package.`;
    if (error) errors[name] = error;
  }
  return { values, errors };
}

export function settingsDiffer(fields, stored, inForce) {
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) return fields.map((field) => field.name);
  const names = new Set([...Object.keys(stored), ...fields.map((field) => field.name)]);
  return [...names].filter((name) => name in stored &&
    JSON.stringify(stored[name]) !== JSON.stringify(inForce ? inForce[name] : undefined));
}

// A value as the in-force summary shows it.
export function shownValue(field, value) {
  if (value === undefined) return '—';
  if (field && field.kind === 'boolean') return value ? 'yes' : 'no';
  if (Array.isArray(value)) return value.length ? value.join(', ') : 'none';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// A number field's text as a value: a number when it reads as one, else the text itself (which
// the check then refuses).
function numberOf(text) {
  const trimmed = String(text).trim();
  const number = trimmed === '' ? NaN : Number(trimmed);
  return Number.isNaN(number) ? trimmed : number;
}

export function settingsForm(fields, initial = {}) {
  const controls = new Map();
  const problems = new Map();
  const rows = fields.map((field) => {
    const value = initial[field.name] !== undefined ? initial[field.name] : field.default;
    const problem = h('span.field-error', { hidden: true, role: 'alert' });
    problems.set(field.name, problem);
    let control;
    let row;
    if (field.kind === 'boolean') {
      control = h('input', { type: 'checkbox', name: field.name, checked: value === true });
      row = h('label.check.field', { dataset: { setting: field.name } }, control, h('span', {}, field.label),
        field.hint ? h('span.hint', {}, field.hint) : null, problem);
    } else if (field.kind === 'choices') {
      const options = [...field.options, ...(Array.isArray(value) ? value : []).filter((item) => !field.options.includes(item))];
      const boxes = options.map((option) => h('input', {
        type: 'checkbox', name: `${field.name}`, value: option, checked: Array.isArray(value) && value.includes(option),
      }));
      control = boxes;
      row = h('fieldset.field', { dataset: { setting: field.name } }, h('legend', {}, field.label),
        h('div.choices', boxes.map((box) => h('label.check', {}, box, box.value))),
        field.hint ? h('span.hint', {}, field.hint) : null, problem);
    } else {
      const attributes = field.kind === 'number' ? { type: 'number', step: field.integer ? '1' : 'any' } : {};
      if (field.kind === 'number' && field.minimum !== undefined) attributes.min = String(field.minimum);
      if (field.kind === 'number' && field.maximum !== undefined) attributes.max = String(field.maximum);
      Object.assign(attributes, { name: field.name, value: value === undefined ? '' : String(value) });
      control = h('input', attributes);
      row = h('label.field', { dataset: { setting: field.name } }, h('span', {}, field.label), control,
        field.hint ? h('span.hint', {}, field.hint) : null, problem);
    }
    controls.set(field.name, { field, control, row });
    return row;
  });
  const whole = h('p.field-error', { hidden: true, role: 'alert' });
  return {
    element: h('div.settings-form', rows, whole),
    read() {
      const values = {};
      for (const { field, control } of controls.values()) {
        if (field.kind === 'boolean') values[field.name] = control.checked;
        else if (field.kind === 'choices') values[field.name] = control.filter((box) => box.checked).map((box) => box.value);
        else if (field.kind === 'number') values[field.name] = numberOf(control.value);
        else values[field.name] = control.value;
      }
      return values;
    },
    showErrors(errors) {
      for (const [name, { row }] of controls) {
        const problem = problems.get(name);
        const text = errors[name];
        row.classList.toggle('invalid', !!text);
        problem.hidden = !text;
        problem.textContent = text || '';
      }
      const others = Object.entries(errors).filter(([name]) => !controls.has(name)).map(([, text]) => text);
      replace(whole, others.join(' '));
      whole.hidden = !others.length;
    },
  };
}
