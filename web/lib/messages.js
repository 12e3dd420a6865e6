// What a failure means to a person, and the toasts that say it.
//
//   describeError(error[, place]) -> {code, sentence, details}
//     `error` is a rejection of the host (an error text such as "project_not_found:p1" or
//     "PelmAPI transport error: http_transfer_failed:..."), an Error, or any value. `sentence`
//     says what happened and what to do; `details` is the raw text, kept for a details line
//     (null when the sentence is the text itself); `code` is the snake_case code found, or null.
//     `place` (AGENT_RUN) is a place that explains only its own action's failures.
//
//   notify(text, {kind, key, details}) shows a toast of `kind` 'info', 'notice' (something
//   declined or done elsewhere that the person should know, not a fault) or 'error'; a toast of
//   the same key (by default its kind and text) is replaced, counted, instead of piling up. Every
//   toast fades: errors and notices after ERROR_TOAST_MS, others after INFO_TOAST_MS; a hovered
//   toast stays until the pointer leaves.
//   dismiss(key) removes the toast of that key (an action that succeeded clears its error).
//
//   quotaLines(quota) -> [[label, text]]: the account's quota as the service answers it, in
//   words (a quota the service does not give is said as a sentence, not as its members).

export const INFO_TOAST_MS = 4000;
export const ERROR_TOAST_MS = 12000;

// Code (the text up to the first ":") -> sentence, or a function of the whole text that answers
// it. Codes that end in a known family suffix are matched by that suffix below.
const SENTENCES = {
  // Session and the generation service.
  pelm_not_authenticated: 'Log in under Settings → Account to use the generation service.',
  pelm_credential_required: 'Paste an access token to log in.',
  pelm_model_metadata_unavailable: 'The model catalog is not loaded yet: log in, then reload it with ↻.',
  pelm_model_for_capability_unavailable: 'No model in the catalog can do this: choose another kind or model.',
  pelm_model_metadata_database_snapshot_invalid: 'The saved model catalog could not be read: reload it with ↻.',
  pelm_credential_kind_unknown: 'This token is of a kind the service does not know: paste an access token or an API key.',
  api_key_required: 'This token is of a kind the service does not know: paste an access token or an API key.',
  operation_kind_unavailable: 'This model cannot make this kind of result: choose another model or kind.',
  operation_not_available: 'This model offers no way to run it: choose another model.',
  prompt_required: 'Write a prompt first.',
  http_transfer_failed: 'The generation service could not be reached: check the network and the service address under Settings.',
  http_timeout: 'The generation service did not answer in time: try again in a moment.',
  // How a paid request ended without a result, in the words a cancel's answer uses.
  paid_request_unanswered: 'It was sent, and the service may have taken it and charged for it, but its answer never came: it was not sent again.',
  paid_request_cancelled: (text) => (/before_sending/.test(text)
    ? 'Cancelled before it was sent: nothing was paid.' : 'Cancelled after it was sent: it was paid for.'),
  auto_generation_off: 'Not sent: auto-generation was turned off before it left. Nothing was paid.',
  auto_generation_paused: 'Not sent: auto-generation was paused before it left. Nothing was paid.',
  // Projects and the canvas.
  project_not_found: 'This project no longer exists: it was deleted. Save your work as a new project.',
  project_revision_conflict: 'This project was changed elsewhere since it was opened. Your changes are still here.',
  no_project_open: 'Open or create a project first.',
  scene_node_geometry_invalid: 'A node got an impossible size or position. Undo the last change and try again.',
  scene_node_not_found: 'That node is gone from the canvas. Reload the project if it looks out of date.',
  // Assets and storage.
  asset_not_found: 'That file is no longer in the asset library.',
  asset_path_missing: 'The file of this asset is missing from the storage folder.',
  storage_root_not_absolute: 'Give the full path of the folder, starting with “/”.',
  storage_root_inside_source: 'The new folder lies inside a folder that would be copied: choose a folder outside the current storage folder, or do not copy the existing files.',
  create_folder_failed: 'That folder could not be created: check the path and your rights to it.',
  // Packages and auto-generation.
  package_not_installed: 'That package is not installed.',
  package_disabled: 'Enable the package first.',
  // Agents.
  agent_not_cli_backed: 'This agent cannot run on this computer.',
  agent_cli_not_installed: 'The agent’s program is no longer where it was found. Press Refresh to detect the agents again.',
  agent_cli_spawn_failed: 'The agent’s program could not be started.',
  agent_cli_timeout: 'The agent gave no answer within 120 seconds and was stopped.',
  agent_cli_wait_failed: 'The agent’s output could not be read.',
  // "agent_cli_failed:<exit code>:<error text>"
  agent_cli_failed: (text) => `The agent stopped with exit code ${text.split(':')[1]} and gave no answer.`,
  // Updates.
  updates_not_configured: 'Updates are not configured in this build',
  update_check_failed: 'The update server could not be reached: try again later.',
  updater_public_key_invalid: 'This build cannot verify updates: its signing key is not valid.',
  no_pending_update: 'There is no update to install: check for updates first.',
  // The bridge itself.
  invoke_unavailable: 'This window is not connected to the program. Reopen it.',
  capability_denied: 'This window is not allowed to do that.',
  ipc_command_not_allowed: 'This command is not available in this build.',
};

const FAMILIES = [
  [/_revision_conflict$/, 'This was changed elsewhere meanwhile: reload it and try again.'],
  [/_not_found$/, 'It no longer exists: it may have been deleted elsewhere. Reload and try again.'],
  [/^ipc_\w+_required$/, 'The request was missing something it needs. This is a fault of the page; reload it (Ctrl+R) and try again.'],
];

