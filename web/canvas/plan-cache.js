// The render plans of the canvas view. A frame never waits for the host: panning and zooming
// redraw the last plan under the new camera at once. A new plan is asked for, one request at a
// time and for the latest view, when the view nears the border of the area the plan covers,
// when the zoom crosses into another level of detail, or when the scene changes.
//
// No DOM here: the view hands in what it shows ({scene, camera, viewport}) and how to fetch a
// plan.
import { boxesOverlap, levelOfDetail, rectContains, viewRect } from './geometry.js';
import { planPatchOf } from './kept-scene.js';

// A patched plan whose nodes changed in more places than this is laid out anew.
export const SMALL_PLAN_CHANGE = 64;

// The host plans the viewport it is given widened by this many viewport units on every side; a
// new plan is asked for once the view comes nearer than PLAN_AHEAD to the border of the planned
// area.
export const PLAN_MARGIN = 320;
export const PLAN_AHEAD = 160;

// The viewport units a plan is asked for around the viewport: half a viewport more on every
// side than the host's own margin, so that panning asks for a plan only now and then.
export function planAround(viewport) {
  return Math.round(Math.max(viewport.width, viewport.height) / 2);
}

// The camera and viewport a plan is asked for (see planAround).
export function planRequest(camera, viewport) {
  const extra = planAround(viewport);
  return {
    camera: { ...camera, x: camera.x + extra, y: camera.y + extra },
    viewport: { ...viewport, width: viewport.width + 2 * extra, height: viewport.height + 2 * extra },
  };
}

// Whether the plan made for `planned` ({scene, camera, viewport}, or null) no longer serves the
// view `shown`: of another scene, of another level of detail, or covering too little of it.
export function planIsStale(planned, shown) {
  if (!planned || planned.scene !== shown.scene) return true;
  if (levelOfDetail(planned.camera.zoom) !== levelOfDetail(shown.camera.zoom)) return true;
  const covered = viewRect(planned.camera, planned.viewport, PLAN_MARGIN);
  return !rectContains(covered, viewRect(shown.camera, shown.viewport, PLAN_MARGIN - PLAN_AHEAD));
}

// The plan's nodes with their world boxes in drawing order (by z-index, steady), ready for
// drawing: `ids` and `layers` are made when first needed (the least detail draws no edges and
// needs neither).
export function layOut(plan) {
  const origin = plan.floatingOrigin;
  const entries = plan.nodes.map((planned) => entryOf(planned, origin));
  if (entries.some((entry, i) => i > 0 && zOf(entries[i - 1]) > zOf(entry))) {
    entries.sort((a, b) => zOf(a) - zOf(b));
  }
  return { plan, entries, ids: null, layers: null };
}

function entryOf({ node, position }, origin) {
  return {
    node,
    box: { x: origin.x + position.x, y: origin.y + position.y, width: node.size.width, height: node.size.height },
  };
}

const zOf = (entry) => entry.node.zIndex || 0;

const sameBox = (a, b) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

// The layout of `plan`, which patchPlan made from the plan `previous` laid out, when that patch
// changed a few nodes: their entries are replaced, dropped or added in the lists of `previous`
// (its ids and layers, when made, kept up with them), so a small edit costs what it changed.
// Null when the patch is of another plan, replaced the nodes whole, changed many or moved one in
// the drawing order: then the plan is laid out anew. `previous` is given up either way.
export function layOutPatched(previous, plan) {
  const patch = planPatchOf(plan);
  if (!previous || !patch || patch.base !== previous.plan) return null;
  const change = patch.change.nodes || { removed: [], set: [] };
  if (Array.isArray(change.all)) return null;
  const removed = change.removed || [];
  const set = change.set || [];
  if (removed.length + set.length > SMALL_PLAN_CHANGE) return null;
  const origin = plan.floatingOrigin;
  const was = previous.plan.floatingOrigin;
  if (!origin || !was || origin.x !== was.x || origin.y !== was.y) return null;
  const ids = previous.ids || new Map(previous.entries.map((entry) => [entry.node.id, entry]));
  let { entries, layers } = previous;
  const leaveLayer = (entry) => {
    const layer = layers && layers[entry.layer];
    const at = layer ? layer.indexOf(entry) : -1;
    if (at < 0) layers = null;
    else layer.splice(at, 1);
  };
  const gone = new Set();
  for (const id of removed) {
    const entry = ids.get(id);
    if (!entry) continue;
    gone.add(entry);
    ids.delete(id);
    if (layers) leaveLayer(entry);
  }
  if (gone.size) entries = entries.filter((entry) => !gone.has(entry));
  const placing = [];
  for (const planned of set) {
    const entry = entryOf(planned, origin);
    const id = entry.node.id;
    const old = ids.get(id);
    if (old) {
      const at = entries.indexOf(old);
      if (at < 0 || zOf(old) !== zOf(entry)) return null;
      entries[at] = entry;
      if (layers && sameBox(old.box, entry.box)) {
        const layer = layers[old.layer];
        const index = layer ? layer.indexOf(old) : -1;
        if (index < 0) layers = null;
        else layer[index] = entry;
        entry.layer = old.layer;
      } else if (layers) {
        leaveLayer(old);
        placing.push(entry);
      }
    } else {
      if (entries.length && zOf(entries[entries.length - 1]) > zOf(entry)) return null;
      entries.push(entry);
      placing.push(entry);
    }
    ids.set(id, entry);
  }
  for (const entry of placing) {
    if (!layers) break;
    if (!placeInLayers(entries, layers, entry)) layers = null;
  }
  return { plan, entries, ids, layers };
}

