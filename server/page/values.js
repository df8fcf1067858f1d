// Stored numbers turned into the values a person reads (packing and absent
// values, from a variable's attributes).

import { attrValue, numbersOf } from "./text.js";
import { timeAxisOf } from "./dates.js";
import { categoryColour } from "./scales.js";

// A variable's attributes with those of its grid's array (a netCDF grid
// may carry them on either).
export function attrsOf(meta) {
  if (!meta) return [];
  return meta.kind === "grid" && meta.array ? meta.attrs.concat(meta.array.attrs) : meta.attrs;
}

// How a variable's stored numbers become the values a person reads: the
// packing (scale_factor, add_offset) and what stands for no value
// (_FillValue, missing_value, outside valid_min/valid_max/valid_range, all
// in stored units). scaled: the server already applied the packing
// (linear_scale), which leaves absent values as stored.
export function cfOf(meta, type, scaled) {
  const attrs = attrsOf(meta);
  const stored = type === "Float32" ? Math.fround : (x => x);
  const fills = [];
  for (const n of ["_FillValue", "missing_value"]) for (const x of numbersOf(attrs, n) || []) fills.push(stored(x));
  let lo = -Infinity, hi = Infinity;
  const range = numbersOf(attrs, "valid_range");
  if (range && range.length >= 2) { lo = Math.min(range[0], range[1]); hi = Math.max(range[0], range[1]); }
  const vmin = numbersOf(attrs, "valid_min"), vmax = numbersOf(attrs, "valid_max");
  if (vmin) lo = vmin[0];
  if (vmax) hi = vmax[0];
  const sf = numbersOf(attrs, "scale_factor"), ao = numbersOf(attrs, "add_offset");
  const cf = { fills, lo, hi, scale: sf && !scaled ? sf[0] : 1, offset: ao && !scaled ? ao[0] : 0,
               units: attrValue(attrs, "units"), time: timeAxisOf(attrs) };
  if (scaled) { cf.lo = -Infinity; cf.hi = Infinity; }
  return cf;
}

// The values a person reads: unpacked, absent ones NaN.
export function physical(values, cf) {
  const out = new Float64Array(values.length);
  const fills = cf.fills, lo = cf.lo, hi = cf.hi, m = cf.scale, b = cf.offset;
  for (let k = 0; k < values.length; k++) {
    const x = values[k];
    out[k] = (Number.isNaN(x) || x < lo || x > hi || (fills.length && fills.includes(x))) ? NaN : x * m + b;
  }
  return out;
}

// The categories of a CF flag variable (flag_values with flag_meanings):
// [{value, meaning, colour}], one distinct colour each, or null. A value
// without a meaning is named by its number.
export function flagCategories(meta) {
  const attrs = attrsOf(meta);
  const values = numbersOf(attrs, "flag_values");
  if (!values) return null;
  const words = (attrValue(attrs, "flag_meanings") || "").trim().split(/\s+/).filter(Boolean);
  return values.map((value, k) => ({ value, meaning: words[k] !== undefined ? words[k].replace(/_/g, " ") : String(value),
                                     colour: categoryColour(k) }));
}
