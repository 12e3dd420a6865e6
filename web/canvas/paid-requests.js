// Slots' Run nows: what each paid request is, read by every window of the program from one place.
//
// A Run now is paid for the moment it is sent. Before its request goes out, the window that
// sends it writes its trace in the store: a generation input of its node holding the request
// with `sent: true` and the run of the program (drafts.js) that sent it. How it ended (its
// result, error or cancel, or the person dismissing its interruption) follows under the same
// request id. So every window, and the host's auto-generation, which holds back a slot revision
// whose latest Run now has no end, read the same answer from the store:
//   running      traced, not ended, sent in the run of the program going on (or waited for by
//                this window);
//   interrupted  traced, not ended, sent by an earlier run of the program: the program's end cut
//                it off after it was paid for;
//   done, failed, cancelled, dismissed   ended so.
//
// The reading functions take the records as generation inputs list them (newest first) and are
// tested under Node; readRunNows reads them.
import { generation, workspace } from '../lib/api.js';
import { currentRun } from './drafts.js';

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

// Whether a generation input is a Run now's trace (see above).
export function isRunNowTrace(input) {
  const value = objectOr(input);
  return value.road === 'run' && value.sent === true && typeof value.requestId === 'string';
}

// The trace a Run now leaves before it is sent: its request record as sent in the program's run
// `run` (null when it could not be read).
export function runNowTrace(record, run) {
  return { ...record, sent: true, run: run || null };
}

// How an ended request's record says it ended. A Run now whose window closed while it ran says
// `interrupted` (its answer has nowhere to go): it is cut off as by the program's end, until the
// person dismisses it.
function endState(input) {
  if (input.error) return 'failed';
  if (input.cancelled) return 'cancelled';
  if (input.dismissed) return 'dismissed';
  if (input.interrupted) return 'interrupted';
  return 'done';
}

// What the records hold of each request id: {record (its newest), trace, end, closed} (either of
// trace and end may be missing: a request from before traces were written has only its end).
// Of several ends (a window's close, then the person dismissing it), a dismissal is the last
// word; `closed` says that its window closed while it ran.
function byRequest(records) {
  const requests = new Map();
  for (const record of records || []) {
    const input = objectOr(record && record.input);
    if (typeof input.requestId !== 'string') continue;
    const entry = requests.get(input.requestId) || { record, trace: null, end: null, closed: false };
    if (isRunNowTrace(input)) entry.trace = input;
    else if (!entry.end || (input.dismissed && !entry.end.dismissed)) entry.end = input;
    if (input.interrupted === true) entry.closed = true;
    requests.set(input.requestId, entry);
  }
  return requests;
}

// Whether a Run now whose trace has no end is still waited for: this window waits for it
// (`own`, request ids), or it was sent in the program's run going on (`run`; when that cannot
// be read, any trace that says its run counts as running: it is never called interrupted on a
// guess).
function stillRunning(trace, { run, own }) {
  if (own && own.has(trace.requestId)) return true;
  if (typeof trace.run !== 'string' || !trace.run) return false;
  return !run || trace.run === run;
}

// The Run nows the records hold, newest first, each request once:
// [{requestId, projectId, nodeId, slotId, revision, at, state, paid, newest, trace, closed}].
// `paid` says it was sent (a trace, or an end that says so); `newest` that it is the latest Run
// now of its slot revision, which decides what its node shows; `trace` is its trace's input, or
// null; `closed` that it is interrupted because its window closed (not the program). `run`: the program's run going on; `own`: the
// request ids this window waits for.
export function runNowsOf(records, { run = null, own = new Set() } = {}) {
  const requests = byRequest(records);
  const latest = new Set();
  const found = [];
  const seen = new Set();
  for (const record of records || []) {
    const input = objectOr(record && record.input);
    if (input.road !== 'run' || typeof input.slotId !== 'string' || typeof input.requestId !== 'string') continue;
    if (seen.has(input.requestId)) continue;
    seen.add(input.requestId);
    const { trace, end, closed } = requests.get(input.requestId);
    const key = `${input.slotId}@${input.revision}`;
    const newest = !latest.has(key);
    latest.add(key);
    const state = end ? endState(end) : stillRunning(trace, { run, own }) ? 'running' : 'interrupted';
    // A cancel says whether the request had gone out; else a trace says it was sent.
    const paid = end && typeof end.paid === 'boolean' ? end.paid : !!trace;
    found.push({
      requestId: input.requestId, projectId: record.projectId, nodeId: record.nodeId,
      slotId: input.slotId, revision: input.revision, at: record.requestedAt, state, paid, newest, trace,
      closed: state === 'interrupted' && closed,
    });
  }
  return found;
}

