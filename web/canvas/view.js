// The canvas view: draws the scene from render plans on a 2D canvas and turns pointer gestures
// into scene commands. Between two plans, panning and zooming redraw the last plan under the
// new camera; a new plan is asked for when the view leaves the planned area or the scene
// changes, one request at a time.
import { contains, fitCamera, segmentDistance, toScreen, toWorld, zoomAround } from './geometry.js';

// The plan covers the viewport widened by this many viewport units on every side.
const PLAN_MARGIN = 320;
const HANDLE = 10;
const TYPE_COLOURS = {
  note: '#f4d35e',
  prompt: '#7cc6fe',
  image: '#9be3b5',
  video: '#f6a6b2',
  audio: '#c3b1e1',
  file: '#d6d6d6',
};

export class CanvasView {
  // options: plan(scene, camera, viewport) -> promise of a render plan; command(cmd) -> promise;
  // select(selection); dropFiles(files, worldPoint); media(node) -> drawable or null;
  // cameraChanged(camera).
  constructor(host, options) {
    this.options = options;
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'scene-canvas';
    this.canvas.tabIndex = 0;
    this.canvas.pelmView = this;
    host.append(this.canvas);
    this.context = this.canvas.getContext('2d');
    this.scene = null;
    this.camera = { x: 0, y: 0, zoom: 1 };
    this.plan = null;
    this.planned = null; // {scene, camera, viewport} of the plan on screen
    this.requesting = false;
    this.selection = null; // {kind: 'node'|'edge', id}
    this.gesture = null;
    this.preview = new Map(); // node id -> {dx, dy, width, height} until the next plan
    this.connectMode = false;
    this.stats = { frames: [], plans: 0, firstFrameAt: 0 };
    this.listen();
    this.resizeObserver = new ResizeObserver(() => this.resize());
    this.resizeObserver.observe(host);
    this.resize();
  }

  viewport() {
    return { width: this.width || 1, height: this.height || 1, devicePixelRatio: window.devicePixelRatio || 1 };
  }

  resize() {
    const rect = this.canvas.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    this.width = Math.max(1, rect.width);
    this.height = Math.max(1, rect.height);
    this.canvas.width = Math.round(this.width * ratio);
    this.canvas.height = Math.round(this.height * ratio);
    this.refresh();
  }

  setScene(scene, { fit = false } = {}) {
    this.scene = scene;
    if (fit) {
      this.camera = scene.nodes.length ? fitCamera(scene.nodes, this.viewport()) : { ...scene.camera };
    }
    if (this.selection && !this.selectionExists()) this.select(null);
    this.refresh();
  }

  selectionExists() {
    const list = this.selection.kind === 'node' ? this.scene.nodes : this.scene.edges;
    return list.some((item) => item.id === this.selection.id);
  }

  setCamera(camera) {
    this.camera = camera;
    if (this.options.cameraChanged) this.options.cameraChanged(camera);
    this.refresh();
  }

  select(selection) {
    this.selection = selection;
    if (this.options.select) this.options.select(selection);
    this.schedule();
  }

  // Redraws now from what is planned and asks for a plan when the one on screen is stale.
  refresh() {
    this.schedule();
    if (this.scene && this.planIsStale()) this.requestPlan();
  }

  planIsStale() {
    const planned = this.planned;
    if (!planned || planned.scene !== this.scene) return true;
    if (planned.camera.zoom !== this.camera.zoom) return true;
    // Still inside the planned margin?
    const dx = Math.abs(planned.camera.x - this.camera.x);
    const dy = Math.abs(planned.camera.y - this.camera.y);
    return dx > PLAN_MARGIN * 0.75 || dy > PLAN_MARGIN * 0.75 ||
      planned.viewport.width < this.width || planned.viewport.height < this.height;
  }

