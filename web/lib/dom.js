// Small DOM helpers: an element builder, toasts, busy buttons and the error reporter.
import { errorText } from './bridge.js';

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

export function toast(message, kind = 'info') {
  const host = document.getElementById('toasts');
  if (!host) return;
  const item = h(`div.toast.${kind}`, { role: kind === 'error' ? 'alert' : 'status' }, message);
  item.append(h('button.toast-close', { title: 'Dismiss', onclick: () => item.remove() }, '×'));
  host.append(item);
  if (kind !== 'error') setTimeout(() => item.remove(), 4000);
}

// Shows an error where it happened (`place`, an element) and as a toast that stays until
// dismissed; logs it too.
export function reportError(context, error, place = null) {
  const text = errorText(error);
  if (place) {
    place.textContent = text;
    place.hidden = false;
  }
  toast(`${context}: ${text}`, 'error');
  console.error(context, error);
  return text;
}

// An error line for a panel, hidden until an error is shown.
export function errorLine() {
  return h('p.error-line', { hidden: true, role: 'alert' });
}

// Runs `work` with the button disabled; errors go to `errors` (an error line) and a toast.
export async function busy(button, context, errors, work) {
  if (button) button.disabled = true;
  if (errors) errors.hidden = true;
  try {
    return await work();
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
// to take the focus, else the primary one}); Escape chooses `cancel`. Answers the chosen value.
export function choose({ title, message, choices, cancel = null }) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const finish = (value) => {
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
    }, choice.label));
    const overlay = h('div.modal-backdrop', {},
      h('div.modal', { role: 'alertdialog', 'aria-modal': 'true', 'aria-label': title },
        h('h3', {}, title),
        message ? h('p', {}, message) : null,
        h('div.actions', buttons)));
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    const focused = choices.findIndex((choice) => choice.focus);
    (buttons[focused] || buttons.find((button) => button.classList.contains('primary')) || buttons[0]).focus();
  });
}
