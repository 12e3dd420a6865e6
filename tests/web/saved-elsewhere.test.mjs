import assert from 'node:assert/strict';
import test from 'node:test';

import { StoredRevisionWatch, savedElsewhereNotice, savedElsewhereStep } from '../../web/canvas/saved-elsewhere.js';

test('a save elsewhere is shown when nothing is unsaved, told of once otherwise, and an own save changes nothing', () => {
  const cases = [
    [{ held: 4, stored: 5, unsaved: false }, 'load'],
    [{ held: 4, stored: 5, unsaved: true }, 'tell'],
    [{ held: 4, stored: 5, told: 5, unsaved: true }, 'none'],
    [{ held: 4, stored: 6, told: 5, unsaved: true }, 'tell'],
    // The window's own save, or nothing new.
    [{ held: 5, stored: 5, unsaved: false }, 'none'],
    [{ held: 5, stored: 5, unsaved: true }, 'none'],
    // No stored project (deleted, or never saved): the window's save says what to do.
    [{ held: 5, stored: undefined, unsaved: false }, 'none'],
    [{ held: null, stored: null, unsaved: true }, 'none'],
    // A window that opened a project the store did not hold yet.
    [{ held: null, stored: 1, unsaved: false }, 'load'],
  ];
  for (const [state, expected] of cases) assert.equal(savedElsewhereStep(state), expected, JSON.stringify(state));
});

test('the notices name the window that saved, as the main window always said them', () => {
  assert.deepEqual(savedElsewhereNotice('the canvas window', 'load'), { text: 'Updated from the canvas window', kind: 'info' });
  assert.deepEqual(savedElsewhereNotice('the canvas window', 'tell'),
    { text: 'The canvas window saved this project; your unsaved changes here are kept', kind: 'error' });
  assert.deepEqual(savedElsewhereNotice('another window', 'tell'),
    { text: 'Another window saved this project; your unsaved changes here are kept', kind: 'error' });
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
