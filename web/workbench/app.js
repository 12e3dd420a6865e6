// The main window: the workbench with its views (projects, canvas, assets, packages, agents,
// settings) and the host's events that concern them.
import { EVENTS, app, canvasWindow, on, projects, recentProjects, thisWindow } from '../lib/api.js';
import { h, reportError, toast } from '../lib/dom.js';
import { titleBar } from '../lib/titlebar.js';
import { AgentsView } from './agents.js';
import { AssetsView } from './assets.js';
import { CanvasTab } from './canvas-tab.js';
import { joinRun } from '../canvas/editor.js';
import { PackagesView } from './packages.js';
import { quitQuestion } from '../lib/quit-question.js';
import { SHOWN_PROJECT_PARAM, keepShownProject, pageRecovered } from '../lib/recovery.js';
import { ProjectsView } from './projects.js';
import { recordOpening } from './recent-projects.js';
import { SettingsView } from './settings.js';

export async function mount(root) {
  // Before any project opens: drafts from before this run are offered, none of this run's.
  await joinRun(true);
  const views = {};
  const nav = h('nav.views');
  const main = h('main.view-host');
  const state = { current: null };

  const show = (name) => {
    state.current = name;
    for (const [key, view] of Object.entries(views)) {
      view.element.hidden = key !== name;
      view.tab.classList.toggle('active', key === name);
    }
    document.body.dataset.view = name;
    if (views[name].shown) views[name].shown();
  };

  const workbench = {
    show,
    async openProject(projectId, mode = 'workbench') {
      let record;
      if (mode === 'canvas') {
        record = await projects.get(projectId);
        if (!record) throw new Error(`project_not_found:${projectId}`);
        await canvasWindow.open(views.canvas.documentOf(record));
      } else {
        // The canvas is shown first: the host fits the project's first view to its size.
        const from = state.current;
        show('canvas');
        try {
          record = await views.canvas.read(projectId);
          if (!record) throw new Error(`project_not_found:${projectId}`);
        } catch (error) {
          if (state.current === 'canvas') show(from);
          throw error;
        }
        if (!(await views.canvas.open(record))) return null;
        keepShownProject(record.id);
      }
      recordOpening(recentProjects, { projectId: record.id, title: record.name, mode }, {
        recorded: (entries) => views.projects.recorded(entries),
        failed: (error) => reportError('Recent projects', error),
      });
      return record;
    },
    currentProject: () => views.canvas.editor.record,
    openCanvas: () => (views.canvas.editor.record ? views.canvas.editor : null),
    assetDeleted: (assetId) => views.canvas.editor.media.forget(assetId),
    placeAsset: (asset) => views.canvas.placeAsset(asset),
    projectsChanged: () => views.projects.refresh(),
    projectRenamed: (record) => views.canvas.renamed(record),
    projectDeleted: (summary) => views.canvas.deleted(summary),
  };

  views.projects = new ProjectsView(workbench);
  views.canvas = new CanvasTab(workbench);
  views.assets = new AssetsView(workbench);
  views.packages = new PackagesView();
  views.agents = new AgentsView();
  views.settings = new SettingsView();
  const labels = { projects: 'Projects', canvas: 'Canvas', assets: 'Assets', packages: 'Packages', agents: 'Agents', settings: 'Settings' };
  for (const [name, view] of Object.entries(views)) {
    view.tab = h('button.tab', { onclick: () => show(name), dataset: { view: name } }, labels[name]);
    nav.append(view.tab);
    main.append(view.element);
  }
  root.append(h('div.app', titleBar('PelmAI Canvas Workbench', [nav]), main));
  show('projects');
  // Closing the main window only hides it; quitting asks about unsaved edits first.
  // Quitting with paid requests running asks last (the host says how many).
  views.canvas.editor.guardWindow({
    close: () => thisWindow.close(),
    quit: () => app.quit(),
    reveal: () => show('canvas'),
    lastWord: quitQuestion({ quit: () => app.quit() }),
  });

  on(EVENTS.notification, (payload) => {
    if (payload === null || payload === undefined) return;
    toast(typeof payload === 'string' ? payload : payload.message || payload.title || JSON.stringify(payload));
  });
  on(EVENTS.projectCanvasUpdate, (context) => views.canvas.updatedElsewhere(context));
  const drain = async () => {
    try {
      for (const action of await app.drainActions()) await runAction(workbench, views, action);
    } catch (error) {
      reportError('Application action', error);
    }
  };
  on(EVENTS.appActionAvailable, drain);
  await Promise.all([views.projects.refresh(), drain()]);
  // Loaded again after the page's process ended: the project the canvas showed opens again.
  const shown = new URLSearchParams(window.location.search).get(SHOWN_PROJECT_PARAM);
  if (pageRecovered() && shown && !views.canvas.editor.record) {
    await workbench.openProject(shown).catch((error) => reportError('Project', error));
  }
}

async function runAction(workbench, views, action) {
  const projectId = action.payload && action.payload.projectId;
  if (action.type === 'new-project') {
    workbench.show('projects');
    views.projects.focusCreate();
  } else if (action.type === 'open-project-workbench' && projectId) {
    await workbench.openProject(projectId, 'workbench');
  } else if (action.type === 'open-project-canvas' && projectId) {
    await workbench.openProject(projectId, 'canvas');
  }
}
