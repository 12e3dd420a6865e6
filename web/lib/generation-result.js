// What a model's answer holds that can go on the canvas: media URLs and text.

const MEDIA_URL = /^(https?:\/\/|data:(image|video|audio)\/)/i;
const TEXT_KEYS = new Set(['text', 'content', 'output_text', 'message', 'answer', 'result']);

// Walks the answer once: every string that is an http(s) or media data URL, and the texts under
// the usual text keys, in document order.
export function collectResult(response) {
  const urls = [];
  const texts = [];
  const walk = (value, key) => {
    if (typeof value === 'string') {
      if (MEDIA_URL.test(value)) urls.push(value);
      else if (TEXT_KEYS.has(key) && value.trim()) texts.push(value);
    } else if (Array.isArray(value)) {
      for (const item of value) walk(item, key);
    } else if (value && typeof value === 'object') {
      for (const [name, item] of Object.entries(value)) walk(item, name);
    }
  };
  walk(response, '');
  return { urls: [...new Set(urls)], texts };
}

// {mime, base64} of a data URL, or null.
export function parseDataUrl(url) {
  const match = /^data:([^;,]+)(;base64)?,(.*)$/s.exec(url);
  if (!match || !match[2]) return null;
  return { mime: match[1], base64: match[3] };
}

export function fileNameOf(url, fallback) {
  try {
    const name = new URL(url).pathname.split('/').filter(Boolean).pop();
    return name ? decodeURIComponent(name) : fallback;
  } catch {
    return fallback;
  }
}
