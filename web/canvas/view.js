// The canvas view: draws the scene from render plans on a 2D canvas and turns pointer gestures
// into scene commands. A frame never waits for the host: panning and zooming redraw the last
// plan under the new camera at once. A new plan is asked for, one request at a time and for the
// latest view, when the view nears the border of the area the plan covers, when the zoom
// crosses into another level of detail, or when the scene changes.
//
// Drawing is batched: the nodes of a plan are sorted into layers in which no two overlap
// (each node lies above every earlier node it overlaps), and each layer is drawn with one path
// per style; nothing outside the viewport is drawn.
import {
  boxesOverlap, contains, fitCamera, levelOfDetail, rectContains, segmentDistance, toScreen, toWorld,
  viewRect, zoomAround,
} from './geometry.js';

// The host plans the viewport it is given widened by this many viewport units on every side; a
// new plan is asked for once the view comes nearer than PLAN_AHEAD to the border of the planned
// area.
const PLAN_MARGIN = 320;
const PLAN_AHEAD = 160;
const HANDLE = 10;
const TYPE_COLOURS = {
  note: '#f4d35e',
  prompt: '#7cc6fe',
  image: '#9be3b5',
  video: '#f6a6b2',
  audio: '#c3b1e1',
  file: '#d6d6d6',
};
const OTHER_COLOUR = '#d6d6d6';
const SELECTED = '#4f7cff';
const BACKGROUND = '#f6f7fb';

// A colour as the word of one pixel of an ImageData (bytes red, green, blue, alpha in memory).
function pixelOf(hex) {
  const value = Number.parseInt(hex.slice(1), 16);
  const bytes = new Uint8Array([value >> 16, (value >> 8) & 255, value & 255, 255]);
  return new Uint32Array(bytes.buffer)[0];
}
const TYPE_PIXELS = new Map(Object.entries(TYPE_COLOURS).map(([type, hex]) => [type, pixelOf(hex)]));
const OTHER_PIXEL = pixelOf(OTHER_COLOUR);
const SELECTED_PIXEL = pixelOf(SELECTED);
const BACKGROUND_PIXEL = pixelOf(BACKGROUND);

function typeColour(type) {
  return Object.hasOwn(TYPE_COLOURS, type) ? TYPE_COLOURS[type] : OTHER_COLOUR;
}

