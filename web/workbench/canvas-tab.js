// The canvas view of the main window: the open project's canvas with the generation panel.
// Saves go straight to the store with the revision the editor holds (the editor's save road).
import { canvasWindow, projects } from '../lib/api.js';
import { h, reportError, toast } from '../lib/dom.js';
import { CanvasEditor } from '../canvas/editor.js';
import { SidePanel } from '../canvas/panels.js';
import { renamedNotice } from '../canvas/saved-elsewhere.js';
import { documentWithScene } from '../canvas/scene.js';
import { GenerationPanel } from './generation.js';

export const directStore = {
  reload: (editor) => projects.get(editor.projectId),
};

export class CanvasTab {
  constructor(workbench) {
    this.workbench = workbench;
    this.heading = h('h2', {}, 'No project open');
    this.canvasHost = h('div.canvas-host');
    this.generation = new GenerationPanel(this);
    // On a small window the generation panel gives way to the canvas before the inspector.
    const generationPanel = new SidePanel('generation', 'Generate', this.generation.element, 300);
    this.element = h('div.view.canvas-view',
      h('div.canvas-main', this.heading, this.canvasHost),
      generationPanel.element);
    this.editor = new CanvasEditor(this.canvasHost, {
      store: directStore,
      actions: [{ label: 'Open in window', run: (editor) => this.openWindow(editor) }],
      changed: (editor) => {
        this.heading.textContent = editor.record ? editor.title : 'No project open';
        this.generation.projectShown(editor.record ? editor.projectId : null);
      },
      opened: () => workbench.projectsChanged(),
      // With no project open, "+ Note" and Save offer a new one.
      createProject: async () => {
        const name = 'Untitled project';
        const record = await projects.create({ name, document: { title: name } });
        await workbench.openProject(record.id);
        workbench.projectsChanged();
        return record;
      },
    });
    this.editor.panels.add(generationPanel, { first: true });
  }

  shown() {
    this.editor.view.resize();
  }

  // Shows the project; unsaved edits of another one are saved or discarded first, as the user
  // chooses (answers false when the user stays). The project already open keeps its edits.
  async open(record) {
    const editor = this.editor;
    if (editor.record && editor.projectId === record.id && (editor.dirty || editor.inspector.pending)) return true;
    if (editor.record && editor.projectId !== record.id && !(await editor.confirmLeave())) return false;
    await editor.open(record);
    return true;
  }

  // The stored project to show: read by the host, which keeps its scene for the editor, unless
  // the editor shows it with unsaved edits (which it keeps).
  read(projectId) {
    const editor = this.editor;
    if (editor.record && editor.projectId === projectId && (editor.dirty || editor.inspector.pending)) {
      return projects.get(projectId);
    }
    return editor.readStored(projectId);
  }

  documentOf(record) {
    const document = record.document && typeof record.document === 'object' ? record.document : {};
    if (this.editor.projectId === record.id) return this.editor.document();
    return documentWithScene(document, record.id, document.title || record.name, document.canvasScene || null);
  }

  async openWindow(editor) {
    if (!editor.record) return;
    if (editor.dirty) await editor.save();
    await canvasWindow.open(editor.document());
  }

  placeAsset(asset) {
    if (!this.editor.record) throw new Error('Open a project first');
    this.workbench.show('canvas');
    return this.editor.placeAsset(asset);
  }

  // A rename (`record`, the project as the rename stored it) moves the stored revision as any
  // save elsewhere does: with nothing unsaved here the renamed project is shown; unsaved edits
  // are kept, under the new name, on the revision they began from, and their save asks how to
  // go on (the rename may have been made over another window's save). A save of the editor
  // under way ends first: the rename may have been made over it.
  renamed(record) {
    const editor = this.editor;
    if (editor.projectId !== record.id) return;
    const document = editor.record.document && typeof editor.record.document === 'object' ? editor.record.document : {};
    const title = record.document && typeof record.document.title === 'string' ? record.document.title : record.name;
    editor.record = { ...editor.record, name: record.name, document: { ...document, title } };
    editor.changed();
    editor.savedState.idle
      .then(() => editor.savedElsewhere({ projectId: record.id, revision: record.revision, where: 'the Projects view', notice: renamedNotice }))
      .catch((error) => reportError('Project', error, editor.errors));
  }

  // The project shown was deleted: its canvas closes, and a toast says so.
  deleted(summary) {
    const editor = this.editor;
    if (editor.projectId !== summary.id) return;
    const unsaved = editor.dirty;
    editor.close();
    toast(`“${summary.name}” was deleted, so its canvas was closed${unsaved ? ' with its unsaved changes' : ''}`);
  }

  // A canvas window saved the project: the editor takes it when nothing here is unsaved;
  // otherwise it keeps the local changes and says so (saving them will show the conflict).
  async updatedElsewhere(context) {
    const editor = this.editor;
    if (context && editor.projectId === context.projectId) {
      const stored = await projects.get(context.projectId);
      if (!stored) return;
      const taken = await editor.savedElsewhere({
        projectId: context.projectId, revision: stored.revision, where: 'the canvas window', read: async () => stored,
      });
      if (!taken) return;
    }
    this.workbench.projectsChanged();
  }
}
