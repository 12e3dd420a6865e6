// The painter of the canvas view: draws the plan on screen under the view's camera, with the
// moves and resizes of gestures in progress. Drawing is batched: the nodes of a plan are sorted
// into layers in which no two overlap (each node lies above every earlier node it overlaps),
// and each layer is drawn with one path per style; nothing outside the viewport is drawn.
//
// Edges are drawn above every node, from border to border with an arrowhead at their target,
// so that none hides under a node; the edge under the pointer and the selected one stand out.
// The node under the pointer shows its connect handle, and while an edge is being drawn its
// target and the point where it will attach are shown.
//
// A node's title and label are its name as labels.js gives it, with the state the view's
// `state(node)` option answers for it (its slot's or its request's, or null). From the middle
// level up a node's title ends before the state badge the view's `decorate` option draws over
// its band (its geometry is that of labels.js), and a node whose request stopped and whose band
// cannot tell it is labelled, as nodes are at the lower levels: over its band, moving up off
// the badges and the labels in its way.
import {
  arrowHead, borderPoint, boxOnScreen, connectHandle, edgeRoute, levelOfDetail, resizeHandle, straightRoute,
} from './geometry.js';
import {
  BADGE_FONT, BADGE_GAP, BADGE_HEIGHT, LABEL_HEIGHT, LABEL_SIZE, STACK_ROWS, STATED_LABEL_MIN_WIDTH, TITLE_FONT,
  badgeBox, badgeText, bandTitle, chooseLabels, cutEnd, cutMiddle, labelMaxWidth, nodeLabel, nodeName, saysState,
  statePrefix, textSizes,
} from './labels.js';
import { MISSING } from './media.js';
import { paintingLayers } from './plan-cache.js';

export const CONNECT_HANDLE_RADIUS = 6;
const TYPE_COLOURS = {
  note: '#f4d35e',
  prompt: '#7cc6fe',
  image: '#9be3b5',
  video: '#f6a6b2',
  audio: '#c3b1e1',
  file: '#d6d6d6',
};
const OTHER_COLOUR = '#d6d6d6';
// A node that stands for a request and shows no result: waiting for it, or failed. Its type's
// colour is a result's (an image's green), which it does not have.
const WAITING_COLOUR = '#cfd6e4';
const FAILED_COLOUR = '#f2a7a7';
export const SELECTED = '#4f7cff';
const BACKGROUND = '#f6f7fb';
const MISSING_INK = '#c0392b';
const TITLE_INK = '#1d2333';
const EDGE_INK = '#7d879c';
const EDGE_HOVER_INK = '#2f3850';
const SELECTED_HALO = 'rgba(79, 124, 255, 0.22)';
const TARGET_TINT = 'rgba(79, 124, 255, 0.08)';
// Arrowheads by level of detail (viewport units); the least detail draws plain lines.
const ARROWS = [null, { length: 7, width: 6 }, { length: 10, width: 9 }, { length: 11, width: 10 }];
// Above this many edges the least detail draws none: they would only grey the board.
const BLOCK_EDGE_LIMIT = 3000;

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

const WAITING_PIXEL = pixelOf(WAITING_COLOUR);
const FAILED_PIXEL = pixelOf(FAILED_COLOUR);

// 'failed' or 'waiting' for a node that stands for a request and shows no result of it, else
// null.
function nodeStanding(node) {
  const data = node.data;
  if (!data || typeof data !== 'object' || data.assetId) return null;
  return data.failed ? 'failed' : data.pending ? 'waiting' : null;
}

// The colour of a node's band: its type's, unless it stands for a request whose result it does
// not show (nodeStanding).
export function nodeColour(node) {
  const standing = nodeStanding(node);
  if (standing) return standing === 'failed' ? FAILED_COLOUR : WAITING_COLOUR;
  return Object.hasOwn(TYPE_COLOURS, node.type) ? TYPE_COLOURS[node.type] : OTHER_COLOUR;
}

function nodePixel(node) {
  const standing = nodeStanding(node);
  if (standing) return standing === 'failed' ? FAILED_PIXEL : WAITING_PIXEL;
  return TYPE_PIXELS.get(node.type) ?? OTHER_PIXEL;
}

