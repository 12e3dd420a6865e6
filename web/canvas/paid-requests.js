// Slots' Run nows: what each paid request is, as the host answers it to every window.
//
// A Run now is paid for the moment it is sent, and the host sends it: its gate decides, writes
// the request's trace in the store (a generation input of its node with `sent: true`) and only
// then lets it out; when the answer comes the host writes how it ended (its result or error)
// under the same request id, whichever window asked and whether or not that window is still
// open. A cancel and the person dismissing an interruption follow the same way. So every window
// reads the same answer:
//   running      traced, not ended, and in flight in the host now (the host's `inFlight`);
//   interrupted  traced, not ended, not in flight: the program's end cut it off after it was
//                paid for;
//   done, failed, cancelled, dismissed   ended so.
// The slot board takes each slot revision's latest Run now from the host's auto-generation view
// (its `runNow`, read over all of the project's rows); a node's history reads the node's rows
// with the same rule. The reading functions are tested under Node.
import { generation, plugins } from '../lib/api.js';

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

// Whether a generation input is a request's trace (see above): a Run now's, or a free request's
// that the host recorded for its node.
export function isTrace(input) {
  const value = objectOr(input);
  return value.sent === true && typeof value.requestId === 'string';
}

// How an ended request's record says it ended. Rows that say `interrupted` (written by windows
// that closed while their Run now ran, before the host wrote ends itself) are no end: the Run
// now stays cut off until the person dismisses it.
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
    if (isTrace(input)) entry.trace = input;
    else if (!entry.end || (input.dismissed && !entry.end.dismissed)) entry.end = input;
    if (input.interrupted === true) entry.closed = true;
    requests.set(input.requestId, entry);
  }
  return requests;
}

// Whether a Run now whose trace has no end still runs: the host has it in flight.
function stillRunning(trace, inFlight) {
  return !!inFlight && inFlight.has(trace.requestId);
}

// The Run nows the records hold, newest first, each request once:
// [{requestId, projectId, nodeId, slotId, revision, at, state, paid, newest, trace, closed}].
// `paid` says it was sent (a trace, or an end that says so); `newest` that it is the latest Run
// now of its slot revision, which decides what its node shows; `trace` is its trace's input, or
// null; `closed` that it is interrupted because its window closed (not the program).
// `inFlight`: the ids of the requests the host has in flight.
export function runNowsOf(records, { inFlight = new Set() } = {}) {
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
    const state = end ? endState(end) : trace && stillRunning(trace, inFlight) ? 'running' : 'interrupted';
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
// the record of its end (a Run now's trace until that comes). `inFlight` as for runNowsOf.
export function historyOf(records, { inFlight = new Set() } = {}) {
  const runNows = new Map(runNowsOf(records, { inFlight }).map((item) => [item.requestId, item]));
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
    // A free request traced and not ended reads as a Run now does: running while in flight.
    const free = !end && trace && !runNows.has(input.requestId)
      ? { state: inFlight.has(input.requestId) ? 'running' : 'interrupted', paid: true } : null;
    entries.push(historyEntry({ ...record, input: end || trace }, runNows.get(input.requestId) || free, closed));
  }
  return entries;
}

// The ids of the project's requests that the host has in flight now.
export async function inFlightOf(projectId) {
  const view = await plugins.autoGenerationView(projectId);
  return new Set(Array.isArray(view.inFlight) ? view.inFlight : []);
}

// How many generation inputs of a node its history reads.
export const HISTORY_READ_LIMIT = 200;

// A node's history as the store and the host say now (historyOf).
export async function readHistory(projectId, nodeId) {
  const [inFlight, records] = await Promise.all([
    inFlightOf(projectId),
    generation.listInputs({ projectId, nodeId, limit: HISTORY_READ_LIMIT }),
  ]);
  return historyOf(records, { inFlight });
}

// The latest Run now of each slot revision of a project as the host's auto-generation view
// answers it ("slotId@revision" -> {requestId, projectId, nodeId, slotId, revision, at, state,
// closed, paidResult, trace, end}, `trace` only while it has no end); `view` is that view with
// the project's slots.
export function runNowsOfView(projectId, view) {
  const out = new Map();
  for (const slot of (view && Array.isArray(view.slots)) ? view.slots : []) {
    const runNow = objectOr(slot.runNow, null);
    if (!runNow) continue;
    out.set(`${slot.id}@${slot.revision}`, {
      ...runNow, projectId, slotId: slot.id, revision: slot.revision,
      closed: runNow.state === 'interrupted' && runNow.closed === true,
    });
  }
  return out;
}
