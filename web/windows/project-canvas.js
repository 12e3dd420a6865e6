// The project-canvas window: one project's canvas in a window of its own. Its saves go through
// the host's canvas save road, which hands the project back to the main window; before that the
// host checks that the stored revision is still the one the window started from, so a save made
// elsewhere in the meantime is shown as a conflict instead of being replaced, and a project
// deleted since the window read it is not brought back. A save, rename or deletion made in
// another window is noticed by the stored revision (canvas/saved-elsewhere.js): with nothing
// unsaved here the window shows a save, else it says so at once; a deletion it says at once.
import { EVENTS, app, canvasWindow, on, projects } from '../lib/api.js';
import { h, reportError } from '../lib/dom.js';
import { titleBar } from '../lib/titlebar.js';
import { CanvasEditor, joinRun } from '../canvas/editor.js';
import { StoredRevisionWatch } from '../canvas/saved-elsewhere.js';

export const canvasWindowStore = {
  reload: (editor) => projects.get(editor.projectId),
};

// Looks at the stored revision while the window is shown, and at once when it is shown again or
// gets the focus. The stored revision comes from the summaries (no document is read; null when
// the store holds no such project), with the project's name: a rename made elsewhere is shown at
// once, unsaved edits or not.
function watchSaves(editor) {
  const storedRevision = async (projectId) => {
    const summary = (await projects.listSummaries()).find((item) => item.id === projectId);
    if (summary) editor.namedElsewhere(projectId, summary.name);
    return summary ? summary.revision : null;
  };
  const watch = new StoredRevisionWatch(editor, storedRevision);
  const look = () => watch.look().catch((error) => reportError('Project', error));
  const shown = () => {
    if (document.hidden) {
      watch.stop();
      return;
    }
    watch.start();
    look();
  };
  document.addEventListener('visibilitychange', shown);
  window.addEventListener('focus', look);
  shown();
  return watch;
}

// The record shown for a context: the stored project when there is one (read by the host, which
// keeps its scene for `editor`), else the context's.
async function recordOf(editor, context) {
  const stored = await editor.readStored(context.projectId);
  if (stored) return stored;
  const project = context.project && typeof context.project === 'object' ? context.project : {};
  return { id: context.projectId, name: project.title || context.projectId, revision: null, document: project };
}

export async function mount(root, params) {
  await joinRun(false);
  const heading = h('span.window-title', {}, params.get('projectId') || '');
  const back = h('button', { onclick: () => canvasWindow.focusOwner().catch((error) => reportError('Workbench', error)) }, 'Show workbench');
  const host = h('div.canvas-host');
  root.append(h('div.app.canvas-window', titleBar('Pelm Canvas', [heading, back]), h('main.canvas-main', host)));
  // A Run now running when the window closes goes on in the host, which records its result;
  // the other windows show it running, then its result.
  const close = () => canvasWindow.close();
  const editor = new CanvasEditor(host, {
    store: canvasWindowStore,
    changed: (current) => {
      heading.textContent = current.title;
      document.title = `${current.title} · Pelm`;
    },
    // The scene of its project deleted elsewhere left, the window has nothing to show.
    left: close,
  });
  editor.guardWindow({
    close,
    quit: () => app.quit(),
  });
  // Contexts go to every window: this one shows only its own project (ids that differ only in
  // the characters a label replaces share the window).
  const own = params.get('projectId');
  const labelOf = (id) => String(id).replace(/[^A-Za-z0-9]/gu, '-');
  const show = async (context) => {
    if (!context || !context.projectId) return;
    if (own && labelOf(context.projectId) !== labelOf(own)) return;
    if (editor.record && editor.projectId === context.projectId && !editor.settled) return;
    if (editor.record && editor.projectId !== context.projectId && !(await editor.confirmLeave())) return;
    await editor.open(await recordOf(editor, context));
  };
  on(EVENTS.projectCanvasContext, (context) => show(context).catch((error) => reportError('Project', error)));
  const context = await canvasWindow.contextGet();
  if (context) await show(context);
  else if (params.get('projectId')) await show({ projectId: params.get('projectId'), project: null });
  watchSaves(editor);
}