export class Painter {
  constructor(view) {
    this.view = view;
    this.texts = new WeakMap(); // node -> its texts cut and wrapped to fit (measured())
    this.badges = new Map(); // a badge's text -> its width in BADGE_FONT
    this.labelled = new Set(); // nodes whose band cannot tell them, labelled this frame
    this.badgeBoxes = []; // the state badges drawn this frame ({x, y, width, height})
    this.badged = { names: [], key: '', version: 0 }; // the names beside badges in view
  }

  draw() {
    const view = this.view;
    const started = performance.now();
    const ctx = view.context;
    const ratio = window.devicePixelRatio || 1;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const layout = view.laidOut();
    const lod = layout && layout.entries.length ? layout.plan.nodes[0].lod : levelOfDetail(view.camera.zoom);
    if (!layout || lod > 0) this.drawGrid(ctx, lod);
    if (!layout) return;
    // Nodes a gesture or a preview moves are drawn last, above the others, and so are nodes an
    // edit adds before the host's answer; nodes it removes are drawn no more.
    const raised = [];
    if (view.preview.size || view.gesture) {
      for (const entry of layout.entries) {
        const shown = view.adjusted(entry);
        if (shown !== entry) raised.push(shown);
      }
    }
    const expected = view.expected();
    if (expected) raised.push(...expected.nodes);
    const gone = expected && expected.gone.size ? expected.gone : null;
    const byId = () => {
      if (!layout.ids) layout.ids = new Map(layout.entries.map((entry) => [entry.node.id, entry]));
      return layout.ids;
    };
    const moved = raised.length ? new Map(raised.map((entry) => [entry.node.id, entry])) : null;
    const lookup = (id) => (gone && gone.has(id) ? undefined : (moved && moved.get(id)) || byId().get(id));
    const skip = raised.length || gone ? new Set([...raised.map((entry) => entry.node.id), ...(gone || [])]) : null;
    this.labelled.clear();
    this.badgeBoxes.length = 0;
    if (lod >= 2) this.nameBadged(layout.entries, raised, skip);
    if (lod === 0) {
      this.drawBlocks(ctx, layout.entries, raised, skip);
    } else {
      if (!layout.layers) layout.layers = paintingLayers(layout.entries);
      for (const layer of layout.layers) this.drawNodes(ctx, this.onScreen(layer, skip), lod);
      if (raised.length) this.drawNodes(ctx, this.onScreen(raised, null), lod);
    }
    this.drawEdges(ctx, lookup, lod, expected);
    if (lod <= 1 || this.labelled.size) this.drawLabels(ctx, layout.entries, raised, lod, skip);
    this.drawConnecting(ctx, lookup, lod);
    this.drawSelectionBox(ctx);
    const elapsed = performance.now() - started;
    const current = view.planned && view.planned.scene === view.scene;
    if (!view.stats.firstFrameAt && current && layout.entries.length) {
      view.stats.firstFrameAt = performance.now();
      if (view.options.firstFrame) view.options.firstFrame();
    }
    view.stats.frames.push(elapsed);
    if (view.stats.frames.length > 600) view.stats.frames.shift();
    view.canvas.dataset.drawn = String(layout.entries.length);
  }

