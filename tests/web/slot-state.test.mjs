import assert from 'node:assert/strict';
import test from 'node:test';

import {
  BLANK_PROMPT_SENTENCE, INTERRUPTED_ERROR, NEW_SLOT, SLOT_DEFINITION, inputsChanged, promptProblem, promptSent, readinessOf,
  resultChanges, resultRoad, slotFields, slotInputs, slotPrompt, slotSave, slotState,
} from '../../web/canvas/slot-state.js';

const node = (id, type, data = { text: '' }) => ({
  id, type, title: id, position: { x: 0, y: 0 }, size: { width: 200, height: 150 }, zIndex: 0, data,
});
const edge = (from, to) => ({ id: `${from}-${to}`, from: { nodeId: from, portId: null }, to: { nodeId: to, portId: null } });
const picture = (id) => node(id, 'image', { assetId: `asset_${id}`, mime: 'image/png', name: `${id}.png` });

const scene = {
  id: 'scene-p', projectId: 'p',
  nodes: [node('gen', 'prompt'), picture('photo'), node('note', 'note'), picture('other')],
  edges: [edge('photo', 'gen'), edge('gen', 'other'), edge('photo', 'gen')],
};

const slot = (changes = {}) => ({
  id: 'slot_1', projectId: 'p', definitionId: SLOT_DEFINITION, instanceKey: 'gen', revision: 2,
  editStatus: 'committed', readinessStatus: 'ready', capability: 'image', objectBinding: {},
  input: { model: '', prompt: 'a cat' }, prompt: { text: 'a cat' }, references: [], currentResult: null,
  ...changes,
});

test('inputs are the nodes connected into the slot node, each once, with their media', () => {
  assert.deepEqual(slotInputs(scene, 'gen'), [{
    nodeId: 'photo', title: 'photo',
    media: { kind: 'image', assetId: 'asset_photo', mimeType: 'image/png', fileName: 'photo.png' },
    text: null,
  }]);
  assert.deepEqual(slotInputs(scene, 'note'), []);
});

test('an input with neither media nor text blocks the slot', () => {
  const cases = [
    { inputs: [], status: 'ready', blockedBy: [] },
    { inputs: [{ nodeId: 'a', media: { kind: 'image' }, text: null }], status: 'ready', blockedBy: [] },
    { inputs: [{ nodeId: 'a', media: null, text: '' }], status: 'ready', blockedBy: [] },
    { inputs: [{ nodeId: 'a', media: { kind: 'image' }, text: null }, { nodeId: 'b', media: null, text: null }], status: 'blocked', blockedBy: ['b'] },
  ];
  for (const { inputs, status, blockedBy } of cases) assert.deepEqual(readinessOf(inputs), { status, blockedBy });
  // What a connected node is to the slot, by the node.
  const connected = [
    { name: 'a note', node: node('n', 'note', { text: 'in fog' }), readiness: 'ready' },
    { name: 'a prompt node', node: node('n', 'prompt', { text: '' }), readiness: 'ready' },
    { name: 'a file without media', node: node('n', 'file', { assetId: 'asset_f', mime: 'application/pdf' }), readiness: 'blocked' },
    { name: 'an empty image node', node: node('n', 'image', {}), readiness: 'blocked' },
    { name: 'a placeholder still generating', node: node('n', 'note', { text: 'a poem', pending: true }), readiness: 'blocked' },
  ];
  for (const { name, node: input, readiness } of connected) {
    const withInput = { ...scene, nodes: [...scene.nodes, input], edges: [edge('n', 'gen')] };
    assert.equal(slotSave({ projectId: 'p', scene: withInput, nodeId: 'gen', fields: { capability: 'image', model: '', prompt: 'x' }, slot: null }).readinessStatus, readiness, name);
  }
});

