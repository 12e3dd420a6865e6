// The canvas editor of one project: toolbar, canvas view, inspector and save with revision
// checks. The host keeps the scene shown (kept-scene.js): every edit is a scene command it
// carries out, every plan one it makes; on save it writes the project with its scene and
// commits the commands since the last save with that scene as the snapshot, so a save sends the
// document's other members and the edits, never the scene.
//
// A save whose expected revision is stale is refused: the editor keeps the local scene and
// shows the conflict with three ways out (save as a copy, replace the stored project, load the
// stored project), so nothing is overwritten or dropped silently. The saves of an editor go one
// at a time, each at the revision the one before wrote, so that they never meet each other as a
// conflict. Whether the scene shown is saved is read from the revision the store holds
// (saved-elsewhere.js SavedState): the editor says "saved" only while the store holds what it
// shows.
//
// Nothing typed or drawn is lost: edits can be undone and redone (history.js); unsaved edits are
// kept as a draft in the workspace a moment after each edit and offered back when the project
// is next opened (drafts.js), with what was typed for the project and not committed (the parts
// of keepTyped: a slot's prompt, the Generate panel's prompt); leaving the project with unsaved
// edits asks first (confirmLeave).
import { assets, canvasScene, projects, workspace } from '../lib/api.js';
import { errorText, guardClose } from '../lib/bridge.js';
import { busy, choose, clearError, errorLine, h, replace, reportError, toast } from '../lib/dom.js';
import { countOf, formatDate, newId } from '../lib/format.js';
import { DraftKeeper, currentRun, draftOffer, makeDraft, startRun, typedParts } from './drafts.js';
import { pageRecovered, takeDraftOfRecovery } from '../lib/recovery.js';
import { EditHistory, inverseOf } from './history.js';
import { Inspector, TYPING_PAUSE_MS } from './inspector.js';
import { KeptScene, editIndexSteps, recordOf } from './kept-scene.js';
import { MediaCache } from './media.js';
import { PanelLayout, SidePanel } from './panels.js';
import { placeNode, settleGrowth } from './placement.js';
import { DELETED, SavedState, savedElsewhereNotice, savedElsewhereStep } from './saved-elsewhere.js';
import { documentWithScene, highestZ, mediaNode, newEdge, newNode, sceneOfDocument } from './scene.js';
import { NUDGE, NUDGE_FAR, clipBox, clipOf, duplicateCommand, moveCommand, pasteCommand } from './selection.js';
import { SlotBoard } from './slots.js';
import { placedResultsOf } from './result-placement.js';
import { CanvasView } from './view.js';

// One keeper for the window: drafts of every project it shows go through it in order. A draft
// of a scene the host keeps is written by the host from its own copy of the scene; one made
// before an edit that has come since is not written (the edit's draft follows).
const keptScenes = new Set();
const draftStore = {
  getState: (key) => workspace.getState(key),
  saveState: (write) => {
    const scene = write.value && write.value.scene;
    const kept = [...keptScenes].find((candidate) => candidate.knows(scene));
    return kept ? kept.saveDraft(write, workspace) : workspace.saveState(write);
  },
};
let draftKeeper = null;
// The run of the program this window belongs to (drafts.js): drafts it writes say it, and drafts
// of it are not offered back.
let run = null;

// The main window starts a run; every other window joins the one going on, as does the main
// window's page loaded again after its process ended (lib/recovery.js).
export async function joinRun(main) {
  try {
    run = main && !pageRecovered() ? await startRun(workspace, newId('run')) : await currentRun(workspace);
  } catch (error) {
    reportError('Draft', error);
  }
}

function drafts() {
  if (!draftKeeper) {
    draftKeeper = new DraftKeeper(draftStore, { failed: (error) => reportError('Draft', error) });
  }
  return draftKeeper;
}

// What Ctrl+C copied last in this window ({nodes, edges}, see selection.js), pasted by Ctrl+V into
// whichever project is open.
let clipboard = null;

// The nodes a command creates.
function createdNodes(command, out = []) {
  if (!command || typeof command !== 'object') return out;
  if (command.type === 'node.create' && command.node) out.push(command.node);
  if (command.type === 'scene.batch') for (const inner of command.commands || []) createdNodes(inner, out);
  return out;
}

// The node types whose text a double-click edits on the canvas.
const TEXT_NODES = new Set(['note', 'prompt']);

// Inputs whose keys are not text editing: with the focus on one the canvas's keys still work.
const NOT_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'image', 'radio', 'reset', 'submit']);

// Whether the focus on `target` is in a field where keys edit text (or choose, in a list), so
// that Ctrl+A, Ctrl+Z, Delete and the arrows are the field's own.
function editsText(target) {
  if (!target || typeof target.closest !== 'function') return false;
  const field = target.closest('input, textarea, select, [contenteditable]');
  if (!field) return false;
  return !(field.tagName === 'INPUT' && NOT_TEXT_INPUTS.has(String(field.type).toLowerCase()));
}

// The longest stretch of idle time given at once to making the indexes of a scene.
const PREPARE_SLICE_MS = 8;


export function isRevisionConflict(error) {
  return /revision_conflict/.test(errorText(error));
}

// A save refused because the store no longer holds the project (a canvas window's save of a
// project deleted since it read it: the host does not bring it back).
function isProjectGone(error) {
  return /^project_not_found\b/.test(errorText(error));
}

// Reads a dropped or chosen file as base64 (without the data URL prefix).
export function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error ? reader.error.message : 'file_read_failed');
    reader.readAsDataURL(file);
  });
}