  // The entries whose boxes meet the viewport, with their boxes in viewport units.
  onScreen(entries, skip) {
    const view = this.view;
    const { x: cx, y: cy, zoom } = view.camera;
    const width = view.width;
    const height = view.height;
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
  drawBlocks(ctx, entries, raised, skip) {
    const view = this.view;
    const width = view.canvas.width;
    const height = view.canvas.height;
    if (!this.pixels || this.pixels.width !== width || this.pixels.height !== height) {
      this.pixels = ctx.createImageData(width, height);
      this.pixelWords = new Uint32Array(this.pixels.data.buffer);
    }
    const words = this.pixelWords;
    words.fill(BACKGROUND_PIXEL);
    const ratio = window.devicePixelRatio || 1;
    const zoom = view.camera.zoom * ratio;
    const cx = view.camera.x * ratio;
    const cy = view.camera.y * ratio;
    const selected = view.selected;
    const block = (entry) => {
      const { box, node } = entry;
      const left = cx + box.x * zoom;
      const top = cy + box.y * zoom;
      const x0 = Math.max(0, Math.floor(left));
      const y0 = Math.max(0, Math.floor(top));
      const x1 = Math.min(width, Math.max(Math.floor(left) + 1, Math.round(left + box.width * zoom)));
      const y1 = Math.min(height, Math.max(Math.floor(top) + 1, Math.round(top + box.height * zoom)));
      if (x0 >= x1 || y0 >= y1) return;
      const colour = selected.has(node.id) ? SELECTED_PIXEL : nodePixel(node);
      for (let y = y0; y < y1; y += 1) words.fill(colour, y * width + x0, y * width + x1);
    };
    for (const entry of entries) if (!skip || !skip.has(entry.node.id)) block(entry);
    for (const entry of raised) block(entry);
    ctx.putImageData(this.pixels, 0, 0);
  }

  drawGrid(ctx, lod) {
    const view = this.view;
    ctx.fillStyle = BACKGROUND;
    ctx.fillRect(0, 0, view.width, view.height);
    if (lod < 2) return;
    const step = 40 * view.camera.zoom;
    if (step < 12) return;
    ctx.fillStyle = '#d5d9e4';
    const startX = ((view.camera.x % step) + step) % step;
    const startY = ((view.camera.y % step) + step) % step;
    ctx.beginPath();
    for (let x = startX; x < view.width; x += step) {
      for (let y = startY; y < view.height; y += step) ctx.rect(x, y, 1.5, 1.5);
    }
    ctx.fill();
  }

  // Every edge in one path and its arrowheads in another, above the nodes; the edge under the
  // pointer and the selected one on their own, drawn last.
  drawEdges(ctx, lookup, lod, expected = null) {
    const view = this.view;
    let edges = view.plan ? view.plan.edges : [];
    if (expected && (expected.edges.length || expected.edgesGone.size)) {
      edges = edges.filter(({ edge }) => !expected.edgesGone.has(edge.id));
      for (const edge of expected.edges) edges.push({ edge });
    }
    if (!edges.length || (lod === 0 && edges.length > BLOCK_EDGE_LIMIT)) return;
    const camera = view.camera;
    const selectedId = view.selection && view.selection.kind === 'edge' ? view.selection.id : null;
    const hoverId = view.hover && view.hover.kind === 'edge' ? view.hover.id : null;
    const arrow = ARROWS[lod];
    const inset = arrow ? arrow.length * 0.6 : 0;
    let selected = null;
    let hovered = null;
    const lines = new Path2D();
    const heads = new Path2D();
    for (const { edge } of edges) {
      const from = lookup(edge.from.nodeId);
      const to = lookup(edge.to.nodeId);
      if (!from || !to) continue;
      const route = edgeRoute(boxOnScreen(camera, from.box), boxOnScreen(camera, to.box), inset);
      if (!this.routeOnScreen(route)) continue;
      if (edge.id === selectedId) selected = route;
      else if (edge.id === hoverId) hovered = route;
      else addRoute(lines, heads, route, arrow);
    }
    ctx.save();
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    strokeRoute(ctx, lines, heads, EDGE_INK, lod >= 2 ? 1.5 : 1);
    if (hovered) strokeRoute(ctx, ...routePaths(hovered, arrow), EDGE_HOVER_INK, 2.25);
    if (selected) {
      const [line, head] = routePaths(selected, arrow);
      ctx.strokeStyle = SELECTED_HALO;
      ctx.lineWidth = 8;
      ctx.stroke(line);
      strokeRoute(ctx, line, head, SELECTED, 2.5);
    }
    ctx.restore();
  }

  // Whether any of a route's curve can be on screen (it lies inside the box of its points).
  routeOnScreen(route) {
    const { start, c1, c2, end, tip } = route;
    const margin = 12;
    return Math.max(start.x, c1.x, c2.x, end.x, tip.x) >= -margin &&
      Math.min(start.x, c1.x, c2.x, end.x, tip.x) <= this.view.width + margin &&
      Math.max(start.y, c1.y, c2.y, end.y, tip.y) >= -margin &&
      Math.min(start.y, c1.y, c2.y, end.y, tip.y) <= this.view.height + margin;
  }

  // The titles of nodes too small to hold them, as labels centred on them, leaving out a plain
  // label that would cover one drawn already; from the middle level up, only the labels of the
  // nodes whose band cannot tell them (drawNodes), across their bands, covering no badge. A label
  // that says a state stands on a ground of its own, since it may run or move over a neighbour.
  drawLabels(ctx, entries, raised, lod, skip) {
    const view = this.view;
    let shown = this.onScreen(entries, skip);
    if (raised.length) shown.push(...this.onScreen(raised, null));
    if (lod >= 2) {
      const band = textSizes(view.camera.zoom).band;
      shown = shown.filter((item) => this.labelled.has(item.node));
      // In its band, level with a badge, a label moves up off a badge or a neighbour's label,
      // onto the ground just above the node, before it covers the node's text.
      for (const item of shown) {
        if (band > item.h || band < LABEL_HEIGHT) continue;
        item.y += Math.max(3, (band - BADGE_HEIGHT) / 2);
        item.h = LABEL_HEIGHT;
        item.rise = true;
      }
    }
    if (!shown.length) return;
    for (const item of shown) {
      const state = this.stateOf(item.node);
      item.label = nodeLabel(item.node, state);
      item.selected = view.selected.has(item.node.id);
      item.stated = saysState(state);
      item.keep = statePrefix(state).length;
    }
    const kept = chooseLabels(shown, undefined, view, lod >= 2 ? this.badgeBoxes : []);
    ctx.save();
    ctx.font = `500 ${LABEL_SIZE}px ${TITLE_FONT}`;
    // A label that says a state is cut in its middle, keeping the state and what tells it from
    // the labels near it that say one too.
    const stated = kept.filter((item) => item.stated);
    for (const item of kept) {
      const width = labelMaxWidth(item.w, item.stated) - 8;
      let middle = null;
      if (item.stated) {
        const others = stated.filter((other) => other !== item && near(item.box, other.box)).map((other) => other.label);
        middle = { keep: item.keep, others, key: others.join('\n') };
      }
      item.text = this.fitted(ctx, item.node, 'label', item.label, width, LABEL_SIZE, middle);
      const entry = this.measured(item.node).label;
      entry.textWidth ??= item.text ? ctx.measureText(item.text).width : 0;
      item.textWidth = entry.textWidth;
    }
    // Over the blocks of the least detail a label gets a pale ground (one path for all of them);
    // over the white cards of the next level it needs none. One that says a state has a framed
    // ground at every level.
    const grounds = new Path2D();
    const frames = new Path2D();
    for (const item of kept) {
      if (!item.text) continue;
      const { box } = item;
      const width = item.textWidth + 8;
      const x = box.x + box.width / 2 - width / 2;
      if (item.stated) roundRect(frames, x - 2, box.y, width + 4, box.height, 4);
      else if (lod === 0) grounds.rect(x, box.y, width, box.height);
    }
    ctx.fillStyle = 'rgba(246, 247, 251, 0.85)';
    ctx.fill(grounds);
    ctx.fillStyle = 'rgba(255, 255, 255, 0.94)';
    ctx.fill(frames);
    ctx.strokeStyle = '#c9cfdb';
    ctx.lineWidth = 1;
    ctx.stroke(frames);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillStyle = TITLE_INK;
    for (const item of kept) {
      if (item.text) ctx.fillText(item.text, item.box.x + item.box.width / 2, item.box.y + item.box.height / 2);
    }
    ctx.restore();
  }

  // While an edge is being drawn: its source, the node it would connect to with the point where
  // it would attach, and the edge itself; otherwise the connect handle of the node under the
  // pointer.
  drawConnecting(ctx, lookup, lod) {
    const view = this.view;
    const camera = view.camera;
    const gesture = view.gesture;
    if (gesture && gesture.kind === 'connect') {
      const from = lookup(gesture.nodeId);
      if (!from) return;
      const source = boxOnScreen(camera, from.box);
      const to = gesture.targetId ? lookup(gesture.targetId) : null;
      const arrow = ARROWS[Math.max(2, lod)];
      const inset = arrow.length * 0.6;
      ctx.save();
      ctx.strokeStyle = SELECTED;
      ctx.lineWidth = 1.5;
      ctx.setLineDash([4, 3]);
      ctx.stroke(roundedBox(source, lod));
      let route = null;
      if (to) {
        const target = boxOnScreen(camera, to.box);
        const outline = roundedBox(target, lod);
        ctx.fillStyle = TARGET_TINT;
        ctx.fill(outline);
        ctx.setLineDash([]);
        ctx.lineWidth = 2;
        ctx.stroke(outline);
        route = edgeRoute(source, target, inset);
      } else {
        route = straightRoute(borderPoint(source, gesture.pointer), gesture.pointer, inset);
      }
      if (route) {
        const [line, head] = routePaths(route, arrow);
        ctx.setLineDash([6, 4]);
        ctx.lineWidth = 2;
        ctx.stroke(line);
        ctx.setLineDash([]);
        ctx.fillStyle = SELECTED;
        ctx.fill(head);
        if (to) drawDot(ctx, route.tip, 4.5);
      }
      ctx.restore();
      return;
    }
    const hover = view.hover;
    if (gesture || lod < 2 || !hover || (hover.kind !== 'node' && hover.kind !== 'handle')) return;
    const entry = lookup(hover.id);
    if (!entry) return;
    const point = connectHandle(boxOnScreen(camera, entry.box));
    ctx.save();
    ctx.beginPath();
    ctx.arc(point.x, point.y, CONNECT_HANDLE_RADIUS, 0, Math.PI * 2);
    ctx.fillStyle = hover.kind === 'handle' ? SELECTED : '#ffffff';
    ctx.fill();
    ctx.strokeStyle = SELECTED;
    ctx.lineWidth = 1.5;
    ctx.stroke();
    if (hover.kind !== 'handle') {
      ctx.beginPath();
      ctx.arc(point.x, point.y, 2, 0, Math.PI * 2);
      ctx.fillStyle = SELECTED;
      ctx.fill();
    }
    ctx.restore();
  }

  // One layer of nodes (no two overlap) with some detail (a level of 1 or more), on screen, one
  // path per style. From the middle level up a node holds its title in its band and its text or
  // picture below, in sizes that follow the zoom (labels.js).
  drawNodes(ctx, shown, lod) {
    const view = this.view;
    if (!shown.length) return;
    const sizes = textSizes(view.camera.zoom);
    const bands = new Map(); // colour -> Path2D
    const band = (colour) => {
      let path = bands.get(colour);
      if (!path) bands.set(colour, (path = new Path2D()));
      return path;
    };
    const selected = [];
    const radius = lod >= 2 ? 8 : 2;
    const bodies = new Path2D();
    for (const item of shown) {
      if (view.selected.has(item.node.id)) selected.push(item);
      roundRect(bodies, item.x, item.y, item.w, item.h, radius);
      item.band = Math.min(item.h, lod >= 2 ? sizes.band : 5);
      band(nodeColour(item.node)).rect(item.x + 1, item.y + 1, Math.max(0, item.w - 2), Math.max(0, item.band - 1));
    }
    ctx.fillStyle = '#ffffff';
    ctx.fill(bodies);
    ctx.strokeStyle = '#c9cfdb';
    ctx.lineWidth = 1;
    ctx.stroke(bodies);
    fillPaths(ctx, bands);
    if (lod >= 1) this.drawPictures(ctx, shown, lod);
    if (lod >= 2) {
      ctx.fillStyle = TITLE_INK;
      ctx.font = `600 ${sizes.title}px ${TITLE_FONT}`;
      ctx.textBaseline = 'middle';
      for (const item of shown) {
        const title = this.bandTitle(ctx, item, sizes);
        if (title) ctx.fillText(title, item.x + sizes.padding, item.y + item.band / 2 + 0.5);
      }
      for (const item of shown) this.drawBody(ctx, item.node, item.x, item.y + item.band, item.w, item.h - item.band, sizes);
    }
    // A node whose asset is gone is outlined in red at every level that draws titles.
    if (lod >= 2 && view.options.media) {
      const missing = new Path2D();
      let any = false;
      for (const item of shown) {
        if (view.options.media(item.node) !== MISSING) continue;
        roundRect(missing, item.x, item.y, item.w, item.h, radius);
        any = true;
      }
      if (any) {
        ctx.strokeStyle = MISSING_INK;
        ctx.lineWidth = 2;
        ctx.setLineDash([6, 4]);
        ctx.stroke(missing);
        ctx.setLineDash([]);
        ctx.lineWidth = 1;
      }
    }
    if (lod >= 2 && view.options.decorate) {
      for (const item of shown) view.options.decorate(ctx, item, lod);
    }
    if (selected.length) {
      const outline = new Path2D();
      for (const item of selected) roundRect(outline, item.x, item.y, item.w, item.h, radius);
      ctx.strokeStyle = SELECTED;
      ctx.lineWidth = 2.5;
      ctx.stroke(outline);
      ctx.lineWidth = 1;
      // The one node selected has its resize handle, while it is shown large enough for one.
      const handle = selected.length === 1 && view.selected.size === 1
        ? resizeHandle({ x: selected[0].x, y: selected[0].y, width: selected[0].w, height: selected[0].h }) : null;
      if (handle) {
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(handle.x, handle.y, handle.width, handle.height);
        ctx.strokeStyle = SELECTED;
        ctx.lineWidth = 1.5;
        ctx.strokeRect(handle.x, handle.y, handle.width, handle.height);
        ctx.lineWidth = 1;
      }
    }
  }

  // At the low level of detail a picture node shows its picture (a thumbnail over its whole
  // box, under its label); from the middle level up the body draws it under the title.
  drawPictures(ctx, shown, lod) {
    const media = this.view.options.media;
    if (lod !== 1 || !media) return;
    for (const item of shown) {
      if (item.node.type !== 'image' && item.node.type !== 'video') continue;
      const picture = media(item.node);
      if (!picture || picture === MISSING) continue;
      const top = item.y + item.band;
      const height = item.h - item.band;
      if (height < 4 || item.w < 4) continue;
      const scale = Math.min(item.w / picture.width, height / picture.height);
      const w = picture.width * scale;
      const h = picture.height * scale;
      try {
        ctx.drawImage(picture, item.x + (item.w - w) / 2, top + (height - h) / 2, w, h);
      } catch {
        // A picture that cannot be drawn leaves the card plain.
      }
    }
  }

  // The box a drag on empty canvas draws.
  drawSelectionBox(ctx) {
    const gesture = this.view.gesture;
    if (!gesture || gesture.kind !== 'box' || !gesture.moved) return;
    const x = Math.min(gesture.start.x, gesture.pointer.x);
    const y = Math.min(gesture.start.y, gesture.pointer.y);
    const w = Math.abs(gesture.pointer.x - gesture.start.x);
    const h = Math.abs(gesture.pointer.y - gesture.start.y);
    ctx.save();
    ctx.fillStyle = 'rgba(79, 124, 255, 0.08)';
    ctx.fillRect(x, y, w, h);
    ctx.strokeStyle = SELECTED;
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 3]);
    ctx.strokeRect(x + 0.5, y + 0.5, w, h);
    ctx.restore();
  }

  // What a node's band says, in the title's font (set on `ctx`), up to its state badge where it
  // shows one (see labels.js), which joins this frame's badges; a node whose band cannot tell it
  // joins this frame's labelled.
  bandTitle(ctx, item, sizes) {
    const node = item.node;
    const state = this.stateOf(node);
    const badge = this.view.options.decorate ? this.badgeAt(ctx, item, state) : null;
    if (badge) this.badgeBoxes.push(badge);
    if (item.band < sizes.title) {
      if (saysState(state)) this.labelled.add(node);
      return '';
    }
    const right = badge === null ? item.x + item.w - sizes.padding : badge.x - BADGE_GAP;
    const room = Math.round(right - item.x - sizes.padding);
    const kept = this.measured(node);
    const others = badge === null ? [] : this.badged.names;
    const key = [room, sizes.title, badge !== null && this.badged.version, node.title, node.type, state && state.state].join('|');
    if (!kept.band || kept.band.key !== key) {
      const measure = (text) => ctx.measureText(text).width;
      kept.band = { key, ...bandTitle(node, state, room, badge !== null, measure, others) };
    }
    if (kept.band.label) this.labelled.add(node);
    return kept.band.text;
  }

  // Gathers the names of the nodes in view that show a state badge, which a title cut before
  // its badge must still be told from (see labels.js); a new version when they change.
  nameBadged(entries, raised, skip) {
    const names = [];
    if (this.view.options.decorate) {
      const shown = this.onScreen(entries, skip);
      if (raised.length) shown.push(...this.onScreen(raised, null));
      for (const { node } of shown) {
        const state = this.stateOf(node);
        if (badgeText(state)) names.push(nodeName(node, state));
      }
    }
    const key = names.join('\n');
    if (key !== this.badged.key) this.badged = { names, key, version: this.badged.version + 1 };
  }

  // The box of the state badge of a node shown as `item` (see labels.js), or null.
  badgeAt(ctx, item, state) {
    const text = badgeText(state);
    if (!text) return null;
    let width = this.badges.get(text);
    if (width === undefined) {
      const font = ctx.font;
      ctx.font = BADGE_FONT;
      width = ctx.measureText(text).width;
      ctx.font = font;
      this.badges.set(text, width);
    }
    return badgeBox(item, item.band, width);
  }

  // The state the node shows (see the view's `state` option), or null.
  stateOf(node) {
    const state = this.view.options.state;
    return state ? state(node) : null;
  }

  // Texts measured once per node, font and width: its title cut to fit (in its band, or as a
  // label) and the lines of its body.
  measured(node) {
    let kept = this.texts.get(node);
    if (!kept) this.texts.set(node, (kept = {}));
    return kept;
  }

  // `text` cut with an ellipsis to `width` in the context's font (`size`, the font's size,
  // tells fonts apart), kept under `slot`: at its end, or, given `middle` ({keep, others, key}:
  // see cutMiddle in labels.js, `key` tells the `others` apart), in its middle.
  fitted(ctx, node, slot, text, width, size, middle = null) {
    const kept = this.measured(node);
    const rounded = Math.round(width);
    const entry = kept[slot];
    const key = middle ? `${middle.keep}|${middle.key}` : null;
    if (entry && entry.width === rounded && entry.size === size && entry.source === text && entry.key === key) {
      return entry.text;
    }
    const measure = (shown) => ctx.measureText(shown).width;
    const cut = middle ? cutMiddle(text, width, measure, middle) || cutEnd(text, width, measure) : clipText(ctx, text, width);
    kept[slot] = { width: rounded, size, source: text, key, text: cut };
    return kept[slot].text;
  }

  wrappedBody(ctx, node, text, width, size) {
    const kept = this.measured(node);
    const key = Math.round(width) * 1000 + size;
    if (kept.bodyKey !== key || kept.body !== text) {
      kept.bodyKey = key;
      kept.body = text;
      kept.lines = wrapText(ctx, text, width);
    }
    return kept.lines;
  }

  drawBody(ctx, node, x, y, width, height, sizes) {
    const view = this.view;
    if (height < 12) return;
    const media = view.options.media ? view.options.media(node) : null;
    if (media === MISSING) {
      drawMissing(ctx, node, x, y, width, height);
      return;
    }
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
    const { body, line, padding } = sizes;
    const top = y + padding * 0.8;
    const room = Math.floor((y + height - padding * 0.5 - top) / line);
    if (room < 1) return;
    ctx.fillStyle = '#4a5168';
    ctx.font = `${body}px ${TITLE_FONT}`;
    ctx.textBaseline = 'top';
    const lines = this.wrappedBody(ctx, node, String(text), width - 2 * padding, body);
    for (let i = 0; i < Math.min(room, lines.length); i += 1) {
      // The last line that fits says when more is left.
      const shown = i === room - 1 && lines.length > room ? clipText(ctx, `${lines[i]}…`, width - 2 * padding, true) : lines[i];
      ctx.fillText(shown, x + padding, top + i * line);
    }
  }
}

