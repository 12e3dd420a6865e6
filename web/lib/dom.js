// Small DOM helpers: an element builder, toasts, busy buttons and the error reporter.
import { describeError, dismiss, notify } from './messages.js';

// h('button.primary', {onclick, title}, 'Save') -> element. Attributes starting with "on" are
// listeners; `dataset` is an object; children may be strings, nodes, arrays or null, and the
// attributes may be left out.
export function h(tag, attributes = {}, ...children) {
  // The attributes may be left out: a node, text or list in their place is the first child.
  if (attributes instanceof Node || Array.isArray(attributes) || typeof attributes !== 'object') {
    children.unshift(attributes);
    attributes = {};
  }
  const [name, ...classes] = tag.split('.');
  const element = document.createElement(name || 'div');
  if (classes.length) element.className = classes.join(' ');
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) element.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(element.dataset, value);
    else if (key === 'className') element.className += ` ${value}`;
    else if (key in element && key !== 'list' && key !== 'form') element[key] = value;
    else element.setAttribute(key, value === true ? '' : value);
  }
  append(element, children);
  return element;
}

function append(parent, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replace(parent, ...children) {
  parent.replaceChildren();
  append(parent, children);
  return parent;
}

// A toast (messages.js): the same message again is counted on the toast already shown.
export function toast(message, kind = 'info') {
  notify(message, { kind });
}

// The toast key of an action's error: the next failure of the action replaces it, its next
// success removes it.
function errorKey(context) {
  return `error:${context}`;
}

// What the program declines to do, and why, as a sentence (`sentence`): not a fault, so it is
// shown as a notice, not as an error (reportError).
export function refusal(sentence) {
  const error = new Error(sentence);
  error.refusal = true;
  return error;
}

// Shows an error where it happened (`place`, an error line) and as a toast, each as a sentence
// a person can act on with the raw code in a details line; logs it too. A refusal is shown the
// same way as a notice. Answers the raw text.
export function reportError(context, error, place = null) {
  const refused = !!(error && error.refusal);
  const { code, sentence, details } = refused ? { code: null, sentence: error.message, details: null } : describeError(error);
  if (place) {
    replace(place, sentence, details ? h('small.error-details', {}, details) : null);
    place.dataset.code = code || '';
    place.dataset.context = context;
    place.dataset.kind = refused ? 'notice' : 'error';
    place.hidden = false;
  }
  notify(refused ? sentence : `${context}: ${sentence}`, { kind: refused ? 'notice' : 'error', key: errorKey(context), details });
  if (refused) console.info(context, sentence);
  else console.error(context, error);
  return details || sentence;
}

// The action `context` succeeded: its toast goes, and its error line when the line shows this
// action's error.
export function clearError(context, place = null) {
  if (place && place.dataset.context === context) place.hidden = true;
  dismiss(errorKey(context));
}

// An error line for a panel, hidden until an error is shown.
export function errorLine() {
  return h('p.error-line', { hidden: true, role: 'alert' });
}

// Runs `work` with the button disabled; errors go to `errors` (an error line) and a toast, which
// go again when the same action next succeeds.
export async function busy(button, context, errors, work) {
  if (button) button.disabled = true;
  if (errors) errors.hidden = true;
  try {
    const result = await work();
    clearError(context, errors);
    return result;
  } catch (error) {
    reportError(context, error, errors);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

export function section(title, ...children) {
  return h('section.panel', {}, h('h2', {}, title), ...children);
}

// Asks the user to choose: a modal dialog with a title, a message and one button per choice
// ({label, value, kind: classes such as 'primary' or 'danger.primary', focus: true for the one
// to take the focus, else the primary one}); Escape chooses `cancel`. `hidden`: the values of the
// choices not offered (now). Answers the chosen value.
export function choose({ title, message, choices, cancel = null, refresh = null, hidden = [] }) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    let timer = null;
    let open = true;
    const finish = (value) => {
      open = false;
      clearTimeout(timer);
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      if (previous && typeof previous.focus === 'function') previous.focus();
      resolve(value);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        finish(cancel);
      }
    };
    const buttons = choices.map((choice) => h(`button${choice.kind ? `.${choice.kind}` : ''}`, {
      type: 'button', dataset: { choice: String(choice.value) }, onclick: () => finish(choice.value),
      hidden: hidden.includes(choice.value),
    }, choice.label));
    const said = message ? h('p', {}, message) : null;
    const overlay = h('div.modal-backdrop', {},
      h('div.modal', { role: 'alertdialog', 'aria-modal': 'true', 'aria-label': title },
        h('h3', {}, title),
        said,
        h('div.actions', buttons)));
    // A question about something that changes says it as it is now: `refresh` ({every: ms,
    // read: async () => {message, hidden} or null to leave it}) reads it again while it is open,
    // `every` ms after the last read came back (reads never overlap).
    const again = () => {
      timer = setTimeout(() => {
        refresh.read().then((now) => {
          if (!now || !open) return;
          if (now.message) said.textContent = now.message;
          const gone = Array.isArray(now.hidden) ? now.hidden : [];
          choices.forEach((choice, index) => { buttons[index].hidden = gone.includes(choice.value); });
        }).catch(() => {}).finally(() => { if (open) again(); });
      }, refresh.every);
    };
    if (refresh && said) again();
    // A press anywhere but on a button (the second click of a double-click that opened it, say)
    // leaves the focus on the answer it is on, so that Enter still takes it.
    overlay.addEventListener('mousedown', (event) => {
      if (!(event.target instanceof Element) || !event.target.closest('button')) event.preventDefault();
    });
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    const focused = choices.findIndex((choice) => choice.focus && !hidden.includes(choice.value));
    const shown = buttons.filter((button) => !button.hidden);
    (buttons[focused] || shown.find((button) => button.classList.contains('primary')) || shown[0]).focus();
  });
}
