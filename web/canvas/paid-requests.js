// Paid requests as the host answers them to every window.
//
// A request is paid for once its bytes leave, and the host sends it, whatever road asked (a
// slot's Run now or Retry, the Generate panel, the auto-generation scheduler): its gate decides,
// writes the request's trace and only then lets it out; when the answer comes the host writes how
// it ended, whichever window asked and whether or not that window is still open. The host keeps
// the one record of each request and says what it is:
//   running      in flight in this program, in whatever window or task;
//   interrupted  cut off by the program's end after it was sent (the host alone says so);
//   done, failed, cancelled, dismissed   ended so.
// The pages read that record alone: a slot revision's latest paid request (any road) from the
// auto-generation view's slot entries (`request`), a free request's node from its `free`, and a
// node's history from `paidRequests.history`. Nothing here decides that a request runs or was
// cut off; the reading functions are tested under Node.
import { paidRequests } from '../lib/api.js';
import { INTERRUPTED_ERROR } from './slot-state.js';

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

// What a node's history says of a request the program's end cut off, and of one whose window
// closed before its result came (rows older pages wrote).
export const INTERRUPTED_RUN_NOW = 'interrupted: the program stopped before its result came (paid)';
export const WINDOW_CLOSED_RUN_NOW = 'interrupted: its window closed before its result came (paid)';

// The one-line summary of a request for a node's history: `record` ({requestedAt, input}) holds
// the input of the row that says how it ended (else its trace), `request` ({state, paid}) what
// the host says of it (null for a row of no request), `closed` whether its window closed while it
// ran.
export function historyEntry(record, request = null, closed = false) {
  const input = objectOr(record.input);
  const result = objectOr(input.result, null);
  const state = request ? request.state : null;
  let outcome;
  if (input.error) outcome = `failed: ${input.error}`;
  else if (input.cancelled) outcome = request && request.paid ? 'cancelled after it was sent (paid)' : 'cancelled';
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

// A node's history from the host's entries (`paidRequests.history`: newest first, each request
// once, {at, closed, end, paid, requestId, state, trace}), each told by its end (its trace while
// it has none).
export function historyOfEntries(entries) {
  return (Array.isArray(entries) ? entries : []).map((entry) => {
    const item = objectOr(entry);
    const input = objectOr(item.end, null) || objectOr(item.trace, null) || {};
    // A cancel's end says whether it had left; the host says so of the others.
    const paid = typeof input.paid === 'boolean' ? input.paid : item.paid !== false;
    return historyEntry({ requestedAt: item.at, input }, { state: item.state, paid }, item.closed === true);
  });
}

// A node's history as the host says it now.
export async function readHistory(projectId, nodeId) {
  const answer = await paidRequests.history({ projectId, nodeId });
  return historyOfEntries(answer && answer.entries);
}

// What the host's auto-generation view says of each slot revision of the project
// ("slotId@revision" -> {held, request, runNow}): `request` its latest paid request whatever road
// sent it ({at, nodeId, paid, requestId, road, state}) or null; `runNow` its latest Run now
// ({requestId, nodeId, at, state, closed, end, trace, projectId, slotId, revision}, `trace` only
// while it has no end, `closed` only while it is cut off) or null.
export function slotRequestsOfView(projectId, view) {
  const out = new Map();
  for (const slot of (view && Array.isArray(view.slots)) ? view.slots : []) {
    const given = objectOr(slot.runNow, null);
    const runNow = given && {
      ...given, projectId, slotId: slot.id, revision: slot.revision,
      closed: given.state === 'interrupted' && given.closed === true,
    };
    out.set(`${slot.id}@${slot.revision}`, { held: slot.held === true, request: objectOr(slot.request, null), runNow });
  }
  return out;
}

// The error a slot revision's latest request ended with, when the host's rows name it (its latest
// Run now's end), else null.
export function requestError(reading) {
  const request = reading && reading.request;
  const runNow = reading && reading.runNow;
  if (!request || !runNow || runNow.requestId !== request.requestId) return null;
  const end = objectOr(runNow.end, null);
  return end && typeof end.error === 'string' && end.error ? end.error : null;
}

// How long a placeholder whose request the host does not know yet (not admitted yet: the window
// that asked is still preparing or sending it) reads running.
export const FREE_GRACE_MS = 10000;

// Milliseconds since the epoch of a time as the pages and the host write it, or NaN.
function timeOf(value) {
  if (typeof value === 'number') return value;
  return typeof value === 'string' ? Date.parse(value.replace(/(\.\d{3})\d+/, '$1')) : NaN;
}

// What a node that stands for a free request (a Generate placeholder: waiting, or failed) shows,
// from what the host says of the node's latest free request: {state, requestId?, error?, paid?,
// end?}, or null for a node that stands for none.
//   free: the view's `free` entry of the node ({at, end, requestId, state}), null when the host
//     has no traced request of it, undefined when the host was not asked yet.
//   now: the time; sending: whether this window's send of the node's request is still unanswered.
// A placeholder records its request (data.requestId) and when it was made (data.requestedAt):
//   - a request of the node in flight anywhere reads running, whoever asked;
//   - its own request (or a newer one of the node) reads as the host says: interrupted, failed
//     (its end's error), cancelled (whether it was paid), done ('result', with its end);
//   - one the host does not know reads running while it is being sent here or for a short grace
//     after it was made; after that it was never sent: 'unsent', nothing paid.
// A placeholder saved before placeholders recorded their request keeps the rule of then: failed
// when it says so, else interrupted while it waits (no window of this program asked for it).
export function placeholderReading(node, free, { now = Date.now(), sending = false } = {}) {
  const data = objectOr(node && node.data);
  if (!data.pending && !data.failed) return null;
  const host = objectOr(free, null);
  if (host && host.state === 'running') return { state: 'running', requestId: host.requestId };
  const failed = () => ({ state: 'failed', error: (data.failed && data.failed.error) || 'failed' });
  const own = typeof data.requestId === 'string' && data.requestId ? data.requestId : null;
  if (!own) {
    if (data.failed) return failed();
    return { state: 'interrupted', error: INTERRUPTED_ERROR };
  }
  const made = timeOf(data.requestedAt);
  if (host && (host.requestId === own || timeOf(host.at) > made)) {
    const end = objectOr(host.end, null);
    const requestId = host.requestId;
    switch (host.state) {
      case 'interrupted': return { state: 'interrupted', error: INTERRUPTED_ERROR, requestId };
      case 'done': return { state: 'result', requestId, end };
      case 'cancelled': return { state: 'cancelled', requestId, paid: !!(end && end.paid) };
      default: return {
        state: 'failed', requestId, error: (end && typeof end.error === 'string' && end.error) || host.state || 'failed',
      };
    }
  }
  if (data.failed) return failed();
  if (sending || now - made < FREE_GRACE_MS) return { state: 'running', requestId: own };
  // Not asked yet (a project just opened): nothing is said until the host answers.
  if (free === undefined) return null;
  return { state: 'unsent', requestId: own };
}

// What a cancel did, from the host's answer ({cancelled, paid}).
export function cancelSentence(answer) {
  const said = objectOr(answer);
  if (!said.cancelled) return 'It had already ended, so nothing was cancelled: its node shows how it ended.';
  return said.paid ? 'Cancelled after it was sent: it was paid for.' : 'Cancelled before it was sent: nothing was paid.';
}
