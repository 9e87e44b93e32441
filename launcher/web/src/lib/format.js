// Display formats shared by the components. All are pure.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** @param {number | null | undefined} bytes */
export function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return '';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Math.round rounds an exact half up, as 1280 B -> 1.3 KB wants.
  const text = value >= 100 || unit === 0 ? String(Math.round(value)) : (Math.round(value * 10) / 10).toFixed(1);
  return `${text} ${SIZE_UNITS[unit]}`;
}

/** @param {number | null | undefined} seconds */
export function formatPlaytime(seconds) {
  if (!seconds) return 'never played';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (hours > 0) return `${hours} h ${minutes} min played`;
  return `${Math.max(minutes, 1)} min played`;
}

/**
 * @param {number | null | undefined} time Unix seconds
 * @param {number} [now] Unix seconds, for tests
 */
export function formatAgo(time, now = Date.now() / 1000) {
  if (!time) return '';
  const age = now - time;
  if (age < 60) return 'just now';
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  if (age < 2592000) return `${Math.floor(age / 86400)} days ago`;
  return new Date(time * 1000).toLocaleDateString();
}

/** @param {string | null | undefined} text */
export function initials(text) {
  return (text ?? '')
    .split(/[\s-]+/)
    .filter((piece) => piece !== '')
    .slice(0, 2)
    .map((piece) => piece.charAt(0).toUpperCase())
    .join('');
}

/** @param {string} text */
export function tileHue(text) {
  let hue = 0;
  for (const point of text) hue = (hue * 31 + point.charCodeAt(0)) % 360;
  return hue;
}

/** @param {number | null | undefined} ms */
export function formatMs(ms) {
  if (ms === null || ms === undefined) return '';
  return `${ms < 10 ? ms.toFixed(1) : Math.round(ms)} ms`;
}
