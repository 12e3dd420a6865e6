// The model pickers' entries from the host's model metadata bundle: each model once, by its
// name, and its contract.
import assert from 'node:assert/strict';
import test from 'node:test';

import { contractOf, modelChoices, modelName } from '../../web/lib/model-bundle.js';

const bundle = {
  models: [
    { id: 'fake-image', display_name: 'Fake image' },
    { id: 'bare' },
    { id: 'blank-name', display_name: '  ' },
    { id: 'fake-image', display_name: 'Again' },
    { id: ' ' },
    null,
  ],
  contracts: { 'fake-image': { id: 'fake-image', operations: [] }, bare: 'not a contract' },
};

test('the pickers list each model once, by its name, or its id when it has none', () => {
  assert.deepEqual(modelChoices(bundle), [
    { id: 'fake-image', name: 'Fake image' }, { id: 'bare', name: 'bare' }, { id: 'blank-name', name: 'blank-name' },
  ]);
  assert.deepEqual(modelChoices(null), []);
  assert.equal(modelName(bundle, 'gone'), 'gone');
});

test('a model\'s contract is the bundle\'s, when it is one', () => {
  assert.deepEqual(contractOf(bundle, 'fake-image'), { id: 'fake-image', operations: [] });
  assert.equal(contractOf(bundle, 'bare'), null);
  assert.equal(contractOf(bundle, 'gone'), null);
  assert.equal(contractOf(null, 'fake-image'), null);
});