  async requestPlan() {
    if (this.requesting) {
      this.again = true;
      return;
    }
    this.requesting = true;
    const scene = this.scene;
    const camera = { ...this.camera };
    const viewport = this.viewport();
    try {
      this.plan = await this.options.plan(scene, camera, viewport);
      this.planned = { scene, camera, viewport };
      this.stats.plans += 1;
      // Gesture previews last until a plan of the scene their command made.
      if (scene !== this.previewScene) this.preview.clear();
      this.schedule();
    } catch (error) {
      if (this.options.failed) this.options.failed(error);
    } finally {
      this.requesting = false;
      if (this.again) {
        this.again = false;
        if (this.planIsStale()) this.requestPlan();
      }
    }
  }

  schedule() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.draw();
    });
  }

  // The planned nodes with their world boxes, moved and resized by gestures in progress.
  visibleNodes() {
    if (!this.plan) return [];
    const origin = this.plan.floatingOrigin;
    const gesture = this.gesture;
    return this.plan.nodes.map(({ node, position }) => {
      let x = origin.x + position.x;
      let y = origin.y + position.y;
      let { width, height } = node.size;
      const pending = this.preview.get(node.id);
      if (pending) {
        x += pending.dx;
        y += pending.dy;
        width = pending.width ?? width;
        height = pending.height ?? height;
      }
      if (gesture && gesture.nodeId === node.id) {
        if (gesture.kind === 'move') {
          x += gesture.delta.x;
          y += gesture.delta.y;
        } else if (gesture.kind === 'resize') {
          width = Math.max(40, width + gesture.delta.x);
          height = Math.max(30, height + gesture.delta.y);
        }
      }
      return { node, box: { x, y, width, height } };
    }).sort((a, b) => (a.node.zIndex || 0) - (b.node.zIndex || 0));
  }

  draw() {
    const started = performance.now();
    const ctx = this.context;
    const ratio = window.devicePixelRatio || 1;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, this.width, this.height);
    const lod = this.plan && this.plan.nodes.length ? this.plan.nodes[0].lod : 3;
    this.drawGrid(ctx, lod);
    if (!this.plan) return;
    const nodes = this.visibleNodes();
    const byId = new Map(nodes.map((entry) => [entry.node.id, entry]));
    if (lod >= 1) this.drawEdges(ctx, byId);
    for (const entry of nodes) this.drawNode(ctx, entry, lod);
    if (this.gesture && this.gesture.kind === 'connect') {
      const from = byId.get(this.gesture.nodeId);
      if (from) {
        ctx.strokeStyle = '#4f7cff';
        ctx.setLineDash([6, 4]);
        ctx.beginPath();
        const a = toScreen(this.camera, centre(from.box));
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(this.gesture.pointer.x, this.gesture.pointer.y);
        ctx.stroke();
        ctx.setLineDash([]);
      }
    }
    const elapsed = performance.now() - started;
    if (!this.stats.firstFrameAt && this.plan.nodes.length) this.stats.firstFrameAt = performance.now();
    this.stats.frames.push(elapsed);
    if (this.stats.frames.length > 600) this.stats.frames.shift();
    this.canvas.dataset.drawn = String(this.plan.nodes.length);
  }

  drawGrid(ctx, lod) {
    ctx.fillStyle = '#f6f7fb';
    ctx.fillRect(0, 0, this.width, this.height);
    if (lod < 2) return;
    const step = 40 * this.camera.zoom;
    if (step < 12) return;
    ctx.fillStyle = '#d5d9e4';
    const startX = ((this.camera.x % step) + step) % step;
    const startY = ((this.camera.y % step) + step) % step;
    for (let x = startX; x < this.width; x += step) {
      for (let y = startY; y < this.height; y += step) ctx.fillRect(x, y, 1.5, 1.5);
    }
  }

  drawEdges(ctx, byId) {
    for (const { edge } of this.plan.edges) {
      const from = byId.get(edge.from.nodeId);
      const to = byId.get(edge.to.nodeId);
      if (!from || !to) continue;
      const a = toScreen(this.camera, centre(from.box));
      const b = toScreen(this.camera, centre(to.box));
      const selected = this.selection && this.selection.kind === 'edge' && this.selection.id === edge.id;
      ctx.strokeStyle = selected ? '#4f7cff' : '#8a93a6';
      ctx.lineWidth = selected ? 3 : 1.5;
      ctx.beginPath();
      const curve = edgeCurve(a, b);
      ctx.moveTo(a.x, a.y);
      for (const point of curve) ctx.lineTo(point.x, point.y);
      ctx.stroke();
      ctx.fillStyle = ctx.strokeStyle;
      ctx.beginPath();
      ctx.arc(b.x, b.y, 3, 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.lineWidth = 1;
  }

  drawNode(ctx, { node, box }, lod) {
    const topLeft = toScreen(this.camera, box);
    const width = box.width * this.camera.zoom;
    const height = box.height * this.camera.zoom;
    if (topLeft.x > this.width || topLeft.y > this.height || topLeft.x + width < 0 || topLeft.y + height < 0) return;
    const colour = TYPE_COLOURS[node.type] || '#d6d6d6';
    const selected = this.selection && this.selection.kind === 'node' && this.selection.id === node.id;
    if (lod === 0) {
      ctx.fillStyle = selected ? '#4f7cff' : colour;
      ctx.fillRect(topLeft.x, topLeft.y, Math.max(1, width), Math.max(1, height));
      return;
    }
    ctx.fillStyle = '#ffffff';
    roundRect(ctx, topLeft.x, topLeft.y, width, height, lod >= 2 ? 8 : 2);
    ctx.fill();
    ctx.strokeStyle = selected ? '#4f7cff' : '#c9cfdb';
    ctx.lineWidth = selected ? 2.5 : 1;
    ctx.stroke();
    ctx.lineWidth = 1;
    const band = Math.min(height, lod >= 2 ? 26 : 6);
    ctx.fillStyle = colour;
    ctx.fillRect(topLeft.x + 1, topLeft.y + 1, Math.max(0, width - 2), Math.max(0, band - 1));
    if (lod < 2) return;
    ctx.fillStyle = '#1d2333';
    ctx.font = '600 13px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    clipText(ctx, node.title || node.type, topLeft.x + 10, topLeft.y + 13, width - 20);
    if (lod >= 3) this.drawBody(ctx, node, topLeft.x, topLeft.y + band, width, height - band);
    if (selected) {
      ctx.fillStyle = '#4f7cff';
      ctx.fillRect(topLeft.x + width - HANDLE, topLeft.y + height - HANDLE, HANDLE, HANDLE);
    }
  }

  drawBody(ctx, node, x, y, width, height) {
    if (height < 12) return;
    const media = this.options.media ? this.options.media(node) : null;
    if (media) {
      const scale = Math.min(width / media.width, height / media.height);
      const w = media.width * scale;
      const h = media.height * scale;
      try {
        ctx.drawImage(media, x + (width - w) / 2, y + (height - h) / 2, w, h);
      } catch {
        // An image that failed to decode draws nothing.
      }
      if (node.type === 'video') drawPlayBadge(ctx, x + width / 2, y + height / 2);
      return;
    }
    const data = node.data && typeof node.data === 'object' ? node.data : {};
    const text = data.text || data.prompt || data.name || '';
    ctx.fillStyle = '#4a5168';
    ctx.font = '12px system-ui, sans-serif';
    ctx.textBaseline = 'top';
    wrapText(ctx, String(text), x + 10, y + 8, width - 20, height - 12);
  }

  // ---- gestures -------------------------------------------------------------------------

  pointer(event) {
    const rect = this.canvas.getBoundingClientRect();
    return { x: event.clientX - rect.left, y: event.clientY - rect.top };
  }

  nodeAt(point) {
    const world = toWorld(this.camera, point);
    const nodes = this.visibleNodes();
    for (let i = nodes.length - 1; i >= 0; i -= 1) {
      if (contains(nodes[i].box, world)) return nodes[i];
    }
    return null;
  }

  edgeAt(point) {
    if (!this.plan) return null;
    const byId = new Map(this.visibleNodes().map((entry) => [entry.node.id, entry]));
    for (const { edge } of this.plan.edges) {
      const from = byId.get(edge.from.nodeId);
      const to = byId.get(edge.to.nodeId);
      if (!from || !to) continue;
      const curve = edgeCurve(toScreen(this.camera, centre(from.box)), toScreen(this.camera, centre(to.box)));
      for (let i = 0; i + 1 < curve.length; i += 1) {
        if (segmentDistance(point, curve[i], curve[i + 1]) < 6) return edge;
      }
    }
    return null;
  }

  onHandle(entry, point) {
    const corner = toScreen(this.camera, { x: entry.box.x + entry.box.width, y: entry.box.y + entry.box.height });
    return point.x >= corner.x - HANDLE && point.y >= corner.y - HANDLE && point.x <= corner.x && point.y <= corner.y;
  }

  listen() {
    const canvas = this.canvas;
    canvas.addEventListener('pointerdown', (event) => this.down(event));
    canvas.addEventListener('pointermove', (event) => this.move(event));
    canvas.addEventListener('pointerup', (event) => this.up(event));
    canvas.addEventListener('pointercancel', () => {
      this.gesture = null;
      this.schedule();
    });
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      const factor = Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.0015));
      this.setCamera(zoomAround(this.camera, this.pointer(event), factor));
    }, { passive: false });
    canvas.addEventListener('dblclick', (event) => {
      const point = this.pointer(event);
      if (!this.nodeAt(point) && this.options.createAt) this.options.createAt(toWorld(this.camera, point));
    });
    canvas.addEventListener('keydown', (event) => {
      if ((event.key === 'Delete' || event.key === 'Backspace') && this.selection) {
        event.preventDefault();
        this.deleteSelection();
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
      if (files.length && this.options.dropFiles) {
        this.options.dropFiles(files, toWorld(this.camera, this.pointer(event)));
      }
    });
  }

  down(event) {
    if (event.button !== 0) return;
    this.canvas.focus();
    const point = this.pointer(event);
    const entry = this.nodeAt(point);
    this.canvas.setPointerCapture(event.pointerId);
    const base = { start: point, pointer: point, delta: { x: 0, y: 0 }, moved: false };
    if (entry) {
      this.select({ kind: 'node', id: entry.node.id });
      let kind = 'move';
      if (this.connectMode || event.shiftKey) kind = 'connect';
      else if (this.onHandle(entry, point)) kind = 'resize';
      this.gesture = { ...base, kind, nodeId: entry.node.id, box: entry.box };
      return;
    }
    const edge = this.edgeAt(point);
    if (edge) {
      this.select({ kind: 'edge', id: edge.id });
      return;
    }
    this.select(null);
    this.gesture = { ...base, kind: 'pan', camera: { ...this.camera } };
  }

  move(event) {
    const gesture = this.gesture;
    if (!gesture) return;
    const point = this.pointer(event);
    gesture.pointer = point;
    const dx = point.x - gesture.start.x;
    const dy = point.y - gesture.start.y;
    if (Math.abs(dx) + Math.abs(dy) > 2) gesture.moved = true;
    if (gesture.kind === 'pan') {
      this.setCamera({ ...gesture.camera, x: gesture.camera.x + dx, y: gesture.camera.y + dy });
      return;
    }
    gesture.delta = { x: dx / this.camera.zoom, y: dy / this.camera.zoom };
    this.schedule();
  }

  up(event) {
    const gesture = this.gesture;
    this.gesture = null;
    if (!gesture) return;
    if (this.canvas.hasPointerCapture(event.pointerId)) this.canvas.releasePointerCapture(event.pointerId);
    const delta = { x: Math.round(gesture.delta.x), y: Math.round(gesture.delta.y) };
    if (gesture.kind === 'move' && gesture.moved && (delta.x || delta.y)) {
      this.preview.set(gesture.nodeId, { dx: delta.x, dy: delta.y });
      this.issue({ type: 'node.move', nodeIds: [gesture.nodeId], delta });
    } else if (gesture.kind === 'resize' && gesture.moved) {
      const size = {
        width: Math.max(40, Math.round(gesture.box.width + delta.x)),
        height: Math.max(30, Math.round(gesture.box.height + delta.y)),
      };
      this.preview.set(gesture.nodeId, { dx: 0, dy: 0, ...size });
      this.issue({ type: 'node.update', nodeId: gesture.nodeId, changes: { size } });
    } else if (gesture.kind === 'connect') {
      const target = this.nodeAt(this.pointer(event));
      if (target && target.node.id !== gesture.nodeId) this.options.connect(gesture.nodeId, target.node.id);
    }
    this.schedule();
  }

  issue(command) {
    this.previewScene = this.scene;
    Promise.resolve(this.options.command(command)).catch(() => {
      this.preview.clear();
      this.schedule();
    });
  }

  deleteSelection() {
    const selection = this.selection;
    if (!selection) return;
    this.select(null);
    this.issue(selection.kind === 'node'
      ? { type: 'node.delete', nodeId: selection.id }
      : { type: 'edge.delete', edgeId: selection.id });
  }

  // The world point at the centre of the view.
  centre() {
    return toWorld(this.camera, { x: this.width / 2, y: this.height / 2 });
  }

  destroy() {
    this.resizeObserver.disconnect();
    this.canvas.remove();
  }
}

