// The canvas editor of one project: toolbar, canvas view, inspector and save with revision
// checks. Every edit is a scene command carried out by the host (`scene.applyCommand`); the
// commands since the last save are committed with the scene snapshot on save.
//
// A save whose expected revision is stale is refused: the editor keeps the local scene and
// shows the conflict with three ways out (save as a copy, replace the stored project, load the
// stored project), so nothing is overwritten or dropped silently.
import { assets, projects, scene as sceneCommands } from '../lib/api.js';
import { errorText, keepText } from '../lib/bridge.js';
import { busy, errorLine, h, replace, reportError, toast } from '../lib/dom.js';
import { newId } from '../lib/format.js';
import { MediaCache, assetSource } from './media.js';
import { documentWithScene, highestZ, mediaNode, newEdge, newNode, sceneOfDocument } from './scene.js';
import { SlotBoard } from './slots.js';
import { CanvasView } from './view.js';

export function isRevisionConflict(error) {
  return /revision_conflict/.test(errorText(error));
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
  // options.store: how this window saves ({save(editor) -> record, reload(editor) -> record});
  // options.actions: extra toolbar buttons; options.changed(editor) after every change.
  constructor(host, options) {
    this.options = options;
    this.record = null;
    this.scene = null;
    this.pending = [];
    this.savedSceneRevision = 0;
    this.dirty = false;
    this.queue = Promise.resolve();
    this.media = new MediaCache(() => this.view.schedule());
    this.element = h('div.editor');
    this.errors = errorLine();
    this.conflict = h('div.conflict', { hidden: true, role: 'alert' });
    this.status = h('span.status');
    this.saveButton = h('button.primary', { onclick: () => this.save(), title: 'Save (Ctrl+S)' }, 'Save');
    this.connectButton = h('button', {
      onclick: () => {
        this.view.connectMode = !this.view.connectMode;
        this.connectButton.classList.toggle('active', this.view.connectMode);
      },
      title: 'Drag from one node to another to connect them (or hold Shift)',
    }, 'Connect');
    const toolbar = h('div.toolbar',
      h('button', { onclick: () => this.addNode('note'), dataset: { add: 'note' } }, '+ Note'),
      h('button', { onclick: () => this.addNode('prompt'), dataset: { add: 'prompt' } }, '+ Prompt'),
      h('label.button', {}, '+ Media', h('input.hidden-file', {
        type: 'file', multiple: true,
        onchange: (event) => this.importFiles(Array.from(event.target.files), this.view.centre()),
      })),
      this.connectButton,
      h('button', { onclick: () => this.view.deleteSelection(), title: 'Delete the selection (Del)' }, 'Delete'),
      h('span.spacer'),
      h('button', { onclick: () => this.zoom(1 / 1.25), title: 'Zoom out' }, '−'),
      h('button', { onclick: () => this.zoom(1.25), title: 'Zoom in' }, '+'),
      h('button', { onclick: () => this.view.setScene(this.scene, { fit: true }) }, 'Fit'),
      ...(options.actions || []).map((action) => h('button', { onclick: () => action.run(this) }, action.label)),
      this.status,
      this.saveButton,
    );
    this.stage = h('div.stage');
    this.inspector = h('aside.inspector');
    this.element.append(toolbar, this.conflict, this.errors, h('div.editor-body', this.stage, this.inspector));
    host.append(this.element);
    this.view = new CanvasView(this.stage, {
      plan: (scene, camera, viewport) => sceneCommands.buildRenderPlan({ document: scene, camera, viewport }),
      command: (command) => this.apply(command),
      connect: (from, to) => this.apply({ type: 'edge.create', edge: newEdge(from, to) }),
      select: () => this.renderInspector(),
      createAt: (point) => this.addNode('note', point),
      dropFiles: (files, point) => this.importFiles(files, point),
      media: (node) => this.media.drawable(node),
      decorate: (ctx, item, lod) => this.slots.decorate(ctx, item, lod),
      failed: (error) => reportError('Drawing', error, this.errors),
    });
    this.slots = new SlotBoard(this);
    this.element.pelmSlots = this.slots;
    this.element.addEventListener('keydown', (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 's') {
        event.preventDefault();
        this.save();
      }
    });
    this.renderInspector();
  }

  get projectId() {
    return this.record ? this.record.id : null;
  }

  get title() {
    const document = this.record && this.record.document;
    return (document && typeof document.title === 'string' && document.title) || (this.record && this.record.name) || '';
  }

  // Shows a project record ({id, name, revision, document}); drops unsaved local changes.
  load(record) {
    this.record = record;
    // The scene goes to the host with every plan and edit: its text is made once.
    this.scene = keepText(sceneOfDocument(record.id, record.document));
    this.savedSceneRevision = this.scene.revision;
    this.pending = [];
    this.dirty = false;
    this.hideConflict();
    this.view.setScene(this.scene, { fit: true });
    this.changed();
  }

  changed() {
    this.status.textContent = this.record
      ? `${this.scene.nodes.length} nodes · ${this.scene.edges.length} edges · rev ${this.record.revision}${this.dirty ? ' · unsaved' : ''}`
      : '';
    this.saveButton.disabled = !this.record;
    this.saveButton.classList.toggle('dirty', this.dirty);
    this.element.dataset.dirty = String(this.dirty);
    this.element.dataset.revision = this.record ? String(this.record.revision) : '';
    this.renderInspector();
    if (this.options.changed) this.options.changed(this);
  }

  // Carries out a scene command through the host, one at a time, in order.
  apply(command) {
    const step = this.queue.then(async () => {
      if (!this.scene) throw new Error('no_project_open');
      const next = await sceneCommands.applyCommand({ document: this.scene, command });
      this.scene = next;
      this.pending.push(command);
      this.dirty = true;
      this.view.setScene(next);
      this.changed();
      return next;
    });
    this.queue = step.catch((error) => {
      reportError('Edit', error, this.errors);
    });
    return step;
  }

  addNode(type, point = this.view.centre(), extra = {}) {
    if (!this.scene) return Promise.reject('no_project_open');
    const node = newNode(type, point, { zIndex: highestZ(this.scene) + 1, ...extra });
    // A new node does not hide one that already sits there: it takes the nearest free place of
    // a grid around the spot asked for.
    const taken = (position) => this.scene.nodes.some((other) =>
      Math.abs(other.position.x - position.x) < node.size.width &&
      Math.abs(other.position.y - position.y) < node.size.height);
    const cells = [];
    for (let i = -3; i <= 3; i += 1) for (let j = -3; j <= 3; j += 1) cells.push([i, j]);
    cells.sort((a, b) => (Math.hypot(a[0], a[1] * 1.5) - Math.hypot(b[0], b[1] * 1.5)) || b[0] - a[0]);
    const origin = node.position;
    for (const [i, j] of cells) {
      const position = { x: origin.x + i * (node.size.width + 40), y: origin.y + j * (node.size.height + 40) };
      if (!taken(position)) {
        node.position = position;
        break;
      }
    }
    return this.apply({ type: 'node.create', node }).then(() => {
      this.view.select({ kind: 'node', id: node.id });
      return node;
    });
  }

  placeAsset(asset, point = this.view.centre()) {
    const node = mediaNode(asset, point, highestZ(this.scene) + 1);
    return this.apply({ type: 'node.create', node }).then(() => node);
  }

  async importFiles(files, point) {
    if (!this.record) return;
    let offset = 0;
    for (const file of files) {
      try {
        const base64 = await readBase64(file);
        const asset = await assets.import({
          name: file.name, mime: file.type || 'application/octet-stream', base64, projectId: this.projectId,
        });
        await this.placeAsset(asset, { x: point.x + offset, y: point.y + offset });
        offset += 40;
        toast(`Imported ${file.name}`);
      } catch (error) {
        reportError(`Import of ${file.name}`, error, this.errors);
      }
    }
  }

  zoom(factor) {
    const camera = this.view.camera;
    const anchor = { x: this.view.width / 2, y: this.view.height / 2 };
    const zoom = Math.min(4, Math.max(0.02, camera.zoom * factor));
    const world = { x: (anchor.x - camera.x) / camera.zoom, y: (anchor.y - camera.y) / camera.zoom };
    this.view.setCamera({ x: anchor.x - world.x * zoom, y: anchor.y - world.y * zoom, zoom });
  }

  // The document to store: the record's document with the current scene.
  document() {
    return documentWithScene(this.record.document, this.record.id, this.title, this.scene);
  }

  async save() {
    if (!this.record) return false;
    await this.queue;
    return (await busy(this.saveButton, 'Save', this.errors, async () => {
      try {
        const saved = await this.options.store.save(this);
        await this.afterSave(saved);
        toast('Saved');
        return true;
      } catch (error) {
        if (!isRevisionConflict(error)) throw error;
        this.showConflict(error);
        return false;
      }
    })) === true;
  }

  // Keeps the saved revision and records the commands of the save with the scene snapshot.
  async afterSave(saved) {
    const operations = this.pending.length ? [{
      operationId: newId('op'),
      sceneId: this.scene.id,
      baseRevision: this.savedSceneRevision,
      nextRevision: this.scene.revision,
      operations: this.pending,
      createdAt: new Date().toISOString(),
    }] : [];
    this.record = { ...saved, document: saved.document ?? this.document() };
    this.savedSceneRevision = this.scene.revision;
    this.pending = [];
    this.dirty = false;
    this.hideConflict();
    this.changed();
    try {
      await sceneCommands.commitBatch({
        projectId: this.record.id, sceneId: this.scene.id, snapshotRevision: this.scene.revision,
        scene: this.scene, operations,
      });
    } catch (error) {
      reportError('Scene history', error, this.errors);
    }
  }

  showConflict(error) {
    const copy = h('button.primary', { onclick: () => busy(copy, 'Save as copy', this.errors, () => this.saveAsCopy()) }, 'Save mine as a copy');
    const mine = h('button', { onclick: () => busy(mine, 'Replace', this.errors, () => this.replaceStored()) }, 'Replace stored with mine');
    const theirs = h('button', { onclick: () => busy(theirs, 'Reload', this.errors, () => this.reloadStored()) }, 'Discard mine, load stored');
    replace(this.conflict,
      h('strong', {}, 'This project was changed elsewhere since it was opened.'),
      h('span', {}, ` Your changes are still here and nothing was overwritten (${errorText(error)}).`),
      h('div.actions', copy, mine, theirs));
    this.conflict.hidden = false;
    this.element.dataset.conflict = 'true';
  }

  hideConflict() {
    this.conflict.hidden = true;
    this.element.dataset.conflict = 'false';
  }

  async saveAsCopy() {
    const title = `${this.title || 'Untitled'} (copy)`;
    const scene = { ...this.scene, id: `scene-copy-${Date.now().toString(36)}` };
    const created = await projects.create({ name: title, document: { title, canvasScene: scene } });
    const document = documentWithScene(created.document, created.id, title, { ...scene, projectId: created.id });
    const saved = await projects.saveDocument({ projectId: created.id, expectedRevision: created.revision, document });
    this.load(saved);
    toast(`Saved as “${title}”`);
    if (this.options.opened) this.options.opened(saved);
  }

  async replaceStored() {
    const stored = await this.options.store.reload(this);
    if (!stored) throw new Error('project_not_found');
    this.record = { ...this.record, revision: stored.revision };
    await this.save();
  }

  async reloadStored() {
    const stored = await this.options.store.reload(this);
    if (!stored) throw new Error('project_not_found');
    this.load(stored);
  }

  // ---- inspector -------------------------------------------------------------------------

  // `force` redraws the node's inspector even while one of its fields has the focus.
  renderInspector({ force = false } = {}) {
    if (!this.inspector) return;
    const selection = this.view ? this.view.selection : null;
    if (!this.scene) {
      replace(this.inspector, h('p.muted', {}, 'Open a project to draw on its canvas.'));
      return;
    }
    if (!selection) {
      replace(this.inspector,
        h('h3', {}, this.title || 'Canvas'),
        h('p.muted', {}, 'Double-click the canvas to add a note. Drag nodes to move them, drag the corner of a selected node to resize it, Shift-drag from one node to another to connect them. Drop files to import them.'));
      return;
    }
    if (selection.kind === 'edge') {
      replace(this.inspector, h('h3', {}, 'Connection'),
        h('button.danger', { onclick: () => this.view.deleteSelection() }, 'Delete connection'));
      return;
    }
    const node = this.scene.nodes.find((item) => item.id === selection.id);
    if (!node) return;
    if (!force && this.inspectedId === node.id && this.inspector.contains(document.activeElement)) return;
    this.inspectedId = node.id;
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    const title = h('input', { value: node.title, name: 'title' });
    const width = h('input', { type: 'number', min: 40, value: node.size.width, name: 'width' });
    const height = h('input', { type: 'number', min: 30, value: node.size.height, name: 'height' });
    const text = 'assetId' in data ? null : h('textarea', { rows: 6, name: 'text', value: data.text || data.prompt || '' });
    const apply = () => {
      const changes = {
        title: title.value,
        size: { width: Number(width.value) || node.size.width, height: Number(height.value) || node.size.height },
      };
      if (text) changes.data = { ...data, text: text.value };
      this.apply({ type: 'node.update', nodeId: node.id, changes });
    };
    replace(this.inspector,
      h('h3', {}, node.type),
      h('label', {}, 'Title', title),
      h('div.row', {}, h('label', {}, 'Width', width), h('label', {}, 'Height', height)),
      text && h('label', {}, 'Text', text),
      data.assetId ? this.mediaPreview(node.type, data.assetId) : null,
      h('div.actions', {}, h('button.primary', { onclick: apply }, 'Apply'),
        h('button.danger', { onclick: () => this.view.deleteSelection() }, 'Delete')),
      this.slots ? this.slots.panel(node) : null);
  }

  // Images and audio play from the asset scheme; a video gets a player to pick a moment from.
  mediaPreview(type, assetId) {
    const holder = h('div.media-preview');
    assetSource(assetId).then((src) => {
      if (type === 'image') holder.append(h('img', { src, alt: '' }));
      else if (type === 'video') holder.append(h('video', { src, controls: true, preload: 'metadata' }));
      else if (type === 'audio') holder.append(h('audio', { src, controls: true }));
    }).catch((error) => reportError('Media', error, this.errors));
    return holder;
  }
}