export class CanvasEditor {
  // options.store: how this window reads the stored project ({reload(editor) -> record});
  // options.actions: extra toolbar buttons; options.changed(editor) after every change;
  // options.createProject(): makes and opens a new project, offered when an action needs one
  // and none is open; options.left(): after the scene of a deleted project was left.
  constructor(host, options) {
    this.options = options;
    this.record = null;
    this.scene = null;
    this.pending = [];
    this.savedSceneRevision = 0;
    this.dirty = false;
    // Whether the store holds the revision of the record shown, and the saves one at a time.
    this.savedState = new SavedState(() => (this.record ? this.record.revision : null));
    this.toldRevision = null; // the stored revision saved elsewhere that the person was told of
    this.heardFrom = null; // where the newest save elsewhere heard of was made, in words
    this.history = new EditHistory();
    this.kept = new KeptScene(canvasScene);
    keptScenes.add(this.kept);
    this.queue = Promise.resolve();
    this.media = new MediaCache(() => this.view.schedule());
    this.element = h('div.editor');
    this.errors = errorLine();
    this.conflict = h('div.conflict', { hidden: true, role: 'alert' });
    this.offer = h('div.draft-offer', { hidden: true, role: 'alert' });
    this.status = h('span.status');
    this.saveButton = h('button.primary', { onclick: () => this.save(), title: 'Save (Ctrl+S)' }, 'Save');
    this.undoButton = h('button', { onclick: () => this.undo(), title: 'Undo (Ctrl+Z)', dataset: { history: 'undo' } }, '↶ Undo');
    this.redoButton = h('button', { onclick: () => this.redo(), title: 'Redo (Ctrl+Shift+Z)', dataset: { history: 'redo' } }, '↷ Redo');
    this.connectButton = h('button', {
      onclick: () => {
        this.view.connectMode = !this.view.connectMode;
        this.connectButton.classList.toggle('active', this.view.connectMode);
      },
      title: 'Drag from one node to another to connect them (or hold Shift)',
    }, 'Connect');
    const toolbar = h('div.toolbar',
      h('button', { onclick: () => this.withProject(() => this.addNode('note')), dataset: { add: 'note' } }, '+ Note'),
      h('button', { onclick: () => this.withProject(() => this.addNode('prompt')), dataset: { add: 'prompt' } }, '+ Prompt'),
      h('label.button', {}, '+ Media', h('input.hidden-file', {
        type: 'file', multiple: true,
        onchange: (event) => this.importFiles(Array.from(event.target.files), this.view.centre()),
      })),
      this.connectButton,
      h('button', { onclick: () => this.view.deleteSelection(), title: 'Delete the selection (Del)' }, 'Delete'),
      this.undoButton,
      this.redoButton,
      h('span.spacer'),
      ...(options.actions || []).map((action) => h('button', { onclick: () => action.run(this) }, action.label)),
      this.status,
      this.saveButton,
    );
    this.stage = h('div.stage');
    this.inspector = new Inspector(this);
    const inspectorPanel = new SidePanel('inspector', 'Inspector', this.inspector.element, 250);
    this.element.append(toolbar, this.conflict, this.offer, this.errors,
      h('div.editor-body', this.stage, inspectorPanel.element));
    host.append(this.element);
    this.panels = new PanelLayout(this.stage);
    this.panels.add(inspectorPanel);
    this.view = new CanvasView(this.stage, {
      plan: (scene, camera, viewport) => this.kept.plan(scene, camera, viewport),
      fit: (scene, viewport, around) => this.kept.fit(scene, viewport, around),
      command: (command) => this.apply(command),
      connect: (from, to) => this.apply({ type: 'edge.create', edge: newEdge(from, to) }),
      select: () => this.renderInspector(),
      createAt: (point) => this.addNode('note', point),
      dropFiles: (files, point) => this.importFiles(files, point),
      media: (node) => this.media.drawable(node),
      decorate: (ctx, item, lod) => this.slots.decorate(ctx, item, lod),
      state: (node) => this.slots.stateOf(node),
      mayDelete: (ids) => this.slots.mayDelete(ids),
      failed: (error) => reportError('Drawing', error, this.errors),
      firstFrame: () => this.prepareEdits(),
      editText: (node) => this.editText(node),
      cameraChanged: () => this.placeTextEditor(),
    });
    // What is typed for the project shown and not committed, kept in its draft: part name ->
    // {read() -> value, restore(value), label(value) -> words}.
    this.typedParts = new Map();
    this.slots = new SlotBoard(this);
    this.keepTyped('slots', {
      read: () => this.slots.readings.typedDrafts(),
      restore: (value) => this.slots.readings.restoreDrafts(value),
      label: (value) => `${countOf(Object.keys(value).length, 'slot')} edited and not committed`,
    });
    this.element.pelmSlots = this.slots;
    this.element.pelmEditor = this;
    document.addEventListener('keydown', (event) => {
      if (!event.defaultPrevented && this.ownsKeys(event.target)) this.key(event);
    });
    this.renderInspector();
  }

  // Whether the keys pressed with the focus on `target` are the editor's: while it is shown,
  // wherever the focus is (on a button of its own or of the panels beside it, or nowhere, as
  // after a click on a button that then turned disabled), but not in a dialog.
  ownsKeys(target) {
    if (!this.element.isConnected || !this.element.getClientRects().length) return false;
    return !document.querySelector('.modal-backdrop') && !(target instanceof Element && target.closest('.modal-backdrop'));
  }

