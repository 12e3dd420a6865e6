// The asset browser: `assets.query` by kind, scope, project and name, page by page, with
// thumbnails from the asset scheme. A click on a thumbnail previews the asset in the browser
// itself: a picture large, a video or a sound in a player (the inspector's road: the file
// fetched through the asset scheme).
import { assets, projects } from '../lib/api.js';
import { busy, choose, errorLine, h, replace, reportError, toast } from '../lib/dom.js';
import { formatBytes, formatDate } from '../lib/format.js';
import { readBase64 } from '../canvas/editor.js';
import { assetSource, playableSource } from '../canvas/media.js';

const PAGE = 24;

// How an asset is previewed: 'image', 'video', 'audio', or null (no preview).
export function previewType(asset) {
  const kind = `${asset.kind} ${asset.mime}`;
  if (/video/.test(kind)) return 'video';
  if (/image/.test(kind)) return 'image';
  if (/audio/.test(kind)) return 'audio';
  return null;
}

export class AssetsView {
  constructor(workbench) {
    this.workbench = workbench;
    this.offset = 0;
    this.errors = errorLine();
    this.search = h('input', { type: 'search', name: 'query', placeholder: 'Search by name' });
    this.kind = h('select', { name: 'kind' },
      [['', 'All kinds'], ['image', 'Images'], ['video', 'Videos'], ['audio', 'Audio'], ['text', 'Text'], ['file', 'Files']]
        .map(([value, label]) => h('option', { value }, label)));
    this.scope = h('select', { name: 'scope' },
      [['', 'Everywhere'], ['project', 'Open project'], ['global', 'Not in a project']]
        .map(([value, label]) => h('option', { value }, label)));
    this.grid = h('div.asset-grid');
    this.pager = h('div.pager');
    const form = h('form.filters', {
      onsubmit: (event) => {
        event.preventDefault();
        this.offset = 0;
        this.refresh();
      },
    }, this.search, this.kind, this.scope, h('button', { type: 'submit' }, 'Search'),
    h('label.button', {}, 'Import files', h('input.hidden-file', { type: 'file', multiple: true, onchange: (event) => this.importFiles(event.target.files) })));
    for (const select of [this.kind, this.scope]) select.addEventListener('change', () => { this.offset = 0; this.refresh(); });
    this.element = h('div.view.assets-view', h('section.panel', h('h2', {}, 'Assets'), form, this.errors, this.grid, this.pager));
  }

  shown() {
    this.refresh();
  }

  query() {
    const query = { offset: this.offset, limit: PAGE };
    if (this.search.value.trim()) query.query = this.search.value.trim();
    if (this.kind.value) query.kind = this.kind.value;
    if (this.scope.value === 'project') {
      const record = this.workbench.currentProject();
      if (record) query.projectId = record.id;
      query.scope = 'project';
    } else if (this.scope.value === 'global') {
      query.scope = 'global';
    }
    return query;
  }

  async refresh() {
    await busy(null, 'Assets', this.errors, async () => {
      const page = await assets.query(this.query());
      this.render(page);
    });
  }

  render(page) {
    if (!page.items.length) replace(this.grid, h('p.empty', {}, 'No assets match.'));
    else replace(this.grid, page.items.map((asset) => this.card(asset)));
    const previous = h('button', { disabled: page.offset === 0, onclick: () => { this.offset = Math.max(0, page.offset - PAGE); this.refresh(); } }, '‹ Previous');
    const next = h('button', { disabled: !page.hasMore, onclick: () => { this.offset = page.offset + PAGE; this.refresh(); } }, 'Next ›');
    const last = page.offset + page.items.length;
    replace(this.pager, previous, h('span', {}, page.total ? `${page.offset + 1}–${last} of ${page.total}` : '0 assets'), next);
  }

