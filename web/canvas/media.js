// Pictures of media nodes: images load from the asset scheme, videos show a frame that the
// host extracts. Each asset is asked for once; `changed` is called when one becomes drawable or
// turns out to be missing (deleted from the assets, or its file gone).
import { assets } from '../lib/api.js';
import { assetUrl } from '../lib/format.js';

// What the cache answers for a node whose asset is gone.
export const MISSING = 'missing';

const resolved = new Map(); // asset id -> promise of {path, mime, name, size}

export function resolveAsset(assetId) {
  if (!resolved.has(assetId)) {
    const request = assets.resolvePath(assetId);
    request.catch(() => resolved.delete(assetId));
    resolved.set(assetId, request);
  }
  return resolved.get(assetId);
}

export async function assetSource(assetId) {
  const { path } = await resolveAsset(assetId);
  return assetUrl(path);
}

// Media elements of this webview do not stream from the asset scheme (its media player takes
// only the protocols it knows), while the same bytes play from a blob: URL. So a player gets the
// file fetched through the scheme, as an object URL; the last few are kept for players shown
// again, the older ones released.
const PLAYABLE_KEPT = 4;
const PLAYABLE_MAX_BYTES = 1024 ** 3;
const playable = new Map(); // asset id -> promise of an object URL, oldest first

function release(assetId) {
  const url = playable.get(assetId);
  playable.delete(assetId);
  if (url) url.then((href) => URL.revokeObjectURL(href), () => {});
}

export function playableSource(assetId) {
  let url = playable.get(assetId);
  if (url) {
    playable.delete(assetId);
    playable.set(assetId, url);
    return url;
  }
  url = (async () => {
    const { path, size } = await resolveAsset(assetId);
    if (Number(size) > PLAYABLE_MAX_BYTES) throw new Error('media_too_large_to_play');
    const response = await fetch(assetUrl(path));
    if (!response.ok) throw new Error(`asset_read_failed:${response.status}`);
    return URL.createObjectURL(await response.blob());
  })();
  url.catch(() => { if (playable.get(assetId) === url) playable.delete(assetId); });
  playable.set(assetId, url);
  while (playable.size > PLAYABLE_KEPT) release(playable.keys().next().value);
  return url;
}

// Whether a failure says that the asset is not there (rather than that it could not be read
// now).
export function isMissing(error) {
  return /asset_not_found|asset_path_missing/.test(String(error && error.message ? error.message : error));
}

export class MediaCache {
  constructor(changed) {
    this.changed = changed;
    this.entries = new Map(); // asset id -> {image, ready, missing}
  }

  // A drawable image for the node; MISSING when its asset is gone; null while it loads (or when
  // it has no picture).
  drawable(node) {
    const data = node.data && typeof node.data === 'object' ? node.data : null;
    if (!data || typeof data.assetId !== 'string' || !data.assetId) return null;
    const pictured = node.type === 'image' || node.type === 'video';
    let entry = this.entries.get(data.assetId);
    if (!entry) {
      entry = { image: pictured ? new Image() : null, ready: false, missing: false };
      this.entries.set(data.assetId, entry);
      const gone = () => {
        entry.missing = true;
        this.changed();
      };
      if (entry.image) {
        entry.image.addEventListener('load', () => {
          entry.ready = true;
          this.changed();
        });
        entry.image.addEventListener('error', gone);
      }
      this.load(node.type, data.assetId, entry).catch((error) => {
        if (isMissing(error)) gone();
      });
    }
    if (entry.missing) return MISSING;
    return entry.ready ? entry.image : null;
  }

  async load(type, assetId, entry) {
    if (type === 'video') {
      await resolveAsset(assetId);
      const frame = await assets.readVideoFrame(assetId);
      entry.image.src = `data:${frame.mime};base64,${frame.base64}`;
    } else if (entry.image) {
      entry.image.src = await assetSource(assetId);
    } else {
      await resolveAsset(assetId);
    }
  }

  // Looks again at an asset (after it was deleted or replaced).
  forget(assetId) {
    this.entries.delete(assetId);
    resolved.delete(assetId);
    release(assetId);
    this.changed();
  }
}
