// The prompt-follower window: the prompt, model and progress of the generation in flight. The
// main window writes the request to local storage; this window may not hear host events.
import { h, replace } from '../lib/dom.js';
import { titleBar } from '../lib/titlebar.js';
import { FOLLOW_KEY } from '../workbench/generation.js';

function read() {
  try {
    return JSON.parse(localStorage.getItem(FOLLOW_KEY) || 'null');
  } catch {
    return null;
  }
}

export async function mount(root) {
  const body = h('main.follower');
  root.append(h('div.app.follower-window', titleBar('Prompt follower'), body));
  const render = () => {
    const request = read();
    if (!request) {
      replace(body, h('p.empty', {}, 'No generation yet. Start one from the workbench.'));
      return;
    }
    const percent = typeof request.percent === 'number' ? request.percent : 0;
    replace(body,
      h('p.meta', {}, `${request.model} · ${request.kind}`),
      h('blockquote.prompt', {}, request.prompt),
      h('progress', { max: 100, value: percent }),
      h('p.generation-state', { dataset: { state: request.state } }, `${request.state} · ${Math.round(percent)}%`),
      request.error ? h('p.error-line', {}, request.error) : null);
  };
  window.addEventListener('storage', (event) => {
    if (event.key === FOLLOW_KEY) render();
  });
  // Local storage events do not reach every webview process reliably; look again now and then.
  setInterval(render, 1000);
  render();
}
