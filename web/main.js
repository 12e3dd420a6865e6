// Entry module of every window: the query parameter `pelmWindow` chooses the application.
import { reportError } from './lib/dom.js';
import { SHOWN_PROJECT_PARAM, recoveredLine, takeRecoveredMark } from './lib/recovery.js';

const applications = {
  workbench: () => import('./workbench/app.js'),
  'project-canvas': () => import('./windows/project-canvas.js'),
  'prompt-follower': () => import('./windows/prompt-follower.js'),
};

async function start() {
  const params = new URLSearchParams(window.location.search);
  const kind = params.get('pelmWindow') || 'workbench';
  const load = applications[kind] || applications.workbench;
  const root = document.getElementById('root');
  document.body.dataset.window = kind;
  // Loaded again by the host after the page's process ended: said in one line.
  if (takeRecoveredMark(params, kind === 'project-canvas' ? 'projectId' : SHOWN_PROJECT_PARAM)) {
    document.body.prepend(recoveredLine());
    document.body.dataset.recovered = 'true';
    console.info(`pelm-page-recovered ${kind}`);
  }
  try {
    const module = await load();
    await module.mount(root, params);
    root.dataset.ready = 'true';
  } catch (error) {
    reportError('start', error);
  }
}

start();
