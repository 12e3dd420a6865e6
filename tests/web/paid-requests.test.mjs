// Slots' Run nows as every window reads them: running while the host has them in flight, cut off
// when they have a trace and no end and the host has them no longer, or ended; a node's history
// from the same reading; the latest Run now of each slot revision from the host's view.
import assert from 'node:assert/strict';
import test from 'node:test';

const reads = [];
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      const payload = JSON.parse(text);
      reads.push(command);
      if (command === 'autoGenerationView.get') return Promise.resolve(JSON.stringify({ inFlight: ['gen_here'], slots: [] }));
      if (command === 'generationInputs.list') return Promise.resolve(JSON.stringify(INPUTS.filter((item) => item.nodeId === payload.nodeId)));
      return Promise.reject(new Error(`unexpected ${command}`));
    },
    listen: () => () => {},
  },
};
const {
  INTERRUPTED_RUN_NOW, WINDOW_CLOSED_RUN_NOW, historyOf, readHistory, runNowsOf, runNowsOfView,
} = await import('../../web/canvas/paid-requests.js');

// A node's generation inputs as the store lists them, newest first: a Run now's trace (`sent`)
// and the record of its end share its request id (traces of older programs also say their run).
const input = (requestId, requestedAt, fields) => ({
  id: `input-${requestId}-${fields.sent ? 'sent' : 'end'}`, projectId: 'p', sceneId: 'scene-p', nodeId: 'n1', requestedAt,
  input: { road: 'run', slotId: 'slot_1', revision: 2, prompt: 'a silent clock', model: 'm', requestId, ...fields },
});
const INPUTS = [
  input('gen_here', '2026-01-01T10:07:00.000Z', { revision: 4, sent: true }),
  input('gen_before', '2026-01-01T10:06:00.000Z', { revision: 5, sent: true }),
  input('gen_cut', '2026-01-01T10:05:00.000Z', { sent: true, run: 'run_then' }),
  input('gen_mine', '2026-01-01T10:04:00.000Z', { revision: 3, sent: true }),
  input('gen_done', '2026-01-01T10:03:00.000Z', { result: { name: 'clock.png' } }),
  input('gen_done', '2026-01-01T10:03:00.000Z', { sent: true }),
  input('gen_old', '2026-01-01T10:02:30.000Z', { sent: true }),
  input('gen_sent_cancel', '2026-01-01T10:02:10.000Z', { cancelled: true, paid: true }),
  input('gen_sent_cancel', '2026-01-01T10:02:10.000Z', { sent: true }),
  input('gen_kept_cancel', '2026-01-01T10:02:00.000Z', { cancelled: true, paid: false }),
  input('gen_kept_cancel', '2026-01-01T10:02:00.000Z', { sent: true }),
  input('gen_dismissed', '2026-01-01T10:01:30.000Z', { revision: 6, dismissed: true }),
  input('gen_dismissed', '2026-01-01T10:01:30.000Z', { revision: 6, sent: true }),
  input('gen_failed', '2026-01-01T10:01:00.000Z', { sent: true }),
  input('gen_failed', '2026-01-01T10:01:00.000Z', { error: 'quota' }),
  input('gen_free', '2026-01-01T10:00:00.000Z', { road: 'prompt', slotId: null }),
];

test('each Run now reads running, interrupted or how it ended, from the store and the host\'s flights', () => {
  const states = (options) => runNowsOf(INPUTS, options).map((item) => `${item.requestId} ${item.state}${item.paid ? ' paid' : ''}${item.newest ? ' newest' : ''}`);
  const ended = ['gen_done done paid', 'gen_sent_cancel cancelled paid', 'gen_kept_cancel cancelled',
    'gen_dismissed dismissed paid newest', 'gen_failed failed paid'];
  const cases = [
    {
      // Whatever run of the program a trace names, and whichever window waits: the host decides.
      name: 'two in flight',
      options: { inFlight: new Set(['gen_here', 'gen_cut']) },
      want: ['gen_here running paid newest', 'gen_before interrupted paid newest', 'gen_cut running paid newest', 'gen_mine interrupted paid newest',
        ended[0], 'gen_old interrupted paid', ...ended.slice(1)],
    },
    {
      // A later run of the program: what ran before was cut off.
      name: 'none in flight',
      options: {},
      want: ['gen_here interrupted paid newest', 'gen_before interrupted paid newest', 'gen_cut interrupted paid newest', 'gen_mine interrupted paid newest',
        ended[0], 'gen_old interrupted paid', ...ended.slice(1)],
    },
  ];
  for (const { name, options, want } of cases) assert.deepEqual(states(options), want, name);
  assert.deepEqual(runNowsOf([]), []);
});

// The latest Run now of each slot revision ("slotId@revision" -> its entry of runNowsOf).
const latestRunNows = (runNows) => new Map(runNows.filter((item) => item.newest).map((item) => [`${item.slotId}@${item.revision}`, item]));

