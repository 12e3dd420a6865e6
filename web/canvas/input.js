// Input of the canvas view: pointer gestures (select, move, resize, connect, pan), the wheel's
// zoom, double-clicks, keys and dropped files, turned into selections, camera changes and
// scene commands through the view. What lies under the pointer between gestures (a node, its
// connect handle, an edge) is kept as the view's `hover` for the painter.
import { boxOnScreen, connectHandle, contains, edgeRoute, levelOfDetail, nearRoute, toScreen, toWorld, zoomAround } from './geometry.js';
import { CONNECT_HANDLE_RADIUS, HANDLE } from './painter.js';

// How near (viewport units) the pointer must come to an edge or a handle to take it.
const EDGE_REACH = 6;
const HANDLE_REACH = CONNECT_HANDLE_RADIUS + 3;

export class CanvasInput {
  constructor(view) {
    this.view = view;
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

  // What the pointer is over between gestures ({kind: 'handle'|'node'|'edge', id}, or null):
  // drawn by the painter and shown by the pointer's shape.
  hovered(point) {
    const handle = this.handleAt(point);
    if (handle) return { kind: 'handle', id: handle.node.id, cursor: 'crosshair' };
    const edge = this.edgeAt(point);
    if (edge) return { kind: 'edge', id: edge.id, cursor: 'pointer' };
    const entry = this.nodeAt(point);
    if (entry) {
      const selected = this.view.selection && this.view.selection.id === entry.node.id;
      return { kind: 'node', id: entry.node.id, cursor: selected && this.onHandle(entry, point) ? 'nwse-resize' : 'default' };
    }
    return null;
  }

  setHover(hover) {
    const view = this.view;
    const before = view.hover;
    view.hover = hover;
    view.canvas.style.cursor = hover ? hover.cursor : '';
    if ((before && before.kind) !== (hover && hover.kind) || (before && before.id) !== (hover && hover.id)) view.schedule();
  }

  onHandle(entry, point) {
    const view = this.view;
    const corner = toScreen(view.camera, { x: entry.box.x + entry.box.width, y: entry.box.y + entry.box.height });
    return point.x >= corner.x - HANDLE && point.y >= corner.y - HANDLE && point.x <= corner.x && point.y <= corner.y;
  }

  listen() {
    const view = this.view;
    const canvas = view.canvas;
    canvas.addEventListener('pointerdown', (event) => this.down(event));
    canvas.addEventListener('pointermove', (event) => this.move(event));
    canvas.addEventListener('pointerup', (event) => this.up(event));
    canvas.addEventListener('pointercancel', () => {
      view.gesture = null;
      view.schedule();
    });
    canvas.addEventListener('pointerleave', () => {
      if (!view.gesture) this.setHover(null);
    });
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      const factor = Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.0015));
      view.setCamera(zoomAround(view.camera, this.pointer(event), factor));
    }, { passive: false });
    canvas.addEventListener('dblclick', (event) => {
      const point = this.pointer(event);
      if (!this.nodeAt(point) && view.options.createAt) view.options.createAt(toWorld(view.camera, point));
    });
    canvas.addEventListener('keydown', (event) => {
      if ((event.key === 'Delete' || event.key === 'Backspace') && view.selection) {
        event.preventDefault();
        view.deleteSelection();
      }
    });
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

  down(event) {
    const view = this.view;
    if (event.button !== 0) return;
    view.canvas.focus();
    const point = this.pointer(event);
    view.canvas.setPointerCapture(event.pointerId);
    const base = { start: point, pointer: point, delta: { x: 0, y: 0 }, moved: false };
    // Edges lie above the nodes; a node's connect handle above both.
    const handle = this.handleAt(point);
    if (handle) {
      view.select({ kind: 'node', id: handle.node.id });
      view.gesture = { ...base, kind: 'connect', nodeId: handle.node.id, box: handle.box, targetId: null };
      this.setHover(null);
      return;
    }
    const edge = this.edgeAt(point);
    if (edge) {
      view.select({ kind: 'edge', id: edge.id });
      return;
    }
    const entry = this.nodeAt(point);
    if (entry) {
      view.select({ kind: 'node', id: entry.node.id });
      let kind = 'move';
      if (view.connectMode || event.shiftKey) kind = 'connect';
      else if (this.onHandle(entry, point)) kind = 'resize';
      view.gesture = { ...base, kind, nodeId: entry.node.id, box: entry.box, targetId: null };
      this.setHover(null);
      return;
    }
    view.select(null);
    view.gesture = { ...base, kind: 'pan', camera: { ...view.camera } };
  }

  move(event) {
    const view = this.view;
    const gesture = view.gesture;
    const point = this.pointer(event);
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
    }
    view.schedule();
  }

  up(event) {
    const view = this.view;
    const gesture = view.gesture;
    view.gesture = null;
    if (!gesture) return;
    if (view.canvas.hasPointerCapture(event.pointerId)) view.canvas.releasePointerCapture(event.pointerId);
    const delta = { x: Math.round(gesture.delta.x), y: Math.round(gesture.delta.y) };
    if (gesture.kind === 'move' && gesture.moved && (delta.x || delta.y)) {
      view.preview.set(gesture.nodeId, { dx: delta.x, dy: delta.y });
      view.issue({ type: 'node.move', nodeIds: [gesture.nodeId], delta });
    } else if (gesture.kind === 'resize' && gesture.moved) {
      const size = {
        width: Math.max(40, Math.round(gesture.box.width + delta.x)),
        height: Math.max(30, Math.round(gesture.box.height + delta.y)),
      };
      view.preview.set(gesture.nodeId, { dx: 0, dy: 0, ...size });
      view.issue({ type: 'node.update', nodeId: gesture.nodeId, changes: { size } });
    } else if (gesture.kind === 'connect') {
      const target = this.nodeAt(this.pointer(event));
      if (target && target.node.id !== gesture.nodeId) view.options.connect(gesture.nodeId, target.node.id);
    }
    view.schedule();
  }
}
