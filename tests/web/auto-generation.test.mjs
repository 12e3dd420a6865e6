import assert from 'node:assert/strict';
import test from 'node:test';

import {
  autoRuns, failureOf, parseLogLine, pauseOf, schedulerReport, storedResultRoad, takesStoredResult,
} from '../../web/canvas/auto-generation.js';
import { resultChanges } from '../../web/canvas/slot-state.js';

// A package log as the host keeps it: each line its time and an event.
const LOG = [
  '2026-01-01T10:00:00+00:00 enabled',
  '2026-01-01T10:00:00.5+00:00 scheduler.enabled',
  '2026-01-01T10:00:01+00:00 scheduler.failed slot=slot_old attempt=3 exhausted=true error=stale',
  '2026-01-01T10:00:02+00:00 disabled',
  '2026-01-01T10:00:03+00:00 enabled',
  '2026-01-01T10:00:03.25+00:00 scheduler.enabled',
  '2026-01-01T10:00:04.123456789+00:00 scheduler.failed slot=slot_a attempt=1 exhausted=false error=PelmAPI request failed: status=500 body={"error":"x y"}',
  '2026-01-01T10:00:05+00:00 scheduler.failed slot=slot_b attempt=1 exhausted=false error=generation_slot_not_ready',
  '2026-01-01T10:00:06+00:00 scheduler.succeeded slot=slot_b run=run_1',
  '2026-01-01T10:00:07+00:00 scheduler.failed slot=slot_a attempt=3 exhausted=true error=pelm_model_metadata_unavailable',
  '2026-01-01T10:00:08+00:00 scheduler.failed slot=slot_c attempt=3 exhausted=true error=quota',
  '2026-01-01T10:00:09+00:00 configuration.updated',
];

// The host's view of auto-generation ("autoGenerationView.get"): the settings in force, the
// package's status and, for a project, which slot revisions a tick takes.
const on = (inForce = {}, slots = undefined) => ({
  inForce: { pauseOnFailure: true, maxRetries: 2, capabilities: ['image'], ...inForce },
  status: { id: 'pelm.auto-generation', enabled: true, configuration: {} },
  ...(slots ? { slots } : {}),
});
const off = (view) => ({ ...view, status: { ...view.status, enabled: false } });
const slot = (changes = {}) => ({
  id: 'slot_a', projectId: 'p', instanceKey: 'n1', revision: 4, editStatus: 'committed', readinessStatus: 'ready',
  capability: 'image', currentResult: null, updatedAt: '2026-01-01T09:00:00+00:00', ...changes,
});

test('log lines read as the scheduler writes them, an error keeping its blanks and signs', () => {
  assert.deepEqual(parseLogLine(LOG[6]), {
    at: '2026-01-01T10:00:04.123456789+00:00', event: 'scheduler.failed', slotId: 'slot_a', attempts: 1, exhausted: false,
    error: 'PelmAPI request failed: status=500 body={"error":"x y"}',
  });
  assert.deepEqual(parseLogLine(LOG[8]), { at: '2026-01-01T10:00:06+00:00', event: 'scheduler.succeeded', slotId: 'slot_b', runId: 'run_1' });
  assert.deepEqual(parseLogLine(LOG[1]), { at: '2026-01-01T10:00:00.5+00:00', event: 'scheduler.enabled' });
  assert.deepEqual(parseLogLine('2026-01-01T10:00:09+00:00 pelm.echo'), { at: '2026-01-01T10:00:09+00:00', event: 'pelm.echo' });
});

test('only the lines after the scheduler last started count: latest failure per slot, the first that gave up', () => {
  const report = schedulerReport(LOG);
  assert.equal(report.since, '2026-01-01T10:00:03.25+00:00');
  assert.deepEqual([...report.failures.keys()], ['slot_a', 'slot_c']);
  assert.deepEqual(report.failures.get('slot_a'), { attempts: 3, exhausted: true, error: 'pelm_model_metadata_unavailable', at: '2026-01-01T10:00:07+00:00' });
  assert.equal(report.stop.slotId, 'slot_a');
  assert.deepEqual(schedulerReport([]), { since: null, failures: new Map(), stop: null });
  // Started again: nothing of before holds.
  assert.equal(schedulerReport([...LOG, '2026-01-01T10:01:00+00:00 scheduler.enabled']).stop, null);
});