// Whether two labels lie near enough to be read together: less than a label's widest apart
// across, and within the rows a label may move.
function near(a, b) {
  return Math.abs(a.x + a.width / 2 - b.x - b.width / 2) < (a.width + b.width) / 2 + STATED_LABEL_MIN_WIDTH &&
    Math.abs(a.y - b.y) <= (2 * STACK_ROWS + 1) * a.height;
}

function addRoute(lines, heads, route, arrow) {
  lines.moveTo(route.start.x, route.start.y);
  lines.bezierCurveTo(route.c1.x, route.c1.y, route.c2.x, route.c2.y, route.end.x, route.end.y);
  if (!arrow) return;
  const [tip, left, right] = arrowHead(route.tip, route.direction, arrow.length, arrow.width);
  heads.moveTo(tip.x, tip.y);
  heads.lineTo(left.x, left.y);
  heads.lineTo(right.x, right.y);
  heads.closePath();
}

function routePaths(route, arrow) {
  const line = new Path2D();
  const head = new Path2D();
  addRoute(line, head, route, arrow);
  return [line, head];
}

function strokeRoute(ctx, line, head, colour, width) {
  ctx.strokeStyle = colour;
  ctx.lineWidth = width;
  ctx.stroke(line);
  ctx.fillStyle = colour;
  ctx.fill(head);
}

