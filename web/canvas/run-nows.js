// Slots' Run nows in every window of the program: running, or done with their result shown.
//
// A slot's Run now is paid for the moment it is sent, long before its result shows on the node,
// and another window's canvas may show that result unsaved; turning auto-generation on must know
// both (auto-switch.js). A window's requests (generation-results.js) say here when a Run now
// starts and ends; each window keeps its own in local storage, which the program's windows share,
// one key per request, saying the run of the program (drafts.js) that sent it, so that one left
// behind by a window that crashed is not taken for a live one when the program runs again. A
// window that goes away takes its own with it (what it showed is saved by then, or discarded); a
// failed or cancelled request no longer counts (it shows no result).
import { workspace } from '../lib/api.js';
import { currentRun } from './drafts.js';

const PREFIX = 'pelm.canvas.runNow.v1.';

const own = new Map(); // request id -> {request, state: 'running'|'done'} of this window

function localStore() {
  try {
    return globalThis.localStorage || null;
  } catch {
    return null; // local storage unavailable: only this window's own requests are known
  }
}

let programRun = null;

// The run of the program going on (its id, or null when it cannot be read now). Only a run read
// is kept: a failed read is tried again the next time.
function runOfProgram() {
  if (!programRun) {
    const reading = currentRun(workspace).catch(() => null);
    programRun = reading;
    reading.then((run) => {
      if (!run && programRun === reading) programRun = null;
    });
  }
  return programRun;
}

const RESHARE_MS = 2000;

// What other windows are told of a request ({requestId, origin, details}) in `state`
// ('running', or 'done' once its result is shown): {requestId, projectId, nodeId, slotId,
// revision, state, run}, or null for a request that is no slot's Run now.
export function runNowEntry(request, state = 'running', run = null) {
  const details = request && request.details;
  const origin = request && request.origin;
  if (!details || !details.slotId || !origin || !origin.projectId) return null;
  return {
    requestId: request.requestId, projectId: origin.projectId, nodeId: origin.nodeId || null,
    slotId: details.slotId, revision: details.revision, state, run,
  };
}

// The entries of `entries` that stand for Run nows of the program's run `run` (all of them when
// it is not known), each request once. An entry whose window could not read the run when it
// wrote it (`run` null) counts: it is written again with the run once that window reads it.
export function liveRunNows(entries, run) {
  const seen = new Set();
  return (entries || []).filter((entry) => {
    if (!entry || typeof entry !== 'object' || typeof entry.slotId !== 'string' || seen.has(entry.requestId)) return false;
    if (run && entry.run != null && entry.run !== run) return false;
    seen.add(entry.requestId);
    return true;
  });
}

function unshare(requestId) {
  try {
    const store = localStore();
    if (store) store.removeItem(PREFIX + requestId);
  } catch {
    // Nothing was shared.
  }
}

async function share(requestId) {
  const store = localStore();
  if (!store) return;
  const run = await runOfProgram();
  const mine = own.get(requestId);
  if (!mine) return; // it failed or was cancelled while the run was read
  try {
    store.setItem(PREFIX + requestId, JSON.stringify(runNowEntry(mine.request, mine.state, run)));
  } catch {
    // A full or refused local storage: other windows do not learn of it.
  }
  // Written without its run: written again once the run is read.
  if (!run && !mine.resharing) {
    mine.resharing = true;
    const timer = setTimeout(() => {
      mine.resharing = false;
      if (own.get(requestId) === mine) share(requestId);
    }, RESHARE_MS);
    if (timer && timer.unref) timer.unref(); // never what keeps a process of the tests alive
  }
}

// A request of this window starts; a slot's Run now is told to the other windows.
export function runNowStarted(request) {
  if (!runNowEntry(request)) return Promise.resolve();
  own.set(request.requestId, { request, state: 'running' });
  return share(request.requestId);
}

// A request of this window ended, its result shown (`shown`), or failed, or the window stopped
// waiting for it.
export function runNowEnded(requestId, shown = false) {
  const mine = own.get(requestId);
  if (!mine) return Promise.resolve();
  if (shown) {
    mine.state = 'done';
    return share(requestId);
  }
  own.delete(requestId);
  unshare(requestId);
  return Promise.resolve();
}

if (typeof globalThis.addEventListener === 'function') {
  globalThis.addEventListener('pagehide', () => {
    for (const requestId of own.keys()) unshare(requestId);
  });
}

// The slots' Run nows, running or done, in this window and the program's others:
// [{requestId, projectId, nodeId, slotId, revision, state, run}]. Those another run of the
// program left behind are cleared away.
export async function runNowsOfProgram() {
  const run = await runOfProgram();
  const mine = [...own.values()].map(({ request, state }) => runNowEntry(request, state, run));
  const shared = [];
  const store = localStore();
  if (store) {
    const keys = [];
    for (let index = 0; index < store.length; index += 1) keys.push(store.key(index));
    for (const key of keys) {
      if (typeof key !== 'string' || !key.startsWith(PREFIX)) continue;
      let entry = null;
      try {
        entry = JSON.parse(store.getItem(key));
      } catch {
        entry = null;
      }
      if (liveRunNows([entry], run).length) shared.push(entry);
      else store.removeItem(key);
    }
  }
  return liveRunNows([...mine, ...shared], run);
}
