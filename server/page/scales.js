// Colour scales and axes: the palette, round ticks, where a value falls
// along coordinates, extremes of values.

import { fmt } from "./text.js";

export const VIRIDIS = [[68, 1, 84], [72, 36, 117], [65, 68, 135], [53, 95, 141], [42, 120, 142], [33, 145, 140],
                 [34, 168, 132], [68, 191, 112], [122, 209, 81], [189, 223, 38], [253, 231, 37]];
export const PALETTE = (() => {
  const p = [];
  for (let k = 0; k < 256; k++) {
    const x = k / 255 * (VIRIDIS.length - 1), i = Math.min(Math.floor(x), VIRIDIS.length - 2), f = x - i;
    p.push(VIRIDIS[i].map((c, j) => Math.round(c + (VIRIDIS[i + 1][j] - c) * f)));
  }
  return p;
})();

// Round numbers between lo and hi, about n of them.
export function niceTicks(lo, hi, n) {
  if (!(hi > lo)) return [lo];
  const raw = (hi - lo) / n, mag = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = [1, 2, 2.5, 5, 10].map(s => s * mag).find(s => s >= raw) || raw;
  const out = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push(Math.abs(t) < step * 1e-9 ? 0 : t);
  return out;
}

// The coordinates along one axis: a map's values, or the indices that the
// expression selected.
export function axisOf(label, units, values) {
  return { label, units, values };
}

export function indexValues(range, n) {
  const out = new Float64Array(n);
  for (let k = 0; k < n; k++) out[k] = (range ? range.start + k * range.stride : k);
  return out;
}

// Where value t falls along monotonic coordinates, as a fractional index.
export function fractionalIndex(vals, t) {
  const n = vals.length;
  if (n === 1) return 0;
  const up = vals[n - 1] >= vals[0];
  for (let k = 0; k < n - 1; k++) {
    const a = vals[k], b = vals[k + 1];
    if ((up && t >= a && t <= b) || (!up && t <= a && t >= b)) return b === a ? k : k + (t - a) / (b - a);
  }
  return null;
}

export function isMonotonic(vals) {
  let up = true, down = true;
  for (let k = 1; k < vals.length; k++) { if (vals[k] < vals[k - 1]) up = false; if (vals[k] > vals[k - 1]) down = false; }
  return up || down;
}

export function axisTicks(axis, n) {
  const vals = axis.values;
  if (axis.time) {
    // Dates at evenly spaced indices.
    const step = Math.max(1, Math.ceil(vals.length / n));
    const out = [];
    for (let k = 0; k < vals.length; k += step) out.push({ at: k, label: axis.time.text(vals[k]) });
    return out;
  }
  if (vals.length > 1 && isMonotonic(vals)) {
    const lo = Math.min(vals[0], vals[vals.length - 1]), hi = Math.max(vals[0], vals[vals.length - 1]);
    for (const m of [n, 2 * n]) {
      const ticks = niceTicks(lo, hi, m).map(t => ({ at: fractionalIndex(vals, t), label: fmt(t) })).filter(t => t.at !== null);
      if (ticks.length >= 2) return ticks;
    }
  }
  const step = Math.max(1, Math.ceil(vals.length / n));
  const out = [];
  for (let k = 0; k < vals.length; k += step) out.push({ at: k, label: fmt(vals[k]) });
  return out;
}

// Extremes and counts of physical values (NaN: absent).
export function statsOf(values) {
  let min = Infinity, max = -Infinity, count = 0, absent = 0;
  for (let k = 0; k < values.length; k++) {
    const x = values[k];
    if (Number.isNaN(x)) { absent++; continue; }
    if (x < min) min = x;
    if (x > max) max = x;
    count++;
  }
  return { min, max, count, absent };
}

// Which geographic axis a map is: "lat", "lon" or null.
export function geoKind(name, units) {
  const u = (units || "").toLowerCase(), n = (name || "").toLowerCase();
  if (/^degrees?_?n(orth)?$/.test(u) || (!u && /^lat/.test(n))) return "lat";
  if (/^degrees?_?e(ast)?$/.test(u) || (!u && /^lon/.test(n))) return "lon";
  return null;
}
// The palette entry of value x on a scale from min to max; a scale of one
// value takes the middle colour.
// Always an entry: rows of a colour bar whose height is not a whole number
// of pixels (a map keeping its degrees square) reach a little past its ends.
export function paletteIndex(x, min, max) {
  const span = max - min;
  return span > 0 ? Math.max(0, Math.min(255, Math.round((x - min) / span * 255))) : 128;
}