test('auto-generation is paused only while it is on with pause after a failure in force', () => {
  const report = schedulerReport(LOG);
  const cases = [
    { name: 'on, defaults', view: on(), paused: 'slot_a' },
    { name: 'no settings in force', view: { status: { enabled: true, configuration: {} } }, paused: 'slot_a' },
    { name: 'off', view: off(on()), paused: null },
    { name: 'pause after a failure off', view: on({ pauseOnFailure: false }), paused: null },
    { name: 'stored setting off, not in force', view: { ...on(), status: { enabled: true, configuration: { pauseOnFailure: false } } }, paused: 'slot_a' },
    { name: 'no view', view: null, paused: null },
    // Turned on again before the scheduler wrote that it started: the host says it runs.
    { name: 'the host says it runs', view: { ...on(), paused: false }, paused: null },
    { name: 'the host says it is paused', view: { ...on(), paused: true }, paused: 'slot_a' },
  ];
  for (const { name, view, paused } of cases) {
    const pause = pauseOf(view, report);
    assert.equal(pause ? pause.slotId : null, paused, name);
  }
  assert.equal(pauseOf(on(), schedulerReport(LOG.slice(0, 9))), null);
});

test('a slot\'s failures are those of its current revision', () => {
  const report = schedulerReport(LOG);
  assert.equal(failureOf(report, slot()).attempts, 3);
  assert.equal(failureOf(report, slot({ updatedAt: '2026-01-01T10:00:07.5+00:00' })), null);
  assert.equal(failureOf(report, slot({ id: 'slot_b' })), null);
});

// Which slot revisions a tick takes, as the host's view lists them.
const due = (...ids) => ids.map(([id, revision, taken = true]) => ({ id, revision, due: taken }));

test('auto-generation runs a slot revision the host says a tick takes and does not hold, while on, unpaused, not given up', () => {
  const fresh = schedulerReport(['2026-01-01T10:00:00+00:00 scheduler.enabled']);
  const failed = (exhausted) => schedulerReport(['2026-01-01T10:00:00+00:00 scheduler.enabled',
    `2026-01-01T10:00:01+00:00 scheduler.failed slot=slot_a attempt=2 exhausted=${exhausted} error=e`]);
  const taken = due(['slot_a', 4]);
  const cases = [
    { name: 'taken', view: on({}, taken), report: fresh, runs: true },
    { name: 'retrying', view: on({}, taken), report: failed(false), runs: true },
    { name: 'given up', view: on({ pauseOnFailure: false }, taken), report: failed(true), runs: false },
    { name: 'off', view: off(on({}, taken)), report: fresh, runs: false },
    { name: 'paused by another slot', view: on({}, due(['slot_z', 4])), report: schedulerReport(LOG), runs: false, slot: slot({ id: 'slot_z' }) },
    { name: 'not taken', view: on({}, due(['slot_a', 4, false])), report: fresh, runs: false },
    { name: 'another revision taken', view: on({}, due(['slot_a', 3])), report: fresh, runs: false },
    { name: 'not listed', view: on({}, []), report: fresh, runs: false },
    { name: 'no slots in the view', view: on(), report: fresh, runs: false },
    // Held by the host for a paid request of it: a send that got no answer, across restarts too.
    { name: 'held: unanswered', view: on({}, [{ ...taken[0], held: { reason: 'unanswered', requestId: 'r', road: 'auto', attempts: 1 } }]), report: failed(false), runs: false },
    { name: 'held: cut off', view: on({}, [{ ...taken[0], held: { reason: 'interrupted', requestId: 'r', road: 'run', attempts: 1 } }]), report: fresh, runs: false },
    { name: 'its request running', view: on({}, [{ ...taken[0], held: { reason: 'running', requestId: 'r', road: 'auto', attempts: 1 } }]), report: fresh, runs: true },
  ];
  for (const { name, view, report, runs, slot: given = slot() } of cases) {
    assert.equal(autoRuns(given, view, report), runs, name);
  }
});

