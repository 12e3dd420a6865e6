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
      if (command === 'paidRequests.history') return Promise.resolve(JSON.stringify({ entries: HISTORY.map(([item]) => item) }));
      return Promise.reject(new Error(`unexpected ${command}`));
    },
    listen: () => () => {},
  },
};
const {
  FREE_GRACE_MS, INTERRUPTED_RUN_NOW, NOT_SENT, UNANSWERED_RUN_NOW, UNREACHED_RUN_NOW, WINDOW_CLOSED_RUN_NOW, cancelSentence, cancelledSentence, heldSentence,
  historyOfEntries, placeholderReading, readHistory, requestError, slotRequestsOfView,
} = await import('../../web/canvas/paid-requests.js');
const { INTERRUPTED_ERROR } = await import('../../web/canvas/slot-state.js');

// A node's history as the host answers it, newest first, each request once, whatever road sent
// it ({at, attempts, closed, end, paid, requestId, road, state, trace}).
const asked = { road: 'run', slotId: 'slot_1', revision: 2, prompt: 'a silent clock', model: 'm' };
const entry = (requestId, state, { end = null, trace = { ...asked, requestId, sent: true }, paid = true, closed = false, attempts = 1, road = 'run', sends } = {}) => ({
  at: '2026-01-01T10:00:00.000Z', attempts, closed, end: end && { ...asked, requestId, ...end }, paid, requestId, road, state, trace,
  ...(sends ? { sends: sends.map((after, index) => ({ after, at: `2026-01-01T10:00:0${index}.000Z` })) } : {}),
});
const scheduled = (requestId, state, { end = null, paid = true, attempts = 1, cancelledBy = null } = {}) => ({
  at: '2026-01-01T10:00:00.000Z', attempts, cancelledBy, closed: false, end, paid, requestId, road: 'auto', state,
  trace: { prompt: 'a silent clock', model: 'm', kind: 'image', slotId: 'slot_1', revision: 2 },
});
const HISTORY = [
  // [entry, outcome]
  [entry('gen_here', 'running'), 'running'],
  [entry('gen_cut', 'interrupted'), INTERRUPTED_RUN_NOW],
  [entry('gen_done', 'done', { end: { result: { name: 'clock.png', assetId: 'asset_1' } } }), 'clock.png'],
  [entry('gen_sent_cancel', 'cancelled', { end: { cancelled: true, paid: true } }), 'cancelled after it was sent (paid)'],
  [entry('gen_kept_cancel', 'cancelled', { end: { cancelled: true, paid: false }, paid: false, attempts: 0 }), 'cancelled before it was sent (nothing paid)'],
  [entry('gen_dismissed', 'dismissed', { end: { dismissed: true } }), INTERRUPTED_RUN_NOW],
  // Dismissed after the program's end cut it off: its money as the host keeps it.
  [entry('gen_dismissed_later', 'dismissed', { end: { road: 'run' } }), INTERRUPTED_RUN_NOW],
  [entry('gen_dismissed_unsent', 'dismissed', { end: { road: 'run' }, paid: false, attempts: 0 }), 'dismissed: cut off before it was sent (nothing paid)'],
  [entry('gen_closed', 'interrupted', { closed: true }), WINDOW_CLOSED_RUN_NOW],
  [entry('gen_failed', 'failed', { end: { error: 'quota' } }), 'failed: quota'],
  [entry('gen_refused', 'failed', { end: { error: 'pelm_not_authenticated', paid: false }, paid: false, attempts: 0 }), 'failed: pelm_not_authenticated'],
  // Nothing reached the service: said so, never with the client's text.
  [entry('gen_unreached', 'failed', {
    end: { error: 'PelmAPI transport error: http_transfer_failed:Failed to connect to 127.0.0.1 port 9: Couldn\'t connect to server' }, paid: false, attempts: 0,
  }), UNREACHED_RUN_NOW],
  // The host's older record of it (sent twice, each paid) is read as it says.
  [entry('gen_unreached_old', 'failed', { end: { error: 'PelmAPI transport error: http_transfer_failed:Failed to connect' }, attempts: 2 }),
    'failed: PelmAPI transport error: http_transfer_failed:Failed to connect · sent twice'],
  // Cut off before its bytes left: not sent, nothing paid.
  [entry('gen_cut_early', 'notSent', { paid: false, attempts: 0 }), NOT_SENT],
  // Sent again by the client after an answered failure: how many times and why, from its sends.
  [entry('gen_twice', 'done', { end: { result: { name: 'twice.png' } }, attempts: 2 }), 'twice.png · sent twice'],
  [entry('gen_busy', 'done', { end: { result: { name: 'busy.png' } }, attempts: 2, sends: [null, 'PelmAPI HTTP 503: busy'] }),
    'busy.png · sent twice, the first answered “busy”'],
  [entry('gen_busy3', 'failed', { end: { error: 'quota' }, attempts: 3, sends: [null, 'PelmAPI HTTP 429: slow down', 'PelmAPI HTTP 503: busy'] }),
    'failed: quota · sent 3 times, the first two answered “busy”'],
  [entry('gen_mixed', 'done', { end: { result: { name: 'mixed.png' } }, attempts: 4, sends: [null, 'PelmAPI HTTP 408: timeout', 'PelmAPI HTTP 502: bad gateway', 'PelmAPI HTTP 425: too early'] }),
    'mixed.png · sent 4 times: the first answered “too slow”, the second failed at the service, the third answered “too early”'],
  [entry('gen_why_unknown', 'done', { end: { result: { name: 'why.png' } }, attempts: 2, sends: [null, 'gone'] }), 'why.png · sent twice'],
  // Sent, taken, never answered: not sent again by itself.
  [entry('gen_unanswered', 'failed', { end: { error: 'paid_request_unanswered:timeout' } }), UNANSWERED_RUN_NOW],
  [entry('gen_busy_unanswered', 'failed', { end: { error: 'PelmAPI transport error: paid_request_unanswered:Empty reply from server' }, attempts: 2, sends: [null, 'PelmAPI HTTP 503: busy'] }),
    `${UNANSWERED_RUN_NOW} · sent twice, the first answered “busy”`],
  // Auto-generation's requests of the node's slot, with their ends' summaries.
  [scheduled('auto:p:slot_1:2:attempt:0', 'cancelled', { cancelledBy: 'person' }), 'cancelled after it was sent (paid)'],
  [scheduled('auto:p:slot_1:2:attempt:1', 'cancelled', { cancelledBy: 'turnedOff', paid: false, attempts: 0 }), 'not sent: auto-generation was turned off before it left (nothing paid)'],
  [scheduled('auto:p:slot_1:2:attempt:2', 'cancelled', { cancelledBy: 'paused', paid: false, attempts: 0 }), 'not sent: auto-generation was paused before it left (nothing paid)'],
  [scheduled('auto:p:slot_1:2:attempt:7', 'cancelled', { cancelledBy: 'turnedOff' }), 'stopped: auto-generation was turned off before it was sent again (paid)'],
  [scheduled('auto:p:slot_1:2:attempt:9', 'cancelled', { cancelledBy: 'turnedOff', paid: false, attempts: 1 }),
    'stopped: answered without a result, then auto-generation was turned off before it was sent again (nothing paid)'],
  [scheduled('auto:p:slot_1:2:attempt:3', 'failed', { end: { error: 'quota' }, attempts: 2 }), 'failed: quota · sent twice'],
  [scheduled('auto:p:slot_1:2:attempt:4', 'interrupted'), INTERRUPTED_RUN_NOW],
  [scheduled('auto:p:slot_1:2:attempt:8', 'failed'), 'failed'],
  [scheduled('auto:p:slot_1:2:attempt:5', 'notSent', { paid: false, attempts: 0 }), NOT_SENT],
  [scheduled('auto:p:slot_1:2:attempt:6', 'done'), 'result'],
  // A row of no request (the listing of auto-generation's stored result).
  [{ at: '2026-01-01T09:00:00.000Z', closed: false, end: { road: 'auto', prompt: 'a silent clock', result: { text: 'tick' } }, paid: true, requestId: null, state: 'done', trace: null }, 'tick'],
];

