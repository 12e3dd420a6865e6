// A model's parameters form as its contract describes it: fields from the default operation's
// request schema, what a person typed read back as parameters or refused in a sentence, and the
// price line.
import assert from 'node:assert/strict';
import test from 'node:test';

import { defaultOperation, formTexts, parameterFields, priceText, readParameters } from '../../web/lib/parameters-form.js';

const operation = (properties, extra = {}) => ({ operation: 'generate', default: true, request_schema: { type: 'object', properties, ...extra } });

test('the default operation is the one marked so, else the first', () => {
  const a = { operation: 'a' };
  const b = { operation: 'b', default: true };
  assert.equal(defaultOperation({ operations: [a, b] }), b);
  assert.equal(defaultOperation({ operations: [a] }), a);
  assert.equal(defaultOperation({ operations: [] }), null);
  assert.equal(defaultOperation(null), null);
});

test('each schema shape becomes the field that draws it, a shape it cannot draw a JSON field', () => {
  const cases = [
    // [property schema, expected field members]
    [{ type: 'integer', minimum: 1, maximum: 50, default: 20 }, { kind: 'integer', minimum: 1, maximum: 50, default: 20 }],
    [{ type: 'integer', exclusiveMinimum: 0 }, { kind: 'integer', minimum: 1 }],
    [{ type: ['number', 'null'], maximum: 2 }, { kind: 'number', maximum: 2 }],
    [{ type: 'boolean', default: true }, { kind: 'boolean', default: true }],
    [{ type: 'string', enum: ['16:9', '1:1'], default: '1:1' }, { kind: 'choice', default: '1:1' }],
    [{ enum: [512, 1024] }, { kind: 'choice' }],
    [{ type: 'string', maxLength: 10 }, { kind: 'text', maxLength: 10 }],
    [{ type: 'object', properties: { a: {} } }, { kind: 'json', jsonType: 'object' }],
    [{ type: 'array', items: { type: 'string' } }, { kind: 'json', jsonType: 'array' }],
    [{ oneOf: [{ type: 'string' }, { type: 'integer' }] }, { kind: 'json' }],
    [{}, { kind: 'json' }],
  ];
  for (const [schema, want] of cases) {
    const [field] = parameterFields(operation({ x: schema }));
    for (const [key, value] of Object.entries(want)) assert.deepEqual(field[key], value, `${JSON.stringify(schema)} ${key}`);
  }
});

test('the members the host fills are no parameters; the ui schema labels, orders and hides', () => {
  const op = {
    ...operation({ prompt: { type: 'string' }, model: { type: 'string' }, image_url: { type: 'string' }, seed: { type: 'integer', title: 'Seed' }, num_steps: { type: 'integer' }, secret: { type: 'string' } },
      { required: ['num_steps'] }),
    ui_schema: { parameters: [{ name: 'num_steps', label: 'Steps', binding: 'input.steps' }, { name: 'secret', hidden: true }] },
  };
  const fields = parameterFields(op);
  assert.deepEqual(fields.map((field) => [field.name, field.label, field.required]), [['num_steps', 'Steps', true], ['seed', 'Seed', false]]);
  assert.deepEqual(parameterFields({ operation: 'x' }), []);
});

test('what a person typed is read as parameters, blanks left to the model, the rest refused in a sentence', () => {
  const fields = parameterFields(operation({
    steps: { type: 'integer', minimum: 1, maximum: 50 },
    guidance: { type: 'number', exclusiveMinimum: 0 },
    ratio: { enum: ['16:9', '1:1'] },
    size: { enum: [512, 1024] },
    tiled: { type: 'boolean', default: false },
    extra: { type: 'object' },
    style: { type: 'string' },
    seed: { type: 'integer' },
  }, { required: ['seed'] }));
  const cases = [
    [{ steps: '20', guidance: '7.5', ratio: '"1:1"', size: '1024', tiled: true, extra: '{"a":1}', style: ' soft ', seed: '3' },
      { steps: 20, guidance: 7.5, ratio: '1:1', size: 1024, tiled: true, extra: { a: 1 }, style: ' soft ', seed: 3 }, {}],
    [{ steps: '', tiled: false, seed: '0' }, { seed: 0 }, {}],
    [{ steps: '51', guidance: '0', size: '"big"', extra: '[1]', seed: '' }, {}, {
      steps: 'Steps must be a whole number from 1 to 50.',
      guidance: 'Guidance must be a number above 0.',
      size: 'Size must be one of 512, 1024.',
      extra: 'Extra must be a JSON object { … }.',
      seed: 'Seed is needed.',
    }],
    [{ steps: '2.5', extra: '{a:1}', seed: '1e3' }, { seed: 1000 }, {
      steps: 'Steps must be a whole number from 1 to 50.', extra: 'Extra must be written as JSON.',
    }],
  ];
  for (const [texts, values, errors] of cases) {
    assert.deepEqual(readParameters(fields, texts), { values, errors }, JSON.stringify(texts));
  }
});

test('stored parameters are shown in the form and read back unchanged', () => {
  const fields = parameterFields(operation({
    steps: { type: 'integer' }, ratio: { enum: ['16:9', '1:1'] }, tiled: { type: 'boolean', default: true }, extra: { type: 'object' }, gone: { enum: ['a'] },
  }));
  const stored = { steps: 8, ratio: '16:9', tiled: false, extra: { a: [1] }, gone: 'b' };
  const texts = formTexts(fields, stored);
  assert.deepEqual(texts, { steps: '8', ratio: '"16:9"', tiled: false, extra: '{\n  "a": [\n    1\n  ]\n}', gone: '' });
  assert.deepEqual(readParameters(fields, texts).values, { steps: 8, ratio: '16:9', tiled: false, extra: { a: [1] } });
  assert.equal(formTexts(fields, {}).tiled, true);
});

test('the price is said when the contract gives one', () => {
  const cases = [
    [{ price: 0.04, currency: 'USD', unit: 'image' }, '0.04 USD per image'],
    [{ credits: 5 }, '5 credits'],
    [{ per_second: 0.1, currency: 'USD' }, '0.1 USD per second'],
    [3, '3'],
    [{ tier: 'free', discounted: true }, 'Tier: free · Discounted: yes'],
    [{}, null],
    [null, null],
    [{ table: [{ a: 1 }] }, null],
  ];
  for (const [pricing, want] of cases) assert.equal(priceText(pricing), want, JSON.stringify(pricing));
});
