// Slots' Run nows as every window reads them from the store: running in this run of the program,
// cut off by an earlier run's end, or ended; a node's history from the same reading.
import assert from 'node:assert/strict';
import test from 'node:test';

const reads = [];
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      const payload = JSON.parse(text);
      reads.push(command);
      if (command === 'workspace.getState') return Promise.resolve(JSON.stringify({ key: payload.key, value: { run: 'run_now' }, revision: 1 }));
      if (command === 'generationInputs.list') return Promise.resolve(JSON.stringify(INPUTS));
      return Promise.reject(new Error(`unexpected ${command}`));
    },
    listen: () => () => {},
  },
};
const {
  INTERRUPTED_RUN_NOW, WINDOW_CLOSED_RUN_NOW, historyOf, latestRunNows, readRunNows, runNowTrace, runNowsOf,
} = await import('../../web/canvas/paid-requests.js');

// A node's generation inputs as the store lists them, newest first: a Run now's trace (`sent`,
// with the run of the program that sent it) and the record of its end share its request id.
const input = (requestId, requestedAt, fields) => ({
  id: `input-${requestId}-${fields.sent ? 'sent' : 'end'}`, projectId: 'p', sceneId: 'scene-p', nodeId: 'n1', requestedAt,
  input: { road: 'run', slotId: 'slot_1', revision: 2, prompt: 'a silent clock', model: 'm', requestId, ...fields },
});
const INPUTS = [
  input('gen_here', '2026-01-01T10:07:00.000Z', { revision: 4, sent: true, run: 'run_now' }),
  input('gen_before', '2026-01-01T10:06:00.000Z', { revision: 5, sent: true }), // written before traces said their run
  input('gen_cut', '2026-01-01T10:05:00.000Z', { sent: true, run: 'run_then' }),
  input('gen_mine', '2026-01-01T10:04:00.000Z', { revision: 3, sent: true, run: 'run_then' }),
  input('gen_done', '2026-01-01T10:03:00.000Z', { result: { name: 'clock.png' } }),
  input('gen_done', '2026-01-01T10:03:00.000Z', { sent: true, run: 'run_then' }),
  input('gen_old', '2026-01-01T10:02:30.000Z', { sent: true, run: 'run_then' }),
  input('gen_sent_cancel', '2026-01-01T10:02:10.000Z', { cancelled: true, paid: true }),
  input('gen_sent_cancel', '2026-01-01T10:02:10.000Z', { sent: true, run: 'run_then' }),
  input('gen_kept_cancel', '2026-01-01T10:02:00.000Z', { cancelled: true, paid: false }),
  input('gen_kept_cancel', '2026-01-01T10:02:00.000Z', { sent: true, run: 'run_then' }),
  input('gen_dismissed', '2026-01-01T10:01:30.000Z', { revision: 6, dismissed: true }),
  input('gen_dismissed', '2026-01-01T10:01:30.000Z', { revision: 6, sent: true, run: 'run_then' }),
  input('gen_failed', '2026-01-01T10:01:00.000Z', { sent: true, run: 'run_then' }),
  input('gen_failed', '2026-01-01T10:01:00.000Z', { error: 'quota' }),
  input('gen_free', '2026-01-01T10:00:00.000Z', { road: 'prompt', slotId: null }),
];