test('connected text nodes give the prompt, after the slot\'s own, in edge order', () => {
  const board = {
    ...scene,
    nodes: [...scene.nodes, node('style', 'note', { text: 'in watercolour' }), node('blank', 'prompt', { text: '  ' }), node('subject', 'prompt', { text: 'a lighthouse' })],
    edges: [edge('subject', 'gen'), edge('photo', 'gen'), edge('blank', 'gen'), edge('style', 'gen')],
  };
  const fields = { capability: 'image', model: '', prompt: 'at dusk' };
  const save = slotSave({ projectId: 'p', scene: board, nodeId: 'gen', fields, slot: null });
  assert.equal(save.input.prompt, 'at dusk\n\na lighthouse\n\nin watercolour');
  assert.deepEqual(save.prompt, { text: 'at dusk' });
  assert.equal(save.readinessStatus, 'ready');
  assert.deepEqual(save.input.media.map((item) => item.assetId), ['asset_photo']);
  assert.equal(slotPrompt('', slotInputs(board, 'gen')), 'a lighthouse\n\nin watercolour');
  // The stored slot keeps its own prompt to edit, and notices a connected text that changed.
  const stored = slot({ input: save.input, prompt: save.prompt, references: save.references });
  assert.equal(slotFields(stored).prompt, 'at dusk');
  assert.equal(inputsChanged(stored, board), false);
  const edited = { ...board, nodes: board.nodes.map((item) => (item.id === 'style' ? { ...item, data: { text: 'in ink' } } : item)) };
  assert.equal(inputsChanged(stored, edited), true);
});

test('a save binds the node and carries the capability, model, prompt, media and references', () => {
  const save = slotSave({
    projectId: 'p', scene, nodeId: 'gen', fields: { capability: 'video', model: 'm1', prompt: 'waves' }, slot: slot(),
  });
  assert.equal(save.baseRevision, 2);
  assert.equal(save.id, 'slot_1');
  assert.deepEqual(save.objectBinding, { kind: 'scene.node', projectId: 'p', sceneId: 'scene-p', nodeId: 'gen' });
  assert.deepEqual(save.input, {
    kind: 'video', model: 'm1', prompt: 'waves', parameters: {},
    media: [{ kind: 'image', assetId: 'asset_photo', mimeType: 'image/png', fileName: 'photo.png' }],
  });
  assert.deepEqual(save.prompt, { text: 'waves' });
  assert.deepEqual(save.references, [{ nodeId: 'photo', assetId: 'asset_photo' }]);
  assert.equal(save.readinessStatus, 'ready');
  const fresh = slotSave({ projectId: 'p', scene, nodeId: 'gen', fields: { capability: 'image', model: '', prompt: '' }, slot: null });
  assert.equal(fresh.baseRevision, -1);
  assert.equal('id' in fresh, false);
});

test('the model\'s parameters are kept in the slot\'s input and read back from it', () => {
  const fields = { capability: 'image', model: '', prompt: 'x', parameters: { steps: 20, size: '1024x1024' } };
  const save = slotSave({ projectId: 'p', scene, nodeId: 'gen', fields, slot: null });
  assert.deepEqual(save.input.parameters, { steps: 20, size: '1024x1024' });
  assert.equal(save.input.model, '');
  const stored = slot({ input: save.input });
  assert.deepEqual(slotFields(stored).parameters, { steps: 20, size: '1024x1024' });
  assert.deepEqual(slotFields(slot({ input: { model: 'm', prompt: 'p', parameters: null } })).parameters, {});
});

test('a stored slot whose inputs moved on is noticed', () => {
  const saved = slotSave({ projectId: 'p', scene, nodeId: 'gen', fields: { capability: 'image', model: '', prompt: '' }, slot: null });
  const stored = slot({ references: saved.references });
  assert.equal(inputsChanged(stored, scene), false);
  const photo = picture('photo');
  const replaced = { ...scene, nodes: scene.nodes.map((item) => (item.id === 'photo' ? { ...photo, data: { ...photo.data, assetId: 'asset_new' } } : item)) };
  assert.equal(inputsChanged(stored, replaced), true);
  assert.equal(inputsChanged(stored, { ...scene, edges: [] }), true);
});