test('a node\'s history says each request as the host reads it, on every road, which were paid and which were sent twice', () => {
  const read = historyOfEntries(HISTORY.map(([item]) => item));
  for (const [index, [item, outcome]] of HISTORY.entries()) assert.equal(read[index].outcome, outcome, item.requestId);
  assert.deepEqual(read[2],
    { at: '2026-01-01T10:00:00.000Z', prompt: 'a silent clock', model: 'm', road: 'run', assetId: 'asset_1', outcome: 'clock.png' });
  const auto = HISTORY.findIndex(([item]) => item.road === 'auto');
  assert.deepEqual([read[auto].road, read[auto].prompt], ['auto', 'a silent clock']);
  assert.deepEqual(historyOfEntries(undefined), []);
});

test('a node\'s history is the host\'s answer alone', async () => {
  reads.length = 0;
  const entries = await readHistory('p', 'n1');
  assert.equal(entries.length, HISTORY.length);
  assert.deepEqual(reads, [{ command: 'paidRequests.history', payload: { projectId: 'p', nodeId: 'n1' } }]);
});

test('the host\'s view gives each slot revision\'s latest paid request, what holds it and its tries', () => {
  const request = (requestId, state, road = 'run') => ({ at: 't', attempts: 1, cancelledBy: null, nodeId: road === 'auto' ? null : 'n1', paid: true, requestId, road, state });
  const held = (reason, requestId, road = 'run') => ({ reason, requestId, road });
  const view = {
    slots: [
      { id: 's1', revision: 2, held: held('running', 'gen_a'), request: request('gen_a', 'running'), runNow: { requestId: 'gen_a', state: 'running', closed: false, end: null, trace: {} }, tries: 0 },
      { id: 's2', revision: 1, held: null, request: null, runNow: null, tries: 0 },
      // auto-generation's run cut off by kill -9, then a Retry that failed: the cut-off run holds it.
      { id: 's3', revision: 7, held: held('interrupted', 'auto:p:s3:7:attempt:0', 'auto'), request: request('gen_r', 'failed'), runNow: { requestId: 'gen_r', state: 'failed', end: { error: 'quota' } }, tries: 0 },
      { id: 's4', revision: 1, held: null, request: request('gen_c', 'failed'), runNow: { requestId: 'gen_c', state: 'failed', closed: true, end: { error: 'quota' }, trace: null }, tries: 0 },
      { id: 's5', revision: 3, held: null, request: request('auto:p:s5:3:attempt:1', 'failed', 'auto'), runNow: { requestId: 'gen_old', state: 'failed', end: { error: 'old' } }, tries: 2 },
      // auto-generation's send got no answer: held for it, after a restart too (no end of it here).
      { id: 's6', revision: 1, held: { ...held('unanswered', 'auto:p:s6:1:attempt:0', 'auto'), attempts: 1 }, request: request('auto:p:s6:1:attempt:0', 'failed', 'auto'), runNow: null, tries: 0 },
    ],
  };
  const read = slotRequestsOfView('p', view);
  assert.deepEqual([...read].map(([key, item]) => [key, item.held && item.held.reason, item.request && `${item.request.road} ${item.request.state}`, item.runNow && item.runNow.closed, item.tries]), [
    ['s1@2', 'running', 'run running', false, 0], ['s2@1', null, null, null, 0], ['s3@7', 'interrupted', 'run failed', false, 0],
    ['s4@1', null, 'run failed', false, 0], ['s5@3', null, 'auto failed', false, 2], ['s6@1', 'unanswered', 'auto failed', null, 0],
  ]);
  assert.equal(read.get('s1@2').runNow.projectId, 'p');
  // A failure's error is said when its rows name it: the latest request's own end, or the host
  // holding the revision for that request's unanswered send.
  assert.deepEqual(['s1@2', 's3@7', 's4@1', 's5@3', 's6@1'].map((key) => requestError(read.get(key))),
    [null, 'quota', 'quota', null, 'paid_request_unanswered']);
  assert.equal(slotRequestsOfView('p', {}).size, 0);
});

