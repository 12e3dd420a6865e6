import assert from 'node:assert/strict';
import test from 'node:test';

import {
  DELETED, SavedState, StoredRevisionWatch, renamedNotice, savedElsewhereNotice, savedElsewhereStep,
} from '../../web/canvas/saved-elsewhere.js';

test('a save elsewhere is shown when nothing is unsaved, told of once otherwise, and an own save changes nothing', () => {
  const cases = [
    [{ held: 4, stored: 5, unsaved: false }, 'load'],
    [{ held: 4, stored: 5, unsaved: true }, 'tell'],
    [{ held: 4, stored: 5, told: 5, unsaved: true }, 'none'],
    [{ held: 4, stored: 6, told: 5, unsaved: true }, 'tell'],
    // The window's own save, or nothing new.
    [{ held: 5, stored: 5, unsaved: false }, 'none'],
    [{ held: 5, stored: 5, unsaved: true }, 'none'],
    // Nothing known of the stored project.
    [{ held: 5, stored: undefined, unsaved: false }, 'none'],
    // No stored project: one the window read or saved was deleted, said at once and once,
    // whatever is unsaved; one it never had stored has nothing to say.
    [{ held: 5, stored: null, unsaved: false }, 'deleted'],
    [{ held: 5, stored: null, unsaved: true }, 'deleted'],
    [{ held: 4, stored: null, told: 5, unsaved: true }, 'deleted'],
    [{ held: 5, stored: null, told: DELETED, unsaved: true }, 'none'],
    [{ held: 5, stored: null, told: DELETED, unsaved: false }, 'none'],
    [{ held: null, stored: null, unsaved: true }, 'none'],
    // A window that opened a project the store did not hold yet.
    [{ held: null, stored: 1, unsaved: false }, 'load'],
    // Unsaved edits undone back to the save point after the window was told of a save elsewhere:
    // nothing here is kept any more, and the stored scene is shown.
    [{ held: 4, stored: 5, told: 5, unsaved: false }, 'load'],
    [{ held: 4, stored: 6, told: 5, unsaved: false }, 'load'],
  ];
  for (const [state, expected] of cases) assert.equal(savedElsewhereStep(state), expected, JSON.stringify(state));
});

test('the notices name the window that saved, as the main window always said them', () => {
  assert.deepEqual(savedElsewhereNotice('the canvas window', 'load'), { text: 'Updated from the canvas window', kind: 'info' });
  assert.deepEqual(savedElsewhereNotice('the canvas window', 'tell'),
    { text: 'The canvas window saved this project; your unsaved changes here are kept', kind: 'notice' });
  assert.deepEqual(savedElsewhereNotice('another window', 'tell'),
    { text: 'Another window saved this project; your unsaved changes here are kept', kind: 'notice' });
  // A rename: the renamed project shown says itself; unsaved edits kept are told of.
  assert.equal(renamedNotice('load'), null);
  assert.deepEqual(renamedNotice('tell'), { text: 'This project was renamed; your unsaved changes here are kept', kind: 'notice' });
});

// An editor as the watch sees it, and a store whose answers the test lets out one at a time.
function fixture() {
  const editor = {
    record: { id: 'p1', revision: 4 },
    saving: 0,
    news: [],
    savedElsewhere(news) {
      this.news.push(news);
      return Promise.resolve(true);
    },
  };
  const asked = [];
  const storedRevision = (projectId) => new Promise((resolve) => asked.push({ projectId, resolve }));
  const timers = { setInterval: (work, every) => ({ work, every }), clearInterval: () => {} };
  return { editor, asked, watch: new StoredRevisionWatch(editor, storedRevision, { timers }) };
}

test('a look hands the stored revision to the editor, one look at a time', async () => {
  const { editor, asked, watch } = fixture();
  const first = watch.look();
  assert.equal(watch.look(), first, 'a look under way is the one answered');
  assert.deepEqual(asked.map((item) => item.projectId), ['p1']);
  asked[0].resolve(5);
  assert.equal(await first, true);
  assert.deepEqual(editor.news, [{ projectId: 'p1', revision: 5, where: 'another window' }]);
  watch.look();
  assert.equal(asked.length, 2, 'the next look asks again');
});