  // The editor's keys: Ctrl+S saves from anywhere; the others are the canvas's, and in a text
  // field the field's own.
  key(event) {
    const ctrl = event.ctrlKey || event.metaKey;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    if (ctrl && key === 's') {
      event.preventDefault();
      this.save();
      return;
    }
    if (editsText(event.target)) return;
    const view = this.view;
    let done = true;
    if (ctrl && key === 'z' && !event.shiftKey) this.undo();
    else if (ctrl && ((key === 'z' && event.shiftKey) || key === 'y')) this.redo();
    else if (ctrl && key === 'a') view.selectNodes(this.scene ? this.scene.nodes.map((node) => node.id) : []);
    else if (ctrl && key === 'c') this.copy();
    else if (ctrl && key === 'v') this.paste();
    else if (ctrl && key === 'd') this.duplicate();
    else if (!ctrl && (key === 'Delete' || key === 'Backspace') && (view.selection || view.selected.size)) view.deleteSelection();
    else if (!ctrl && key === 'Escape' && (view.selection || view.selected.size || view.gesture)) {
      view.gesture = null;
      view.select(null);
    } else if (!ctrl && key.startsWith('Arrow') && view.selected.size) this.nudge(key, event.shiftKey);
    else done = false;
    if (done) event.preventDefault();
  }

  // ---- the selection ---------------------------------------------------------------------

  copy() {
    const clip = this.scene ? clipOf(this.scene, this.view.selectedNodeIds()) : null;
    if (!clip) return;
    clipboard = clip;
    toast(`Copied ${countOf(clip.nodes.length, 'node')}`);
  }

  // Pastes what was copied with its middle at the pointer (else the middle of the view), as new
  // nodes that reference the same media, and selects them.
  paste() {
    if (!clipboard || !this.scene) return Promise.resolve();
    const box = clipBox(clipboard);
    const at = this.view.pointerOrCentre();
    const { command, ids } = pasteCommand(clipboard, { x: at.x - box.width / 2, y: at.y - box.height / 2 }, { zIndex: highestZ(this.scene) + 1 });
    return this.applySelecting(command, ids, false);
  }

  duplicate() {
    if (!this.scene) return Promise.resolve();
    const made = duplicateCommand(this.scene, this.view.selectedNodeIds(), { zIndex: highestZ(this.scene) + 1 });
    return made ? this.applySelecting(made.command, made.ids) : Promise.resolve();
  }

  applySelecting(command, ids, follow = true) {
    return this.apply(command, { follow }).then(() => this.view.selectNodes(ids), () => {});
  }

  // Arrow keys move the selection a screen pixel's worth, with Shift ten.
  nudge(key, far) {
    const step = Math.max(1, Math.round((far ? NUDGE_FAR : NUDGE) / this.view.camera.zoom));
    const delta = { ArrowLeft: { x: -step, y: 0 }, ArrowRight: { x: step, y: 0 }, ArrowUp: { x: 0, y: -step }, ArrowDown: { x: 0, y: step } }[key];
    const command = delta ? moveCommand(this.view.selectedNodeIds(), delta) : null;
    if (command) this.apply(command).catch(() => {});
  }

  // ---- text edited on the canvas ---------------------------------------------------------