test('the panel says why auto-generation leaves a slot alone, from what the host says holds it', () => {
  const latest = { requestId: 'gen_1' };
  const cases = [
    // [what, held, latest request, sentence or null]
    ['nothing holds it', null, latest, null],
    ['its request runs (said by the running line)', { reason: 'running', requestId: 'gen_1', road: 'run' }, latest, null],
    ['its latest request cancelled', { reason: 'cancelled', requestId: 'gen_1', road: 'run' }, latest,
      'Auto-generation does not run this slot again: its latest request was cancelled. Run now sends it again (paid).'],
    ['cut off, then a Retry that failed', { reason: 'interrupted', requestId: 'auto:p:s:1:attempt:0', road: 'auto' }, latest,
      'Auto-generation does not run this slot again: an earlier auto-generation request of it was cut off by the program’s end after it was sent (paid). Run now sends it again (paid).'],
    ['dismissed', { reason: 'dismissed', requestId: 'gen_1', road: 'run' }, latest,
      'Auto-generation does not run this slot again: its latest request was cut off and dismissed. Run now sends it again (paid).'],
    ['a Run now\'s result', { reason: 'paidResult', requestId: 'gen_0', road: 'run' }, latest,
      'Auto-generation does not run this slot again: a Run now of it ended with its result. Run now sends it again (paid).'],
    ['sent once, never answered', { reason: 'unanswered', requestId: 'gen_1', road: 'auto', attempts: 1 }, latest,
      'Auto-generation does not run this slot again: it was sent once and no answer came; it is not sent again by itself. Run now sends it again (paid).'],
    ['busy, then never answered', { reason: 'unanswered', requestId: 'gen_1', road: 'run', attempts: 2 }, latest,
      'Auto-generation does not run this slot again: it was sent twice and no answer came; it is not sent again by itself. Run now sends it again (paid).'],
    ['never answered, how many times not said', { reason: 'unanswered', requestId: 'gen_0', road: 'run' }, latest,
      'Auto-generation does not run this slot again: it was sent and no answer came; it is not sent again by itself. Run now sends it again (paid).'],
    ['a reason this page does not know', { reason: 'other', requestId: 'gen_1', road: 'run' }, latest, null],
  ];
  for (const [what, held, request, said] of cases) assert.equal(heldSentence(held, request), said, what);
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
    ['cancelled, paid as the host says', placeholder(), { ...free('gen_1', 'cancelled', { cancelled: true }), paid: true }, {}, { state: 'cancelled', requestId: 'gen_1', paid: true }],
    ['cut off before it left', placeholder(), { ...free('gen_1', 'notSent'), paid: false, attempts: 0 }, {}, { state: 'unsent', requestId: 'gen_1' }],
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
    // This window's Retry of a failed one: running until the host has its end; nothing of the
    // node changed meanwhile.
    ['a Retry sent here, not admitted yet', placeholder({ pending: undefined, failed: { error: 'quota' } }), free('gen_1', 'failed', { error: 'quota' }), { retrying: 'gen_2' }, { state: 'running', requestId: 'gen_2' }],
    ['a Retry sent here, ended', placeholder({ pending: undefined, failed: { error: 'quota' } }), free('gen_2', 'failed', { error: 'again' }), { retrying: 'gen_2' }, { state: 'failed', requestId: 'gen_2', error: 'again' }],
  ];
  for (const [what, node, host, { now = later(500), sending = false, retrying = null }, want] of cases) {
    assert.deepEqual(placeholderReading(node, host, { now, sending, retrying }), want, what);
  }
});

