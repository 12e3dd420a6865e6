// Display helpers for sizes, dates and asset URLs.

export function formatBytes(bytes) {
  const value = Number(bytes) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? size : size.toFixed(1)} ${units[unit]}`;
}

// "1 node", "2 nodes".
export function countOf(count, noun) {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

export function formatDate(text) {
  if (!text) return '';
  const date = new Date(typeof text === 'number' ? text : String(text));
  return Number.isNaN(date.getTime()) ? String(text) : date.toLocaleString();
}

// The URL through which the webview loads a local file.
export function assetUrl(path) {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function newId(prefix) {
  const random = crypto.getRandomValues(new Uint32Array(2));
  return `${prefix}-${Date.now().toString(36)}-${random[0].toString(36)}${random[1].toString(36)}`;
}
