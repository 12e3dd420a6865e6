// Input of the canvas view: pointer gestures (select, box-select, move, resize, connect, pan),
// the wheel (a touchpad's two-finger scroll pans, Ctrl+wheel and a pinch zoom), double-clicks,
// the space bar held for panning, and dropped files, turned into selections, camera changes and
// scene commands through the view. What lies under the pointer between gestures (a node, its
// connect handle, an edge) is kept as the view's `hover` for the painter.
//
// A left drag on empty canvas draws a selection box; the middle button, or the left one while
// the space bar is held, pans. A click on a node selects it alone; Shift or Ctrl (Cmd) with a
// click adds it to the selection or takes it out (Shift with a drag still connects); a drag of a
// selected node moves the whole selection.
import {
  boxOnScreen, connectHandle, contains, edgeRoute, levelOfDetail, nearRoute, onResizeHandle, toWorld, zoomAround,
} from './geometry.js';
import { CONNECT_HANDLE_RADIUS } from './painter.js';
import { nodesInBox } from './selection.js';

// How soon after a drag's release a double-click is the drag's own (it comes at once).
const DRAG_THEN_DOUBLE_CLICK_MS = 100;

// How near (viewport units) the pointer must come to an edge or a handle to take it.
const EDGE_REACH = 6;
const HANDLE_REACH = CONNECT_HANDLE_RADIUS + 3;
// Pixels of a line of a wheel that counts lines (a mouse in some setups).
const LINE_PIXELS = 16;

export class CanvasInput {
  constructor(view) {
    this.view = view;
    this.spaceHeld = false;
    this.listen();
  }

  pointer(event) {
    const view = this.view;
    const rect = view.canvas.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  }

  nodeAt(point) {
    const view = this.view;
    const world = toWorld(view.camera, point);
    const nodes = view.visibleNodes();
    for (let i = nodes.length - 1; i >= 0; i -= 1) {
      if (contains(nodes[i].box, world)) return nodes[i];
    }
    return null;
  }

  edgeAt(point) {
    const view = this.view;
    if (!view.plan) return null;
    const byId = new Map(view.visibleNodes().map((entry) => [entry.node.id, entry]));
    // The edges are drawn above the nodes: the last drawn is found first.
    const edges = view.plan.edges;
    for (let i = edges.length - 1; i >= 0; i -= 1) {
      const edge = edges[i].edge;
      const from = byId.get(edge.from.nodeId);
      const to = byId.get(edge.to.nodeId);
      if (!from || !to) continue;
      const route = edgeRoute(boxOnScreen(view.camera, from.box), boxOnScreen(view.camera, to.box));
      if (nearRoute(route, point, EDGE_REACH)) return edge;
    }
    return null;
  }

  // The node whose connect handle is under the pointer: that of the node under the pointer
  // before, whose handle shows (from the middle level of detail up).
  handleAt(point) {
    const view = this.view;
    const hover = view.hover;
    if (!hover || (hover.kind !== 'node' && hover.kind !== 'handle') || levelOfDetail(view.camera.zoom) < 2) return null;
    const entry = view.visibleNodes().find((item) => item.node.id === hover.id);
    if (!entry) return null;
    const handle = connectHandle(boxOnScreen(view.camera, entry.box));
    return Math.hypot(point.x - handle.x, point.y - handle.y) <= HANDLE_REACH ? entry : null;
  }

  // The node whose resize handle is under the pointer: the one node selected, when it is shown
  // large enough to have a handle (geometry.js resizeHandle).
  resizeAt(point) {
    const view = this.view;
    const id = view.soleSelectedNode();
    if (!id) return null;
    const entry = view.visibleNodes().find((item) => item.node.id === id);
    return entry && onResizeHandle(boxOnScreen(view.camera, entry.box), point) ? entry : null;
  }

  // What the pointer is over between gestures ({kind: 'handle'|'node'|'edge', id}, or null):
  // drawn by the painter and shown by the pointer's shape.
  hovered(point) {
    if (this.spaceHeld) return { kind: 'pan', id: null, cursor: 'grab' };
    const resize = this.resizeAt(point);
    if (resize) return { kind: 'node', id: resize.node.id, cursor: 'nwse-resize' };
    const handle = this.handleAt(point);
    if (handle) return { kind: 'handle', id: handle.node.id, cursor: 'crosshair' };
    const edge = this.edgeAt(point);
    if (edge) return { kind: 'edge', id: edge.id, cursor: 'pointer' };
    const entry = this.nodeAt(point);
    if (entry) return { kind: 'node', id: entry.node.id, cursor: 'default' };
    return null;
  }

  setHover(hover) {
    const view = this.view;
    const before = view.hover;
    view.hover = hover;
    view.canvas.style.cursor = hover ? hover.cursor : '';
    if ((before && before.kind) !== (hover && hover.kind) || (before && before.id) !== (hover && hover.id)) view.schedule();
  }

