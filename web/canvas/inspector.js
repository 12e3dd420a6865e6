// The inspector beside the canvas: the selected node's title, size and text, applied as they
// are typed (after a short pause, and at once when a field is left or the selection changes),
// each pause one `node.update` of the members that changed.
import { h, replace, reportError } from '../lib/dom.js';
import { recordOf } from './kept-scene.js';
import { assetSource, playableSource } from './media.js';
import { NODE_TYPES } from './scene.js';

// The least size a node can be given (world units), as a resize by the corner keeps it.
export const MIN_SIZE = { width: 40, height: 30 };

// Why a typed size cannot be taken ("A width is a number from 40 up"), or null when it can.
export function sizeProblem(name, value) {
  const number = Number(value);
  const least = MIN_SIZE[name];
  if (String(value).trim() === '' || !Number.isFinite(number) || number < least) {
    return `A ${name} is a number from ${least} up; the node keeps its ${name}.`;
  }
  return null;
}

export const TYPING_PAUSE_MS = 400;

// The members of `node` that the inspector's `values` change ({title, width, height, text}),
// as the changes of a node update; null when nothing changes.
export function inspectorChanges(node, values) {
  const changes = {};
  if (typeof values.title === 'string' && values.title !== node.title) changes.title = values.title;
  const size = {
    width: sizeProblem('width', values.width) ? node.size.width : Number(values.width),
    height: sizeProblem('height', values.height) ? node.size.height : Number(values.height),
  };
  if (size.width !== node.size.width || size.height !== node.size.height) changes.size = size;
  const data = node.data && typeof node.data === 'object' ? node.data : {};
  if (typeof values.text === 'string' && values.text !== (data.text ?? data.prompt ?? '')) {
    changes.data = { ...data, text: values.text };
  }
  return Object.keys(changes).length ? changes : null;
}

export class Inspector {
  // editor: the canvas editor (scene, view, apply, errors, media).
  constructor(editor) {
    this.editor = editor;
    this.element = h('aside.inspector');
    this.inspectedId = null;
    this.waiting = null; // {nodeId, read, timer}: typed values not applied yet
  }

  // Applies what was typed and not applied yet; answers when the host has it.
  flush() {
    const waiting = this.waiting;
    if (!waiting) return Promise.resolve();
    clearTimeout(waiting.timer);
    this.waiting = null;
    const editor = this.editor;
    const node = editor.scene && recordOf(editor.scene.nodes, waiting.nodeId);
    const changes = node ? inspectorChanges(node, waiting.read()) : null;
    if (!changes) return Promise.resolve();
    return editor.apply({ type: 'node.update', nodeId: node.id, changes }).catch(() => {});
  }

  // Whether typed values wait to be applied.
  get pending() {
    return this.waiting !== null;
  }

  typed(nodeId, read, now = false) {
    if (this.waiting) clearTimeout(this.waiting.timer);
    this.waiting = { nodeId, read, timer: setTimeout(() => this.flush(), TYPING_PAUSE_MS) };
    if (now) this.flush();
  }

