import assert from 'node:assert/strict';
import test from 'node:test';

import { recentOnce, recordOpening } from '../../web/workbench/recent-projects.js';

const entry = { projectId: 'p1', title: 'One', mode: 'workbench' };

test('an opening does not wait for the recent list, which arrives later', async () => {
  let answer;
  const sent = [];
  const recentProjects = { record: (payload) => { sent.push(payload); return new Promise((resolve) => { answer = resolve; }); } };
  const lists = [];
  // The opening goes on while the host is still writing.
  const opening = (async () => {
    recordOpening(recentProjects, entry, { recorded: (list) => lists.push(list), failed: assert.fail });
    return 'shown';
  })();
  assert.equal(await opening, 'shown');
  assert.deepEqual(sent, [entry]);
  assert.deepEqual(lists, []);
  answer([{ projectId: 'p1' }]);
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(lists, [[{ projectId: 'p1' }]]);
});

test('a failed recording is reported, also one of the list shown', async () => {
  const failures = [];
  const cases = [
    [{ record: () => Promise.reject('recent_project_persist_failed:/x') }, () => {}],
    [{ record: () => Promise.resolve([]) }, () => { throw new Error('view gone'); }],
  ];
  for (const [recentProjects, recorded] of cases) {
    recordOpening(recentProjects, entry, { recorded, failed: (error) => failures.push(String(error)) });
  }
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(failures.sort(), ['Error: view gone', 'recent_project_persist_failed:/x']);
});

test('a project opened both ways is listed once, as it was opened last', () => {
  const entries = [
    { projectId: 'p1', title: 'One', mode: 'canvas', openedAt: 30 },
    { projectId: 'p2', title: 'Two', mode: 'workbench', openedAt: 20 },
    { projectId: 'p1', title: 'One', mode: 'workbench', openedAt: 10 },
  ];
  assert.deepEqual(recentOnce(entries), [entries[0], entries[1]]);
  assert.deepEqual(recentOnce([]), []);
});