test('a cancel says what it did, from the host\'s answer, and a stopped request says who stopped it', () => {
  const cases = [
    [{ cancelled: true, paid: false }, 'Cancelled before it was sent: nothing was paid.'],
    [{ cancelled: true, paid: true }, 'Cancelled after it was sent: it was paid for.'],
    [{ cancelled: false, paid: false }, 'It had already ended, so nothing was cancelled: its node shows how it ended.'],
  ];
  for (const [answer, said] of cases) assert.equal(cancelSentence(answer), said, JSON.stringify(answer));
  const ended = [
    [true, 'person', 'Cancelled after it was sent: it was paid for.'],
    [false, 'person', 'Cancelled before it was sent: nothing was paid.'],
    [false, 'turnedOff', 'Not sent: auto-generation was turned off before it left. Nothing was paid.'],
    [false, 'paused', 'Not sent: auto-generation was paused before it left. Nothing was paid.'],
    [true, 'turnedOff', 'Stopped after it was sent: auto-generation was turned off before it was sent again. It was paid for.'],
  ];
  for (const [paid, by, said] of ended) assert.equal(cancelledSentence(paid, by), said, `${by} ${paid}`);
  assert.equal(cancelledSentence(false, 'paused', true),
    'Stopped after it was answered without a result: auto-generation was paused before it was sent again. Nothing was paid.');
});
