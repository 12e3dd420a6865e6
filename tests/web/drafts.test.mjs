// Drafts of unsaved edits in the workspace state: when they are written, cleared and offered.
import assert from 'node:assert/strict';
import test from 'node:test';

import { DraftKeeper, currentRun, draftKey, draftOffer, makeDraft, startRun } from '../../web/canvas/drafts.js';

// The workspace state as the host keeps it: a revision per key, -1 for a new key.
class FakeWorkspace {
  constructor() {
    this.values = new Map();
    this.saves = [];
  }

  async getState(key) {
    return this.values.has(key) ? { key, ...this.values.get(key) } : null;
  }

  async saveState({ key, value, expectedRevision }) {
    const stored = this.values.get(key);
    if ((stored ? stored.revision : -1) !== expectedRevision) throw 'workspace_revision_conflict';
    const revision = stored ? stored.revision + 1 : 0;
    this.values.set(key, { value, revision });
    this.saves.push({ key, value });
    return { key, value, revision };
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const scene = (nodes) => ({ nodes, edges: [], camera: { x: 0, y: 0, zoom: 1 } });

test('a draft is written once after a pause in the edits, with the latest state', async () => {
  const store = new FakeWorkspace();
  const keeper = new DraftKeeper(store, { delay: 20 });
  for (const n of [1, 2, 3]) keeper.schedule('p1', () => ({ edits: n }));
  assert.equal(store.saves.length, 0);
  await pause(60);
  assert.deepEqual(store.saves, [{ key: draftKey('p1'), value: { edits: 3 } }]);
  assert.deepEqual(await keeper.read('p1'), { edits: 3 });
});

test('a save or discard clears the stored draft and drops a waiting one', async () => {
  const store = new FakeWorkspace();
  const keeper = new DraftKeeper(store, { delay: 10 });
  keeper.schedule('p1', () => ({ edits: 1 }));
  await keeper.flush('p1');
  keeper.schedule('p1', () => ({ edits: 2 }));
  await keeper.clear('p1');
  await pause(30);
  assert.equal(await keeper.read('p1'), null);
  assert.deepEqual(store.saves.map((save) => save.value), [{ edits: 1 }, null]);
  // Nothing stored: clearing writes nothing.
  await keeper.clear('p2');
  assert.equal(store.saves.length, 2);
});

test('a draft another window wrote meanwhile is replaced, not refused', async () => {
  const store = new FakeWorkspace();
  const keeper = new DraftKeeper(store, { delay: 10 });
  keeper.schedule('p1', () => ({ from: 'here' }));
  await keeper.flush('p1');
  await store.saveState({ key: draftKey('p1'), value: { from: 'elsewhere' }, expectedRevision: 0 });
  keeper.schedule('p1', () => ({ from: 'here again' }));
  await keeper.flush('p1');
  assert.deepEqual(await keeper.read('p1'), { from: 'here again' });
});

test('a draft the store finds out of date is not written, and the next one expects the stored revision', async () => {
  const store = new FakeWorkspace();
  const keeper = new DraftKeeper(store, { delay: 10 });
  keeper.schedule('p1', () => ({ edits: 1 }));
  await keeper.flush('p1');
  const saveState = store.saveState.bind(store);
  store.saveState = async (write) => (write.value.edits === 2 ? null : saveState(write));
  keeper.schedule('p1', () => ({ edits: 2 }));
  await keeper.flush('p1');
  keeper.schedule('p1', () => ({ edits: 3 }));
  await keeper.flush('p1');
  assert.deepEqual(store.saves.map((save) => save.value), [{ edits: 1 }, { edits: 3 }]);
  assert.deepEqual(await keeper.read('p1'), { edits: 3 });
});

test('a draft is offered only for its own project when its scene differs from the stored one', () => {
  const stored = scene([{ id: 'a' }]);
  const record = { id: 'p1', revision: 3, document: { canvasScene: { ...stored, revision: 9 } } };
  const draft = makeDraft({ projectId: 'p1', title: 'P', baseRevision: 3, scene: scene([{ id: 'a' }, { id: 'b' }]), pending: [], at: new Date(0) });
  assert.equal(draft.savedAt, '1970-01-01T00:00:00.000Z');
  const cases = [
    ['no draft', null, record, null],
    ['another project', draft, { ...record, id: 'p2' }, null],
    ['the stored scene anyway', { ...draft, scene: { ...stored, revision: 12 } }, record, null],
    ['not a scene', { ...draft, scene: { nodes: 'x' } }, record, null],
    ['edits on the stored revision', draft, record, { draft, stale: false, scene: true, typed: {} }],
    ['edits on an older revision', draft, { ...record, revision: 4 }, { draft, stale: true, scene: true, typed: {} }],
    ['a project stored without a scene', draft, { id: 'p1', revision: 3, document: {} }, { draft, stale: false, scene: true, typed: {} }],
  ];
  for (const [what, offered, opened, expected] of cases) assert.deepEqual(draftOffer(offered, opened), expected, what);
});

test('a draft of a run that ended is offered; one of the run going on belongs to a window still open', async () => {
  const store = new FakeWorkspace();
  assert.equal(await currentRun(store), null);
  await startRun(store, 'run-1');
  const record = { id: 'p1', revision: 3, document: {} };
  const written = makeDraft({ projectId: 'p1', title: 'P', baseRevision: 3, scene: scene([{ id: 'a' }]), pending: [], run: await currentRun(store) });
  // The canvas window of the same run opens the project the main window is editing.
  assert.equal(draftOffer(written, record, await currentRun(store)), null);
  // The program ended with the edits unsaved; the next run offers them.
  await startRun(store, 'run-2');
  assert.deepEqual(draftOffer(written, record, await currentRun(store)), { draft: written, stale: false, scene: true, typed: {} });
});

test('what was typed and not committed is offered with the scene, and alone when the scene is the stored one', () => {
  const stored = scene([{ id: 'a' }]);
  const record = { id: 'p1', revision: 3, document: { canvasScene: stored } };
  const slots = { a: { capability: 'image', model: '', prompt: 'a red kite', parameters: {} } };
  const typedDraft = (typed, more = {}) => makeDraft({ projectId: 'p1', title: 'P', baseRevision: 2, scene: stored, pending: [], edited: false, typed, ...more });
  const cases = [
    // [what, draft, offered: {scene, stale, typed} or null]
    ['a slot prompt and the Generate prompt', typedDraft({ slots, generate: 'a fox' }), { scene: false, stale: false, typed: { slots, generate: 'a fox' } }],
    ['spaces are nothing typed', typedDraft({ slots: {}, generate: '  ' }), null],
    ['the scene as stored, nothing typed', typedDraft({}), null],
    ['an old scene, not edited, is not offered over the store', typedDraft({ generate: 'a fox' }, { scene: scene([]) }), { scene: false, stale: false, typed: { generate: 'a fox' } }],
    ['edits and typing', typedDraft({ generate: 'a fox' }, { scene: scene([]), edited: true }), { scene: true, stale: true, typed: { generate: 'a fox' } }],
    ['a draft from before typing was kept has its edits offered', { ...typedDraft(undefined, { scene: scene([]) }), edited: undefined }, { scene: true, stale: true, typed: {} }],
  ];
  for (const [what, draft, expected] of cases) {
    const offer = draftOffer(draft, record);
    assert.deepEqual(offer && { scene: offer.scene, stale: offer.stale, typed: offer.typed }, expected, what);
  }
});

test('edits and typing that go on are written every so often, one write at a time, the latest each time', async () => {
  const store = new FakeWorkspace();
  let writing = 0;
  let most = 0;
  const saveState = store.saveState.bind(store);
  store.saveState = async (write) => {
    writing += 1;
    most = Math.max(most, writing);
    await pause(25); // a write slower than the delay
    writing -= 1;
    return saveState(write);
  };
  const keeper = new DraftKeeper(store, { delay: 10 });
  const started = Date.now();
  let keys = 0;
  while (Date.now() - started < 150) {
    keys += 1;
    keeper.schedule('p1', () => ({ typed: keys }));
    await pause(3);
  }
  await pause(80);
  const written = store.saves.map((save) => save.value.typed);
  assert.ok(written.length >= 3, `written while typing went on: ${written}`);
  assert.equal(most, 1);
  assert.equal(written.at(-1), keys);
  assert.deepEqual(written, [...written].sort((a, b) => a - b));
});

test('a draft is written over another window\'s even when that window writes again in between', async () => {
  const store = new FakeWorkspace();
  const keeper = new DraftKeeper(store, { delay: 10 });
  keeper.schedule('p1', () => ({ from: 'here' }));
  await keeper.flush('p1');
  // The other window writes before each of this window's next writes, twice in a row.
  const saveState = store.saveState.bind(store);
  let meddles = 2;
  store.saveState = async (write) => {
    if (write.value && write.value.from === 'here again' && meddles > 0) {
      meddles -= 1;
      const stored = await store.getState(draftKey('p1'));
      await saveState({ key: draftKey('p1'), value: { from: 'elsewhere' }, expectedRevision: stored.revision });
    }
    return saveState(write);
  };
  keeper.schedule('p1', () => ({ from: 'here again' }));
  await keeper.flush('p1');
  assert.deepEqual(await keeper.read('p1'), { from: 'here again' });
});