  listen() {
    const view = this.view;
    const canvas = view.canvas;
    canvas.addEventListener('pointerdown', (event) => this.down(event));
    canvas.addEventListener('pointermove', (event) => this.move(event));
    canvas.addEventListener('pointerup', (event) => this.up(event));
    // Some webviews end a middle-button press with a mouse event alone: that ends the gesture too.
    canvas.addEventListener('mouseup', (event) => {
      if (this.view.gesture) this.up(event);
    });
    canvas.addEventListener('pointercancel', () => {
      view.gesture = null;
      view.schedule();
    });
    canvas.addEventListener('pointerleave', () => {
      view.pointerAt = null;
      if (!view.gesture) this.setHover(null);
    });
    // The middle button's own scrolling is not wanted over the canvas.
    canvas.addEventListener('mousedown', (event) => { if (event.button === 1) event.preventDefault(); });
    canvas.addEventListener('wheel', (event) => this.wheel(event), { passive: false });
    canvas.addEventListener('dblclick', (event) => {
      // Two quick clicks that add to the selection are no double-click, nor a click and a drag
      // (the double-click comes right after the drag's release; an older drag does not count).
      const dragged = this.lastMoved !== undefined && event.timeStamp - this.lastMoved < DRAG_THEN_DOUBLE_CLICK_MS;
      if (event.shiftKey || event.ctrlKey || event.metaKey || dragged) return;
      const point = this.pointer(event);
      const entry = this.nodeAt(point);
      if (entry) {
        if (view.options.editText) view.options.editText(entry.node);
      } else if (view.options.createAt) {
        view.options.createAt(toWorld(view.camera, point));
      }
    });
    canvas.addEventListener('keydown', (event) => {
      if (event.key === ' ' && !event.repeat) {
        event.preventDefault();
        this.spaceHeld = true;
        this.setHover(this.hovered({ x: -1, y: -1 }));
      }
    });
    canvas.addEventListener('keyup', (event) => {
      if (event.key === ' ') {
        this.spaceHeld = false;
        this.setHover(null);
      }
    });
    canvas.addEventListener('blur', () => { this.spaceHeld = false; });
    canvas.addEventListener('dragover', (event) => {
      event.preventDefault();
      canvas.classList.add('drop-target');
    });
    canvas.addEventListener('dragleave', () => canvas.classList.remove('drop-target'));
    canvas.addEventListener('drop', (event) => {
      event.preventDefault();
      canvas.classList.remove('drop-target');
      const files = Array.from((event.dataTransfer && event.dataTransfer.files) || []);
      if (files.length && view.options.dropFiles) {
        view.options.dropFiles(files, toWorld(view.camera, this.pointer(event)));
      }
    });
  }

  // A touchpad's two-finger scroll (and a mouse wheel) pans; with Ctrl held, which is also how a
  // pinch arrives, it zooms around the pointer.
  wheel(event) {
    const view = this.view;
    event.preventDefault();
    const scale = event.deltaMode === 1 ? LINE_PIXELS : event.deltaMode === 2 ? view.height : 1;
    const dx = event.deltaX * scale;
    const dy = event.deltaY * scale;
    if (event.ctrlKey || event.metaKey) {
      view.setCamera(zoomAround(view.camera, this.pointer(event), Math.exp(-dy * 0.0015 * (event.deltaMode === 0 ? 1 : 3))));
    } else {
      // Shift turns a plain wheel's scroll sideways.
      const sideways = event.shiftKey && !dx;
      view.setCamera({ ...view.camera, x: view.camera.x - (sideways ? dy : dx), y: view.camera.y - (sideways ? 0 : dy) });
    }
  }

