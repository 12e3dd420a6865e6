// The canvas view: the scene drawn on a 2D canvas from render plans, and pointer gestures
// turned into scene commands. Its parts: the plan cache (plan-cache.js: which plan is on screen
// and when to ask for another), the painter (painter.js) and the input handling (input.js). In
// a corner of the view the zoom is shown, with buttons to zoom out, in, back to 100% and to fit
// the whole scene.
import { h } from '../lib/dom.js';
import { toWorld, zoomText, zoomTo } from './geometry.js';
import { CanvasInput } from './input.js';
import { recordOf } from './kept-scene.js';
import { Painter } from './painter.js';
import { PlanCache, planAround, planRequest } from './plan-cache.js';
import { placementArea } from './placement.js';
import { deleteCommand } from './selection.js';

// Viewport units at the view's borders where new nodes do not land (the zoom controls take the
// lower one).
const PLACEMENT_MARGIN = { left: 24, top: 24, right: 24, bottom: 56 };

const sameSize = (a, b) => a.width === b.width && a.height === b.height && a.devicePixelRatio === b.devicePixelRatio;

export class CanvasView {
  // options: plan(scene, camera, viewport) -> promise of a render plan; fit(scene, viewport,
  // around) -> promise of {camera, plan}: the camera that shows the whole scene in the viewport
  // and the plan of that view widened by `around` (as planRequest widens it); command(cmd) -> promise;
  // select(selection); connect(fromId, toId); createAt(worldPoint); dropFiles(files,
  // worldPoint); media(node) -> drawable, 'missing' or null; cameraChanged(camera);
  // failed(error); decorate(ctx, {node, x, y, w, h}, lod) draws over a node (level 2 and up);
  // firstFrame() once the first frame of a document shown is drawn.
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
    this.fitPending = false;
    this.fitting = null; // the fit asked for and not answered yet: no other plan is asked meanwhile
    this.selection = null; // {kind: 'node'|'edge', id}: the one clicked last
    this.selected = new Set(); // ids of the nodes selected (the selection's node among them)
    this.pointerAt = null; // the pointer over the canvas (viewport units), or null
    this.hover = null; // what the pointer is over between gestures (input.js)
    this.gesture = null;
    this.preview = new Map(); // node id -> {dx, dy, width, height} until the next plan
    this.expecting = []; // edits drawn before the host answers them (expect)
    this.connectMode = false;
    // Drawing times (ms), plans received, and when the first frame of the document shown was
    // drawn from a plan of it (performance.now()).
    this.stats = { frames: [], plans: 0, firstFrameAt: 0 };
    this.plans = new PlanCache({
      fetch: (scene, camera, viewport) => this.options.plan(scene, camera, viewport),
      current: () => (this.scene && this.sized() && !this.fitting
        ? { scene: this.scene, camera: this.camera, viewport: this.viewport() }
        : null),
      received: (plan, scene) => {
        this.stats.plans += 1;
        // Gesture previews last until a plan of the scene their command made.
        if (scene !== this.previewScene) this.preview.clear();
        // Edits drawn ahead of the host last until a plan of the scene they made.
        if (this.expecting.length) {
          this.expecting = this.expecting.filter((entry) => !(scene.revision > entry.before.revision));
        }
        this.schedule();
      },
      failed: (error) => {
        if (this.options.failed) this.options.failed(error);
      },
    });
    this.painter = new Painter(this);
    this.input = new CanvasInput(this);
    this.zoomLevel = h('button.zoom-level', { title: 'Zoom to 100%', onclick: () => this.zoomTo(1) },
      zoomText(this.camera.zoom));
    this.controls = h('div.zoom-controls',
      h('button', { title: 'Zoom out', onclick: () => this.zoomTo(this.camera.zoom / 1.25) }, '−'),
      this.zoomLevel,
      h('button', { title: 'Zoom in', onclick: () => this.zoomTo(this.camera.zoom * 1.25) }, '+'),
      h('button', { title: 'Show the whole scene', onclick: () => this.fitScene() }, 'Fit'));
    host.append(this.controls);
    this.resizeObserver = new ResizeObserver(() => this.resize());
    this.resizeObserver.observe(host);
    this.resize();
  }

  // The plan on screen, what it was made for, and whether one is asked for.
  get plan() {
    return this.plans.plan;
  }

  get planned() {
    return this.plans.planned;
  }

  // Whether a plan is asked for (a fit included).
  get requesting() {
    return this.plans.requesting || !!this.fitting;
  }

  planIsStale() {
    return this.plans.isStale();
  }

  laidOut() {
    return this.plans.laidOut();
  }

  draw() {
    this.painter.draw();
    const shown = zoomText(this.camera.zoom);
    if (this.zoomLevel.textContent !== shown) this.zoomLevel.textContent = shown;
  }

  // Zooms to `zoom` around the centre of the view.
  zoomTo(zoom) {
    this.setCamera(zoomTo(this.camera, { x: this.width / 2, y: this.height / 2 }, zoom));
  }

  // Shows the whole scene.
  fitScene() {
    this.fit();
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

  // Fits the scene again when the camera is still where the last fit put it (a banner shown
  // above the canvas took some of its room).
  refit() {
    this.resize();
    if (this.scene && this.sized() && this.camera === this.fittedCamera) this.fit();
  }

  // The view a plan of the scene shown would be asked for now ({camera, viewport}), or null.
  planView() {
    return this.plans.view();
  }

  // Shows `scene`. With `fit`, the camera shows the whole scene; a scene other than the one on
  // screen (another project) drops the plan on screen instead of drawing it under the new camera.
  // `planned` ({plan, camera, viewport}, as planView gave them) is a plan of `scene` already made;
  // `fitted` ({camera, viewport, plan}) a fit of it already made for a viewport, used when the
  // view still has that size.
  setScene(scene, { fit = false, planned = null, fitted = null } = {}) {
    if (fit && scene !== this.scene) {
      this.plans.drop();
      this.expecting = [];
      this.stats.firstFrameAt = 0;
    }
    this.scene = scene;
    placementArea(scene.nodes, () => this.placementArea());
    if (planned) this.plans.accept(planned.plan, scene, planned);
    if (fit) {
      if (fitted && this.sized() && sameSize(fitted.viewport, this.viewport())) this.fitted(scene, fitted);
      else if (this.sized()) this.fit();
      else this.fitPending = true;
    }
    if (this.selection || this.selected.size) {
      const before = this.selection;
      this.pruneSelection();
      if (before !== this.selection && this.options.select) this.options.select(this.selection);
    }
    this.refresh();
  }

  // Shows nothing (no project open).
  clear() {
    this.plans.drop();
    this.fitting = null;
    this.fitPending = false;
    this.scene = null;
    this.preview.clear();
    this.expecting = [];
    this.gesture = null;
    this.select(null, { announce: false });
    this.stats.firstFrameAt = 0;
    this.refresh();
  }

  // Draws what `command` adds and removes (nodes, edges) from the next frame on, before the
  // host has answered it, until a plan of the scene it makes comes; answers a handle for
  // unexpect (the command failed). Moves and resizes have their previews already.
  expect(command) {
    if (!this.scene) return null;
    const entry = { before: this.scene, nodes: [], gone: new Set(), edges: [], edgesGone: new Set() };
    const visit = (step) => {
      if (!step || typeof step !== 'object') return;
      if (step.type === 'node.create' && step.node && step.node.position && step.node.size) {
        const { position, size } = step.node;
        entry.nodes.push({ node: step.node, box: { x: position.x, y: position.y, width: size.width, height: size.height } });
      } else if (step.type === 'node.delete') {
        entry.gone.add(step.nodeId);
      } else if (step.type === 'edge.create' && step.edge) {
        entry.edges.push(step.edge);
      } else if (step.type === 'edge.delete') {
        entry.edgesGone.add(step.edgeId);
      } else if (step.type === 'scene.batch') {
        for (const inner of step.commands || []) visit(inner);
      }
    };
    visit(command);
    if (!entry.nodes.length && !entry.gone.size && !entry.edges.length && !entry.edgesGone.size) return null;
    this.expecting.push(entry);
    this.schedule();
    return entry;
  }

  unexpect(entry) {
    if (!entry) return;
    this.expecting = this.expecting.filter((other) => other !== entry);
    this.schedule();
  }

  // What the edits drawn ahead of the host add and remove, all together, or null for none.
  expected() {
    if (!this.expecting.length) return null;
    if (this.expecting.length === 1) return this.expecting[0];
    const all = { nodes: [], gone: new Set(), edges: [], edgesGone: new Set() };
    for (const entry of this.expecting) {
      all.nodes.push(...entry.nodes);
      all.edges.push(...entry.edges);
      for (const id of entry.gone) all.gone.add(id);
      for (const id of entry.edgesGone) all.edgesGone.add(id);
    }
    all.nodes = all.nodes.filter((item) => !all.gone.has(item.node.id));
    return all;
  }

  // The view an opening fits the scene to, should the host plan it with the opening
  // ({viewport, around}); null while the view has no size.
  fitView() {
    if (!this.sized()) return null;
    const viewport = this.viewport();
    return { viewport, around: planAround(viewport) };
  }

  // Shows the whole scene: the host fits the camera and plans that view. Until it answers the
  // camera stays and no other plan is asked for.
  fit() {
    this.fitPending = false;
    const scene = this.scene;
    if (!scene) return;
    const viewport = this.viewport();
    const fitting = { scene };
    this.fitting = fitting;
    Promise.resolve(this.options.fit(scene, viewport, planAround(viewport))).then(
      ({ camera, plan }) => {
        if (this.fitting === fitting) this.fitted(scene, { camera, viewport, plan });
      },
      (error) => {
        if (this.fitting !== fitting) return;
        this.fitting = null;
        if (this.options.failed) this.options.failed(error);
        this.refresh();
      },
    );
  }

  // Takes a fit of `scene` ({camera, viewport, plan}): its camera, and its plan while `scene`
  // is still the one shown.
  fitted(scene, { camera, viewport, plan }) {
    this.fitting = null;
    if (scene === this.scene) this.plans.accept(plan, scene, planRequest(camera, viewport));
    this.setCamera({ ...camera });
    this.fittedCamera = this.camera;
  }

  selectionExists() {
    const list = this.selection.kind === 'node' ? this.scene.nodes : this.scene.edges;
    return recordOf(list, this.selection.id) !== undefined;
  }

  // Drops from the selection the nodes the scene no longer has.
  pruneSelection() {
    if (this.selection && !this.selectionExists()) this.selection = null;
    for (const id of this.selected) if (recordOf(this.scene.nodes, id) === undefined) this.selected.delete(id);
    if (!this.selection && this.selected.size) this.selection = { kind: 'node', id: [...this.selected].pop() };
  }

  setCamera(camera) {
    this.camera = camera;
    if (this.options.cameraChanged) this.options.cameraChanged(camera);
    this.refresh();
  }

  // Selects `selection` ({kind, id} or null) and tells the editor, unless `announce` is false
  // (the caller shows it itself).
  select(selection, { announce = true } = {}) {
    this.selection = selection;
    this.selected = new Set(selection && selection.kind === 'node' ? [selection.id] : []);
    if (announce && this.options.select) this.options.select(selection);
    this.schedule();
  }

  // Selects the nodes `ids` (the last of them the one the inspector shows).
  selectNodes(ids, { announce = true } = {}) {
    this.selected = new Set(ids);
    this.selection = ids.length ? { kind: 'node', id: ids[ids.length - 1] } : null;
    if (announce && this.options.select) this.options.select(this.selection);
    this.schedule();
  }

  // Adds the node `id` to the selection, or takes it out when it is in.
  toggleNode(id) {
    const ids = [...this.selected].filter((other) => other !== id);
    if (!this.selected.has(id)) ids.push(id);
    this.selectNodes(ids);
  }

  // The ids of the nodes selected, in the order they were selected.
  selectedNodeIds() {
    return [...this.selected];
  }

  // The id of the node selected when it is the only thing selected, else null.
  soleSelectedNode() {
    return this.selected.size === 1 && this.selection && this.selection.kind === 'node' ? this.selection.id : null;
  }

  // The part of the world shown ({x, y, width, height}, world units) where new nodes land: the
  // canvas less a margin at its borders.
  placementArea() {
    if (!this.sized()) return null;
    const { left, top, right, bottom } = PLACEMENT_MARGIN;
    const from = toWorld(this.camera, { x: left, y: top });
    const to = toWorld(this.camera, { x: this.width - right, y: this.height - bottom });
    return { x: from.x, y: from.y, width: to.x - from.x, height: to.y - from.y };
  }

  // Brings the world box ({x, y, width, height}) into view when it is not wholly in the
  // placement area: the camera moves (at the same zoom) to centre it.
  follow(box) {
    const area = this.placementArea();
    if (!area) return;
    if (box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
        box.y + box.height <= area.y + area.height) return;
    const zoom = this.camera.zoom;
    this.setCamera({
      x: this.width / 2 - (box.x + box.width / 2) * zoom,
      y: this.height / 2 - (box.y + box.height / 2) * zoom,
      zoom,
    });
  }

  // The world point under the pointer, else the centre of the view.
  pointerOrCentre() {
    return this.pointerAt ? toWorld(this.camera, this.pointerAt) : this.centre();
  }

  // Redraws now from what is planned and asks for a plan when the one on screen is stale.
  refresh() {
    this.schedule();
    this.plans.refresh();
  }

  schedule() {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.draw();
    });
  }

  // The entry as a gesture in progress or a pending preview shows it (the entry itself when
  // neither touches it).
  adjusted(entry) {
    const pending = this.preview.get(entry.node.id);
    const gesture = this.gesture && (this.gesture.nodeIds ? this.gesture.nodeIds.has(entry.node.id) : this.gesture.nodeId === entry.node.id)
      ? this.gesture : null;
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

  issue(command) {
    this.previewScene = this.scene;
    Promise.resolve(this.options.command(command)).catch(() => {
      this.preview.clear();
      this.schedule();
    });
  }

  // Deletes the nodes selected (in one command, so one undo brings them back), or the edge.
  // Deletes the selection; nodes go once `options.mayDelete(ids)` (when given) lets them.
  deleteSelection() {
    const selection = this.selection;
    const nodes = this.selectedNodeIds();
    if (!selection && !nodes.length) return;
    if (selection && selection.kind === 'edge') {
      this.select(null);
      this.issue({ type: 'edge.delete', edgeId: selection.id });
      return;
    }
    const go = () => {
      this.select(null);
      this.issue(deleteCommand(nodes));
    };
    // Nothing to ask: deleted at once.
    const may = this.options.mayDelete ? this.options.mayDelete(nodes) : true;
    if (may === true) {
      go();
      return;
    }
    Promise.resolve(may).then((yes) => {
      if (yes) go();
    }, (error) => {
      if (this.options.failed) this.options.failed(error);
    });
  }

  // The world point at the centre of the view.
  centre() {
    return toWorld(this.camera, { x: this.width / 2, y: this.height / 2 });
  }

  destroy() {
    this.resizeObserver.disconnect();
    this.canvas.remove();
    this.controls.remove();
  }
}
