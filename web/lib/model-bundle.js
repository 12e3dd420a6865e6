// The model catalog with every model's contract (the host's model metadata bundle), which the
// model pickers and parameter forms of every page are built from. It follows the session: loaded
// at start when logged in, again after a login (and when a person reloads it), dropped at a
// logout. The pages keep no rule of their own on which model runs: a picker left at "Choose for
// me" asks the host (models.choose).
//
//   modelBundle() -> {state, bundle, error}: state 'idle' (not loaded yet), 'loading',
//     'ready', 'signed-out' or 'failed' (error: the host's text).
//   onModelBundle(callback) -> stop: called with modelBundle() on every change.
//   loadModelBundle({fresh, force}) -> the bundle or null; `fresh` skips the host's cached copy
//     (after a login), `force` fetches the catalog and contracts again.
//   modelChoices(bundle) -> [{id, name}] in catalog order; contractOf(bundle, id); modelName.
import { models, session } from './api.js';
import { onSessionChange } from './session-change.js';

function objectOr(value, fallback = null) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : fallback;
}

export function modelName(bundle, id) {
  const model = objectOr(bundle) && Array.isArray(bundle.models) ? bundle.models.find((entry) => entry && entry.id === id) : null;
  const name = model && typeof model.display_name === 'string' ? model.display_name.trim() : '';
  return name || id;
}

export function modelChoices(bundle) {
  const list = objectOr(bundle) && Array.isArray(bundle.models) ? bundle.models : [];
  const seen = new Set();
  return list.filter((model) => model && typeof model.id === 'string' && model.id.trim() && !seen.has(model.id) && seen.add(model.id))
    .map((model) => ({ id: model.id, name: modelName(bundle, model.id) }));
}

export function contractOf(bundle, id) {
  const contracts = objectOr(bundle) && objectOr(bundle.contracts);
  return contracts && objectOr(contracts[id]) ? contracts[id] : null;
}

let current = { state: 'idle', bundle: null, error: null };
const listeners = new Set();
let loading = null;

function set(next) {
  current = next;
  for (const listener of listeners) listener(current);
}

export function modelBundle() {
  return current;
}

export function onModelBundle(callback) {
  listeners.add(callback);
  return () => listeners.delete(callback);
}

export async function loadModelBundle({ fresh = false, force = false } = {}) {
  if (loading && !fresh && !force) return loading;
  set({ ...current, state: 'loading', error: null });
  const attempt = (async () => {
    try {
      const bundle = await models.bootstrap({ force, refresh: fresh });
      if (loading === attempt) set({ state: 'ready', bundle, error: null });
      return bundle;
    } catch (error) {
      const text = String(error && error.message ? error.message : error);
      if (loading === attempt) {
        set(/not_authenticated/.test(text) ? { state: 'signed-out', bundle: null, error: null } : { state: 'failed', bundle: current.bundle, error: text });
      }
      return null;
    } finally {
      if (loading === attempt) loading = null;
    }
  })();
  loading = attempt;
  return attempt;
}

// At start: the bundle of a signed-in session, or nothing.
export async function startModelBundle() {
  set({ ...current, state: 'loading', error: null });
  try {
    const view = await session.view();
    if (view && view.session && view.session.configured) return loadModelBundle();
  } catch {
    // Without the session the pickers stay empty; the session panel says why.
  }
  set({ state: 'signed-out', bundle: null, error: null });
  return null;
}

// A login loads the bundle of the new session; a logout drops it.
if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  onSessionChange((state) => {
    if (state && state.configured) {
      loadModelBundle({ fresh: true });
    } else {
      loading = null;
      set({ state: 'signed-out', bundle: null, error: null });
    }
  });
}