test('the newer of a Run now result and auto-generation\'s stored result is the one a node shows', () => {
  const stored = slot({ currentResult: { response: {} }, updatedAt: '2026-01-01T10:00:05.250000001+00:00' });
  const shows = (generation) => ({ id: 'n1', data: { generation: { slotId: 'slot_a', revision: 4, ...generation } } });
  const cases = [
    { name: 'a Run now result made before the stored one', node: shows({ requestId: 'gen_1', at: '2026-01-01T10:00:05.100Z' }), takes: true },
    { name: 'a Run now result made after it', node: shows({ requestId: 'gen_2', at: '2026-01-01T10:00:05.300Z' }), takes: false },
    { name: 'the stored result already', node: shows({ requestId: 'auto:4', at: '2026-01-01T10:00:05.100Z' }), takes: false },
    { name: 'a result of no known time', node: shows({ requestId: 'gen_3' }), takes: true },
    { name: 'a result of an older revision', node: shows({ revision: 3, requestId: 'auto:3', at: '2026-01-01T11:00:00Z' }), takes: true },
    { name: 'nothing generated yet', node: { id: 'n1', data: {} }, takes: true },
    { name: 'no node', node: undefined, takes: false },
    { name: 'no stored result', node: { id: 'n1', data: {} }, slot: slot(), takes: false },
    { name: 'a stored result of no known time', node: shows({ requestId: 'gen_1', at: '2026-01-01T10:00:05.100Z' }), slot: { ...stored, updatedAt: '' }, takes: false },
  ];
  for (const { name, node, slot: given = stored, takes } of cases) assert.equal(takesStoredResult(node, given), takes, name);
});

// A slot revision paid twice, by auto-generation (its run stored on the slot) and by a Run now
// (its result put on the node, or stored into the saved scene while the project is not open),
// in every order: the node ends showing the newer result, and its history lists both.
test('every paid run of a slot revision is listed and the node shows the newest, whatever order they end in', () => {
  const STORED_AT = '2026-01-01T10:00:05+00:00';
  const storedSlot = slot({ currentResult: { response: { text: 'by auto-generation' } }, updatedAt: STORED_AT });
  const runNow = (at) => ({ text: 'by Run now', prompt: 'p', slotId: 'slot_a', revision: 4, requestId: 'gen_run', at });
  const stored = { text: 'by auto-generation', prompt: 'p', slotId: 'slot_a', revision: 4, requestId: 'auto:4', at: '2026-01-01T10:00:09Z' };
  // Steps: 'stored' (the scheduler keeps its run), 'runNow@<time>' (the Run now's result lands on
  // the node), 'poll' (the open page looks at the stored result).
  const play = (steps) => {
    let node = { id: 'n1', type: 'note', title: 'n1', size: { width: 200, height: 100 }, data: {} };
    let current = slot();
    const history = new Set();
    for (const step of steps) {
      if (step === 'stored') current = storedSlot;
      else if (step.startsWith('runNow@')) {
        node = { ...node, ...resultChanges(node, runNow(step.slice(7))) };
        history.add('gen_run');
      } else {
        const road = storedResultRoad(node, current);
        if (road === 'place') node = { ...node, ...resultChanges(node, stored) };
        if (road) history.add('auto:4');
      }
    }
    return { shows: node.data.generation.requestId, history: [...history].sort() };
  };
  const cases = [
    { name: 'stored, placed, then the Run now lands', steps: ['stored', 'poll', 'runNow@2026-01-01T10:00:07Z', 'poll'], shows: 'gen_run' },
    { name: 'stored, the Run now lands before the next poll', steps: ['stored', 'runNow@2026-01-01T10:00:07Z', 'poll'], shows: 'gen_run' },
    { name: 'the Run now lands, then stored', steps: ['runNow@2026-01-01T10:00:03Z', 'poll', 'stored', 'poll'], shows: 'auto:4' },
    { name: 'the Run now lands, stored before the next poll', steps: ['runNow@2026-01-01T10:00:03Z', 'stored', 'poll'], shows: 'auto:4' },
    { name: 'stored while the project is closed, the Run now stored after it', steps: ['stored', 'runNow@2026-01-01T10:00:08Z', 'poll', 'poll'], shows: 'gen_run' },
  ];
  for (const { name, steps, shows } of cases) {
    assert.deepEqual(play(steps), { shows, history: ['auto:4', 'gen_run'] }, name);
  }
  assert.equal(storedResultRoad(undefined, storedSlot), null);
  assert.equal(storedResultRoad({ id: 'n1', data: {} }, slot()), null);
});