// The latest Run now of each slot revision ("slotId@revision" -> its entry of runNowsOf).
export function latestRunNows(runNows) {
  return new Map((runNows || []).filter((item) => item.newest).map((item) => [`${item.slotId}@${item.revision}`, item]));
}

// What a node's history says of a Run now the program's end cut off, and of one whose window
// closed before its result came.
export const INTERRUPTED_RUN_NOW = 'interrupted: the program stopped before its result came (paid)';
export const WINDOW_CLOSED_RUN_NOW = 'interrupted: its window closed before its result came (paid)';

// The one-line summary of a request for a node's history: `input` is the record that says how
// it ended (else its trace), `runNow` the request as runNowsOf reads it (null for a request of no
// slot), `closed` whether its window closed while it ran.
export function historyEntry(record, runNow = null, closed = false) {
  const input = objectOr(record.input);
  const result = objectOr(input.result, null);
  const state = runNow ? runNow.state : null;
  let outcome;
  if (input.error) outcome = `failed: ${input.error}`;
  else if (input.cancelled) outcome = runNow && runNow.paid ? 'cancelled after it was sent (paid)' : 'cancelled';
  else if (closed) outcome = WINDOW_CLOSED_RUN_NOW;
  else if (input.dismissed || state === 'interrupted') outcome = INTERRUPTED_RUN_NOW;
  else if (result) outcome = result.name || result.text || 'result';
  else outcome = state === 'running' ? 'running' : 'no result';
  return {
    at: record.requestedAt,
    prompt: typeof input.prompt === 'string' ? input.prompt : '',
    model: typeof input.model === 'string' ? input.model : '',
    road: typeof input.road === 'string' ? input.road : '',
    assetId: result && typeof result.assetId === 'string' ? result.assetId : null,
    outcome,
  };
}

// The history of a node from its generation inputs (newest first): each request once, told by
// the record of its end (a Run now's trace until that comes). `run`, `own` as for runNowsOf.
export function historyOf(records, { run = null, own = new Set() } = {}) {
  const runNows = new Map(runNowsOf(records, { run, own }).map((item) => [item.requestId, item]));
  const requests = byRequest(records);
  const told = new Set();
  const entries = [];
  for (const record of records || []) {
    const input = objectOr(record && record.input);
    if (typeof input.requestId !== 'string') {
      entries.push(historyEntry(record));
      continue;
    }
    if (told.has(input.requestId)) continue;
    told.add(input.requestId);
    const { trace, end, closed } = requests.get(input.requestId);
    entries.push(historyEntry({ ...record, input: end || trace }, runNows.get(input.requestId) || null, closed));
  }
  return entries;
}

let programRun = null;

// The run of the program going on (its id), or null when it cannot be read now. Only a run read
// is kept: a failed read is tried again the next time. The main window records the run before
// any of its pages reads it (editor.js joinRun).
export function runOfProgram() {
  if (!programRun) {
    const reading = currentRun(workspace).catch(() => null);
    programRun = reading;
    reading.then((run) => {
      if (!run && programRun === reading) programRun = null;
    });
  }
  return programRun;
}

// How many generation inputs of a project a read takes: Run nows older than that are history.
export const RUN_NOW_READ_LIMIT = 200;

// The project's Run nows as the store says now (runNowsOf; of one node when `nodeId` is given),
// with the records read. `own`: the request ids this window waits for.
export async function readRunNows(projectId, { nodeId, own = new Set(), limit = RUN_NOW_READ_LIMIT } = {}) {
  const [run, records] = await Promise.all([
    runOfProgram(),
    generation.listInputs({ projectId, nodeId, limit }),
  ]);
  return { run, records, runNows: runNowsOf(records, { run, own }) };
}
