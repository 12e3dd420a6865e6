// The side panels beside a canvas (the inspector, the generation panel) give way to it: each can
// be collapsed to a narrow rail and opened again, and while a person has not chosen, they
// collapse by themselves, one after the other, when the canvas would otherwise be left too
// narrow (a small window). A person's choice is kept for the kind of window it was made in.
import { h } from '../lib/dom.js';

// The least width (viewport units) the canvas keeps before panels that nobody opened give way.
export const MIN_CANVAS_WIDTH = 720;
// The width of a collapsed panel's rail.
export const RAIL_WIDTH = 34;

// Which panels are open, by name: `panels` ({name, width, choice}: its open width, and true or
// false when a person opened or closed it, null when not) in the order they give way;
// `canvasWidth` the canvas's width with every panel open. A panel with a choice keeps it; the
// others are open while the canvas keeps `minCanvas`, and collapse in order as long as it would
// not.
export function openPanels(canvasWidth, panels, { minCanvas = MIN_CANVAS_WIDTH, rail = RAIL_WIDTH } = {}) {
  const open = new Map();
  let canvas = canvasWidth;
  for (const panel of panels) {
    const isOpen = panel.choice !== null && panel.choice !== undefined ? !!panel.choice : true;
    open.set(panel.name, isOpen);
    if (!isOpen) canvas += panel.width - rail;
  }
  for (const panel of panels) {
    if (canvas >= minCanvas) break;
    if (panel.choice !== null && panel.choice !== undefined) continue;
    open.set(panel.name, false);
    canvas += panel.width - rail;
  }
  return open;
}

function remembered(key) {
  try {
    const value = localStorage.getItem(key);
    return value === 'open' ? true : value === 'closed' ? false : null;
  } catch {
    return null;
  }
}

function remember(key, open) {
  try {
    localStorage.setItem(key, open ? 'open' : 'closed');
  } catch {
    // Without local storage the choice lasts as long as the page.
  }
}

// One side panel: `content` (the panel's element, `width` wide when open) in a holder with a
// button that collapses it, and a rail that opens it again.
export class SidePanel {
  constructor(name, label, content, width) {
    this.name = name;
    this.label = label;
    this.content = content;
    this.width = width;
    this.choice = remembered(this.storageKey);
    this.open = true;
    this.hide = h('button.panel-hide', {
      title: `Hide the ${label.toLowerCase()} panel`, onclick: () => this.choose(false),
    }, '›');
    this.rail = h('button.panel-rail', {
      title: `Show the ${label.toLowerCase()} panel`, onclick: () => this.choose(true),
    }, h('span', {}, '‹'), h('span.panel-rail-label', {}, label));
    this.element = h('div.side-panel', { dataset: { panel: name, open: 'true' } }, this.hide, content, this.rail);
    this.element.pelmPanel = this;
    this.layout = null;
  }

  get storageKey() {
    return `pelm.panels.${document.body.dataset.window || 'workbench'}.${this.name}`;
  }

  choose(open) {
    this.choice = open;
    remember(this.storageKey, open);
    if (this.layout) this.layout.update();
    else this.show(open);
  }

  // Drops the person's choice: the panel gives way by itself again.
  forget() {
    this.choice = null;
    try {
      localStorage.removeItem(this.storageKey);
    } catch {
      // Nothing was kept.
    }
    if (this.layout) this.layout.update();
  }

  show(open) {
    if (this.open === open) return;
    this.open = open;
    this.element.dataset.open = String(open);
    this.element.classList.toggle('collapsed', !open);
  }
}

// The panels beside one canvas (`stage`, the element the canvas fills), in the order they give
// way; laid out again whenever the stage changes size.
export class PanelLayout {
  constructor(stage, { minCanvas = MIN_CANVAS_WIDTH } = {}) {
    this.stage = stage;
    this.minCanvas = minCanvas;
    this.panels = [];
    this.observer = new ResizeObserver(() => this.update());
    this.observer.observe(stage);
  }

  // Adds a panel; `first` makes it give way before the others.
  add(panel, { first = false } = {}) {
    panel.layout = this;
    if (first) this.panels.unshift(panel);
    else this.panels.push(panel);
    this.update();
  }

  update() {
    const stage = this.stage.getBoundingClientRect().width;
    // A hidden canvas (another view shown) has no width to go by.
    if (stage <= 0) return;
    // The canvas's width were every panel open.
    let canvasWidth = stage;
    for (const panel of this.panels) if (!panel.open) canvasWidth -= panel.width - RAIL_WIDTH;
    const open = openPanels(canvasWidth, this.panels, { minCanvas: this.minCanvas });
    for (const panel of this.panels) panel.show(open.get(panel.name));
  }
}
