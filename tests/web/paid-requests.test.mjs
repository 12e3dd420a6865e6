// Paid requests as every window reads them from the host: a slot revision's latest request from
// the auto-generation view, a free request's node from the view's "free", a node's history from
// paidRequests.history, and what a cancel did from its answer. The pages decide none of running
// or interrupted themselves.
import assert from 'node:assert/strict';
import test from 'node:test';

const reads = [];
globalThis.window = {
  pelm: {
    invokeCommand: (command, text) => {
      reads.push({ command, payload: JSON.parse(text) });
      if (command === 'paidRequests.history') return Promise.resolve(JSON.stringify({ entries: HISTORY }));
      return Promise.reject(new Error(`unexpected ${command}`));
    },
    listen: () => () => {},
  },
};
const {
  FREE_GRACE_MS, INTERRUPTED_RUN_NOW, WINDOW_CLOSED_RUN_NOW, cancelSentence, historyOfEntries, placeholderReading,
  readHistory, requestError, slotRequestsOfView,
} = await import('../../web/canvas/paid-requests.js');
const { INTERRUPTED_ERROR } = await import('../../web/canvas/slot-state.js');

// A node's history as the host answers it, newest first, each request once ({at, closed, end,
// paid, requestId, state, trace}: the rows' inputs or null).
const asked = { road: 'run', slotId: 'slot_1', revision: 2, prompt: 'a silent clock', model: 'm' };
const entry = (requestId, state, { end = null, trace = { ...asked, requestId, sent: true }, paid = true, closed = false } = {}) => ({
  at: '2026-01-01T10:00:00.000Z', closed, end: end && { ...asked, requestId, ...end }, paid, requestId, state, trace,
});
const HISTORY = [
  entry('gen_here', 'running'),
  entry('gen_cut', 'interrupted'),
  entry('gen_done', 'done', { end: { result: { name: 'clock.png', assetId: 'asset_1' } } }),
  entry('gen_sent_cancel', 'cancelled', { end: { cancelled: true, paid: true } }),
  entry('gen_kept_cancel', 'cancelled', { end: { cancelled: true, paid: false }, paid: false }),
  entry('gen_dismissed', 'dismissed', { end: { dismissed: true } }),
  entry('gen_closed', 'interrupted', { closed: true }),
  entry('gen_failed', 'failed', { end: { error: 'quota' } }),
  entry('gen_not_sent', 'failed', { end: { error: 'pelm_not_authenticated', paid: false }, paid: false }),
  // A row of no request (the listing of auto-generation's stored result).
  { at: '2026-01-01T09:00:00.000Z', closed: false, end: { road: 'auto', prompt: 'a silent clock', result: { text: 'tick' } }, paid: true, requestId: null, state: 'done', trace: null },
];

test('a node\'s history says each request as the host reads it, and which were paid', () => {
  assert.deepEqual(historyOfEntries(HISTORY).map((item) => item.outcome), [
    'running', INTERRUPTED_RUN_NOW, 'clock.png', 'cancelled after it was sent (paid)', 'cancelled', INTERRUPTED_RUN_NOW,
    WINDOW_CLOSED_RUN_NOW, 'failed: quota', 'failed: pelm_not_authenticated', 'tick',
  ]);
  assert.deepEqual(historyOfEntries([HISTORY[2]])[0],
    { at: '2026-01-01T10:00:00.000Z', prompt: 'a silent clock', model: 'm', road: 'run', assetId: 'asset_1', outcome: 'clock.png' });
  assert.deepEqual(historyOfEntries(undefined), []);
});

test('a node\'s history is the host\'s answer alone', async () => {
  reads.length = 0;
  const entries = await readHistory('p', 'n1');
  assert.equal(entries.length, HISTORY.length);
  assert.deepEqual(reads, [{ command: 'paidRequests.history', payload: { projectId: 'p', nodeId: 'n1' } }]);
});

test('the host\'s view gives each slot revision\'s latest paid request, whatever road sent it', () => {
  const request = (requestId, state, road = 'run') => ({ at: 't', nodeId: road === 'auto' ? '' : 'n1', paid: true, requestId, road, state });
  const view = {
    slots: [
      { id: 's1', revision: 2, held: true, request: request('gen_a', 'running'), runNow: { requestId: 'gen_a', state: 'running', closed: false, end: null, trace: {} } },
      { id: 's2', revision: 1, held: false, request: null, runNow: null },
      // auto-generation's run cut off by kill -9: its workbench run still says running.
      { id: 's3', revision: 7, held: true, request: request('auto:p:s3:7:attempt:0', 'interrupted', 'auto'), runNow: null },
      { id: 's4', revision: 1, held: false, request: request('gen_c', 'failed'), runNow: { requestId: 'gen_c', state: 'failed', closed: true, end: { error: 'quota' }, trace: null } },
      { id: 's5', revision: 3, held: false, request: request('auto:p:s5:3:attempt:1', 'failed', 'auto'), runNow: { requestId: 'gen_old', state: 'failed', end: { error: 'old' } } },
    ],
  };
  const read = slotRequestsOfView('p', view);
  assert.deepEqual([...read].map(([key, item]) => [key, item.held, item.request && `${item.request.road} ${item.request.state}`, item.runNow && item.runNow.closed]), [
    ['s1@2', true, 'run running', false], ['s2@1', false, null, null], ['s3@7', true, 'auto interrupted', null],
    ['s4@1', false, 'run failed', false], ['s5@3', false, 'auto failed', false],
  ]);
  assert.equal(read.get('s1@2').runNow.projectId, 'p');
  // A failure's error is said when its rows name it: the latest request's own end.
  assert.deepEqual(['s1@2', 's3@7', 's4@1', 's5@3'].map((key) => requestError(read.get(key))), [null, null, 'quota', null]);
  assert.equal(slotRequestsOfView('p', {}).size, 0);
});