export class CanvasView {
  // options: plan(scene, camera, viewport) -> promise of a render plan; command(cmd) -> promise;
  // select(selection); dropFiles(files, worldPoint); media(node) -> drawable or null;
  // cameraChanged(camera); decorate(ctx, {node, x, y, w, h}, lod) draws over a node.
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
    this.fitPending = false;
    this.layout = null; // the plan's nodes laid out for drawing (see layOut)
    this.texts = new WeakMap(); // node -> {width, title, lines} cut to fit
    this.selection = null; // {kind: 'node'|'edge', id}
    this.gesture = null;
    this.preview = new Map(); // node id -> {dx, dy, width, height} until the next plan
    this.connectMode = false;
    // Drawing times (ms), plans received, and when the first frame of the document shown was
    // drawn from a plan of it (performance.now()).
    this.stats = { frames: [], plans: 0, firstFrameAt: 0 };
    this.listen();
    this.resizeObserver = new ResizeObserver(() => this.resize());
    this.resizeObserver.observe(host);
    this.resize();
  }

  viewport() {
    return { width: this.width || 1, height: this.height || 1, devicePixelRatio: window.devicePixelRatio || 1 };
  }

  // Whether the canvas is laid out (a hidden view has no size and asks for no plan).
  sized() {
    return this.width > 1 && this.height > 1;
  }

  resize() {
    const rect = this.canvas.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    this.width = Math.max(1, rect.width);
    this.height = Math.max(1, rect.height);
    const pixelWidth = Math.round(this.width * ratio);
    const pixelHeight = Math.round(this.height * ratio);
    if (this.canvas.width !== pixelWidth) this.canvas.width = pixelWidth;
    if (this.canvas.height !== pixelHeight) this.canvas.height = pixelHeight;
    if (this.fitPending && this.sized()) this.fit();
    this.refresh();
  }

  // Shows `scene`. With `fit`, the camera shows the whole scene; a scene other than the one on
  // screen (another project) drops the plan on screen instead of drawing it under the new camera.
  setScene(scene, { fit = false } = {}) {
    if (fit && scene !== this.scene) {
      this.plan = null;
      this.planned = null;
      this.stats.firstFrameAt = 0;
    }
    this.scene = scene;
    if (fit) {
      if (this.sized()) this.fit();
      else this.fitPending = true;
    }
    if (this.selection && !this.selectionExists()) this.select(null);
    this.refresh();
  }

  fit() {
    this.fitPending = false;
    const nodes = this.scene ? this.scene.nodes : [];
    this.camera = nodes.length ? fitCamera(nodes, this.viewport()) : { ...this.scene.camera };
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
    if (this.scene && this.sized() && this.planIsStale()) this.requestPlan();
  }

  // Stale: of another scene, of another level of detail, or covering too little of the view.
  planIsStale() {
    const planned = this.planned;
    if (!planned || planned.scene !== this.scene) return true;
    if (levelOfDetail(planned.camera.zoom) !== levelOfDetail(this.camera.zoom)) return true;
    const covered = viewRect(planned.camera, planned.viewport, PLAN_MARGIN);
    return !rectContains(covered, viewRect(this.camera, this.viewport(), PLAN_MARGIN - PLAN_AHEAD));
  }

  // One request at a time; a view that moves on meanwhile is planned when it answers.
  async requestPlan() {
    if (this.requesting) {
      this.again = true;
      return;
    }
    this.requesting = true;
    const scene = this.scene;
    // The plan covers half a viewport more on every side than the host's own margin, so that
    // panning asks for a plan only now and then.
    const extra = Math.round(Math.max(this.width, this.height) / 2);
    const camera = { ...this.camera, x: this.camera.x + extra, y: this.camera.y + extra };
    const viewport = { ...this.viewport(), width: this.width + 2 * extra, height: this.height + 2 * extra };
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
        if (this.scene && this.sized() && this.planIsStale()) this.requestPlan();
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

  // The plan's nodes with their world boxes in drawing order, by id, and in painting layers;
  // made once per plan.
  laidOut() {
    const plan = this.plan;
    if (!plan) return null;
    if (this.layout && this.layout.plan === plan) return this.layout;
    const origin = plan.floatingOrigin;
    const entries = plan.nodes.map(({ node, position }) => ({
      node,
      box: { x: origin.x + position.x, y: origin.y + position.y, width: node.size.width, height: node.size.height },
    }));
    const z = (entry) => entry.node.zIndex || 0;
    if (entries.some((entry, i) => i > 0 && z(entries[i - 1]) > z(entry))) {
      entries.sort((a, b) => z(a) - z(b));
    }
    // Made when first needed: the least detail draws no edges and needs neither.
    this.layout = { plan, entries, ids: null, layers: null };
    return this.layout;
  }

  // The entry as a gesture in progress or a pending preview shows it (the entry itself when
  // neither touches it).
  adjusted(entry) {
    const pending = this.preview.get(entry.node.id);
    const gesture = this.gesture && this.gesture.nodeId === entry.node.id ? this.gesture : null;
    if (!pending && !(gesture && (gesture.kind === 'move' || gesture.kind === 'resize'))) return entry;
    let { x, y, width, height } = entry.box;
    if (pending) {
      x += pending.dx;
      y += pending.dy;
      width = pending.width ?? width;
      height = pending.height ?? height;
    }
    if (gesture && gesture.kind === 'move') {
      x += gesture.delta.x;
      y += gesture.delta.y;
    } else if (gesture && gesture.kind === 'resize') {
      width = Math.max(40, width + gesture.delta.x);
      height = Math.max(30, height + gesture.delta.y);
    }
    return { node: entry.node, box: { x, y, width, height }, adjusted: true };
  }

  // The planned nodes with their world boxes, moved and resized by gestures in progress.
  visibleNodes() {
    const layout = this.laidOut();
    if (!layout) return [];
    if (!this.preview.size && !this.gesture) return layout.entries;
    return layout.entries.map((entry) => this.adjusted(entry));
  }

  draw() {
    const started = performance.now();
    const ctx = this.context;
    const ratio = window.devicePixelRatio || 1;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const layout = this.laidOut();
    const lod = layout && layout.entries.length ? layout.plan.nodes[0].lod : levelOfDetail(this.camera.zoom);
    if (!layout || lod > 0) this.drawGrid(ctx, lod);
    if (!layout) return;
    // Nodes a gesture or a preview moves are drawn last, above the others.
    const raised = [];
    if (this.preview.size || this.gesture) {
      for (const entry of layout.entries) {
        const shown = this.adjusted(entry);
        if (shown !== entry) raised.push(shown);
      }
    }
    const byId = () => {
      if (!layout.ids) layout.ids = new Map(layout.entries.map((entry) => [entry.node.id, entry]));
      return layout.ids;
    };
    const moved = raised.length ? new Map(raised.map((entry) => [entry.node.id, entry])) : null;
    const lookup = (id) => (moved && moved.get(id)) || byId().get(id);
    if (lod === 0) {
      this.drawBlocks(ctx, layout.entries, raised);
    } else {
      this.drawEdges(ctx, lookup);
      const skip = raised.length ? new Set(raised.map((entry) => entry.node.id)) : null;
      if (!layout.layers) layout.layers = paintingLayers(layout.entries);
      for (const layer of layout.layers) this.drawNodes(ctx, this.onScreen(layer, skip), lod);
      if (raised.length) this.drawNodes(ctx, this.onScreen(raised, null), lod);
    }
    if (this.gesture && this.gesture.kind === 'connect') {
      const from = lookup(this.gesture.nodeId);
      if (from) {
        ctx.strokeStyle = SELECTED;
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
    const current = this.planned && this.planned.scene === this.scene;
    if (!this.stats.firstFrameAt && current && layout.entries.length) this.stats.firstFrameAt = performance.now();
    this.stats.frames.push(elapsed);
    if (this.stats.frames.length > 600) this.stats.frames.shift();
    this.canvas.dataset.drawn = String(layout.entries.length);
  }

  // The entries whose boxes meet the viewport, with their boxes in viewport units.
  onScreen(entries, skip) {
    const { x: cx, y: cy, zoom } = this.camera;
    const width = this.width;
    const height = this.height;
    const out = [];
    for (const entry of entries) {
      if (skip && skip.has(entry.node.id)) continue;
      const box = entry.box;
      const x = cx + box.x * zoom;
      const y = cy + box.y * zoom;
      const w = box.width * zoom;
      const h = box.height * zoom;
      if (x > width || y > height || x + w < 0 || y + h < 0) continue;
      out.push({ node: entry.node, x, y, w, h });
    }
    return out;
  }

  // The least detail: every node a block of its type's colour, written straight into the
  // canvas's pixels in drawing order (the raised entries last), with the background.
  drawBlocks(ctx, entries, raised) {
    const width = this.canvas.width;
    const height = this.canvas.height;
    if (!this.pixels || this.pixels.width !== width || this.pixels.height !== height) {
      this.pixels = ctx.createImageData(width, height);
      this.pixelWords = new Uint32Array(this.pixels.data.buffer);
    }
    const words = this.pixelWords;
    words.fill(BACKGROUND_PIXEL);
    const ratio = window.devicePixelRatio || 1;
    const zoom = this.camera.zoom * ratio;
    const cx = this.camera.x * ratio;
    const cy = this.camera.y * ratio;
    const selectedId = this.selection && this.selection.kind === 'node' ? this.selection.id : null;
    const moved = raised.length ? new Set(raised.map((entry) => entry.node.id)) : null;
    const block = (entry) => {
      const { box, node } = entry;
      const left = cx + box.x * zoom;
      const top = cy + box.y * zoom;
      const x0 = Math.max(0, Math.floor(left));
      const y0 = Math.max(0, Math.floor(top));
      const x1 = Math.min(width, Math.max(Math.floor(left) + 1, Math.round(left + box.width * zoom)));
      const y1 = Math.min(height, Math.max(Math.floor(top) + 1, Math.round(top + box.height * zoom)));
      if (x0 >= x1 || y0 >= y1) return;
      const colour = node.id === selectedId ? SELECTED_PIXEL : TYPE_PIXELS.get(node.type) ?? OTHER_PIXEL;
      for (let y = y0; y < y1; y += 1) words.fill(colour, y * width + x0, y * width + x1);
    };
    for (const entry of entries) if (!moved || !moved.has(entry.node.id)) block(entry);
    for (const entry of raised) block(entry);
    ctx.putImageData(this.pixels, 0, 0);
  }

  drawGrid(ctx, lod) {
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(0, 0, this.width, this.height);
    if (lod < 2) return;
    const step = 40 * this.camera.zoom;
    if (step < 12) return;
    ctx.fillStyle = '#d5d9e4';
    const startX = ((this.camera.x % step) + step) % step;
    const startY = ((this.camera.y % step) + step) % step;
    ctx.beginPath();
    for (let x = startX; x < this.width; x += step) {
      for (let y = startY; y < this.height; y += step) ctx.rect(x, y, 1.5, 1.5);
    }
    ctx.fill();
  }

  // Every edge in one path and its arrow dots in another; the selected edge on its own.
  drawEdges(ctx, lookup) {
    const selectedId = this.selection && this.selection.kind === 'edge' ? this.selection.id : null;
    let selected = null;
    const lines = new Path2D();
    const dots = new Path2D();
    for (const { edge } of this.plan.edges) {
      const from = lookup(edge.from.nodeId);
      const to = lookup(edge.to.nodeId);
      if (!from || !to) continue;
      const a = toScreen(this.camera, centre(from.box));
      const b = toScreen(this.camera, centre(to.box));
      const bend = edgeBend(a, b);
      // The curve lies inside the box of its four control points.
      if (Math.max(a.x + bend, b.x) < -3 || Math.min(a.x, b.x - bend) > this.width + 3 ||
          Math.max(a.y, b.y) < -3 || Math.min(a.y, b.y) > this.height + 3) continue;
      if (edge.id === selectedId) {
        selected = { a, b, bend };
        continue;
      }
      addEdge(lines, dots, a, b, bend);
    }
    strokeEdges(ctx, lines, dots, '#8a93a6', 1.5);
    if (selected) {
      const line = new Path2D();
      const dot = new Path2D();
      addEdge(line, dot, selected.a, selected.b, selected.bend);
      strokeEdges(ctx, line, dot, SELECTED, 3);
    }
    ctx.lineWidth = 1;
  }

  // One layer of nodes (no two overlap) with some detail (a level of 1 or more), on screen, one
  // path per style.
  drawNodes(ctx, shown, lod) {
    if (!shown.length) return;
    const selectedId = this.selection && this.selection.kind === 'node' ? this.selection.id : null;
    const bands = new Map(); // colour -> Path2D
    const band = (colour) => {
      let path = bands.get(colour);
      if (!path) bands.set(colour, (path = new Path2D()));
      return path;
    };
    let selected = null;
    const radius = lod >= 2 ? 8 : 2;
    const bodies = new Path2D();
    for (const item of shown) {
      if (item.node.id === selectedId) selected = item;
      roundRect(bodies, item.x, item.y, item.w, item.h, radius);
      const height = Math.min(item.h, lod >= 2 ? 26 : 6);
      band(typeColour(item.node.type)).rect(item.x + 1, item.y + 1, Math.max(0, item.w - 2), Math.max(0, height - 1));
    }
    ctx.fillStyle = '#ffffff';
    ctx.fill(bodies);
    ctx.strokeStyle = '#c9cfdb';
    ctx.lineWidth = 1;
    ctx.stroke(bodies);
    fillPaths(ctx, bands);
    if (lod >= 2) {
      ctx.fillStyle = '#1d2333';
      ctx.font = '600 13px system-ui, sans-serif';
      ctx.textBaseline = 'middle';
      for (const item of shown) {
        const title = this.fittedTitle(ctx, item.node, item.w - 20);
        if (title) ctx.fillText(title, item.x + 10, item.y + 13);
      }
    }
    if (lod >= 3) {
      for (const item of shown) this.drawBody(ctx, item.node, item.x, item.y + Math.min(item.h, 26), item.w, item.h - Math.min(item.h, 26));
    }
    if (lod >= 2 && this.options.decorate) {
      for (const item of shown) this.options.decorate(ctx, item, lod);
    }
    if (selected) {
      const outline = new Path2D();
      roundRect(outline, selected.x, selected.y, selected.w, selected.h, radius);
      ctx.strokeStyle = SELECTED;
      ctx.lineWidth = 2.5;
      ctx.stroke(outline);
      ctx.lineWidth = 1;
      if (lod >= 2) {
        ctx.fillStyle = SELECTED;
        ctx.fillRect(selected.x + selected.w - HANDLE, selected.y + selected.h - HANDLE, HANDLE, HANDLE);
      }
    }
  }

  // Texts measured once per node and width: the title cut to fit (in the title's font) and the
  // body's lines (in the body's font).
  measured(node) {
    let kept = this.texts.get(node);
    if (!kept) this.texts.set(node, (kept = {}));
    return kept;
  }

  fittedTitle(ctx, node, width) {
    const kept = this.measured(node);
    const key = Math.round(width);
    if (kept.titleWidth !== key) {
      kept.titleWidth = key;
      kept.title = clipText(ctx, node.title || node.type, width);
    }
    return kept.title;
  }

  wrappedBody(ctx, node, text, width) {
    const kept = this.measured(node);
    const key = Math.round(width);
    if (kept.bodyWidth !== key || kept.body !== text) {
      kept.bodyWidth = key;
      kept.body = text;
      kept.lines = wrapText(ctx, text, width);
    }
    return kept.lines;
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
    if (!text) return;
    ctx.fillStyle = '#4a5168';
    ctx.font = '12px system-ui, sans-serif';
    ctx.textBaseline = 'top';
    const lineHeight = 16;
    let top = y + 8;
    for (const line of this.wrappedBody(ctx, node, String(text), width - 20)) {
      ctx.fillText(line, x + 10, top);
      top += lineHeight;
      if (top + lineHeight > y + height - 4) return;
    }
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

// How far an edge's curve from a to b (viewport units) leaves and enters sideways.
function edgeBend(a, b) {
  return Math.max(30, Math.abs(b.x - a.x) / 2);
}

// The points of an edge's curve from a to b (viewport units), for finding the edge under the
// pointer; drawn as the same cubic curve.
function edgeCurve(a, b) {
  const bend = edgeBend(a, b);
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

function addEdge(lines, dots, a, b, bend) {
  lines.moveTo(a.x, a.y);
  lines.bezierCurveTo(a.x + bend, a.y, b.x - bend, b.y, b.x, b.y);
  dots.moveTo(b.x + 3, b.y);
  dots.arc(b.x, b.y, 3, 0, Math.PI * 2);
}

function strokeEdges(ctx, lines, dots, colour, width) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.stroke(lines);
  ctx.fillStyle = colour;
  ctx.fill(dots);
}

function fillPaths(ctx, byColour) {
  for (const [colour, path] of byColour) {
    ctx.fillStyle = colour;
    ctx.fill(path);
  }
}

function centre(box) {
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// The entries (in drawing order) sorted into layers that can each be drawn in one batch: an
// entry goes one layer above the highest earlier entry it overlaps, so that it still covers
// every one of them. Earlier entries are found through a grid of cells as large as the largest
// box, so each entry looks at the few cells it touches.
export function paintingLayers(entries) {
  const layers = [];
  if (!entries.length) return layers;
  let cell = 1;
  let minX = Infinity;
  let minY = Infinity;
  for (const { box } of entries) {
    cell = Math.max(cell, box.width, box.height);
    minX = Math.min(minX, box.x);
    minY = Math.min(minY, box.y);
  }
  // Cells far apart may share a key: that costs a few more overlap tests, never a wrong layer.
  const key = (column, row) => column * 1048576 + row;
  const grid = new Map(); // cell key -> indexes of the entries touching it
  const layerOf = new Int32Array(entries.length);
  entries.forEach((entry, index) => {
    const { box } = entry;
    const firstColumn = Math.floor((box.x - minX) / cell);
    const lastColumn = Math.floor((box.x + box.width - minX) / cell);
    const firstRow = Math.floor((box.y - minY) / cell);
    const lastRow = Math.floor((box.y + box.height - minY) / cell);
    let layer = 0;
    for (let column = firstColumn; column <= lastColumn; column += 1) {
      for (let row = firstRow; row <= lastRow; row += 1) {
        const placed = grid.get(key(column, row));
        if (placed === undefined) continue;
        for (const other of placed) {
          if (layerOf[other] >= layer && boxesOverlap(entries[other].box, box)) layer = layerOf[other] + 1;
        }
      }
    }
    layerOf[index] = layer;
    for (let column = firstColumn; column <= lastColumn; column += 1) {
      for (let row = firstRow; row <= lastRow; row += 1) {
        const placed = grid.get(key(column, row));
        if (placed === undefined) grid.set(key(column, row), [index]);
        else placed.push(index);
      }
    }
    while (layers.length <= layer) layers.push([]);
    layers[layer].push(entry);
  });
  return layers;
}

function roundRect(path, x, y, width, height, radius) {
  const r = Math.max(0, Math.min(radius, width / 2, height / 2));
  path.moveTo(x + r, y);
  path.arcTo(x + width, y, x + width, y + height, r);
  path.arcTo(x + width, y + height, x, y + height, r);
  path.arcTo(x, y + height, x, y, r);
  path.arcTo(x, y, x + width, y, r);
  path.closePath();
}

// The text cut with an ellipsis to `maxWidth`; empty when no room is left.
function clipText(ctx, text, maxWidth) {
  if (maxWidth <= 8) return '';
  let shown = text;
  while (shown.length > 1 && ctx.measureText(shown).width > maxWidth) shown = shown.slice(0, -2);
  if (shown !== text) shown = `${shown.slice(0, -1)}…`;
  return shown;
}

// The lines of `text` broken between words to `maxWidth`.
function wrapText(ctx, text, maxWidth) {
  const lines = [];
  let line = '';
  for (const word of text.split(/\s+/)) {
    const next = line ? `${line} ${word}` : word;
    if (ctx.measureText(next).width > maxWidth && line) {
      lines.push(line);
      line = word;
    } else {
      line = next;
    }
  }
  if (line) lines.push(line);
  return lines;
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
