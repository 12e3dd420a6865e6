// The title bar of an undecorated window: dragging it moves the window, its buttons minimise,
// maximise and close it through the host.
import { invoke, listen } from './bridge.js';
import { h, reportError } from './dom.js';

export function titleBar(title, extra = []) {
  const run = (command) => invoke(command).catch((error) => reportError(command, error));
  const maximize = h('button.window-button', { title: 'Maximise', onclick: () => run('window.maximize.toggle') }, '▢');
  const bar = h('header.titlebar',
    h('span.brand', {}, h('span.logo', {}, 'P'), title),
    ...extra,
    h('span.drag-space'),
    h('button.window-button', { title: 'Minimise', onclick: () => run('window.minimize') }, '–'),
    maximize,
    h('button.window-button.close', { title: 'Close', onclick: () => run('window.close') }, '×'));
  bar.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.target.closest('button, input, select, a, nav')) return;
    if (event.detail === 2) run('window.maximize.toggle');
    else run('window.drag.start');
  });
  const showState = (state) => {
    if (state && typeof state.isMaximized === 'boolean') maximize.textContent = state.isMaximized ? '❐' : '▢';
  };
  listen('pelm://window-state', showState);
  invoke('window.state.get').then(showState).catch(() => {});
  return bar;
}
