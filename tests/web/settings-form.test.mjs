import assert from 'node:assert/strict';
import test from 'node:test';

import { labelOf, settingFields, settingsDiffer, validateSettings } from '../../web/lib/settings-form.js';
import { AUTOMATION_RULES, packageWords } from '../../web/workbench/packages.js';

// The auto-generation package's declared settings, as its manifest carries them.
const AUTOMATION = {
  capabilities: { type: 'array', default: ['text', 'multimodal', 'image', 'video', 'tts', 'music'], description: '…' },
  maxConcurrent: { type: 'number', default: 3, description: '…' },
  maxRetries: { type: 'number', default: 2, description: '…' },
  pauseOnFailure: { type: 'boolean', default: true, description: '…' },
  requireCommitted: { type: 'boolean', default: true, description: '…' },
};
const fields = settingFields(AUTOMATION, AUTOMATION_RULES);
const VALID = { capabilities: ['image'], maxConcurrent: 4, maxRetries: 0, pauseOnFailure: false, requireCommitted: true };

test('the fields follow the declared types, refined where the reader needs more', () => {
  assert.deepEqual(fields.map((field) => [field.name, field.kind]), [
    ['capabilities', 'choices'], ['maxConcurrent', 'number'], ['maxRetries', 'number'],
    ['pauseOnFailure', 'boolean'], ['requireCommitted', 'boolean'],
  ]);
  assert.deepEqual(fields[0].options, AUTOMATION.capabilities.default);
  assert.deepEqual([fields[1].integer, fields[1].minimum, fields[1].maximum], [true, 1, 32]);
  // A declared range is taken as it stands.
  const [opacity] = settingFields({ dialogueOpacity: { type: 'number', default: 0.42, minimum: 0, maximum: 1 } });
  assert.deepEqual([opacity.label, opacity.integer, opacity.minimum, opacity.maximum], ['Dialogue opacity', false, 0, 1]);
  assert.equal(labelOf('tavernMangaAutoGenerateAssetTts'), 'Tavern manga auto generate asset tts');
});

test('values the scheduler would not take are refused, each with a sentence', () => {
  const cases = [
    ['valid', VALID, {}],
    ['missing members take their defaults', { maxRetries: 5 }, {}],
    ['the values of the report', { maxConcurrent: -5, maxRetries: 'many', capabilities: 'image', bogus: true }, {
      maxConcurrent: 'Slots run at once must be a whole number from 1 to 32.',
      maxRetries: 'Retries after a failure must be a whole number of at least 0.',
      capabilities: 'Kinds of slots run must be a list chosen from: text, multimodal, image, video, tts, music.',
      bogus: '“bogus” is not a setting of this package.',
    }],
    ['zero at once', { maxConcurrent: 0 }, { maxConcurrent: 'Slots run at once must be a whole number from 1 to 32.' }],
    ['more than 32 at once', { maxConcurrent: 33 }, { maxConcurrent: 'Slots run at once must be a whole number from 1 to 32.' }],
    ['a fraction', { maxRetries: 1.5 }, { maxRetries: 'Retries after a failure must be a whole number of at least 0.' }],
    ['a field left empty', { maxRetries: '' }, { maxRetries: 'Retries after a failure must be a whole number of at least 0.' }],
    ['a switch as text', { pauseOnFailure: 'yes' }, { pauseOnFailure: 'Pause after a failure must be on or off.' }],
    ['a list with a number', { capabilities: ['image', 3] }, {
      capabilities: 'Kinds of slots run must be a list chosen from: text, multimodal, image, video, tts, music.',
    }],
    ['not an object', ['image'], { '': 'The settings must be a set of named values.' }],
  ];
  for (const [what, values, errors] of cases) assert.deepEqual(validateSettings(fields, values).errors, errors, what);
});

test('the stored settings that are not in force are named', () => {
  const inForce = { ...VALID, capabilities: ['text', 'multimodal', 'image', 'video', 'tts', 'music'], maxConcurrent: 3, maxRetries: 2, pauseOnFailure: true };
  const cases = [
    ['all in force', inForce, []],
    ['fewer members stored', { maxRetries: 2 }, []],
    ['the report: nothing is in force', { maxConcurrent: -5, maxRetries: 'many', capabilities: 'image', bogus: true },
      ['maxConcurrent', 'maxRetries', 'capabilities', 'bogus']],
    ['not an object', 'text', fields.map((field) => field.name)],
  ];
  for (const [what, stored, differ] of cases) assert.deepEqual(settingsDiffer(fields, stored, inForce), differ, what);
});

test('the built-in auto-generation package shows the pages’ own words, its stored texts left as they are', () => {
  // As the host stores it: the manifest keeps the texts it was installed with.
  const stored = {
    id: 'pelm.auto-generation',
    manifest: { name: '自动生成', description: '按已提交槽位和依赖就绪事件调度后台生成。' },
  };
  const kept = JSON.stringify(stored);
  const cases = [
    [stored, { name: 'Auto-generation', description: 'Generates committed slots in the background as soon as their inputs are ready.' }],
    [{ id: 'other', manifest: { name: 'Other', description: 'Its own words' } }, { name: 'Other', description: 'Its own words' }],
    [{ id: 'bare' }, { name: 'bare', description: '' }],
  ];
  for (const [record, words] of cases) assert.deepEqual(packageWords(record), words, record.id);
  assert.equal(JSON.stringify(stored), kept);
  // Its settings are helped by the pages' rules, by setting, whatever the manifest says.
  const declared = Object.fromEntries(Object.entries(AUTOMATION).map(([name, setting]) => [name, { ...setting, description: '同时执行的最大槽位数。' }]));
  for (const field of settingFields(declared, AUTOMATION_RULES)) {
    assert.equal(field.hint, AUTOMATION_RULES[field.name].hint, field.name);
    assert.match(field.hint, /^[\x20-\x7e]+$/u, field.name);
  }
});
