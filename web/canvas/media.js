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
    this.changed();
  }
}