// Argument names keep their case inside a code (ipc_agentId_required).
const CODE = /^[a-z][a-zA-Z0-9]*(?:_[a-zA-Z0-9]+)+$/;
const INNER_CODE = /\b([a-z][a-z0-9]*(?:_[a-z0-9]+)+)\b/;

function textOf(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error === undefined || error === null) return 'unknown error';
  try {
    return typeof error === 'object' ? JSON.stringify(error) : String(error);
  } catch {
    return String(error);
  }
}

// The code a text leads with ("code" or "code:detail"), or the first code inside a text of the
// remote service's client ("PelmAPI transport error: http_transfer_failed:...").
export function errorCode(text) {
  const head = text.split(':', 1)[0].trim();
  if (CODE.test(head)) return head;
  if (text.startsWith('PelmAPI ')) {
    const inner = INNER_CODE.exec(text.slice('PelmAPI '.length));
    if (inner) return inner[1];
  }
  return null;
}

// The line under the agents page's Run button explains the failures of a run only: the codes of
// the table above that `codes` picks, its own `sentences` for two codes that read otherwise on
// the other pages, and `otherwise` for any other failure, code or not.
export const AGENT_RUN = {
  codes: /^agent_/,
  sentences: {
    agent_not_cli_backed: 'This agent is not a command-line program and cannot be run from here.',
    ipc_prompt_required: 'Write a prompt first.',
  },
  otherwise: 'The agent could not be run.',
};

function sentenceOf(entry, text) {
  return typeof entry === 'function' ? entry(text) : entry;
}

// `place`: where the sentence is shown, when that is a place like AGENT_RUN above.
export function describeError(error, place = null) {
  const text = textOf(error);
  const code = errorCode(text);
  if (place) {
    const entry = code && (place.sentences[code] || (place.codes.test(code) && SENTENCES[code]));
    return { code, sentence: sentenceOf(entry, text) || place.otherwise, details: text };
  }
  if (code) {
    const family = FAMILIES.find(([pattern]) => pattern.test(code));
    const sentence = sentenceOf(SENTENCES[code], text) || (family && family[1]) ||
      (text.startsWith('PelmAPI ') ? 'The generation service refused the request.' : 'The action failed.');
    return { code, sentence, details: text };
  }
  if (text.startsWith('PelmAPI ')) {
    return { code: null, sentence: 'The generation service refused the request.', details: text };
  }
  // A sentence already (the pages' own checks throw them): shown as it is.
  return { code: null, sentence: text, details: null };
}

// ---- toasts ------------------------------------------------------------------------------

const shown = new Map(); // key -> {element, count, timer}

function host() {
  return typeof document === 'undefined' ? null : document.getElementById('toasts');
}

function fade(key, entry) {
  clearTimeout(entry.timer);
  entry.element.classList.add('fading');
  entry.timer = setTimeout(() => remove(key, entry), 400);
}

function remove(key, entry) {
  clearTimeout(entry.timer);
  entry.element.remove();
  if (shown.get(key) === entry) shown.delete(key);
}

function arm(key, entry, kind) {
  clearTimeout(entry.timer);
  entry.element.classList.remove('fading');
  entry.timer = setTimeout(() => fade(key, entry), kind === 'info' ? INFO_TOAST_MS : ERROR_TOAST_MS);
}

export function notify(text, { kind = 'info', key = `${kind}:${text}`, details = null } = {}) {
  const place = host();
  if (!place) return;
  let entry = shown.get(key);
  if (!entry) {
    const element = document.createElement('div');
    element.className = `toast ${kind}`;
    element.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    element.dataset.key = key;
    entry = { element, count: 0, timer: null };
    element.addEventListener('mouseenter', () => clearTimeout(entry.timer));
    element.addEventListener('mouseleave', () => arm(key, entry, kind));
    shown.set(key, entry);
  }
  entry.count += 1;
  const { element } = entry;
  element.replaceChildren();
  const message = document.createElement('span');
  message.className = 'toast-text';
  message.textContent = text;
  element.append(message);
  if (entry.count > 1) {
    const count = document.createElement('span');
    count.className = 'toast-count';
    count.textContent = `×${entry.count}`;
    element.append(count);
  }
  const close = document.createElement('button');
  close.className = 'toast-close';
  close.title = 'Dismiss';
  close.textContent = '×';
  close.addEventListener('click', () => remove(key, entry));
  element.append(close);
  if (details) {
    const line = document.createElement('small');
    line.className = 'toast-details';
    line.textContent = details;
    element.append(line);
  }
  place.append(element); // the newest last, also when it was shown before
  arm(key, entry, kind);
}

const QUOTA_REASONS = {
  not_authenticated: 'Log in to see what is left of your quota.',
};

function quotaLabel(name) {
  const words = name.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').trim().toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function quotaLines(quota) {
  if (quota === null || quota === undefined) return [];
  if (typeof quota !== 'object' || Array.isArray(quota)) return [['Quota', String(quota)]];
  if (quota.available === false) {
    return [['Quota', QUOTA_REASONS[quota.reason] || 'The service does not say what is left of your quota.']];
  }
  return Object.entries(quota).filter(([name, value]) => name !== 'available' && (value === null || typeof value !== 'object'))
    .map(([name, value]) => [quotaLabel(name), typeof value === 'boolean' ? (value ? 'yes' : 'no') : value === null ? '—' : String(value)]);
}

export function dismiss(key) {
  const entry = shown.get(key);
  if (entry) remove(key, entry);
}
