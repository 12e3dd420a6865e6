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
import { INTERRUPTED_ERROR, unreached } from './slot-state.js';

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

// What a node's history says of a request the program's end cut off, and of one whose window
// closed before its result came (rows older pages wrote).
export const INTERRUPTED_RUN_NOW = 'interrupted: the program stopped before its result came (paid)';
export const WINDOW_CLOSED_RUN_NOW = 'interrupted: its window closed before its result came (paid)';
export const NOT_SENT = 'not sent: the program stopped before it left (nothing paid)';
// What a request that never reached the service says in its node's history.
export const UNREACHED_RUN_NOW = 'failed: the service could not be reached; nothing was sent or paid';
export const UNANSWERED_RUN_NOW = 'failed: no answer came, and it was not sent again (paid)';

// Why a send went out again, from the failed answer before it (a send's "after", as the service's
// client gives it: "PelmAPI HTTP 503: ..."), or null when its status is not one sent again.
export function againBecause(after) {
  const status = typeof after === 'string' ? /\bHTTP (\d{3})\b/.exec(after) : null;
  const code = status ? Number(status[1]) : 0;
  if (code === 503 || code === 429) return 'answered “busy”';
  if (code === 408) return 'answered “too slow”';
  if (code === 425) return 'answered “too early”';
  return code >= 500 && code < 600 ? 'failed at the service' : null;
}

const ORDINALS = ['first', 'second', 'third', 'fourth', 'fifth', 'sixth', 'seventh', 'eighth', 'ninth'];

// "once", "twice", "3 times".
export function timesOf(count) {
  return count === 1 ? 'once' : count === 2 ? 'twice' : `${count} times`;
}

// How many times a request's bytes left and why it went again, from the host's "attempts" and
// "sends" ([{after, at}], one a send, in order): "" for one send or none, else "sent twice, the
// first answered “busy”", "sent 3 times, the first two answered “busy”", "sent 3 times: the first
// answered “busy”, the second failed at the service". A reason the host does not give is left out.
export function sentTimes(attempts, sends = []) {
  const count = typeof attempts === 'number' ? attempts : 0;
  if (count < 2) return '';
  const reasons = (Array.isArray(sends) ? sends : []).slice(1, count).map((send) => againBecause(objectOr(send).after));
  const said = `sent ${timesOf(count)}`;
  if (reasons.length !== count - 1 || reasons.some((reason) => !reason)) return said;
  if (reasons.every((reason) => reason === reasons[0])) {
    const how = ['', '', ' two', ' three', ' four'][reasons.length] ?? ` ${reasons.length}`;
    return `${said}, the first${how} ${reasons[0]}`;
  }
  return `${said}: ${reasons.map((reason, index) => `the ${ORDINALS[index] || `send ${index + 1}`} ${reason}`).join(', ')}`;
}

// How a cancelled request ended, in the words a cancel's answer says it (cancelSentence), for
// who or what stopped it: a person ('person'), or auto-generation turned off ('turnedOff') or
// paused ('paused') before it left.
// `sent`: whether a stopped request had left once (without being paid: its answer had no result).
export function cancelledSentence(paid, by = 'person', sent = paid) {
  if (by === 'turnedOff' || by === 'paused') {
    const what = by === 'paused' ? 'paused' : 'turned off';
    if (paid) return `Stopped after it was sent: auto-generation was ${what} before it was sent again. It was paid for.`;
    if (sent) return `Stopped after it was answered without a result: auto-generation was ${what} before it was sent again. Nothing was paid.`;
    return `Not sent: auto-generation was ${what} before it left. Nothing was paid.`;
  }
  return cancelSentence({ cancelled: true, paid });
}