// Colours told apart at a glance, for categories (Okabe and Ito's eight, then
// Tableau's); past them the hue goes round by the golden angle.
export const CATEGORY_COLOURS = [[0, 114, 178], [230, 159, 0], [0, 158, 115], [204, 121, 167], [86, 180, 233],
  [213, 94, 0], [240, 228, 66], [0, 0, 0], [148, 103, 189], [140, 86, 75], [127, 127, 127], [188, 189, 34]];
export function categoryColour(k) {
  if (k < CATEGORY_COLOURS.length) return CATEGORY_COLOURS[k];
  const h = (k * 137.508) % 360, f = n => { const a = (n + h / 30) % 12; return Math.round(255 * (0.5 - 0.4 * Math.max(-1, Math.min(a - 3, 9 - a, 1)))); };
  return [f(0), f(8), f(4)];
}
// The category of x among categories ({value}), or -1.
export function categoryIndex(x, categories) {
  for (let k = 0; k < categories.length; k++) if (categories[k].value === x) return k;
  return -1;
}

// Round times between two values of a time axis, about n of them: whole
// minutes, hours or days for short spans, the first day of every k months
// for long ones, so that a tick reads "2023-01-07", not "2023-01-06 10:13:20".
const TIME_STEPS = [1, 5, 10, 15, 30, 60, 300, 600, 900, 1800, 3600, 2 * 3600, 3 * 3600, 6 * 3600, 12 * 3600,
                    86400, 2 * 86400, 5 * 86400, 7 * 86400, 14 * 86400];
const MONTH_STEPS = [1, 2, 3, 6, 12, 24, 60, 120, 240, 600, 1200];
export function timeTicks(lo, hi, n, time) {
  if (!(hi > lo)) return [lo];
  const s0 = time.seconds(lo), s1 = time.seconds(hi), raw = (s1 - s0) / n;
  const value = s => lo + (s - s0) / time.unit;
  const out = [];
  if (raw <= 30 * 86400) {
    const step = TIME_STEPS.find(s => s >= raw) || TIME_STEPS[TIME_STEPS.length - 1];
    for (let s = Math.ceil(s0 / step) * step; s <= s1 + 1e-6; s += step) out.push(value(s));
    return out;
  }
  const cal = time.cal, months = raw / (30.4 * 86400);
  const k = MONTH_STEPS.find(m => m >= months) || Math.ceil(months / 1200) * 1200;
  let [y, mo] = cal.date(Math.floor(s0 / 86400));
  let index = y * 12 + (mo - 1);
  index = Math.ceil(index / k) * k;
  for (;; index += k) {
    const yy = Math.floor(index / 12), mm = index - yy * 12 + 1;
    const s = cal.days(yy, mm, 1) * 86400;
    if (s < s0 - 1e-6) continue;
    if (s > s1 + 1e-6 || out.length > 4 * n) break;
    out.push(value(s));
  }
  return out;
}

// Where t falls along monotonic coordinates as a fractional index, as
// fractionalIndex does, and also up to half a cell past either end (the
// outer halves of the first and last cells); null further out.
export function cellIndex(vals, t) {
  const k = fractionalIndex(vals, t);
  if (k !== null) return k;
  const n = vals.length;
  if (n < 2) return null;
  const first = (t - vals[0]) / (vals[1] - vals[0]);
  if (first >= -0.5 && first <= 0) return first;
  const last = n - 1 + (t - vals[n - 1]) / (vals[n - 1] - vals[n - 2]);
  if (last >= n - 1 && last <= n - 0.5) return last;
  return null;
}

// Where a coastline's point (lon, lat in degrees, lon in [-180, 180]) falls
// on a map whose axes have these longitudes and latitudes: [column, row] as
// fractional indices into them, the longitude taken a turn round when the
// axis runs from 0 to 360; null when the point is off the map.
export function coastPlace(lon, lat, lons, lats) {
  const row = cellIndex(lats, lat);
  if (row === null) return null;
  for (const l of [lon, lon + 360, lon - 360]) {
    const col = cellIndex(lons, l);
    if (col !== null) return [col, row];
  }
  return null;
}