// Puts `entry` (in `entries`) one layer above the highest earlier entry it overlaps; false when
// a later entry it overlaps is not above that layer (then the layers are made anew).
function placeInLayers(entries, layers, entry) {
  const index = entries.indexOf(entry);
  let layer = 0;
  for (let i = 0; i < index; i += 1) {
    const other = entries[i];
    if (other.layer >= layer && boxesOverlap(other.box, entry.box)) layer = other.layer + 1;
  }
  for (let i = index + 1; i < entries.length; i += 1) {
    const other = entries[i];
    if (other.layer <= layer && boxesOverlap(other.box, entry.box)) return false;
  }
  while (layers.length <= layer) layers.push([]);
  layers[layer].push(entry);
  entry.layer = layer;
  return true;
}

export class PlanCache {
  // fetch(scene, camera, viewport) -> promise of a plan; current() -> the view to plan
  // ({scene, camera, viewport}) or null when there is nothing to plan; received(plan, scene)
  // after each plan; failed(error).
  constructor({ fetch, current, received = () => {}, failed = () => {} }) {
    this.fetch = fetch;
    this.current = current;
    this.received = received;
    this.failed = failed;
    this.plan = null;
    this.planned = null; // {scene, camera, viewport} of the plan on screen
    this.layout = null;
    this.requesting = false;
    this.again = false;
  }

  // Forgets the plan on screen (another document is shown).
  drop() {
    this.plan = null;
    this.planned = null;
  }

  // The view a plan is asked for now ({camera, viewport}, as fetch takes them), or null when
  // there is nothing to plan.
  view() {
    const shown = this.current();
    return shown ? planRequest(shown.camera, shown.viewport) : null;
  }

  // Takes a plan of `scene` made for `camera` and `viewport` (as view() gave them) that came
  // without a request of its own (with an edit).
  accept(plan, scene, { camera, viewport }) {
    this.plan = plan;
    this.planned = { scene, camera, viewport };
    this.received(plan, scene);
  }

  isStale(shown = this.current()) {
    return !!shown && planIsStale(this.planned, shown);
  }

  // Asks for a plan when the one on screen no longer serves the view.
  refresh() {
    if (this.isStale()) this.request();
  }

  // One request at a time; a view that moves on meanwhile is planned when it answers.
  async request() {
    if (this.requesting) {
      this.again = true;
      return;
    }
    const shown = this.current();
    if (!shown) return;
    this.requesting = true;
    const view = planRequest(shown.camera, shown.viewport);
    try {
      this.accept(await this.fetch(shown.scene, view.camera, view.viewport), shown.scene, view);
    } catch (error) {
      this.failed(error);
    } finally {
      this.requesting = false;
      if (this.again) {
        this.again = false;
        this.refresh();
      }
    }
  }

  // The plan on screen laid out for drawing, made once per plan (from the last one's when the
  // plan is a small patch of it); null without a plan.
  laidOut() {
    if (!this.plan) return null;
    if (!this.layout || this.layout.plan !== this.plan) {
      this.layout = layOutPatched(this.layout, this.plan) || layOut(this.plan);
    }
    return this.layout;
  }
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
    entry.layer = layer;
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

