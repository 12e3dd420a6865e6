// A model's parameters as a form, read from its contract: the default operation's
// `request_schema` (a JSON Schema object) says each parameter's type, range, choices and
// default; `ui_schema.parameters` may name, label and order them. Nothing here touches the
// page, so all of it is tested under Node; web/lib/parameters-view.js draws the form.
//
//   defaultOperation(contract) -> the operation marked default, else the first, else null.
//   parameterFields(operation) -> fields, one per parameter a person may set:
//     {name, label, hint, kind, default?, minimum?, maximum?, options?, required}
//     kind: 'integer' | 'number' | 'boolean' | 'choice' | 'text' | 'json'. A shape the form
//     cannot draw (objects, lists, alternatives) is 'json': a text that must read as JSON.
//   formTexts(fields, parameters) -> {name: text or boolean}: what the form shows for the
//     stored parameters (a choice's text is its option's key).
//   readParameters(fields, texts) -> {values, errors}: the parameters to send (a blank field is
//     left out, so the model's default applies) and, by name, a sentence for each refused one.
//   priceText(pricing) -> a line such as "0.04 USD per image", or null when there is no price.

// Members that the request builder fills itself (the model, the prompt and the media) or that
// carry a conversation: never parameters of the form.
const FILLED_BY_HOST = new Set([
  'model', 'prompt', 'input', 'messages', 'contents', 'instances',
  'image_url', 'images', 'extra_images', 'first_image_url', 'image_urls', 'ingredients_images', 'Ingredients_images',
  'video_url', 'videos', 'extra_videos', 'audio_url', 'audios', 'extra_audios',
]);

function objectOr(value, fallback = null) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

export function defaultOperation(contract) {
  const operations = objectOr(contract) && Array.isArray(contract.operations) ? contract.operations : [];
  return operations.find((operation) => objectOr(operation) && operation.default === true) || operations.find(objectOr) || null;
}

// "num_inference_steps" -> "Num inference steps"; "aspectRatio" -> "Aspect ratio".
export function labelOf(name) {
  const words = String(name).replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').trim().toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The one type of a schema ("integer" of ["integer", "null"]), or null.
function typeOf(schema) {
  const types = (Array.isArray(schema.type) ? schema.type : [schema.type]).filter((type) => typeof type === 'string' && type !== 'null');
  return types.length === 1 ? types[0] : null;
}

function fieldOf(name, schema, required, ui) {
  const field = {
    name,
    label: (typeof ui.label === 'string' && ui.label) || (typeof ui.title === 'string' && ui.title) ||
      (typeof schema.title === 'string' && schema.title) || labelOf(name),
    hint: (typeof ui.description === 'string' && ui.description) || (typeof schema.description === 'string' ? schema.description : ''),
    required,
  };
  if (schema.default !== undefined) field.default = schema.default;
  const type = typeOf(schema);
  if (Array.isArray(schema.enum) && schema.enum.length) {
    field.kind = 'choice';
    field.options = schema.enum.map((value) => ({ key: JSON.stringify(value), value, label: typeof value === 'string' ? value : JSON.stringify(value) }));
  } else if (type === 'integer' || type === 'number') {
    field.kind = type;
    const bound = (inclusive, exclusive, step) => (typeof schema[inclusive] === 'number' ? schema[inclusive]
      : typeof schema[exclusive] === 'number' ? schema[exclusive] + step : undefined);
    const step = type === 'integer' ? 1 : 0;
    const minimum = bound('minimum', 'exclusiveMinimum', step);
    const maximum = bound('maximum', 'exclusiveMaximum', -step);
    if (minimum !== undefined) field.minimum = minimum;
    if (maximum !== undefined) field.maximum = maximum;
    // An exclusive bound of a number cannot be reached: it is checked as such.
    if (type === 'number' && typeof schema.exclusiveMinimum === 'number') field.aboveMinimum = true;
    if (type === 'number' && typeof schema.exclusiveMaximum === 'number') field.belowMaximum = true;
  } else if (type === 'boolean') {
    field.kind = 'boolean';
  } else if (type === 'string' && !schema.oneOf && !schema.anyOf) {
    field.kind = 'text';
    if (typeof schema.maxLength === 'number') field.maxLength = schema.maxLength;
  } else {
    field.kind = 'json';
    if (type === 'object' || type === 'array') field.jsonType = type;
  }
  return field;
}

export function parameterFields(operation) {
  const op = objectOr(operation, {});
  const schema = objectOr(op.request_schema, {});
  const properties = objectOr(schema.properties, {});
  const required = new Set(Array.isArray(schema.required) ? schema.required : []);
  const uiEntries = objectOr(op.ui_schema) && Array.isArray(op.ui_schema.parameters) ? op.ui_schema.parameters.filter(objectOr) : [];
  const ui = new Map(uiEntries.filter((entry) => typeof entry.name === 'string').map((entry) => [entry.name, entry]));
  const shown = (name) => !FILLED_BY_HOST.has(name) && !(ui.has(name) && ui.get(name).hidden === true);
  // The ui schema's order first, then the schema's own.
  const names = [...ui.keys(), ...Object.keys(properties)].filter((name, index, all) => all.indexOf(name) === index);
  return names.filter(shown).map((name) => {
    const entry = ui.get(name) || {};
    return fieldOf(name, objectOr(properties[name], objectOr(entry.schema, {})), required.has(name), entry);
  });
}

export function formTexts(fields, parameters) {
  const stored = objectOr(parameters, {});
  const texts = {};
  for (const field of fields) {
    const has = Object.prototype.hasOwnProperty.call(stored, field.name);
    const value = stored[field.name];
    if (field.kind === 'boolean') {
      texts[field.name] = has ? value === true : field.default === true;
    } else if (!has) {
      texts[field.name] = '';
    } else if (field.kind === 'choice') {
      const key = JSON.stringify(value);
      texts[field.name] = field.options.some((option) => option.key === key) ? key : '';
    } else if (field.kind === 'json') {
      texts[field.name] = JSON.stringify(value, null, 2);
    } else {
      texts[field.name] = typeof value === 'string' ? value : JSON.stringify(value);
    }
  }
  return texts;
}

function rangeText(field) {
  const whole = field.kind === 'integer' ? 'a whole number' : 'a number';
  const { minimum, maximum } = field;
  const low = field.aboveMinimum ? `above ${minimum}` : `of at least ${minimum}`;
  const high = field.belowMaximum ? `below ${maximum}` : `of at most ${maximum}`;
  if (minimum !== undefined && maximum !== undefined) {
    return field.aboveMinimum || field.belowMaximum ? `${whole} ${low} and ${high.replace(/^of /, '')}` : `${whole} from ${minimum} to ${maximum}`;
  }
  if (minimum !== undefined) return `${whole} ${low}`;
  if (maximum !== undefined) return `${whole} ${high}`;
  return whole;
}

function readOne(field, text) {
  switch (field.kind) {
    case 'boolean':
      return { value: text === true };
    case 'choice': {
      const option = field.options.find((item) => item.key === text);
      return option ? { value: option.value } : { error: `${field.label} must be one of ${field.options.map((item) => item.label).join(', ')}.` };
    }
    case 'integer':
    case 'number': {
      const number = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(text) ? Number(text) : NaN;
      const fits = Number.isFinite(number) && (field.kind !== 'integer' || Number.isInteger(number)) &&
        (field.minimum === undefined || (field.aboveMinimum ? number > field.minimum : number >= field.minimum)) &&
        (field.maximum === undefined || (field.belowMaximum ? number < field.maximum : number <= field.maximum));
      return fits ? { value: number } : { error: `${field.label} must be ${rangeText(field)}.` };
    }
    case 'json': {
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        return { error: `${field.label} must be written as JSON.` };
      }
      const kind = Array.isArray(value) ? 'array' : value === null ? 'null' : typeof value;
      if (field.jsonType && kind !== field.jsonType) {
        return { error: `${field.label} must be a JSON ${field.jsonType === 'array' ? 'list [ … ]' : 'object { … }'}.` };
      }
      return { value };
    }
    default:
      if (field.maxLength !== undefined && text.length > field.maxLength) {
        return { error: `${field.label} must be at most ${field.maxLength} characters long.` };
      }
      return { value: text };
  }
}

