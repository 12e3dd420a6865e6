// The title bar of an undecorated window: dragging it moves the window, its buttons minimise,
// maximise and close it through the host.
import { EVENTS, on, thisWindow } from './api.js';
import { h, reportError } from './dom.js';

export function titleBar(title, extra = []) {
  const run = (command, name) => command().catch((error) => reportError(name, error));
  const maximize = h('button.window-button', { title: 'Maximise', onclick: () => run(thisWindow.toggleMaximize, 'Maximise') }, '▢');
  const bar = h('header.titlebar',
    h('span.brand', {}, h('span.logo', {}, 'P'), title),
    ...extra,
    h('span.drag-space'),
    h('button.window-button', { title: 'Minimise', onclick: () => run(thisWindow.minimize, 'Minimise') }, '–'),
    maximize,
    h('button.window-button.close', { title: 'Close', onclick: () => run(thisWindow.close, 'Close') }, '×'));
  bar.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button, input, select, a, nav')) return;
    if (event.detail === 2) run(thisWindow.toggleMaximize, 'Maximise');
    else run(thisWindow.startDrag, 'Move');
  });
  const showState = (state) => {
    if (state && typeof state.isMaximized === 'boolean') maximize.textContent = state.isMaximized ? '❐' : '▢';
  };
  on(EVENTS.windowState, showState);
  thisWindow.stateGet().then(showState).catch(() => {});
  return bar;
}
