// The constraint expression: index ranges, values and dates turned into
// indices, the clauses of a selection, an expression split at its top level.

import { unWebName, webName } from "./text.js";
import { coordText, looksLikeDate, selectTimes } from "./dates.js";

export function isArrayLike(v) { return v.kind === "array" || v.kind === "grid"; }

export function parseRange(text, size) {
  const m = /^\s*(\d+)\s*(?::\s*(\d+)\s*(?::\s*(\d+)\s*)?)?$/.exec(text);
  if (!m) return null;
  let start = +m[1], stride = 1, stop = start;
  if (m[3] !== undefined) { stride = +m[2]; stop = +m[3]; }
  else if (m[2] !== undefined) stop = +m[2];
  if (stride < 1 || start > stop || stop >= size) return null;
  return { start, stride, stop };
}

export function rangeText(r) { return r.start + ":" + r.stride + ":" + r.stop; }

export function rangeCe(r) {
  if (r.start === r.stop) return "[" + r.start + "]";
  if (r.stride === 1) return "[" + r.start + ":" + r.stop + "]";
  return "[" + r.start + ":" + r.stride + ":" + r.stop + "]";
}

// The indices whose coordinates lie in a range typed as values ("-30:20",
// "20.5") or dates ("2023-01-05", "2023-07", "2023-01-01 to 2023-01-31"),
// or {error}. One value picks the nearest index; a date picks the time
// cells it names (selectTimes), by the axis's bounds when it has them.
export function valueRange(text, coords) {
  if (!coords) return { error: "the coordinates are not known yet" };
  if (coords.time && looksLikeDate(text)) return selectTimes(text, coords.values, coords.bounds, coords.time);
  const vals = coords.values, n = vals.length;
  let sides = text.split(/\s+to\s+|\s*\.\.\s*|\s*…\s*/);
  if (sides.length === 1 && !(coords.time && /\d[ T]\d/.test(text))) sides = text.split(/\s*:\s*(?=[-+.\d])/);
  if (sides.length > 2) return { error: "give one value, or two joined by " + (coords.time ? "' to '" : "':'") };
  const parse = t => {
    t = t.trim();
    if (/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t)) return Number(t);
    return coords.time ? coords.time.value(t) : null;
  };
  const ends = sides.map(parse);
  if (ends.some(x => x === null || !Number.isFinite(x)))
    return { error: "'" + text + "' is not " + (coords.time ? "a date (YYYY-MM-DD) or a number" : "a number") };
  const runs = "the map runs from " + coordText(coords, vals[0]) + " to " + coordText(coords, vals[n - 1]);
  if (ends.length === 1) {
    let best = -1;
    for (let k = 0; k < n; k++) if (best < 0 || Math.abs(vals[k] - ends[0]) < Math.abs(vals[best] - ends[0])) best = k;
    const spacing = n > 1 ? Math.abs(vals[n - 1] - vals[0]) / (n - 1) : 0;
    if (Math.abs(vals[best] - ends[0]) > Math.max(spacing, 1e-9 * Math.abs(ends[0])))
      return { error: "no value near " + text + ": " + runs };
    return { start: best, stride: 1, stop: best };
  }
  const lo = Math.min(ends[0], ends[1]), hi = Math.max(ends[0], ends[1]), tol = 1e-9 * Math.max(Math.abs(lo), Math.abs(hi));
  if (coords.geo === "lon") return lonRange(lo, hi, vals, sides, runs);
  let first = -1, last = -1;
  for (let k = 0; k < n; k++)
    if (vals[k] >= lo - tol && vals[k] <= hi + tol) { if (first < 0) first = k; last = k; }
  if (first < 0) return { error: "nothing between " + sides[0].trim() + " and " + sides[1].trim() + ": " + runs };
  return { start: first, stride: 1, stop: last };
}

// Longitudes go round: -180:180 on an axis of 0 ... 360 is all of it, and
// -30:-10 is 330:350. A range that would need both ends of the axis (the
// seam) is an error saying so.
export function lonRange(lo, hi, vals, sides, runs) {
  const n = vals.length, tol = 1e-9 * Math.max(1, Math.abs(lo), Math.abs(hi));
  if (hi - lo >= 360 - tol) return { start: 0, stride: 1, stop: n - 1 };
  const pieces = [];
  for (const shift of [-720, -360, 0, 360, 720]) {
    let first = -1, last = -1;
    for (let k = 0; k < n; k++)
      if (vals[k] >= lo + shift - tol && vals[k] <= hi + shift + tol) { if (first < 0) first = k; last = k; }
    if (first >= 0) pieces.push({ start: first, stride: 1, stop: last });
  }
  if (!pieces.length) return { error: "nothing between " + sides[0].trim() + " and " + sides[1].trim() + ": " + runs };
  if (pieces.length > 1)
    return { error: sides[0].trim() + ":" + sides[1].trim() + " crosses the seam of this map's longitudes (" + runs.replace(/^the map /, "it ") +
                    "): choose the part on either side, or all of them" };
  return pieces[0];
}

// Splits text at top-level occurrences of sep (outside quotes, brackets and
// parentheses).
export function splitTop(text, sep) {
  const parts = [];
  let depth = 0, quote = false, cur = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      cur += c;
      if (c === "\\" && i + 1 < text.length) cur += text[++i];
      else if (c === '"') quote = false;
      continue;
    }
    if (c === '"') quote = true;
    else if (c === "[" || c === "(" || c === "{") depth++;
    else if (c === "]" || c === ")" || c === "}") depth--;
    if (c === sep && depth === 0) { parts.push(cur); cur = ""; continue; }
    cur += c;
  }
  parts.push(cur);
  return parts;
}

// The index range an expression gives a variable, per dimension.
export function requestedRanges(ce, path) {
  for (const item of splitTop(splitTop(ce, "&")[0], ",")) {
    const m = /^\s*([^\[\](),\s]+)\s*((?:\[[^\]]*\]\s*)*)$/.exec(item);
    if (m && webName(unWebName(m[1])) === path && m[2])
      return m[2].match(/\[[^\]]*\]/g).map(s => parseRange(s.slice(1, -1), Infinity));
  }
  return [];
}
// One clause of a sequence's selection: a string's value (and any pattern of
// =~) is quoted, its quotes and backslashes escaped, unless quoted already.
export function selectionClause(column, type, op, value) {
  value = value.trim();
  if ((type === "String" || type === "Url" || op === "=~") && !/^".*"$/.test(value))
    value = '"' + value.replace(/(["\\])/g, "\\$1") + '"';
  return column + op + value;
}

// A clause of the server's subset() for what was typed in a dimension's
// values box: a relation as typed ("<=20" is "lat<=20", ">=2023-01-05"),
// a range of numbers "a:b" or of dates "A to B", or one value.
export function valueClause(dim, text) {
  text = text.trim();
  if (/^[<>=]/.test(text)) return dim + text.replace(/^==/, "=");
  const range = text.split(/\s*\.\.\s*|\s*…\s*/);
  if (range.length === 2) return dim + "=" + range[0] + ":" + range[1];
  return dim + "=" + text;
}

// The call of subset() on a variable with its clauses, quoted.
export function subsetCall(path, clauses) {
  return "subset(" + [path, ...clauses.map(c => '"' + c.replace(/(["\\])/g, "\\$1") + '"')].join(",") + ")";
}