function roundedBox(box, lod) {
  const path = new Path2D();
  roundRect(path, box.x, box.y, box.width, box.height, lod >= 2 ? 8 : 2);
  return path;
}

// The point where an edge will attach: a dot in the accent colour with a white ring.
function drawDot(ctx, point, radius) {
  ctx.beginPath();
  ctx.arc(point.x, point.y, radius + 2, 0, Math.PI * 2);
  ctx.fillStyle = '#ffffff';
  ctx.fill();
  ctx.beginPath();
  ctx.arc(point.x, point.y, radius, 0, Math.PI * 2);
  ctx.fillStyle = SELECTED;
  ctx.fill();
}

function fillPaths(ctx, byColour) {
  for (const [colour, path] of byColour) {
    ctx.fillStyle = colour;
    ctx.fill(path);
  }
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

// The text cut with an ellipsis to `maxWidth`; empty when no room is left. `ending`: the text
// already ends with its ellipsis, which stays.
function clipText(ctx, text, maxWidth, ending = false) {
  if (maxWidth <= 8) return '';
  if (ctx.measureText(text).width <= maxWidth) return text;
  const base = ending ? text.slice(0, -1) : text;
  // The longest start of the text that fits with the ellipsis, found by halving.
  let low = 1;
  let high = base.length;
  while (low < high) {
    const middle = Math.ceil((low + high) / 2);
    if (ctx.measureText(`${base.slice(0, middle)}…`).width <= maxWidth) low = middle;
    else high = middle - 1;
  }
  return `${base.slice(0, low)}…`;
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

// The body of a node whose asset is gone: a pale red hatch with what is missing.
function drawMissing(ctx, node, x, y, width, height) {
  ctx.save();
  ctx.beginPath();
  ctx.rect(x + 1, y, Math.max(0, width - 2), Math.max(0, height - 1));
  ctx.clip();
  ctx.fillStyle = '#fdecea';
  ctx.fillRect(x, y, width, height);
  ctx.strokeStyle = 'rgba(192, 57, 43, 0.18)';
  ctx.lineWidth = 6;
  ctx.beginPath();
  for (let offset = -height; offset < width; offset += 18) {
    ctx.moveTo(x + offset, y + height);
    ctx.lineTo(x + offset + height, y);
  }
  ctx.stroke();
  ctx.fillStyle = MISSING_INK;
  ctx.textBaseline = 'middle';
  ctx.textAlign = 'center';
  ctx.font = '600 13px system-ui, sans-serif';
  ctx.fillText('File missing', x + width / 2, y + height / 2 - 9, Math.max(1, width - 16));
  const data = node.data && typeof node.data === 'object' ? node.data : {};
  ctx.font = '12px system-ui, sans-serif';
  ctx.fillText(clipText(ctx, String(data.name || data.assetId || ''), width - 20), x + width / 2, y + height / 2 + 10);
  ctx.restore();
}