test('a slot state is the host\'s word on its latest paid request and its tries, said without a code', () => {
  const request = (state, road = 'run', more = {}) => ({ state, road, requestId: 'gen_1', paid: true, ...more });
  const auto = (runs, failure = null) => ({ runs, failure });
  const failure = (attempts, error, exhausted = false) => ({ attempts, exhausted, error });
  const cases = [
    { name: 'no slot yet', given: { slot: null }, want: { state: 'draft' } },
    { name: 'unsaved edits', given: { slot: slot(), draft: { prompt: 'x' } }, want: { state: 'draft' } },
    { name: 'committed and ready', given: { slot: slot() }, want: { state: 'ready' } },
    { name: 'blocked', given: { slot: slot({ readinessStatus: 'blocked' }) }, want: { state: 'blocked' } },
    { name: 'stored result', given: { slot: slot({ currentResult: { response: {} } }) }, want: { state: 'result' } },
    // Running is the host's word: in flight in any window, or the scheduler's.
    { name: 'a Run now running, with this window\'s progress', given: { slot: slot(), request: request('running'), percent: 40 }, want: { state: 'running', percent: 40 } },
    { name: 'a Run now running in another window', given: { slot: slot(), request: request('running') }, want: { state: 'running' } },
    { name: 'running, a result shown before', given: { slot: slot(), request: request('running'), placed: true }, want: { state: 'running' } },
    { name: 'auto-generation\'s request running', given: { slot: slot(), request: request('running', 'auto') }, want: { state: 'running' } },
    {
      name: 'auto-generation running its third try',
      given: { slot: slot(), request: request('running', 'auto'), tries: 2, auto: auto(true, failure(2, 'quota')) },
      want: { state: 'running', error: 'quota', attempts: 2 },
    },
    { name: 'auto-generation\'s turn', given: { slot: slot(), auto: auto(true) }, want: { state: 'queued' } },
    // Tries are the host's count, whatever the log says.
    { name: 'the log says a failure the host does not count', given: { slot: slot(), auto: auto(true, failure(1, 'paid_request_cancelled:after_sending')) }, want: { state: 'queued' } },
    { name: 'auto-generation tries again', given: { slot: slot(), tries: 1, auto: auto(true, failure(1, 'quota')) }, want: { state: 'queued', error: 'quota', attempts: 1 } },
    {
      name: 'auto-generation gave up',
      given: { slot: slot(), request: request('failed', 'auto'), tries: 3, auto: auto(false, failure(3, 'pelm_model_metadata_unavailable', true)) },
      want: { state: 'failed', error: 'pelm_model_metadata_unavailable', attempts: 3 },
    },
    // Interrupted and not sent are the host's word too, whichever road the request went by.
    { name: 'a Run now cut off after it left', given: { slot: slot(), request: request('interrupted') }, want: { state: 'interrupted', error: INTERRUPTED_ERROR } },
    { name: 'auto-generation\'s request cut off', given: { slot: slot(), request: request('interrupted', 'auto'), auto: auto(false) }, want: { state: 'interrupted', error: INTERRUPTED_ERROR } },
    { name: 'cut off after an earlier result of the revision', given: { slot: slot(), request: request('interrupted'), placed: true }, want: { state: 'interrupted', error: INTERRUPTED_ERROR } },
    { name: 'a Run now cut off before it left', given: { slot: slot(), request: request('notSent', 'run', { paid: false }) }, want: { state: 'unsent' } },
    { name: 'not sent, auto-generation takes the revision', given: { slot: slot(), request: request('notSent', 'auto', { paid: false }), auto: auto(true) }, want: { state: 'queued' } },
    // Cancelled reads cancelled, never failed or ready, on every road, by whoever stopped it.
    { name: 'a Run now cancelled after it left', given: { slot: slot(), request: request('cancelled', 'run', { cancelledBy: 'person' }) }, want: { state: 'cancelled', paid: true, cancelledBy: 'person' } },
    { name: 'a Run now cancelled before it left', given: { slot: slot(), request: request('cancelled', 'run', { paid: false }) }, want: { state: 'cancelled', paid: false, cancelledBy: 'person' } },
    { name: 'a Run now again cancelled, the earlier result shown', given: { slot: slot(), request: request('cancelled'), placed: true }, want: { state: 'result' } },
    {
      name: 'a scheduler request cancelled on the panel, the log saying a failure',
      given: { slot: slot(), request: request('cancelled', 'auto', { cancelledBy: 'person' }), auto: auto(false, failure(1, 'paid_request_cancelled:after_sending')) },
      want: { state: 'cancelled', paid: true, cancelledBy: 'person' },
    },
    { name: 'a scheduler request stopped by Turn off before it left', given: { slot: slot(), request: request('cancelled', 'auto', { paid: false, cancelledBy: 'turnedOff' }) }, want: { state: 'ready', stoppedBy: 'turnedOff' } },
    { name: 'a scheduler request stopped by a pause before it left', given: { slot: slot(), request: request('cancelled', 'auto', { paid: false, cancelledBy: 'paused' }), auto: auto(false) }, want: { state: 'ready', stoppedBy: 'paused' } },
    { name: 'stopped by Turn off between its attempts, paid', given: { slot: slot(), request: request('cancelled', 'auto', { cancelledBy: 'turnedOff' }) }, want: { state: 'cancelled', paid: true, cancelledBy: 'turnedOff' } },
    {
      name: 'stopped by Turn off after an attempt answered without a result',
      given: { slot: slot(), request: request('cancelled', 'auto', { paid: false, attempts: 1, cancelledBy: 'turnedOff' }) },
      want: { state: 'cancelled', paid: false, cancelledBy: 'turnedOff', sent: true },
    },
    { name: 'stopped by Turn off, taken again once on', given: { slot: slot(), request: request('cancelled', 'auto', { paid: false, cancelledBy: 'turnedOff' }), auto: auto(true) }, want: { state: 'queued' } },
    { name: 'a Run now failed', given: { slot: slot({ currentResult: {} }), request: request('failed', 'run', { error: 'nope' }) }, want: { state: 'failed', error: 'nope' } },
    { name: 'a Run now failed, its error not known', given: { slot: slot(), request: request('failed') }, want: { state: 'failed', error: 'failed' } },
    // Nothing of it reached the service, as the host records it: said so, whatever the client's text.
    {
      name: 'a Run now that never reached the service',
      given: { slot: slot(), request: request('failed', 'run', { error: 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9', paid: false, attempts: 0 }) },
      want: { state: 'failed', error: 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9', unreached: true },
    },
    {
      name: 'a transport failure after a send left',
      given: { slot: slot(), request: request('failed', 'run', { error: 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9', paid: true, attempts: 1 }) },
      want: { state: 'failed', error: 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9' },
    },
    {
      name: 'refused by the program before it was sent',
      given: { slot: slot(), request: request('failed', 'run', { error: 'pelm_not_authenticated', paid: false, attempts: 0 }) },
      want: { state: 'failed', error: 'pelm_not_authenticated' },
    },
    { name: 'a Run now failed, auto-generation takes the revision', given: { slot: slot(), request: request('failed'), auto: auto(true) }, want: { state: 'queued' } },
    { name: 'a Run now done, its result not on the node yet', given: { slot: slot(), request: request('done') }, want: { state: 'result' } },
    { name: 'own result placed', given: { slot: slot(), placed: true }, want: { state: 'result' } },
    { name: 'a Run now dismissed', given: { slot: slot(), request: request('dismissed') }, want: { state: 'ready' } },
    { name: 'auto-generation on, result shown', given: { slot: slot(), placed: true, auto: auto(true) }, want: { state: 'result' } },
  ];
  for (const { name, given, want } of cases) assert.deepEqual(slotState({ draft: null, ...given }), want, name);
});

test('a result goes to the project and node that asked for it', () => {
  const open = (projectId, ...ids) => ({ projectId, nodeIds: new Set(ids) });
  const cases = [
    { origin: { projectId: 'a', nodeId: 'n' }, open: open('a', 'n'), road: 'place' },
    { origin: { projectId: 'a', nodeId: 'n' }, open: open('a', 'm'), road: 'create' },
    { origin: { projectId: 'a', nodeId: null }, open: open('a'), road: 'create' },
    { origin: { projectId: 'a', nodeId: 'n' }, open: open('b', 'n'), road: 'store' },
    { origin: { projectId: 'a', nodeId: 'n' }, open: null, road: 'store' },
    { origin: null, open: open('b'), road: 'create' },
    { origin: null, open: null, road: 'show' },
  ];
  for (const { origin, open: now, road } of cases) assert.deepEqual(resultRoad(origin, now), { road }, JSON.stringify({ origin, road }));
});

test('a result on a node records its prompt, model and slot', () => {
  const before = { ...node('gen', 'prompt', { text: 'keep me', pending: true }), title: 'Generating: a blue square' };
  const asset = { id: 'asset_9', name: 'result.png', mime: 'image/png', width: 64, height: 48 };
  const changes = resultChanges(before, {
    asset, prompt: 'a blue square on a white table, seen from above at noon', model: 'fake-image', kind: 'image', slotId: 'slot_1', revision: 2, requestId: 'gen_1', at: 't',
  });
  assert.equal(changes.type, 'image');
  assert.equal(changes.title, 'a blue square on a white table, seen from above…');
  assert.deepEqual(changes.size, { width: 200, height: 176 });
  assert.deepEqual(changes.data, {
    text: 'keep me', assetId: 'asset_9', mime: 'image/png', name: 'result.png',
    generation: { prompt: 'a blue square on a white table, seen from above at noon', model: 'fake-image', kind: 'image', slotId: 'slot_1', revision: 2, requestId: 'gen_1', at: 't' },
  });
  const written = resultChanges(node('n', 'note'), { text: 'a poem', prompt: 'write', model: 'm', kind: 'text' });
  assert.equal(written.type, undefined);
  assert.equal(written.data.text, 'a poem');
  assert.equal(written.data.generation.slotId, null);
});

test('a result takes the place of a title the program gave its node and keeps one the person gave', () => {
  const asset = { id: 'asset_2', name: 'vase.png', mime: 'image/png', width: 64, height: 64 };
  const results = {
    text: { text: 'A vase, cracked.', prompt: 'a cracked vase', model: 'fake-text', kind: 'text' },
    media: { asset, prompt: 'a cracked vase', model: 'fake-image', kind: 'image' },
  };
  const earlier = { prompt: 'an old vase on a shelf, in the evening light through a dusty window', model: 'fake-image' };
  const titled = (type, title, data = { text: '' }) => ({ ...node('n', type, data), title });
  const cases = [
    ['a title the person gave', titled('note', 'Broken vase'), 'Broken vase'],
    ['a title the person gave a node with an earlier result', titled('image', 'Broken vase', { assetId: 'a1', name: 'old.png', generation: earlier }), 'Broken vase'],
    ['a title the person gave a waiting node', titled('note', 'Broken vase', { text: 'a cracked vase', pending: true }), 'Broken vase'],
    ['no title', titled('note', ''), 'a cracked vase'],
    ['a blank title', titled('image', '  '), 'a cracked vase'],
    ['a waiting request\'s', titled('note', 'Generating: a cracked vase', { text: 'a cracked vase', pending: true }), 'a cracked vase'],
    ['an earlier result\'s', titled('image', 'an old vase on a shelf, in the evening light th…', { assetId: 'a1', generation: earlier }), 'a cracked vase'],
    ['an earlier result\'s with no prompt', titled('note', 'Generated by fake-text', { text: 'x', generation: { prompt: '', model: 'fake-text' } }), 'a cracked vase'],
    ['a failed request\'s', titled('image', 'a vase', { request: { prompt: 'a vase', kind: 'image' }, failed: { error: 'x' } }), 'a cracked vase'],
    ['a new note\'s', titled('note', 'Note'), 'a cracked vase'],
    ['a new prompt node\'s', titled('prompt', 'Prompt'), 'a cracked vase'],
    ['a new image node\'s', titled('image', 'Image', {}), 'a cracked vase'],
    ['the file name of the picture it shows', titled('image', 'old.png', { assetId: 'a1', name: 'old.png' }), 'a cracked vase'],
  ];
  for (const [what, before, title] of cases) {
    for (const [kind, result] of Object.entries(results)) {
      const after = { ...before, ...resultChanges(before, result) };
      assert.equal(after.title, title, `${what}, ${kind} result`);
      assert.equal(after.data.generation.prompt, 'a cracked vase', `${what}, ${kind} result`);
    }
  }
});

test('"Prompt sent" is what a Run now sends as the panel stands', () => {
  const inputs = [{ nodeId: 'n', title: 'n', media: null, text: 'in a fog' }];
  const committed = slot({ input: { prompt: 'a lighthouse' }, prompt: { text: 'a lighthouse' } });
  const cases = [
    // A note connected since the commit: the Run now sends what was committed.
    { name: 'committed, a note connected since', given: { slot: committed, drafted: false, prompt: 'a lighthouse', inputs }, want: 'a lighthouse' },
    { name: 'committed with the note', given: { slot: slot({ input: { prompt: 'a lighthouse\n\nin a fog' } }), drafted: false, prompt: 'a lighthouse', inputs }, want: 'a lighthouse\n\nin a fog' },
    // Edits not committed are committed by the Run now, with the inputs of now.
    { name: 'edited', given: { slot: committed, drafted: true, prompt: 'a tall lighthouse', inputs }, want: 'a tall lighthouse\n\nin a fog' },
    { name: 'new slot', given: { slot: null, drafted: true, prompt: 'a lighthouse', inputs: [] }, want: 'a lighthouse' },
  ];
  for (const { name, given, want } of cases) assert.equal(promptSent(given), want, name);
});

test('a save stands on the revision its draft began from: a new slot\'s draft never replaces a committed slot', () => {
  const fields = { capability: 'image', model: '', prompt: 'a kite' };
  const cases = [
    // [what, the draft's base, the stored slot the page knows, the base revision sent]
    ['a new slot, none stored', NEW_SLOT, null, -1],
    ['a new slot\'s draft, a slot stored since: the host refuses it', NEW_SLOT, slot(), -1],
    ['a draft begun over the stored slot', undefined, slot(), 2],
    ['the fields of the stored slot saved again', undefined, slot({ revision: 5 }), 5],
  ];
  for (const [what, base, stored, sent] of cases) {
    const save = slotSave({ projectId: 'p', scene, nodeId: 'gen', fields: base === undefined ? fields : { ...fields, base }, slot: stored });
    assert.equal(save.baseRevision, sent, what);
    assert.equal('base' in save.input, false, what);
  }
});

test('a slot whose run would send a blank prompt is refused in words', () => {
  const cases = [
    // [what, the prompt a run sends (promptSent), refused]
    ['nothing typed', '', true],
    ['spaces and new lines', '  \n\t', true],
    ['no prompt at all', undefined, true],
    ['its own prompt', 'a kite', false],
    ['a connected note\'s text alone', slotPrompt('  ', [{ text: 'from the note' }]), false],
  ];
  for (const [what, sent, refused] of cases) assert.equal(promptProblem(sent), refused ? BLANK_PROMPT_SENTENCE : null, what);
  assert.doesNotMatch(BLANK_PROMPT_SENTENCE, /ipc_|_required/);
});