// The one-line outcome of a request for a node's history, from what the host says of it
// ({state, paid, cancelledBy, attempts, closed}) and the members of its end ({error, result,
// cancelled, dismissed}, or null while it has none).
function outcomeOf(request, end) {
  const input = objectOr(end);
  const result = objectOr(input.result, null);
  const state = request.state;
  const cancelled = state === 'cancelled' || input.cancelled === true;
  if (state === 'notSent') return NOT_SENT;
  if (cancelled) {
    const by = request.cancelledBy || input.cancelledBy || 'person';
    const what = by === 'paused' ? 'paused' : 'turned off';
    if (by !== 'person') {
      if (request.paid) return `stopped: auto-generation was ${what} before it was sent again (paid)`;
      if (request.attempts > 0) return `stopped: answered without a result, then auto-generation was ${what} before it was sent again (nothing paid)`;
      return `not sent: auto-generation was ${what} before it left (nothing paid)`;
    }
    return request.paid ? 'cancelled after it was sent (paid)' : 'cancelled before it was sent (nothing paid)';
  }
  if (unreached(request, input.error)) return UNREACHED_RUN_NOW;
  if (typeof input.error === 'string' && /\bpaid_request_unanswered\b/.test(input.error)) return UNANSWERED_RUN_NOW;
  if (input.error) return `failed: ${input.error}`;
  if (request.closed) return WINDOW_CLOSED_RUN_NOW;
  if (input.dismissed || state === 'interrupted') return INTERRUPTED_RUN_NOW;
  // Dismissed after the program's end cut it off: paid as the host says.
  if (state === 'dismissed') return request.paid === false ? 'dismissed: cut off before it was sent (nothing paid)' : INTERRUPTED_RUN_NOW;
  if (result) return result.name || result.text || 'result';
  if (state === 'done') return 'result';
  if (state === 'failed') return 'failed';
  return state === 'running' ? 'running' : 'no result';
}

// The one-line summary of a request for a node's history: `record` ({requestedAt, input}) holds
// what the request asked (its end's members over its trace), `request` what the host says of it
// ({state, paid, cancelledBy?, attempts?, sends?, closed?, road?}; null for a row of no request).
// A request whose bytes left more than once says so, and why it went again (sentTimes).
export function historyEntry(record, request = null) {
  const input = objectOr(record.input);
  const result = objectOr(input.result, null);
  const said = request || { state: input.error ? 'failed' : result ? 'done' : null, paid: true };
  const sent = request ? sentTimes(request.attempts, request.sends) : '';
  const twice = sent ? ` · ${sent}` : '';
  const road = request && typeof request.road === 'string' ? request.road : typeof input.road === 'string' ? input.road : '';
  return {
    at: record.requestedAt,
    prompt: typeof input.prompt === 'string' ? input.prompt : '',
    model: typeof input.model === 'string' ? input.model : '',
    road,
    assetId: result && typeof result.assetId === 'string' ? result.assetId : null,
    outcome: `${outcomeOf(said, input)}${twice}`,
  };
}

// A node's history from the host's entries (`paidRequests.history`: newest first, each request
// once, whatever road sent it, {at, attempts, closed, end, paid, requestId, road, sends, state,
// trace}),
// each told by its end over what it asked (its trace).
export function historyOfEntries(entries) {
  return (Array.isArray(entries) ? entries : []).map((entry) => {
    const item = objectOr(entry);
    const input = { ...objectOr(item.trace), ...objectOr(item.end) };
    // Whether it was paid is the host's one answer.
    return historyEntry({ requestedAt: item.at, input }, {
      state: item.state, paid: item.paid === true, attempts: item.attempts, sends: item.sends, closed: item.closed === true, road: item.road,
      cancelledBy: item.cancelledBy || objectOr(item.end).cancelledBy || null,
    });
  });
}

// A node's history as the host says it now.
export async function readHistory(projectId, nodeId) {
  const answer = await paidRequests.history({ projectId, nodeId });
  return historyOfEntries(answer && answer.entries);
}

// What the host's auto-generation view says of each slot revision of the project
// ("slotId@revision" -> {held, request, runNow, tries}): `held` what holds it from
// auto-generation and why ({reason, requestId, road}) or null; `request` its latest paid request
// whatever road sent it ({at, attempts, cancelledBy, nodeId, paid, requestId, road, state}) or
// null; `runNow` its latest Run now ({requestId, nodeId, at, state, closed, end, trace, projectId,
// slotId, revision}, `trace` only while it has no end, `closed` only while it is cut off) or null;
// `tries` auto-generation's failed tries of it.
export function slotRequestsOfView(projectId, view) {
  const out = new Map();
  for (const slot of (view && Array.isArray(view.slots)) ? view.slots : []) {
    const given = objectOr(slot.runNow, null);
    const runNow = given && {
      ...given, projectId, slotId: slot.id, revision: slot.revision,
      closed: given.state === 'interrupted' && given.closed === true,
    };
    out.set(`${slot.id}@${slot.revision}`, {
      held: objectOr(slot.held, null),
      request: objectOr(slot.request, null),
      runNow,
      tries: typeof slot.tries === 'number' ? slot.tries : 0,
    });
  }
  return out;
}