  // Shows the selection; `force` redraws the fields even while one has the focus (after an
  // undo changed the node).
  render({ force = false } = {}) {
    const editor = this.editor;
    const selection = editor.view ? editor.view.selection : null;
    if (this.waiting && (!selection || selection.id !== this.waiting.nodeId)) this.flush();
    if (!editor.scene) {
      this.inspectedId = null;
      replace(this.element, h('p.muted', {}, 'Open a project to draw on its canvas.'));
      return;
    }
    if (!selection) {
      this.inspectedId = null;
      replace(this.element,
        h('h3', {}, editor.title || 'Canvas'),
        h('p.muted', {}, 'Double-click the canvas to add a note, a note to write in it. Drag nodes to move them, drag on empty canvas to select several, drag the corner of a selected node to resize it, Shift-drag from one node to another to connect them. Pan with the middle button, with Space held or with two fingers; zoom with Ctrl and the wheel. Drop files to import them.'));
      return;
    }
    const many = editor.view.selected.size;
    if (many > 1) {
      this.inspectedId = null;
      replace(this.element,
        h('h3', {}, `${many} nodes selected`),
        h('p.muted', {}, 'Drag one of them to move them all. Ctrl+C copies them, Ctrl+D duplicates them, Del deletes them; one Ctrl+Z takes each back.'),
        h('div.actions', {},
          h('button', { onclick: () => editor.duplicate() }, 'Duplicate'),
          h('button.danger', { onclick: () => editor.view.deleteSelection() }, 'Delete')));
      return;
    }
    if (selection.kind === 'edge') {
      this.inspectedId = null;
      replace(this.element, h('h3', {}, 'Connection'),
        h('button.danger', { onclick: () => editor.view.deleteSelection() }, 'Delete connection'));
      return;
    }
    const node = recordOf(editor.scene.nodes, selection.id);
    if (!node) return;
    if (!force && this.inspectedId === node.id && this.element.contains(document.activeElement)) return;
    this.inspectedId = node.id;
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    const title = h('input', { value: node.title, name: 'title' });
    const width = h('input', { type: 'number', min: MIN_SIZE.width, value: node.size.width, name: 'width' });
    const height = h('input', { type: 'number', min: MIN_SIZE.height, value: node.size.height, name: 'height' });
    const sizeNote = h('p.field-note', { hidden: true, role: 'status' });
    const text = 'assetId' in data ? null : h('textarea', { rows: 6, name: 'text', value: data.text || data.prompt || '' });
    const read = () => ({ title: title.value, width: width.value, height: height.value, text: text ? text.value : undefined });
    // Text applies after a pause in typing; numbers when they are left or stepped, as a half-typed
    // number is no size. Leaving any field applies it at once.
    for (const field of [title, text]) {
      if (field) field.addEventListener('input', () => this.typed(node.id, read));
    }
    for (const field of [title, text]) {
      if (field) field.addEventListener('change', () => this.typed(node.id, read, true));
    }
    // A size that cannot be taken is said so and the field shows the node's size again.
    for (const [name, field] of [['width', width], ['height', height]]) {
      field.addEventListener('change', () => {
        const problem = sizeProblem(name, field.value);
        sizeNote.hidden = !problem;
        sizeNote.textContent = problem || '';
        if (problem) {
          const current = recordOf(editor.scene.nodes, node.id);
          field.value = String((current || node).size[name]);
        }
        this.typed(node.id, read, true);
      });
    }
    replace(this.element,
      h('h3', {}, (NODE_TYPES[node.type] && NODE_TYPES[node.type].label) || String(node.type)),
      h('label', {}, 'Title', title),
      h('div.row', {}, h('label', {}, 'Width', width), h('label', {}, 'Height', height)),
      sizeNote,
      text && h('label', {}, 'Text', text),
      data.assetId ? this.mediaPreview(node.type, data.assetId) : null,
      h('div.actions', {}, h('button.danger', { onclick: () => editor.view.deleteSelection() }, 'Delete')),
      editor.slots ? editor.slots.panel(node) : null);
  }

  // Images load from the asset scheme; audio and video play from the file fetched through it (see
  // playableSource), a video in a player to pick a moment from.
  // A file that is gone is said so.
  mediaPreview(type, assetId) {
    const holder = h('div.media-preview');
    (type === 'image' ? assetSource(assetId) : playableSource(assetId)).then((src) => {
      if (type === 'image') holder.append(h('img', { src, alt: '' }));
      else if (type === 'video') holder.append(h('video', { src, controls: true, preload: 'metadata' }));
      else if (type === 'audio') holder.append(h('audio', { src, controls: true }));
    }).catch((error) => {
      if (/asset_not_found/.test(String(error))) {
        holder.append(h('p.error-line', {}, 'The file of this node was deleted from the assets.'));
      } else if (/media_too_large_to_play/.test(String(error))) {
        holder.append(h('p.error-line', {}, 'This file is too large to play here (over 1 GB).'));
      } else {
        reportError('Media', error, this.editor.errors);
      }
    });
    return holder;
  }
}