export function readParameters(fields, texts) {
  const given = objectOr(texts, {});
  const values = {};
  const errors = {};
  for (const field of fields) {
    const raw = given[field.name];
    if (field.kind === 'boolean') {
      const on = raw === true;
      // A switch left at the model's default sends nothing.
      if (field.default === undefined ? on : on !== (field.default === true)) values[field.name] = on;
      continue;
    }
    const text = typeof raw === 'string' ? (field.kind === 'text' || field.kind === 'json' ? raw : raw.trim()) : '';
    if (!text.trim()) {
      if (field.required && field.default === undefined) errors[field.name] = `${field.label} is needed.`;
      continue;
    }
    const { value, error } = readOne(field, text);
    if (error) errors[field.name] = error;
    else values[field.name] = value;
  }
  return { values, errors };
}

function amountText(value) {
  return typeof value === 'number' ? String(Math.round(value * 1e6) / 1e6) : typeof value === 'string' && value.trim() ? value.trim() : null;
}

const AMOUNT_KEYS = ['price', 'amount', 'cost', 'credits', 'unit_price', 'unitPrice', 'price_per_unit', 'per_request', 'per_image', 'per_second', 'per_call'];

export function priceText(pricing) {
  const plain = amountText(pricing);
  if (plain !== null) return plain;
  const entry = objectOr(pricing);
  if (!entry) return null;
  const key = AMOUNT_KEYS.find((name) => amountText(entry[name]) !== null);
  if (key) {
    const currency = ['currency', 'unit_currency'].map((name) => entry[name]).find((item) => typeof item === 'string' && item.trim());
    const unit = ['unit', 'billing_unit', 'per'].map((name) => entry[name]).find((item) => typeof item === 'string' && item.trim()) ||
      (key.startsWith('per_') ? key.slice(4) : null);
    const base = key === 'credits' && !currency ? `${amountText(entry[key])} credits` : `${amountText(entry[key])}${currency ? ` ${currency.trim()}` : ''}`;
    return unit ? `${base} per ${unit.trim()}` : base;
  }
  // Some other shape: its plain members, as they are.
  const parts = Object.entries(entry).filter(([, value]) => amountText(value) !== null || typeof value === 'boolean')
    .map(([name, value]) => `${labelOf(name)}: ${typeof value === 'boolean' ? (value ? 'yes' : 'no') : amountText(value)}`);
  return parts.length ? parts.join(' · ') : null;
}