test('a Generate placeholder reads its request as the host says it, in every window and after a reload', () => {
  const made = Date.parse('2026-01-01T12:00:00.000Z');
  const later = (ms) => made + ms;
  const placeholder = (data) => ({ id: 'n1', type: 'image', data: { text: 'a lantern', pending: true, requestId: 'gen_1', requestedAt: '2026-01-01T12:00:00.000Z', ...data } });
  const free = (requestId, state, end = null, at = '2026-01-01T12:00:00.500Z') => ({ at, end, requestId, state });
  const cases = [
    // [what, node, free (undefined: not asked yet), options, reading]
    ['running here or elsewhere', placeholder(), free('gen_1', 'running'), {}, { state: 'running', requestId: 'gen_1' }],
    ['another window\'s retry of a failed one runs', placeholder({ pending: undefined, failed: { error: 'quota' } }), free('gen_2', 'running'), {}, { state: 'running', requestId: 'gen_2' }],
    ['cut off by the program\'s end', placeholder(), free('gen_1', 'interrupted'), {}, { state: 'interrupted', error: INTERRUPTED_ERROR, requestId: 'gen_1' }],
    ['failed', placeholder(), free('gen_1', 'failed', { error: 'quota' }), {}, { state: 'failed', requestId: 'gen_1', error: 'quota' }],
    ['cancelled after it left', placeholder(), free('gen_1', 'cancelled', { cancelled: true, paid: true }), {}, { state: 'cancelled', requestId: 'gen_1', paid: true }],
    ['cancelled before it left', placeholder(), free('gen_1', 'cancelled', { cancelled: true, paid: false }), {}, { state: 'cancelled', requestId: 'gen_1', paid: false }],
    ['done, its result to place', placeholder(), free('gen_1', 'done', { result: { assetId: 'a' } }), {},
      { state: 'result', requestId: 'gen_1', end: { result: { assetId: 'a' } } }],
    // Not admitted yet: running for a short grace, or while this window still sends it.
    ['unknown to the host, just made', placeholder(), null, { now: later(2000) }, { state: 'running', requestId: 'gen_1' }],
    ['unknown, an older request of the node ended', placeholder(), free('gen_0', 'failed', { error: 'x' }, '2026-01-01T11:00:00.000Z'), { now: later(2000) }, { state: 'running', requestId: 'gen_1' }],
    ['unknown, still being sent here', placeholder(), null, { now: later(FREE_GRACE_MS + 1), sending: true }, { state: 'running', requestId: 'gen_1' }],
    ['unknown after the grace: never sent', placeholder(), null, { now: later(FREE_GRACE_MS + 1) }, { state: 'unsent', requestId: 'gen_1' }],
    ['the host not asked yet, after the grace', placeholder(), undefined, { now: later(FREE_GRACE_MS + 1) }, null],
    ['failed here before the host knew it', placeholder({ pending: undefined, failed: { error: 'logged out' } }), null, { now: later(FREE_GRACE_MS + 1) }, { state: 'failed', error: 'logged out' }],
    // Saved before placeholders recorded their request: the rule of then.
    ['an old placeholder waiting', placeholder({ requestId: undefined, requestedAt: undefined }), null, {}, { state: 'interrupted', error: INTERRUPTED_ERROR }],
    ['an old placeholder that failed', placeholder({ requestId: undefined, pending: undefined, failed: { error: 'x' } }), undefined, {}, { state: 'failed', error: 'x' }],
    ['a node with its result', { id: 'n1', type: 'image', data: { assetId: 'a', requestId: 'gen_1' } }, free('gen_1', 'done'), {}, null],
  ];
  for (const [what, node, host, { now = later(500), sending = false }, want] of cases) {
    assert.deepEqual(placeholderReading(node, host, { now, sending }), want, what);
  }
});

test('a cancel says what it did, from the host\'s answer', () => {
  const cases = [
    [{ cancelled: true, paid: false }, 'Cancelled before it was sent: nothing was paid.'],
    [{ cancelled: true, paid: true }, 'Cancelled after it was sent: it was paid for.'],
    [{ cancelled: false, paid: false }, 'It had already ended, so nothing was cancelled: its node shows how it ended.'],
  ];
  for (const [answer, said] of cases) assert.equal(cancelSentence(answer), said, JSON.stringify(answer));
});
