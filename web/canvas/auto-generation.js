// What auto-generation is doing, read from what the host shows of it: its view
// ("autoGenerationView.get": {inForce, paused, status, slots?}, the settings the scheduler runs
// with, its pause, the package's status, and which slots of a project a tick takes) and the
// package's log. Nothing
// here touches the page or the host.
//
// The scheduler writes a log line when it starts scheduling ("<time> scheduler.enabled", after
// the package was enabled), and one per slot task that ends ("<time> scheduler.failed slot=<id>
// attempt=<failed attempts of that slot revision> exhausted=<true|false> error=<text>" or
// "<time> scheduler.succeeded slot=<id> run=<run id>"). Its attempt counts and its pause start
// afresh with each "scheduler.enabled", so only the lines after the last one tell what holds now.
// With "pause after a failure" on, the first failure that uses up a slot's retries pauses it
// until the package is disabled and enabled again.

import { showsRevision } from './slot-state.js';

export const AUTO_PACKAGE = 'pelm.auto-generation';

function objectOr(value, fallback = {}) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

// Whether the view says the package is enabled.
function enabledIn(view) {
  return !!view && !!objectOr(view.status).enabled;
}

// Whether "pause after a failure" is in force (the view's settings the scheduler runs with; on
// unless they say otherwise).
function pausesOnFailure(view) {
  return objectOr(view && view.inForce).pauseOnFailure !== false;
}

// Milliseconds since the epoch of an RFC 3339 time (any number of fraction digits), or NaN.
export function timeOf(text) {
  if (typeof text !== 'string') return NaN;
  return Date.parse(text.replace(/(\.\d{3})\d+/, '$1'));
}

const FAILED = /^scheduler\.failed slot=(\S*) attempt=(\d+) exhausted=(true|false) error=(.*)$/s;
const SUCCEEDED = /^scheduler\.succeeded slot=(\S*) run=(\S*)$/;

// One log line as {at, event, ...}: event "scheduler.enabled", "scheduler.failed" (slotId,
// attempts, exhausted, error), "scheduler.succeeded" (slotId, runId), or the line's own text.
export function parseLogLine(line) {
  const text = String(line);
  const blank = text.indexOf(' ');
  if (blank < 0) return { at: '', event: text };
  const at = text.slice(0, blank);
  const rest = text.slice(blank + 1);
  const failed = FAILED.exec(rest);
  if (failed) {
    return { at, event: 'scheduler.failed', slotId: failed[1], attempts: Number(failed[2]), exhausted: failed[3] === 'true', error: failed[4] };
  }
  const succeeded = SUCCEEDED.exec(rest);
  if (succeeded) return { at, event: 'scheduler.succeeded', slotId: succeeded[1], runId: succeeded[2] };
  return { at, event: rest };
}

// What the log says of the scheduler since it last started scheduling:
//   {since: time of that start or null, failures: Map slot id -> {attempts, exhausted, error, at}
//    (the latest failure of each slot that has not succeeded since), stop: the failure that used
//    up its retries first, or null}.
export function schedulerReport(lines) {
  const entries = (Array.isArray(lines) ? lines : []).map(parseLogLine);
  let start = -1;
  entries.forEach((entry, index) => {
    if (entry.event === 'scheduler.enabled') start = index;
  });
  const failures = new Map();
  let stop = null;
  for (const entry of entries.slice(start + 1)) {
    if (entry.event === 'scheduler.failed') {
      const failure = { attempts: entry.attempts, exhausted: entry.exhausted, error: entry.error, at: entry.at };
      failures.set(entry.slotId, failure);
      if (entry.exhausted && !stop) stop = { slotId: entry.slotId, ...failure };
    } else if (entry.event === 'scheduler.succeeded') {
      failures.delete(entry.slotId);
    }
  }
  return { since: start >= 0 ? entries[start].at : null, failures, stop };
}

// The failure auto-generation recorded for the slot's current revision, or null: a failure
// logged before the slot was last saved belongs to an older revision.
export function failureOf(report, slot) {
  const failure = report && slot ? report.failures.get(slot.id) : null;
  if (!failure) return null;
  const saved = timeOf(slot.updatedAt);
  return Number.isNaN(saved) || !(timeOf(failure.at) < saved) ? failure : null;
}

// The pause, or null: {slotId, attempts, error, at} of the slot whose failure paused the
// scheduler. Only an enabled package with "pause after a failure" in force, whose scheduler the
// host's view does not say is running ("paused": false), is paused; `view` is the host's view of
// auto-generation.
export function pauseOf(view, report) {
  if (!enabledIn(view) || !report || !report.stop) return null;
  // The host says whether the scheduler is paused now; the log says which slot paused it.
  if (view && view.paused === false) return null;
  return pausesOnFailure(view) ? report.stop : null;
}

// Why the host holds a revision back from a tick when it is not its request running (`held` of the
// view's slot entry: {reason, requestId, road, attempts}), or null.
function heldFor(item) {
  const held = objectOr(item.held, null);
  return held && held.reason !== 'running' ? held.reason : null;
}

// Whether a tick takes this slot revision, as the host answers it: `due` is the view's "slots"
// ([{id, revision, due, held}]); a revision it does not list is not taken, nor one it holds back
// for a paid request of it that is not running (cut off, cancelled, unanswered…).
export function dueOf(due, slot) {
  return !!slot && (Array.isArray(due) ? due : []).some((item) => item.id === slot.id && item.revision === slot.revision
    && item.due === true && heldFor(item) === null);
}

// Whether auto-generation runs (or is running) this slot revision now: the view says it is on, it
// is not paused, a tick takes the slot and does not hold it (the view's "slots", see dueOf), and
// the scheduler has not given up on its revision (its log says so).
export function autoRuns(slot, view, report) {
  if (!enabledIn(view) || pauseOf(view, report) || !dueOf(view.slots, slot)) return false;
  const failure = failureOf(report, slot);
  return !failure || !failure.exhausted;
}

// The request id a node records for a slot's stored result (auto-generation's run of its revision).
export function storedRequestId(slot) {
  return `auto:${slot.revision}`;
}

// Whether the node should take its slot's stored result (auto-generation's): the slot has one,
// and the node shows neither that result nor one of the same revision made after it (a Run now
// started once auto-generation was done). A Run now result made before the stored one gives way:
// the newer paid result is the one shown, and both stay in the node's history.
export function takesStoredResult(node, slot) {
  if (!node || !slot || slot.currentResult == null) return false;
  if (!showsRevision(node, slot)) return true;
  const made = node.data.generation;
  if (made.requestId === storedRequestId(slot)) return false;
  // The store sets the slot's time when it keeps the result; a save makes a new revision.
  const stored = timeOf(slot.updatedAt);
  const shown = timeOf(made.at);
  if (Number.isNaN(stored)) return false;
  return Number.isNaN(shown) || shown < stored;
}

// What the page does with a slot's stored result (auto-generation's run of its revision) for the
// node of the slot: 'place' it on the node (takesStoredResult), else 'list' it in the node's
// history only, where every paid run is listed, whatever order the runs ended in; null when there
// is no stored result or no node.
export function storedResultRoad(node, slot) {
  if (!node || !slot || slot.currentResult == null) return null;
  return takesStoredResult(node, slot) ? 'place' : 'list';
}