  // Opens a text field over a note (or prompt) on the canvas: leaving it or Ctrl+Enter applies
  // the text, Esc leaves it as it was.
  editText(node) {
    if (!TEXT_NODES.has(node.type)) return;
    this.closeTextEditor(true);
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    const field = h('textarea.canvas-text', { name: 'canvas-text', value: data.text ?? data.prompt ?? '' });
    const editing = { nodeId: node.id, field, original: field.value };
    this.textEditor = editing;
    field.addEventListener('keydown', (event) => {
      // Ctrl+S goes on to the editor's keys: the save takes the text as it is.
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') return;
      if (event.key === 'Escape') {
        event.preventDefault();
        this.closeTextEditor(false);
        this.view.canvas.focus();
      } else if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        this.closeTextEditor(true);
        this.view.canvas.focus();
      }
      event.stopPropagation();
    });
    // The text applies as it is typed, after a pause, as the inspector's does.
    field.addEventListener('input', () => {
      clearTimeout(editing.timer);
      editing.timer = setTimeout(() => {
        if (this.textEditor === editing) this.applyText(editing);
      }, TYPING_PAUSE_MS);
    });
    field.addEventListener('blur', () => this.closeTextEditor(true));
    this.stage.append(field);
    this.placeTextEditor();
    field.focus();
    field.select();
  }

  placeTextEditor() {
    const editing = this.textEditor;
    if (!editing) return;
    const entry = this.view.visibleNodes().find((item) => item.node.id === editing.nodeId);
    if (!entry) {
      this.closeTextEditor(true);
      return;
    }
    const { x, y, zoom } = this.view.camera;
    const band = Math.min(entry.box.height * zoom / 3, 26 * Math.max(zoom, 0.5));
    Object.assign(editing.field.style, {
      left: `${x + entry.box.x * zoom}px`,
      top: `${y + entry.box.y * zoom + band}px`,
      width: `${Math.max(120, entry.box.width * zoom)}px`,
      height: `${Math.max(60, entry.box.height * zoom - band)}px`,
      fontSize: `${Math.min(20, Math.max(12, 12 * zoom))}px`,
    });
  }

  closeTextEditor(apply) {
    const editing = this.textEditor;
    if (!editing) return;
    this.textEditor = null;
    clearTimeout(editing.timer);
    editing.field.remove();
    if (apply) this.applyText(editing);
  }

  // Applies the text of a field on the canvas (`editing`), which may stay open.
  applyText(editing) {
    const text = editing.field.value;
    const node = text !== editing.original && this.scene ? recordOf(this.scene.nodes, editing.nodeId) : null;
    if (!node) return;
    editing.original = text;
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    this.apply({ type: 'node.update', nodeId: node.id, changes: { data: { ...data, text } } }).catch(() => {});
  }

  // Whether text typed on the canvas is not applied yet.
  get typing() {
    const editing = this.textEditor;
    return !!editing && editing.field.value !== editing.original;
  }

  get projectId() {
    return this.record ? this.record.id : null;
  }

  // Saves under way or waiting for their turn.
  get saving() {
    return this.savedState.saving;
  }

  // Whether the store holds the scene shown: nothing unsaved here, and the stored revision is the
  // one this editor's save wrote or its reading read.
  get saved() {
    return !!this.record && this.savedState.saved(this.dirty);
  }

  get title() {
    const document = this.record && this.record.document;
    return (document && typeof document.title === 'string' && document.title) || (this.record && this.record.name) || '';
  }

  // Shows a project record ({id, name, revision, document}); drops unsaved local changes (the
  // callers ask first: confirmLeave).
  load(record) {
    this.showRecord(record, sceneOfDocument(record.id, record.document));
    // The host is asked at once which slots the project has.
    this.slots.readings.followProject();
    this.keep();
    this.savedSceneRevision = this.scene.revision;
    this.view.setScene(this.scene, { fit: true, fitted: this.kept.firstView(this.scene) });
    this.changed();
  }

  // An error shown about the project shown before goes with it.
  forgetErrors() {
    if (!this.errors.hidden) clearError(this.errors.dataset.context || '', this.errors);
    this.errors.hidden = true;
  }

  // Takes `record` and `scene` as the project shown, with nothing unsaved, undone or offered,
  // and nothing said about the project before.
  showRecord(record, scene) {
    this.closeTextEditor(false);
    this.forgetErrors();
    this.record = record;
    this.scene = scene;
    this.pending = [];
    this.history.reset();
    this.dirty = false;
    this.savedState.shown();
    this.draftKept = null;
    this.toldRevision = null;
    this.heardFrom = null;
    this.hideConflict();
    this.hideOffer();
  }

  // Shows no project (the one shown was deleted): its draft goes too.
  close() {
    const projectId = this.projectId;
    this.showRecord(null, null);
    if (projectId) drafts().clear(projectId).catch((error) => reportError('Draft', error, this.errors));
    this.view.clear();
    this.changed();
  }

  // The stored project `projectId` read by the host, which keeps its scene for this editor and
  // plans its first view with it (see load): its record, or null when there is none.
  readStored(projectId) {
    return this.kept.openProject(projectId, () => this.view.fitView());
  }

  // Hands the scene shown to the host; a failure is reported, and the next edit or plan sends
  // the scene again.
  keep() {
    this.kept.open(this.scene).catch((error) => reportError('Canvas', error, this.errors));
  }

  // Shows a project record and offers back the draft of edits that a crash or a kill left.
  async open(record) {
    this.load(record);
    let draft = null;
    try {
      draft = await drafts().read(record.id);
    } catch (error) {
      reportError('Draft', error, this.errors);
    }
    // A page loaded again after its process ended offers the draft its project had, of this run.
    const recovery = takeDraftOfRecovery(record.id);
    const offer = this.projectId === record.id ? draftOffer(draft, record, recovery ? null : run) : null;
    if (offer) this.showOffer(offer);
    if (offer && recovery) console.info(`pelm-draft-offered ${record.id} ${offer.draft.scene.nodes.length}`);
  }

  showOffer(offer) {
    const { draft, stale } = offer;
    const restore = h('button.primary', { onclick: () => this.restoreDraft(offer) }, 'Restore them');
    const discard = h('button', {
      onclick: () => {
        this.hideOffer();
        drafts().clear(draft.projectId).catch((error) => reportError('Draft', error, this.errors));
      },
    }, 'Discard them');
    replace(this.offer,
      h('strong', {}, `Unsaved edits of this project from ${formatDate(draft.savedAt)} were kept`),
      h('span', {}, ` (${this.offerWords(offer)}). `,
        stale ? 'The project was saved elsewhere since; saving them will ask how to go on.' : ''),
      h('div.actions', restore, discard));
    this.offer.hidden = false;
    this.element.dataset.draft = 'offered';
    // The banner takes room from the canvas: the first view is fitted to what is left.
    requestAnimationFrame(() => this.view.refit());
  }

  // What a draft offered holds, in words: its scene's counts when its edits are offered, and the
  // parts typed in.
  offerWords({ draft, scene = true, typed = typedParts(draft.typed) }) {
    const words = scene ? [`${countOf(draft.scene.nodes.length, 'node')}, ${countOf(draft.scene.edges.length, 'edge')}`] : [];
    for (const [name, value] of Object.entries(typed)) {
      const part = this.typedParts.get(name);
      if (part) words.push(part.label(value));
    }
    return words.join('; ');
  }

  hideOffer() {
    this.offer.hidden = true;
    this.element.dataset.draft = '';
  }

  // Shows the draft's scene (when its edits are offered: `scene`) as unsaved edits on the
  // revision they began from, so that a save made elsewhere meanwhile comes up as a conflict
  // instead of being replaced; what was typed goes back where it was typed.
  restoreDraft({ draft, scene = true, typed = typedParts(draft.typed) }) {
    this.hideOffer();
    if (scene) {
      this.record = { ...this.record, revision: draft.baseRevision ?? this.record.revision };
      this.scene = draft.scene;
      this.keep();
      this.pending = Array.isArray(draft.pending) ? draft.pending : [];
      this.history.reset({ saved: false });
      this.dirty = true;
      this.view.setScene(this.scene, { fit: true });
    }
    for (const [name, value] of Object.entries(typed)) {
      const part = this.typedParts.get(name);
      if (part) part.restore(value);
    }
    this.changed({ force: true });
    toast('Unsaved edits restored');
  }

  // Keeps `part` ({read, restore, label}) of what is typed for the project shown in its draft, as
  // `name`; typedChanged() says that it changed.
  keepTyped(name, part) {
    this.typedParts.set(name, part);
  }

  // What is typed in each part now, parts with nothing typed left out.
  typed() {
    return typedParts(Object.fromEntries([...this.typedParts].map(([name, part]) => [name, part.read()])));
  }

  typedChanged() {
    this.keepDraft();
  }

  // Asks, when there are unsaved edits, whether to save them, discard them or stay; answers
  // whether the caller may go on (leave the project, close the window, quit).
  async confirmLeave() {
    if (this.asking) return false;
    this.asking = true;
    let choice;
    try {
      await this.inspector.flush();
      await this.queue;
      if (!this.record || !this.dirty) return true;
      choice = await choose({
        title: `Save the changes to “${this.title || 'Untitled'}”?`,
        message: 'Your edits since the last save are lost if you discard them.',
        choices: [
          { label: 'Save', value: 'save', kind: 'primary' },
          { label: 'Discard changes', value: 'discard', kind: 'danger' },
          { label: 'Cancel', value: 'cancel' },
        ],
        cancel: 'cancel',
      });
    } finally {
      this.asking = false;
    }
    if (choice === 'save') return this.save();
    if (choice === 'discard') {
      await this.discard();
      return true;
    }
    return false;
  }

  // Drops the unsaved edits: the draft is cleared and the stored project shown again (read by
  // the host, which keeps its scene).
  async discard() {
    const projectId = this.projectId;
    try {
      await drafts().clear(projectId);
    } catch (error) {
      reportError('Draft', error, this.errors);
    }
    let stored = null;
    try {
      stored = await this.readStored(projectId);
    } catch (error) {
      reportError('Project', error, this.errors);
    }
    if (stored && stored.id === projectId) {
      this.load(stored);
    } else {
      this.history.reset();
      this.dirty = false;
      this.changed();
    }
  }

  // After every change; `inspect` goes to the inspector's render.
  changed(inspect = undefined) {
    const saved = this.saved;
    const stored = this.record && this.record.revision !== null && this.record.revision !== undefined;
    const state = this.dirty ? 'unsaved changes'
      : saved ? 'saved'
        : this.savedState.deleted ? 'deleted elsewhere'
          : stored ? 'saved elsewhere since' : 'not saved';
    // The counts give up their room first: whether it is saved stays whole.
    if (this.record) {
      replace(this.status,
        h('span.status-counts', {}, `${countOf(this.scene.nodes.length, 'node')} · ${countOf(this.scene.edges.length, 'edge')} · `),
        h('span.status-state', {}, state));
    } else replace(this.status);
    this.saveButton.disabled = !this.record && !this.options.createProject;
    this.saveButton.classList.toggle('dirty', this.dirty);
    this.element.dataset.dirty = String(this.dirty);
    this.element.dataset.saved = String(saved);
    this.element.dataset.revision = this.record ? String(this.record.revision) : '';
    this.undoButton.disabled = !this.history.canUndo;
    this.redoButton.disabled = !this.history.canRedo;
    this.renderInspector(inspect);
    this.keepDraft();
    if (this.options.changed) this.options.changed(this);
  }

  // Unsaved edits and what was typed go to the project's draft within a moment; once none are
  // left (saved, undone, discarded, committed) the draft is cleared.
  keepDraft() {
    if (!this.record) return;
    const projectId = this.projectId;
    if (!this.dirty && !Object.keys(this.typed()).length) {
      if (this.draftKept === projectId) {
        this.draftKept = null;
        drafts().clear(projectId).catch((error) => reportError('Draft', error, this.errors));
      }
      return;
    }
    this.draftKept = projectId;
    // Made now: written a moment later, it is what this project showed (another may show by then).
    const draft = makeDraft({
      projectId, title: this.title, baseRevision: this.record.revision, scene: this.scene, pending: [...this.pending],
      edited: this.dirty, typed: this.typed(), run,
    });
    drafts().schedule(projectId, () => draft);
  }

  // Whether leaving now loses nothing (no unsaved edits, nothing typed and not applied).
  get settled() {
    return !this.dirty && !this.inspector.pending && !this.asking;
  }

  // Gives the window's close and the application's quit to confirmLeave first: `close()` and
  // `quit()` are called once the user has saved or discarded the edits; `reveal()` shows the
  // canvas before the question. `holds(reason)`: the window has work to finish before it goes
  // (close() and quit() do it), even with nothing unsaved.
  // `lastWord(details)`: asked last before a quit goes on, with the host's details of it (the
  // quit question); false keeps the window (it asks its user and quits itself).
  guardWindow({ close, quit, reveal = () => {}, holds = () => false, lastWord = () => true }) {
    return guardClose((reason, details) => {
      if (this.settled && !holds(reason)) return reason !== 'quit' || lastWord(details) !== false;
      const leave = () => (reason === 'quit' ? quit() : close()).catch((error) => reportError('Close', error));
      if (this.settled) {
        leave();
        return false;
      }
      if (!this.asking) reveal();
      this.confirmLeave().then((go) => {
        if (go) leave();
      });
      return false;
    });
  }

  // Carries out a scene command through the host, one at a time, in order. An edit becomes a
  // step of the history. `select` ({kind, id}) is selected once the edit is shown.
  // `follow`: a new node out of the view brings the view to it (not for a paste, which lands
  // where the person pointed).
  apply(command, { select = null, follow = true } = {}) {
    return this.enqueue(() => this.carryOut(this.withRoom(command), 'record', select, follow));
  }

  // A generation's result that makes its node larger takes the neighbours it would cover out of
  // its way in the same step (placement.js settleGrowth), so one undo takes both back.
  withRoom(command) {
    const changes = command && command.type === 'node.update' ? command.changes : null;
    if (!changes || !changes.size || !changes.data || !changes.data.generation || !this.scene) return command;
    const node = recordOf(this.scene.nodes, command.nodeId);
    if (!node || (changes.size.width <= node.size.width && changes.size.height <= node.size.height)) return command;
    const moves = settleGrowth(this.scene.nodes, node, changes.size);
    return moves.length ? { type: 'scene.batch', commands: [command, ...moves] } : command;
  }

  // Runs `work` after the edits before it; a failure is reported (and rejects the answer), and
  // the next edit that goes through takes the report away.
  enqueue(work) {
    const step = this.queue.then(work);
    this.queue = step.then(() => clearError('Edit', this.errors), (error) => {
      reportError('Edit', error, this.errors);
    });
    return step;
  }

  // One command through the host: a new edit (`record`), or an undo or redo moving along the
  // history; `select`, when given, is selected with it (the inspector drawn once for both);
  // with `follow`, the nodes it adds are brought into view.
  async carryOut(command, history, select = null, follow = false) {
    if (!this.scene) throw new Error('no_project_open');
    const before = this.scene;
    // What the edit adds or removes is drawn in the next frame; the host's answer confirms it.
    const expecting = this.view.expect(command);
    let next;
    try {
      // The host plans the new scene for the view in the same answer.
      next = await this.kept.apply(command, () => this.view.planView());
    } catch (error) {
      this.view.unexpect(expecting);
      throw error;
    }
    this.scene = next;
    this.pending.push(command);
    const edit = this.kept.edits.get(next);
    if (history === 'undo') {
      this.history.undone();
    } else if (history === 'redo') {
      this.history.redone(inverseOf(before, next, command, edit));
    } else {
      const inverse = inverseOf(before, next, command, edit);
      if (inverse) this.history.record(command, inverse);
    }
    this.dirty = !this.history.atSaved;
    this.view.setScene(next, { planned: edit && edit.planned });
    if (select) this.view.select(select, { announce: false });
    // A new node the person cannot see is brought into view.
    if (follow) this.followCreated(command);
    // After an undo or redo the fields show the node as it is now, even one with the focus.
    this.changed({ force: history !== 'record' });
    // Edits undone back to the save point while the store holds a newer save made elsewhere leave
    // nothing to keep: the stored project is shown (once this step is done).
    if (!this.dirty && !this.savedState.holds) this.takeStored();
    return next;
  }

  // Shows the newest stored revision heard of, as saved elsewhere, unless edits came meanwhile.
  takeStored() {
    const projectId = this.projectId;
    this.savedElsewhere({ projectId, revision: this.savedState.stored, where: this.heardFrom || 'another window' })
      .catch((error) => reportError('Project', error, this.errors));
  }

  followCreated(command) {
    const nodes = createdNodes(command);
    if (!nodes.length) return;
    this.view.follow(clipBox({ nodes }));
  }

  // Makes the indexes an edit looks the scene shown up in (kept-scene.js editIndexSteps) in idle
  // moments, a few milliseconds at a time, so that the first edit finds them made. Stops once
  // another scene is shown: an edit makes what it needs itself.
  prepareEdits() {
    const scene = this.scene;
    if (!scene) return;
    const steps = editIndexSteps(scene);
    const later = (work) => (typeof requestIdleCallback === 'function'
      ? requestIdleCallback(work, { timeout: 100 })
      : setTimeout(work, 0));
    const work = () => {
      if (this.scene !== scene) return;
      const until = performance.now() + PREPARE_SLICE_MS;
      while (performance.now() < until) if (steps.next().done) return;
      later(work);
    };
    later(work);
  }

  addNode(type, point = this.view.centre(), extra = {}) {
    if (!this.scene) return Promise.reject('no_project_open');
    // A new node does not hide one that already sits there (placement.js).
    const node = placeNode(this.scene.nodes, newNode(type, point, { zIndex: highestZ(this.scene) + 1, ...extra }));
    return this.apply({ type: 'node.create', node }, { select: { kind: 'node', id: node.id } }).then(() => node);
  }

  placeAsset(asset, point = this.view.centre()) {
    const node = placeNode(this.scene.nodes, mediaNode(asset, point, highestZ(this.scene) + 1));
    return this.apply({ type: 'node.create', node }).then(() => node);
  }

  async importFiles(files, point) {
    if (!this.record) return;
    for (const file of files) {
      try {
        const base64 = await readBase64(file);
        const asset = await assets.import({
          name: file.name, mime: file.type || 'application/octet-stream', base64, projectId: this.projectId,
        });
        await this.placeAsset(asset, point);
        toast(`Imported ${file.name}`);
      } catch (error) {
        reportError(`Import of ${file.name}`, error, this.errors);
      }
    }
  }

  // The step is taken when its turn in the queue comes, so that quick presses each undo one.
  async undo() {
    await this.inspector.flush();
    await this.enqueue(() => {
      const step = this.history.nextUndo();
      return step ? this.carryOut(step.inverse, 'undo') : null;
    }).catch(() => {});
  }

  async redo() {
    await this.inspector.flush();
    await this.enqueue(() => {
      const step = this.history.nextRedo();
      return step ? this.carryOut(step.command, 'redo') : null;
    }).catch(() => {});
  }

  // The document to store: the record's document with `scene` (by default the current one).
  document(scene = this.scene) {
    return documentWithScene(this.record.document, this.record.id, this.title, scene);
  }

  // Runs `action` on the open project; with none open, offers to create one first (where this
  // window can) and runs it in the new project.
  async withProject(action) {
    if (!this.record) {
      if (!this.options.createProject) return undefined;
      const choice = await choose({
        title: 'No project is open',
        message: 'Notes, prompts and saves belong to a project. Create a new project for them?',
        choices: [
          { label: 'Create project', value: 'create', kind: 'primary' },
          { label: 'Cancel', value: 'cancel' },
        ],
        cancel: 'cancel',
      });
      if (choice !== 'create') return undefined;
      await busy(null, 'Create project', this.errors, () => this.options.createProject());
      if (!this.record) return undefined;
    }
    return action();
  }

  // Saves the scene shown; answers whether it was saved. Saves go one at a time (SavedState),
  // each at the revision the one before wrote; `over`, when given, is a stored revision made
  // elsewhere that this save writes over (replaceStored). Edits made while the save is under
  // way (a result landing meanwhile, which then saves nothing itself) are saved by it right
  // after, unless another save waits to.
  async save({ over = null } = {}) {
    if (!this.record) {
      await this.withProject(() => false);
      return false;
    }
    if (this.textEditor) this.applyText(this.textEditor);
    await this.inspector.flush();
    const projectId = this.projectId;
    const more = async () => {
      await this.queue;
      return this.dirty && this.projectId === projectId;
    };
    return !!(await busy(this.saveButton, 'Save', this.errors,
      () => this.savedState.save((expectedRevision) => this.write(projectId, expectedRevision), over, more)));
  }

  // One save, in its turn: the scene as it is once the edits before it are done, written at
  // `expectedRevision`. Answers the record written, or null when nothing was written (a
  // conflict, shown; or another project shown meanwhile).
  async write(projectId, expectedRevision) {
    await this.queue;
    if (this.projectId !== projectId) return null;
    try {
      // Edits made while the write is under way are not in it: the host holds the scene as it is
      // now for the commit (the save writes them next).
      const snapshot = { scene: this.scene, position: this.history.position, pendingCount: this.pending.length };
      const operations = this.operationsOf(snapshot);
      const { canvasScene: _scene, ...document } = this.document(snapshot.scene);
      const saved = await this.kept.save({
        projectId,
        expectedRevision,
        document,
        sceneId: snapshot.scene.id,
        revision: snapshot.scene.revision,
        operations,
      });
      this.afterSave(saved.project, snapshot);
      if (saved.historyError) reportError('Scene history', saved.historyError, this.errors);
      toast('Saved');
      return saved.project;
    } catch (error) {
      if (!isRevisionConflict(error) && !isProjectGone(error)) throw error;
      // A project deleted elsewhere answers a stale revision too: it can only be saved anew.
      const stored = await this.options.store.reload(this).catch(() => undefined);
      if (stored === null) this.foundDeleted();
      else {
        if (stored) this.savedState.heard(stored.revision);
        this.showConflict();
        this.changed();
      }
      return null;
    }
  }

  // The project `projectId` was saved in another window (`where`, in words: 'the canvas
  // window') at the stored revision `revision`. With nothing unsaved here the stored project
  // (`read()`, by default read by the host as readStored reads it) is shown; unsaved edits (or
  // text typed and not yet applied) are kept and the person is told at once, once a revision:
  // their save then shows the conflict; once they are undone back to the save point the stored
  // project is shown (takeStored). A revision this editor holds (its own save) changes nothing.
  // `revision` null: the store holds no such project; one this editor read or saved was deleted
  // elsewhere, and the editor says so (showDeleted) and no longer says "saved". `notice(step)`
  // answers the toast of a step ({text, kind}, or null for none). Answers whether something was
  // shown or said.
  async savedElsewhere({
    projectId, revision, where, read = () => this.readStored(projectId), notice = (step) => savedElsewhereNotice(where, step),
  }) {
    await this.queue;
    const holdsBefore = this.savedState.holds;
    // A save of this window under way may be the one stored: the next news tells.
    const step = (stored) => {
      if (this.projectId !== projectId || this.saving) return 'none';
      this.savedState.heard(stored);
      return savedElsewhereStep({
        held: this.record.revision, stored, told: this.toldRevision, unsaved: !this.settled || this.typing,
      });
    };
    let next = step(revision);
    if (next === 'load') {
      const stored = await read();
      // Edits may have begun meanwhile: they stay. A project gone meanwhile was deleted.
      next = step(stored ? stored.revision : null);
      if (next === 'load') this.load(stored);
      else revision = stored && stored.revision;
    }
    if (next === 'deleted') {
      this.foundDeleted();
      return true;
    }
    if (next === 'none') {
      // What the status says follows what the store was found to hold.
      if (this.record && this.savedState.holds !== holdsBefore) this.changed();
      return false;
    }
    if (next === 'tell') {
      this.toldRevision = revision;
      this.heardFrom = where;
      this.changed();
    }
    const said = notice(next);
    if (said) toast(said.text, said.kind);
    return true;
  }

  // The project shown was named `name` elsewhere (a rename): the window shows the name, and its
  // unsaved edits stay, to be saved under it.
  namedElsewhere(projectId, name) {
    if (!this.record || this.projectId !== projectId || typeof name !== 'string' || !name || name === this.title) return;
    const document = this.record.document && typeof this.record.document === 'object' ? this.record.document : {};
    this.record = { ...this.record, name, document: { ...document, title: name } };
    this.changed();
  }

  // The commands of a save (`snapshot`: the scene, history position and number of pending
  // commands the save began with), as one operation of the scene's history.
  operationsOf({ scene, pendingCount }) {
    const saving = this.pending.slice(0, pendingCount);
    return saving.length ? [{
      operationId: newId('op'),
      sceneId: scene.id,
      baseRevision: this.savedSceneRevision,
      nextRevision: scene.revision,
      operations: saving,
      createdAt: new Date().toISOString(),
    }] : [];
  }

  // Keeps the saved record (`saved`, without its document: the snapshot's scene is the saved
  // one) and marks the snapshot's edits saved.
  afterSave(saved, snapshot) {
    const { scene, position, pendingCount } = snapshot;
    this.record = { ...saved, document: saved.document ?? this.document(scene) };
    this.savedState.shown();
    this.savedSceneRevision = scene.revision;
    this.pending = this.pending.slice(pendingCount);
    this.history.markSaved(position);
    this.dirty = !this.history.atSaved;
    this.hideConflict();
    this.changed();
  }

  // The banner of a save refused because the project was saved elsewhere meanwhile: in words, the
  // error's code left out.
  showConflict() {
    const copy = h('button.primary', { onclick: () => busy(copy, 'Save as copy', this.errors, () => this.saveAsCopy()) }, 'Save mine as a copy');
    const mine = h('button', { onclick: () => busy(mine, 'Replace', this.errors, () => this.replaceStored()) }, 'Replace stored with mine');
    const theirs = h('button', { onclick: () => busy(theirs, 'Reload', this.errors, () => this.reloadStored()) }, 'Discard mine, load stored');
    replace(this.conflict,
      h('strong', {}, 'This project was changed elsewhere since it was opened.'),
      h('span', {}, ' Your changes are still here and nothing was overwritten.'),
      h('div.actions', copy, mine, theirs));
    this.conflict.hidden = false;
    this.element.dataset.conflict = 'true';
  }

  // The store was found to hold the project shown no more: it was deleted elsewhere, and the
  // editor says so, once, and no longer says "saved".
  foundDeleted() {
    this.savedState.heard(null);
    this.toldRevision = DELETED;
    this.showDeleted();
    this.changed();
  }

  // The banner of a project deleted elsewhere (found so, or a save refused): its scene stays
  // shown, nothing brings the project back; it is kept as a new project (a new id) or left.
  showDeleted() {
    const again = h('button.primary', { onclick: () => busy(again, 'Save as a new project', this.errors, () => this.saveAsCopy(this.title || 'Untitled')) }, 'Save as a new project');
    const leave = h('button', { onclick: () => busy(leave, 'Leave it', this.errors, () => this.leaveDeleted()) }, 'Leave it');
    replace(this.conflict,
      h('strong', {}, 'This project was deleted elsewhere.'),
      h('span', {}, ' Its scene is still shown here but is no longer stored: save it as a new project to keep it, or leave it.'),
      h('div.actions', again, leave));
    this.conflict.hidden = false;
    this.element.dataset.conflict = 'deleted';
  }

  // Lets the scene of a deleted project go: no project is shown (its draft goes too), and the
  // window does what it does then (options.left: a canvas window closes).
  async leaveDeleted() {
    this.close();
    if (this.options.left) await this.options.left();
  }

  hideConflict() {
    this.conflict.hidden = true;
    this.element.dataset.conflict = 'false';
  }

  async saveAsCopy(title = `${this.title || 'Untitled'} (copy)`) {
    const scene = { ...this.scene, id: `scene-copy-${Date.now().toString(36)}` };
    const created = await projects.create({ name: title, document: { title, canvasScene: scene } });
    const document = documentWithScene(created.document, created.id, title, { ...scene, projectId: created.id });
    const saved = await projects.saveDocument({ projectId: created.id, expectedRevision: created.revision, document });
    // The edits live on in the copy: the original's draft goes.
    await drafts().clear(this.projectId).catch((error) => reportError('Draft', error, this.errors));
    this.load(saved);
    toast(`Saved as “${title}”`);
    if (this.options.opened) this.options.opened(saved);
  }

  // Writes the scene shown over the stored project saved elsewhere (read again now: a save made
  // since is not written over unasked, its save shows the conflict again). A request's result the
  // store shows on a node stays there: the scene shown takes it first (it was paid for, and the
  // host placed it).
  async replaceStored() {
    const stored = await this.options.store.reload(this);
    if (!stored) {
      this.foundDeleted();
      return;
    }
    this.savedState.heard(stored.revision);
    const storedScene = sceneOfDocument(stored.id, stored.document);
    await this.enqueue(() => this.outrank(storedScene));
    for (const { nodeId, changes } of placedResultsOf(this.scene, storedScene)) {
      await this.apply({ type: 'node.update', nodeId, changes });
    }
    await this.save({ over: stored.revision });
  }

  // The store keeps the newer of two scenes of a project by their revisions, and reads the
  // project back with the newer one: a scene written over a stored one made elsewhere from the
  // same revision (both one edit on, say) would be read back as the stored one. The scene shown
  // takes a revision above the stored scene's (`stored`) first; the host is sent it anew.
  outrank(stored) {
    if (!this.scene || !stored || this.scene.revision > stored.revision) return;
    this.scene = { ...this.scene, revision: stored.revision + 1 };
    this.keep();
    this.view.setScene(this.scene);
    this.changed();
  }

  async reloadStored(read = null) {
    // `read`: the stored project just read by readStored, taken as it is.
    const stored = read || await this.readStored(this.projectId);
    if (!stored) throw new Error('project_not_found');
    await drafts().clear(this.projectId);
    this.load(stored);
  }

  // ---- inspector -------------------------------------------------------------------------

  renderInspector(options) {
    if (this.inspector) this.inspector.render(options);
  }
}
