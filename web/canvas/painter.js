// The painter of the canvas view: draws the plan on screen under the view's camera, with the
// moves and resizes of gestures in progress. Drawing is batched: the nodes of a plan are sorted
// into layers in which no two overlap (each node lies above every earlier node it overlaps),
// and each layer is drawn with one path per style; nothing outside the viewport is drawn.
import { centre, edgeBend, levelOfDetail, toScreen } from './geometry.js';
import { MISSING } from './media.js';
import { paintingLayers } from './plan-cache.js';

export const HANDLE = 10;
const TYPE_COLOURS = {
  note: '#f4d35e',
  prompt: '#7cc6fe',
  image: '#9be3b5',
  video: '#f6a6b2',
  audio: '#c3b1e1',
  file: '#d6d6d6',
};
const OTHER_COLOUR = '#d6d6d6';
export const SELECTED = '#4f7cff';
const BACKGROUND = '#f6f7fb';
const MISSING_INK = '#c0392b';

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

export class Painter {
  constructor(view) {
    this.view = view;
    this.texts = new WeakMap(); // node -> {width, title, lines} cut to fit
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
    // Nodes a gesture or a preview moves are drawn last, above the others.
    const raised = [];
    if (view.preview.size || view.gesture) {
      for (const entry of layout.entries) {
        const shown = view.adjusted(entry);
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
    if (view.gesture && view.gesture.kind === 'connect') {
      const from = lookup(view.gesture.nodeId);
      if (from) {
        ctx.strokeStyle = SELECTED;
        ctx.setLineDash([6, 4]);
        ctx.beginPath();
        const a = toScreen(view.camera, centre(from.box));
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(view.gesture.pointer.x, view.gesture.pointer.y);
        ctx.stroke();
        ctx.setLineDash([]);
      }
    }
    const elapsed = performance.now() - started;
    const current = view.planned && view.planned.scene === view.scene;
    if (!view.stats.firstFrameAt && current && layout.entries.length) view.stats.firstFrameAt = performance.now();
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
  drawBlocks(ctx, entries, raised) {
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
    const selectedId = view.selection && view.selection.kind === 'node' ? view.selection.id : null;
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

  // Every edge in one path and its arrow dots in another; the selected edge on its own.
  drawEdges(ctx, lookup) {
    const view = this.view;
    const selectedId = view.selection && view.selection.kind === 'edge' ? view.selection.id : null;
    let selected = null;
    const lines = new Path2D();
    const dots = new Path2D();
    for (const { edge } of view.plan.edges) {
      const from = lookup(edge.from.nodeId);
      const to = lookup(edge.to.nodeId);
      if (!from || !to) continue;
      const a = toScreen(view.camera, centre(from.box));
      const b = toScreen(view.camera, centre(to.box));
      const bend = edgeBend(a, b);
      // The curve lies inside the box of its four control points.
      if (Math.max(a.x + bend, b.x) < -3 || Math.min(a.x, b.x - bend) > view.width + 3 ||
          Math.max(a.y, b.y) < -3 || Math.min(a.y, b.y) > view.height + 3) continue;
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
    const view = this.view;
    if (!shown.length) return;
    const selectedId = view.selection && view.selection.kind === 'node' ? view.selection.id : null;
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