test('the latest Run now of each slot revision decides what its node shows', () => {
  const latest = latestRunNows(runNowsOf(INPUTS, { inFlight: new Set(['gen_here']) }));
  assert.deepEqual([...latest].map(([key, item]) => `${key} ${item.requestId} ${item.state}`),
    ['slot_1@4 gen_here running', 'slot_1@5 gen_before interrupted', 'slot_1@2 gen_cut interrupted', 'slot_1@3 gen_mine interrupted', 'slot_1@6 gen_dismissed dismissed']);
  // Once a later Run now of the revision ended, an older one cut off is history only.
  const later = [input('gen_new', '2026-01-01T11:00:00.000Z', { result: { name: 'new.png' } }), ...INPUTS];
  assert.equal(latestRunNows(runNowsOf(later)).get('slot_1@2').state, 'done');
});

test('the host\'s view gives each slot revision\'s latest Run now, its window\'s close only while cut off', () => {
  const view = {
    inFlight: ['gen_a'],
    slots: [
      { id: 's1', revision: 2, runNow: { requestId: 'gen_a', state: 'running', closed: false, nodeId: 'n1', at: 't', trace: {}, end: null } },
      { id: 's2', revision: 1, runNow: null },
      { id: 's3', revision: 7, runNow: { requestId: 'gen_b', state: 'interrupted', closed: true, nodeId: 'n3', at: 't', trace: {}, end: null } },
      { id: 's4', revision: 1, runNow: { requestId: 'gen_c', state: 'dismissed', closed: true, nodeId: 'n4', at: 't', trace: {}, end: {} } },
    ],
  };
  const read = runNowsOfView('p', view);
  assert.deepEqual([...read].map(([key, item]) => `${key} ${item.projectId} ${item.requestId} ${item.state} ${item.closed}`),
    ['s1@2 p gen_a running false', 's3@7 p gen_b interrupted true', 's4@1 p gen_c dismissed false']);
  assert.equal(runNowsOfView('p', {}).size, 0);
});

test('a node\'s history lists each request once and says which were paid', () => {
  const outcomes = historyOf(INPUTS, { inFlight: new Set(['gen_here']) }).map((entry) => entry.outcome);
  assert.deepEqual(outcomes, [
    'running', INTERRUPTED_RUN_NOW, INTERRUPTED_RUN_NOW, INTERRUPTED_RUN_NOW, 'clock.png', INTERRUPTED_RUN_NOW,
    'cancelled after it was sent (paid)', 'cancelled', INTERRUPTED_RUN_NOW, 'failed: quota', 'no result',
  ]);
  assert.deepEqual(historyOf([input('gen_x', 't', { result: { assetId: 'a', name: 'r.png' } })])[0],
    { at: 't', prompt: 'a silent clock', model: 'm', road: 'run', assetId: 'a', outcome: 'r.png' });
});

test('a free request the host traced reads running while in flight, then as it ended', () => {
  const free = (fields) => ({ ...input('gen_free2', '2026-01-01T12:00:00.000Z', { road: 'prompt', slotId: null, ...fields }), id: `f-${fields.sent ? 's' : 'e'}` });
  const trace = free({ sent: true });
  const cases = [
    ['in flight', [trace], new Set(['gen_free2']), 'running'],
    ['cut off', [trace], new Set(), INTERRUPTED_RUN_NOW],
    ['ended', [free({ result: { name: 'poem.txt' } }), trace], new Set(), 'poem.txt'],
  ];
  for (const [what, records, inFlight, outcome] of cases) {
    assert.deepEqual(historyOf(records, { inFlight }).map((entry) => entry.outcome), [outcome], what);
  }
});

test('a node\'s history is read with the host\'s flights of its project', async () => {
  reads.length = 0;
  const entries = await readHistory('p', 'n1');
  assert.equal(entries[0].outcome, 'running');
  assert.equal(entries[1].outcome, INTERRUPTED_RUN_NOW);
  assert.deepEqual(reads.sort(), ['autoGenerationView.get', 'generationInputs.list']);
});

test('a Run now recorded as its window closed (older pages) reads interrupted everywhere until it is dismissed', () => {
  const trace = input('gen_closed', '2026-01-01T12:00:00.000Z', { sent: true });
  const closed = input('gen_closed', '2026-01-01T12:00:00.000Z', { interrupted: true });
  const dismissed = { ...input('gen_closed', '2026-01-01T12:00:00.000Z', { dismissed: true }), id: 'input-dismissed' };
  const cases = [
    // [what, records (as the store may list records of one time, in either order), state, history]
    ['running', [trace], 'running', ['running']],
    ['its window closed', [closed, trace], 'interrupted', [WINDOW_CLOSED_RUN_NOW]],
    ['its window closed, listed after its trace', [trace, closed], 'interrupted', [WINDOW_CLOSED_RUN_NOW]],
    ['then dismissed', [dismissed, closed, trace], 'dismissed', [WINDOW_CLOSED_RUN_NOW]],
    ['then dismissed, listed in another order', [closed, trace, dismissed], 'dismissed', [WINDOW_CLOSED_RUN_NOW]],
  ];
  for (const [what, records, state, history] of cases) {
    const [read] = runNowsOf(records, { inFlight: new Set(['gen_closed']) });
    assert.equal(read.state, state, what);
    assert.equal(read.closed, state === 'interrupted', what);
    assert.deepEqual(historyOf(records, { inFlight: new Set(['gen_closed']) }).map((entry) => entry.outcome), history, what);
  }
});
