// Number and time texts shared by every page.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// One decimal, trailing zeros dropped: 1.5, 2, 0.3.
function oneDecimal(x) {
  return String(Number(x.toFixed(1)));
}

// Base 1024, B to TB, one decimal without trailing zeros; 0 is "0 B".
export function formatBytes(value) {
  let n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return `${oneDecimal(n)} ${UNITS[unit]}`;
}

export function formatRate(value) {
  return `${formatBytes(value)}/s`;
}

// Part of a total in percent (a number); 0 when the total is 0.
export function percentOf(part, total) {
  const t = Number(total);
  if (!t || !Number.isFinite(t)) return 0;
  return (Number(part) / t) * 100;
}

// One decimal; a total of 0 gives "0%".
export function formatPercent(part, total) {
  const t = Number(total);
  if (!t || !Number.isFinite(t)) return '0%';
  return `${percentOf(part, t).toFixed(1)}%`;
}

// Whole days, hours and minutes: "2d 3h 4m", "3h 4m", "4m".
export function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

export function formatFixed(value, digits) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(digits) : (0).toFixed(digits);
}

// Times in the browser's own format; "—" for a missing or unreadable time.
export function formatTime(value) {
  if (!value) return '—';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleString();
}

export function formatClock(value) {
  if (!value) return '—';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? String(value) : d.toLocaleTimeString();
}

// The next value at or above x that is 1, 2, 5 or 10 times a power of ten.
export function niceCeil(x) {
  if (!(x > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(x));
  for (const m of [1, 2, 5, 10]) {
    if (m * p >= x * (1 - 1e-12)) return m * p;
  }
  return 10 * p;
}

// The Disk I/O axis starts at 1 and only grows: once the largest value
// reaches the end, the end becomes 1.15 times it, rounded up to a nice value.
export function diskAxisEnd(currentEnd, largest) {
  const end = currentEnd > 0 ? currentEnd : 1;
  if (!(largest >= end)) return end;
  return niceCeil(largest * 1.15);
}

// Every n-th point so that at most `max` are drawn; the last point is always kept.
export function thinPoints(points, max) {
  if (points.length <= max) return points;
  const step = Math.ceil(points.length / max);
  const out = [];
  for (let i = 0; i < points.length; i += step) out.push(points[i]);
  if (out[out.length - 1] !== points[points.length - 1]) out.push(points[points.length - 1]);
  return out;
}