test('an answer that may be of before a save or another record is dropped', async () => {
  const cases = [
    ['a save under way when asked', (editor) => { editor.saving = 1; }, null, false],
    ['a save began meanwhile', null, (editor) => { editor.saving = 1; }, true],
    ['a save ended meanwhile', null, (editor) => { editor.record = { id: 'p1', revision: 5 }; }, true],
    ['another project shown meanwhile', null, (editor) => { editor.record = { id: 'p2', revision: 1 }; }, true],
    ['no project shown', (editor) => { editor.record = null; }, null, false],
  ];
  for (const [what, before, meanwhile, asks] of cases) {
    const { editor, asked, watch } = fixture();
    if (before) before(editor);
    const look = watch.look();
    assert.equal(asked.length, asks ? 1 : 0, what);
    if (meanwhile) meanwhile(editor);
    if (asked.length) asked[0].resolve(5);
    assert.equal(await look, false, what);
    assert.deepEqual(editor.news, [], what);
  }
});

// A store of one project that refuses a write at a revision it no longer holds, as the host
// does, and lets its answers out one at a time; and a window whose writes go through it: the
// window holds the record each of its writes answers, and counts the edits made (`edits`) and
// those the store holds (`storedEdits`, the ones made when a write that was answered began).
function savingWindow(revision = 4) {
  const store = { revision, writes: [], waiting: [] };
  store.write = (expected) => new Promise((resolve, reject) => {
    store.writes.push(expected);
    store.waiting.push(() => {
      if (expected !== store.revision) reject(new Error(`project_revision_conflict: stored revision ${store.revision}`));
      else resolve({ revision: (store.revision += 1) });
    });
  });
  store.answer = async () => {
    while (!store.waiting.length) await new Promise((resolve) => setImmediate(resolve));
    store.waiting.shift()();
  };
  const window = { record: { revision }, edits: 0, storedEdits: 0 };
  window.state = new SavedState(() => window.record.revision);
  window.state.shown();
  window.save = (over = null) => window.state.save(async (expected) => {
    const taking = window.edits;
    window.record = await store.write(expected);
    window.storedEdits = taking;
    window.state.shown();
    return window.record;
  }, over, async () => window.edits > window.storedEdits);
  return { store, window };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test('edits made while a save is under way are written by it right after, unless a save waits to', async () => {
  // [what, what happens while the first write is under way, the revisions written at, saves]
  const cases = [
    ['nothing edited meanwhile', [], [4], 1],
    ['a result landing meanwhile', ['edit'], [4, 5], 1],
    ['two results landing meanwhile', ['edit', 'edit'], [4, 5], 1],
    ['a result landing meanwhile that asks for its own save', ['edit', 'save'], [4, 5], 2],
  ];
  for (const [what, meanwhile, expected, saves] of cases) {
    const { store, window } = savingWindow();
    window.edits = 1;
    const begun = [window.save()];
    await settle();
    for (const step of meanwhile) {
      if (step === 'edit') window.edits += 1;
      else begun.push(window.save());
    }
    for (let k = 0; k < expected.length; k += 1) {
      assert.equal(store.writes.length, k + 1, `${what}: one write at a time`);
      await store.answer();
      await settle();
    }
    await Promise.all(begun);
    assert.deepEqual(store.writes, expected, what);
    assert.equal(begun.length, saves, what);
    assert.equal(window.storedEdits, window.edits, `${what}: every edit stored`);
    assert.equal(window.state.saving, 0, what);
    assert.equal(window.state.saved(false), true, what);
  }
});

test('a save refused writes nothing more for edits made meanwhile', async () => {
  const { store, window } = savingWindow();
  store.revision = 5; // saved elsewhere meanwhile
  window.edits = 1;
  const refused = window.save();
  await settle();
  window.edits += 1;
  await store.answer();
  await assert.rejects(refused, /project_revision_conflict/);
  await settle();
  assert.deepEqual(store.writes, [4]);
  assert.equal(window.storedEdits, 0);
});

test('saves begun together go one at a time, each at the revision the one before wrote', async () => {
  // [what, the revision stored elsewhere meanwhile (null: none), saves begun together (each
  // null, or the stored revision it writes over), the revisions written at]
  const cases = [
    ['two results landing at once on a clean canvas', null, [null, null], [4, 5]],
    ['three saves', null, [null, null, null], [4, 5, 6]],
    ['a save over a stored revision made elsewhere, then a plain one', 7, [7, null], [7, 8]],
  ];
  for (const [what, elsewhere, saves, expected] of cases) {
    const { store, window } = savingWindow();
    if (elsewhere !== null) store.revision = elsewhere;
    const begun = saves.map((over) => window.save(over));
    assert.equal(window.state.saving, saves.length, what);
    await settle();
    for (let k = 0; k < saves.length; k += 1) {
      assert.equal(store.writes.length, k + 1, `${what}: one write at a time`);
      await store.answer();
      await settle();
    }
    const written = await Promise.all(begun);
    assert.deepEqual(store.writes, expected, what);
    assert.deepEqual(written.map((record) => record.revision), expected.map((revision) => revision + 1), what);
    assert.equal(window.state.saving, 0, what);
    assert.equal(window.state.saved(false), true, what);
  }
});

test('a save refused leaves the next one at the revision the window holds', async () => {
  const { store, window } = savingWindow();
  store.revision = 5; // saved elsewhere meanwhile
  const refused = window.save();
  const next = window.save();
  await store.answer();
  await assert.rejects(refused, /project_revision_conflict/);
  await store.answer();
  await assert.rejects(next, /project_revision_conflict/);
  assert.deepEqual(store.writes, [4, 4]);
  assert.equal(window.state.saving, 0);
});

test('the store holds the scene shown only at the revision the window holds, with nothing unsaved', () => {
  // [what, steps after showing revision 4, unsaved, saved]
  const cases = [
    ['as read', [], false, true],
    ['edits not saved', [], true, false],
    ['a save elsewhere heard of', [['heard', 5]], false, false],
    ['a save elsewhere heard of, with edits', [['heard', 5]], true, false],
    ['nothing known of the stored project', [['heard', undefined]], false, true],
    ['the project found deleted', [['heard', null]], false, false],
    ['the project found deleted, with edits', [['heard', null]], true, false],
    ['a save elsewhere, then the project found deleted', [['heard', 5], ['heard', null]], false, false],
    ['the revision held found again', [['heard', 5], ['heard', 4]], false, true],
    ['a save elsewhere shown since', [['heard', 5], ['holds', 5], ['shown']], false, true],
    ['a draft restored on an older revision', [['holds', 3]], false, false],
    ['a project the store did not hold when read', [['holds', null], ['shown']], false, false],
  ];
  for (const [what, steps, unsaved, saved] of cases) {
    const record = { revision: 4 };
    const state = new SavedState(() => record.revision);
    state.shown();
    for (const [step, revision] of steps) {
      if (step === 'holds') record.revision = revision;
      else state[step](revision);
    }
    assert.equal(state.saved(unsaved), saved, what);
  }
});

test('a project is deleted for a window only when it had the project stored and the store has it no more', () => {
  // [what, the revision held, steps, deleted]
  const cases = [
    ['found gone', 4, [['heard', null]], true],
    ['nothing known', 4, [['heard', undefined]], false],
    ['never stored here, found gone', null, [['heard', null]], false],
    ['found gone, then shown anew (kept as a new project)', 4, [['heard', null], ['holds', 1], ['shown']], false],
  ];
  for (const [what, held, steps, deleted] of cases) {
    const record = { revision: held };
    const state = new SavedState(() => record.revision);
    state.shown();
    for (const [step, revision] of steps) {
      if (step === 'holds') record.revision = revision;
      else state[step](revision);
    }
    assert.equal(state.deleted, deleted, what);
  }
});