// The error a slot revision's latest request ended with, when the host's rows name it (its latest
// Run now's end), or when the host holds the revision because that request's send got no answer
// (any road, also after a restart: 'paid_request_unanswered'); else null.
export function requestError(reading) {
  const request = reading && reading.request;
  const runNow = reading && reading.runNow;
  if (!request) return null;
  const end = runNow && runNow.requestId === request.requestId ? objectOr(runNow.end, null) : null;
  if (end && typeof end.error === 'string' && end.error) return end.error;
  const held = reading.held;
  return held && held.reason === 'unanswered' && held.requestId === request.requestId ? UNANSWERED : null;
}

// The code of a send that got no answer (messages.js says it in words).
const UNANSWERED = 'paid_request_unanswered';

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
//   free: the view's `free` entry of the node ({at, attempts, cancelledBy, end, paid, requestId,
//     state}), null when the host has no traced request of it, undefined when the host was not
//     asked yet.
//   now: the time; sending: whether this window's send of the node's request is still unanswered;
//   retrying: the request id of this window's Retry of the node still unanswered, or null.
// A placeholder records its request (data.requestId) and when it was made (data.requestedAt):
//   - a request of the node in flight anywhere reads running, whoever asked;
//   - its own request (or a newer one of the node) reads as the host says: interrupted, failed
//     (its end's error), cancelled (whether it was paid), done ('result', with its end);
//   - one the host does not know reads running while it is being sent here or for a short grace
//     after it was made; after that it was never sent: 'unsent', nothing paid.
// A placeholder saved before placeholders recorded their request keeps the rule of then: failed
// when it says so, else interrupted while it waits (no window of this program asked for it).
export function placeholderReading(node, free, { now = Date.now(), sending = false, retrying = null } = {}) {
  const data = objectOr(node && node.data);
  if (!data.pending && !data.failed) return null;
  const host = objectOr(free, null);
  if (host && host.state === 'running') return { state: 'running', requestId: host.requestId };
  // A Retry sent from this window runs until the host has its end.
  if (retrying && !(host && host.requestId === retrying)) return { state: 'running', requestId: retrying };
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
      case 'notSent': return { state: 'unsent', requestId };
      case 'done': return { state: 'result', requestId, end };
      case 'cancelled': return { state: 'cancelled', requestId, paid: typeof host.paid === 'boolean' ? host.paid : !!(end && end.paid) };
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

// Why auto-generation, on, leaves a slot revision alone, from what the host says holds it
// (`held`: {reason, requestId, road, attempts}) and the revision's latest request (`request`), or
// null when nothing holds it or its request running says so already.
export function heldSentence(held, request = null) {
  const reason = held && held.reason;
  if (!reason || reason === 'running') return null;
  if (reason === 'unanswered') {
    const latest = request && request.requestId === held.requestId ? request : null;
    const attempts = typeof held.attempts === 'number' ? held.attempts : latest && latest.attempts;
    const times = typeof attempts === 'number' && attempts > 0 ? ` ${timesOf(attempts)}` : '';
    return `Auto-generation does not run this slot again: it was sent${times} and no answer came; it is not sent again by itself. Run now sends it again (paid).`;
  }
  const latest = !!request && request.requestId === held.requestId;
  const which = latest ? 'its latest request was' : held.road === 'auto' ? 'an earlier auto-generation request of it was' : 'an earlier request of it was';
  const why = {
    interrupted: `${which} cut off by the program’s end after it was sent (paid)`,
    cancelled: `${which} cancelled`,
    dismissed: `${which} cut off and dismissed`,
    paidResult: 'a Run now of it ended with its result',
  }[reason];
  if (!why) return null;
  return `Auto-generation does not run this slot again: ${why}. Run now sends it again (paid).`;
}

// What a cancel did, from the host's answer ({cancelled, paid}).
export function cancelSentence(answer) {
  const said = objectOr(answer);
  if (!said.cancelled) return 'It had already ended, so nothing was cancelled: its node shows how it ended.';
  return said.paid ? 'Cancelled after it was sent: it was paid for.' : 'Cancelled before it was sent: nothing was paid.';
}