// The points of an edge's curve from a to b (viewport units), leaving and entering sideways.
function edgeCurve(a, b) {
  const bend = Math.max(30, Math.abs(b.x - a.x) / 2);
  const points = [];
  for (let i = 0; i <= 16; i += 1) {
    const t = i / 16;
    const u = 1 - t;
    points.push({
      x: u * u * u * a.x + 3 * u * u * t * (a.x + bend) + 3 * u * t * t * (b.x - bend) + t * t * t * b.x,
      y: u * u * u * a.y + 3 * u * u * t * a.y + 3 * u * t * t * b.y + t * t * t * b.y,
    });
  }
  return points;
}

function centre(box) {
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

function roundRect(ctx, x, y, width, height, radius) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + width, y, x + width, y + height, r);
  ctx.arcTo(x + width, y + height, x, y + height, r);
  ctx.arcTo(x, y + height, x, y, r);
  ctx.arcTo(x, y, x + width, y, r);
  ctx.closePath();
}

function clipText(ctx, text, x, y, maxWidth) {
  if (maxWidth <= 8) return;
  let shown = text;
  while (shown.length > 1 && ctx.measureText(shown).width > maxWidth) shown = shown.slice(0, -2);
  if (shown !== text) shown = `${shown.slice(0, -1)}…`;
  ctx.fillText(shown, x, y);
}

function wrapText(ctx, text, x, y, maxWidth, maxHeight) {
  const lineHeight = 16;
  let line = '';
  let top = y;
  for (const word of text.split(/\s+/)) {
    const next = line ? `${line} ${word}` : word;
    if (ctx.measureText(next).width > maxWidth && line) {
      ctx.fillText(line, x, top);
      top += lineHeight;
      if (top + lineHeight > y + maxHeight) return;
      line = word;
    } else {
      line = next;
    }
  }
  if (line) ctx.fillText(line, x, top);
}

function drawPlayBadge(ctx, x, y) {
  ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.beginPath();
  ctx.arc(x, y, 16, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = '#fff';
  ctx.beginPath();
  ctx.moveTo(x - 5, y - 8);
  ctx.lineTo(x + 8, y);
  ctx.lineTo(x - 5, y + 8);
  ctx.closePath();
  ctx.fill();
}
