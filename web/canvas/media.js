// Pictures of media nodes: images load from the asset scheme, videos show a frame that the
// host extracts. Each asset is asked for once; `changed` is called when one becomes drawable.
import { assets } from '../lib/api.js';
import { assetUrl } from '../lib/format.js';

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

export class MediaCache {
  constructor(changed) {
    this.changed = changed;
    this.entries = new Map(); // asset id -> {image, ready, failed}
  }

  // A drawable image for the node, or null while it loads (or when it cannot be shown).
  drawable(node) {
    const data = node.data && typeof node.data === 'object' ? node.data : null;
    if (!data || !data.assetId || (node.type !== 'image' && node.type !== 'video')) return null;
    let entry = this.entries.get(data.assetId);
    if (!entry) {
      entry = { image: new Image(), ready: false, failed: false };
      this.entries.set(data.assetId, entry);
      entry.image.addEventListener('load', () => {
        entry.ready = true;
        this.changed();
      });
      entry.image.addEventListener('error', () => {
        entry.failed = true;
      });
      this.load(node.type, data.assetId, entry).catch(() => {
        entry.failed = true;
      });
    }
    return entry.ready ? entry.image : null;
  }

  async load(type, assetId, entry) {
    if (type === 'video') {
      const frame = await assets.readVideoFrame(assetId);
      entry.image.src = `data:${frame.mime};base64,${frame.base64}`;
    } else {
      entry.image.src = await assetSource(assetId);
    }
  }
}