  down(event) {
    const view = this.view;
    if (event.button !== 0 && event.button !== 1) return;
    view.canvas.focus();
    const point = this.pointer(event);
    view.canvas.setPointerCapture(event.pointerId);
    const base = { start: point, pointer: point, delta: { x: 0, y: 0 }, moved: false, pointerId: event.pointerId };
    if (event.button === 1 || this.spaceHeld) {
      view.gesture = { ...base, kind: 'pan', camera: { ...view.camera } };
      view.canvas.style.cursor = 'grabbing';
      return;
    }
    const adding = event.ctrlKey || event.metaKey;
    // The resize handle of the one selected node lies above everything; then a node's connect
    // handle, then the edges, then the nodes.
    const resize = adding || event.shiftKey ? null : this.resizeAt(point);
    if (resize) {
      view.gesture = { ...base, kind: 'resize', nodeId: resize.node.id, nodeIds: new Set([resize.node.id]), box: resize.box };
      this.setHover(null);
      return;
    }
    const handle = adding ? null : this.handleAt(point);
    if (handle) {
      view.select({ kind: 'node', id: handle.node.id });
      view.gesture = { ...base, kind: 'connect', nodeId: handle.node.id, box: handle.box, targetId: null };
      this.setHover(null);
      return;
    }
    const edge = this.edgeAt(point);
    if (edge && !adding && !event.shiftKey) {
      view.select({ kind: 'edge', id: edge.id });
      return;
    }
    const entry = this.nodeAt(point);
    if (entry) {
      const id = entry.node.id;
      if (adding) {
        // Ctrl+click adds or takes out; nothing moves.
        view.gesture = { ...base, kind: 'toggle', nodeId: id };
      } else if (view.connectMode || event.shiftKey) {
        // Shift+click adds or takes out, Shift+drag connects.
        if (!event.shiftKey) view.select({ kind: 'node', id });
        view.gesture = { ...base, kind: 'connect', nodeId: id, box: entry.box, targetId: null, toggle: event.shiftKey };
      } else {
        const already = view.selected.has(id);
        if (!already) view.select({ kind: 'node', id });
        // A click on a node of a larger selection selects it alone, once it is clear no drag follows.
        view.gesture = { ...base, kind: 'move', nodeId: id, nodeIds: new Set(view.selected), box: entry.box, alone: already && view.selected.size > 1 };
      }
      this.setHover(null);
      return;
    }
    view.gesture = { ...base, kind: 'box', adding: adding || event.shiftKey, before: new Set(view.selected) };
    if (!view.gesture.adding) view.select(null);
  }

  move(event) {
    const view = this.view;
    const gesture = view.gesture;
    const point = this.pointer(event);
    view.pointerAt = point;
    if (!gesture) {
      this.setHover(this.hovered(point));
      return;
    }
    gesture.pointer = point;
    const dx = point.x - gesture.start.x;
    const dy = point.y - gesture.start.y;
    if (Math.abs(dx) + Math.abs(dy) > 2) gesture.moved = true;
    if (gesture.kind === 'pan') {
      view.setCamera({ ...gesture.camera, x: gesture.camera.x + dx, y: gesture.camera.y + dy });
      return;
    }
    gesture.delta = { x: dx / view.camera.zoom, y: dy / view.camera.zoom };
    if (gesture.kind === 'connect') {
      const target = this.nodeAt(point);
      gesture.targetId = target && target.node.id !== gesture.nodeId ? target.node.id : null;
    } else if (gesture.kind === 'box') {
      const ids = nodesInBox(view.visibleNodes(), this.boxRect(gesture));
      const chosen = new Set(gesture.adding ? [...gesture.before, ...ids] : ids);
      view.selectNodes([...chosen], { announce: false });
    }
    view.schedule();
  }

  // The world rectangle a box gesture has drawn so far.
  boxRect(gesture) {
    const camera = this.view.camera;
    const a = toWorld(camera, gesture.start);
    const b = toWorld(camera, gesture.pointer);
    return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
  }

  up(event) {
    const view = this.view;
    const gesture = view.gesture;
    view.gesture = null;
    if (!gesture) return;
    // A click and then a drag are no double-click: when the drag ended (see dblclick).
    this.lastMoved = gesture.moved ? event.timeStamp : undefined;
    if (view.canvas.hasPointerCapture(gesture.pointerId)) view.canvas.releasePointerCapture(gesture.pointerId);
    const delta = { x: Math.round(gesture.delta.x), y: Math.round(gesture.delta.y) };
    if (gesture.kind === 'pan') {
      view.canvas.style.cursor = this.spaceHeld ? 'grab' : '';
    } else if (gesture.kind === 'move' && gesture.moved && (delta.x || delta.y)) {
      const ids = [...gesture.nodeIds];
      for (const id of ids) view.preview.set(id, { dx: delta.x, dy: delta.y });
      view.issue({ type: 'node.move', nodeIds: ids, delta });
    } else if (gesture.kind === 'move' && !gesture.moved && gesture.alone) {
      view.select({ kind: 'node', id: gesture.nodeId });
    } else if (gesture.kind === 'resize' && gesture.moved) {
      const size = {
        width: Math.max(40, Math.round(gesture.box.width + delta.x)),
        height: Math.max(30, Math.round(gesture.box.height + delta.y)),
      };
      view.preview.set(gesture.nodeId, { dx: 0, dy: 0, ...size });
      view.issue({ type: 'node.update', nodeId: gesture.nodeId, changes: { size } });
    } else if (gesture.kind === 'toggle' || (gesture.kind === 'connect' && gesture.toggle && !gesture.moved)) {
      view.toggleNode(gesture.nodeId);
    } else if (gesture.kind === 'connect') {
      const target = this.nodeAt(this.pointer(event));
      if (target && target.node.id !== gesture.nodeId) view.options.connect(gesture.nodeId, target.node.id);
    } else if (gesture.kind === 'box') {
      // The selection drawn is told once, when the box is let go.
      view.selectNodes([...view.selected]);
    }
    view.schedule();
  }
}
