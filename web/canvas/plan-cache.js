// The render plans of the canvas view. A frame never waits for the host: panning and zooming
// redraw the last plan under the new camera at once. A new plan is asked for, one request at a
// time and for the latest view, when the view nears the border of the area the plan covers,
// when the zoom crosses into another level of detail, or when the scene changes.
//
// No DOM here: the view hands in what it shows ({scene, camera, viewport}) and how to fetch a
// plan.
import { boxesOverlap, levelOfDetail, rectContains, viewRect } from './geometry.js';

// The host plans the viewport it is given widened by this many viewport units on every side; a
// new plan is asked for once the view comes nearer than PLAN_AHEAD to the border of the planned
// area.
export const PLAN_MARGIN = 320;
export const PLAN_AHEAD = 160;

// The camera and viewport a plan is asked for: half a viewport more on every side than the
// host's own margin, so that panning asks for a plan only now and then.
export function planRequest(camera, viewport) {
  const extra = Math.round(Math.max(viewport.width, viewport.height) / 2);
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
  const entries = plan.nodes.map(({ node, position }) => ({
    node,
    box: { x: origin.x + position.x, y: origin.y + position.y, width: node.size.width, height: node.size.height },
  }));
  const z = (entry) => entry.node.zIndex || 0;
  if (entries.some((entry, i) => i > 0 && z(entries[i - 1]) > z(entry))) {
    entries.sort((a, b) => z(a) - z(b));
  }
  return { plan, entries, ids: null, layers: null };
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
    const { camera, viewport } = planRequest(shown.camera, shown.viewport);
    try {
      this.plan = await this.fetch(shown.scene, camera, viewport);
      this.planned = { scene: shown.scene, camera, viewport };
      this.received(this.plan, shown.scene);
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

  // The plan on screen laid out for drawing, made once per plan; null without a plan.
  laidOut() {
    if (!this.plan) return null;
    if (!this.layout || this.layout.plan !== this.plan) this.layout = layOut(this.plan);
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