  card(asset) {
    const thumb = h('div.thumb', {}, h('span.kind-badge', {}, asset.kind));
    // A video shows a frame that the host extracts, as on the canvas: the webview's player
    // would have to fetch the whole file for it.
    const type = previewType(asset);
    if (type === 'video') {
      assets.readVideoFrame(asset.id).then((frame) => {
        thumb.replaceChildren(h('img', { src: `data:${frame.mime};base64,${frame.base64}`, alt: asset.name }),
          h('span.play-badge', { title: 'Play' }, '▶'));
      }).catch(() => {});
    } else if (type === 'image') {
      assetSource(asset.id).then((src) => {
        thumb.replaceChildren(h('img', { src, alt: asset.name, loading: 'lazy' }));
      }).catch(() => {});
    } else if (type === 'audio') {
      thumb.replaceChildren(h('div.audio-tile', {}, h('span.note-mark', { 'aria-hidden': 'true' }, '♪'),
        h('span.play-badge', { title: 'Play' }, '▶')));
    }
    if (type) {
      thumb.classList.add('previewable');
      thumb.tabIndex = 0;
      thumb.title = type === 'image' ? 'Show large' : 'Play';
      thumb.setAttribute('role', 'button');
      thumb.addEventListener('click', () => this.preview(asset, type));
      thumb.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          this.preview(asset, type);
        }
      });
    }
    const errors = errorLine();
    const add = h('button', { onclick: () => busy(add, 'Add to canvas', errors, () => this.workbench.placeAsset(asset)) }, 'Add to canvas');
    const remove = h('button.danger', { onclick: () => busy(remove, 'Delete asset', errors, () => this.remove(asset)) }, 'Delete');
    return h('article.asset-card', { dataset: { assetId: asset.id } }, thumb,
      h('h3', { title: asset.name }, asset.name),
      h('p.meta', {}, `${asset.mime} · ${formatBytes(asset.size)}${asset.width ? ` · ${asset.width}×${asset.height}` : ''}`),
      h('p.meta', {}, formatDate(asset.createdAt)),
      h('div.actions', add, remove), errors);
  }

  // Shows the asset over the browser: the picture large, a video or a sound in its player.
  // Esc, the close button or a click beside it closes it.
  preview(asset, type) {
    this.closePreview();
    const media = h('div.preview-media', {}, h('p.muted', {}, 'Loading…'));
    const close = h('button', { onclick: () => this.closePreview(), title: 'Close (Esc)' }, 'Close');
    const errors = errorLine();
    const add = h('button', { onclick: () => busy(add, 'Add to canvas', errors, () => this.workbench.placeAsset(asset).then(() => this.closePreview())) }, 'Add to canvas');
    const overlay = h('div.asset-preview', { role: 'dialog', 'aria-label': asset.name, dataset: { assetId: asset.id, type } },
      h('div.preview-box', {},
        h('div.preview-head', {}, h('h3', { title: asset.name }, asset.name), add, close),
        media, errors));
    overlay.addEventListener('click', (event) => { if (event.target === overlay) this.closePreview(); });
    const escape = (event) => {
      if (event.key === 'Escape') this.closePreview();
    };
    document.addEventListener('keydown', escape);
    this.previewing = { overlay, escape };
    document.body.append(overlay);
    close.focus();
    (type === 'image' ? assetSource(asset.id) : playableSource(asset.id)).then((src) => {
      if (this.previewing?.overlay !== overlay) return;
      const player = type === 'image' ? h('img', { src, alt: asset.name })
        : type === 'video' ? h('video', { src, controls: true, autoplay: true })
          : h('audio', { src, controls: true, autoplay: true });
      media.replaceChildren(player);
    }).catch((error) => {
      if (/media_too_large_to_play/.test(String(error))) {
        media.replaceChildren(h('p.error-line', {}, 'This file is too large to play here (over 1 GB).'));
      } else {
        media.replaceChildren();
        reportError('Preview', error, errors);
      }
    });
  }

  closePreview() {
    const previewing = this.previewing;
    if (!previewing) return;
    this.previewing = null;
    document.removeEventListener('keydown', previewing.escape);
    // A player taken off the page stops.
    for (const player of previewing.overlay.querySelectorAll('video, audio')) player.pause();
    previewing.overlay.remove();
  }

  // Deletes an asset once the user has seen which canvases show it.
  async remove(asset) {
    const users = await this.projectsShowing(asset.id);
    const list = users.map((name) => `“${name}”`).join(', ');
    const choice = await choose({
      title: `Delete “${asset.name}” for good?`,
      message: users.length
        ? `It is on the canvas of ${users.length === 1 ? 'the project' : `${users.length} projects`} ${list}; there it will be drawn as a missing file.`
        : 'No saved canvas shows it.',
      choices: [
        { label: 'Delete', value: 'delete', kind: 'danger.primary' },
        { label: 'Cancel', value: 'cancel', focus: true },
      ],
      cancel: 'cancel',
    });
    if (choice !== 'delete') return;
    await assets.delete(asset.id);
    this.workbench.assetDeleted(asset.id);
    toast(`Deleted ${asset.name}`);
    await this.refresh();
  }

  // The names of the projects whose stored canvas has a node of the asset, and of the open one
  // when its unsaved canvas has one.
  async projectsShowing(assetId) {
    const uses = (scene) => !!scene && Array.isArray(scene.nodes) && scene.nodes.some((node) =>
      node && node.data && typeof node.data === 'object' && node.data.assetId === assetId);
    const names = [];
    for (const record of await projects.list()) {
      const document = record.document && typeof record.document === 'object' ? record.document : {};
      if (uses(document.canvasScene)) names.push(document.title || record.name);
    }
    const open = this.workbench.openCanvas();
    if (open && open.dirty && uses(open.scene) && !names.includes(open.title)) names.push(`${open.title} (unsaved)`);
    return names;
  }

  async importFiles(files) {
    const record = this.workbench.currentProject();
    for (const file of Array.from(files)) {
      try {
        const payload = { name: file.name, mime: file.type || 'application/octet-stream', base64: await readBase64(file) };
        if (record) payload.projectId = record.id;
        await assets.import(payload);
        toast(`Imported ${file.name}`);
      } catch (error) {
        reportError(`Import of ${file.name}`, error, this.errors);
      }
    }
    await this.refresh();
  }
}