test('each Run now reads running, interrupted or how it ended, from the store alone', () => {
  const states = (options) => runNowsOf(INPUTS, options).map((item) => `${item.requestId} ${item.state}${item.paid ? ' paid' : ''}${item.newest ? ' newest' : ''}`);
  const cases = [
    {
      name: 'this run of the program, this window waiting for one sent in an earlier run',
      options: { run: 'run_now', own: new Set(['gen_mine']) },
      want: ['gen_here running paid newest', 'gen_before interrupted paid newest', 'gen_cut interrupted paid newest', 'gen_mine running paid newest',
        'gen_done done paid', 'gen_old interrupted paid', 'gen_sent_cancel cancelled paid', 'gen_kept_cancel cancelled',
        'gen_dismissed dismissed paid newest', 'gen_failed failed paid'],
    },
    {
      // A later run of the program: what ran before was cut off, whoever waited for it.
      name: 'a later run',
      options: { run: 'run_later' },
      want: ['gen_here interrupted paid newest', 'gen_before interrupted paid newest', 'gen_cut interrupted paid newest', 'gen_mine interrupted paid newest',
        'gen_done done paid', 'gen_old interrupted paid', 'gen_sent_cancel cancelled paid', 'gen_kept_cancel cancelled',
        'gen_dismissed dismissed paid newest', 'gen_failed failed paid'],
    },
    {
      // The run cannot be read: a trace that says its run is never called interrupted on a guess.
      name: 'the run unknown',
      options: {},
      want: ['gen_here running paid newest', 'gen_before interrupted paid newest', 'gen_cut running paid newest', 'gen_mine running paid newest',
        'gen_done done paid', 'gen_old running paid', 'gen_sent_cancel cancelled paid', 'gen_kept_cancel cancelled',
        'gen_dismissed dismissed paid newest', 'gen_failed failed paid'],
    },
  ];
  for (const { name, options, want } of cases) assert.deepEqual(states(options), want, name);
  assert.deepEqual(runNowsOf([]), []);
});

test('the latest Run now of each slot revision decides what its node shows', () => {
  const latest = latestRunNows(runNowsOf(INPUTS, { run: 'run_now' }));
  assert.deepEqual([...latest].map(([key, item]) => `${key} ${item.requestId} ${item.state}`),
    ['slot_1@4 gen_here running', 'slot_1@5 gen_before interrupted', 'slot_1@2 gen_cut interrupted', 'slot_1@3 gen_mine interrupted', 'slot_1@6 gen_dismissed dismissed']);
  // Once a later Run now of the revision ended, an older one cut off is history only.
  const later = [input('gen_new', '2026-01-01T11:00:00.000Z', { result: { name: 'new.png' } }), ...INPUTS];
  assert.equal(latestRunNows(runNowsOf(later, { run: 'run_now' })).get('slot_1@2').state, 'done');
});

test('a node\'s history lists each request once and says which were paid', () => {
  const outcomes = historyOf(INPUTS, { run: 'run_now' }).map((entry) => entry.outcome);
  assert.deepEqual(outcomes, [
    'running', INTERRUPTED_RUN_NOW, INTERRUPTED_RUN_NOW, INTERRUPTED_RUN_NOW, 'clock.png', INTERRUPTED_RUN_NOW,
    'cancelled after it was sent (paid)', 'cancelled', INTERRUPTED_RUN_NOW, 'failed: quota', 'no result',
  ]);
  assert.deepEqual(historyOf([input('gen_x', 't', { result: { assetId: 'a', name: 'r.png' } })])[0],
    { at: 't', prompt: 'a silent clock', model: 'm', road: 'run', assetId: 'a', outcome: 'r.png' });
});

test('a trace says the run that sent it; one read gives the run and the records together', async () => {
  assert.deepEqual(runNowTrace({ road: 'run', requestId: 'gen_1' }, 'run_now'), { road: 'run', requestId: 'gen_1', sent: true, run: 'run_now' });
  assert.equal(runNowTrace({ road: 'run' }, null).run, null);
  const { run, runNows } = await readRunNows('p', { own: new Set() });
  assert.equal(run, 'run_now');
  assert.equal(runNows.find((item) => item.requestId === 'gen_here').state, 'running');
  assert.deepEqual(reads.sort(), ['generationInputs.list', 'workspace.getState']);
});

test('a Run now whose window closed while it ran reads interrupted everywhere until it is dismissed', () => {
  const trace = input('gen_closed', '2026-01-01T12:00:00.000Z', { sent: true, run: 'run_now' });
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
    const [read] = runNowsOf(records, { run: 'run_now' });
    assert.equal(read.state, state, what);
    assert.equal(read.closed, state === 'interrupted', what);
    assert.deepEqual(historyOf(records, { run: 'run_now' }).map((entry) => entry.outcome), history, what);
  }
});
