// The prompt-follower window: the prompt, model and progress of the generation in flight, with
// Cancel while it runs. The main window writes the request to local storage; this window may not
// hear host events. A cancel goes to the host, which says what it did (as every window's Cancel).
import { paidRequests } from '../lib/api.js';
import { errorText } from '../lib/bridge.js';
import { h, replace } from '../lib/dom.js';
import { titleBar } from '../lib/titlebar.js';
import { cancelSentence } from '../canvas/paid-requests.js';
import { FOLLOW_KEY } from '../workbench/generation.js';

// The states of a request that has ended.
const ENDED = new Set(['completed', 'failed', 'cancelled']);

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
  // What this window's Cancel did, for the request it was pressed for.
  let said = null;
  const cancel = h('button', {
    type: 'button',
    onclick: async () => {
      const request = read();
      if (!request || !request.requestId) return;
      cancel.disabled = true;
      try {
        said = { requestId: request.requestId, text: cancelSentence(await paidRequests.cancel(request.requestId)) };
      } catch (error) {
        said = { requestId: request.requestId, text: errorText(error) };
      } finally {
        cancel.disabled = false;
        render();
      }
    },
  }, 'Cancel');
  const render = () => {
    const request = read();
    if (!request) {
      replace(body, h('p.empty', {}, 'No generation yet. Start one from the workbench.'));
      return;
    }
    const percent = typeof request.percent === 'number' ? request.percent : 0;
    const running = !ENDED.has(request.state) && typeof request.requestId === 'string';
    const answer = said && said.requestId === request.requestId ? said.text : null;
    replace(body,
      h('p.meta', {}, `${request.model} · ${request.kind}`),
      h('blockquote.prompt', {}, request.prompt),
      h('progress', { max: 100, value: percent }),
      h('p.generation-state', { dataset: { state: request.state } }, `${request.state} · ${Math.round(percent)}%`),
      request.error ? h('p.error-line', {}, request.error) : null,
      answer ? h('p.muted.follower-cancel', {}, answer) : null,
      running && !answer ? h('div.actions', cancel) : null);
  };
  window.addEventListener('storage', (event) => {
    if (event.key === FOLLOW_KEY) render();
  });
  // Local storage events do not reach every webview process reliably; look again now and then.
  setInterval(render, 1000);
  render();
}
