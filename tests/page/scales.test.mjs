// Colour scales, ticks and axes of the page's plots, and the physical values
// they show (packing and absent values from a variable's attributes).
import { test } from "node:test";
import assert from "node:assert/strict";
import { axisTicks, fractionalIndex, geoKind, niceTicks, PALETTE, paletteIndex, statsOf, timeTicks, VIRIDIS }
  from "../../server/page/scales.js";
import { cfOf, physical } from "../../server/page/values.js";
import { timeAxisOf } from "../../server/page/dates.js";

test("the palette runs from viridis's first colour to its last", () => {
  assert.equal(PALETTE.length, 256);
  assert.deepEqual(PALETTE[0], VIRIDIS[0]);
  assert.deepEqual(PALETTE[255], VIRIDIS[VIRIDIS.length - 1]);
  // Each stop of the scale is met exactly where it falls (every 25.5 entries).
  assert.deepEqual(PALETTE[51], VIRIDIS[2]);
  for (const p of PALETTE) for (const c of p) assert.ok(Number.isInteger(c) && c >= 0 && c <= 255, String(p));
  // Lightness grows along the scale, so that a larger value reads lighter.
  const light = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
  for (let k = 1; k < 256; k++) assert.ok(light(PALETTE[k]) >= light(PALETTE[k - 1]), "entry " + k);
});

test("values take the palette entry of their place between min and max", () => {
  const cases = [
    // x, min, max, entry
    [0, 0, 10, 0],
    [10, 0, 10, 255],
    [5, 0, 10, 128],
    [-5, -10, 0, 128],
    [1, 0, 255, 1],
    [0.49, 0, 255, 0],
    [3, 3, 3, 128],
    [-1e300, -1e300, 1e300, 0],
  ];
  for (const [x, min, max, entry] of cases)
    assert.equal(paletteIndex(x, min, max), entry, x + " in " + min + "…" + max);
});

test("ticks are round numbers within the range", () => {
  const cases = [
    [0, 10, 5, [0, 2, 4, 6, 8, 10]],
    [0, 1, 4, [0, 0.25, 0.5, 0.75, 1]],
    [-3, 7, 2, [0, 5]],
    [271.3, 304.9, 4, [280, 290, 300]],
    [-0.3, 0.3, 3, [-0.2, 0, 0.2]],
    [5, 5, 4, [5]],
    [7, 3, 4, [7]],
  ];
  for (const [lo, hi, n, ticks] of cases) {
    const got = niceTicks(lo, hi, n).map(t => Number(t.toPrecision(12)));
    assert.deepEqual(got, ticks, lo + "…" + hi + " in " + n);
  }
});

test("a value's place along coordinates, either way round", () => {
  const up = [0, 10, 20, 40], down = [40, 20, 10, 0];
  const cases = [
    [up, 0, 0], [up, 5, 0.5], [up, 30, 2.5], [up, 40, 3], [up, 41, null], [up, -1, null],
    [down, 30, 0.5], [down, 0, 3], [down, 50, null], [[7], 123, 0],
  ];
  for (const [vals, t, at] of cases) assert.equal(fractionalIndex(vals, t), at, vals + " at " + t);
});

test("axis ticks: round numbers along a map, indices elsewhere, dates along time", () => {
  const lat = { values: Float64Array.from([-87.5, -62.5, -37.5, -12.5, 12.5, 37.5, 62.5, 87.5]) };
  const ticks = axisTicks(lat, 4);
  assert.deepEqual(ticks.map(t => t.label), ["-50", "0", "50"]);
  assert.deepEqual(ticks.map(t => t.at), [1.5, 3.5, 5.5]);
  const jagged = { values: Float64Array.from([3, 1, 2, 5, 4]) };
  assert.deepEqual(axisTicks(jagged, 2).map(t => [t.at, t.label]), [[0, "3"], [3, "5"]]);
  const days = Float64Array.from([0, 31, 59, 90]);
  const time = { values: days, time: timeAxisOf([{ name: "units", values: ["days since 2001-01-01"] }]).fit(days) };
  assert.deepEqual(axisTicks(time, 2).map(t => t.label), ["2001-01-01", "2001-03-01"]);
});

test("statistics leave absent values out", () => {
  const cases = [
    [[1, NaN, -2, 5], { min: -2, max: 5, count: 3, absent: 1 }],
    [[NaN, NaN], { min: Infinity, max: -Infinity, count: 0, absent: 2 }],
    [[], { min: Infinity, max: -Infinity, count: 0, absent: 0 }],
  ];
  for (const [values, st] of cases) assert.deepEqual(statsOf(Float64Array.from(values)), st, String(values));
});

test("which maps are latitudes and longitudes", () => {
  const cases = [
    ["lat", "degrees_north", "lat"], ["y", "degree_N", "lat"], ["y", "degreesN", "lat"],
    ["latitude", null, "lat"],
    ["lon", "degrees_east", "lon"], ["x", "degree_e", "lon"], ["longitude", "", "lon"],
    ["lat", "m", null], ["time", "days since 2000-01-01", null], ["depth", null, null],
  ];
  for (const [name, units, kind] of cases) assert.equal(geoKind(name, units), kind, name + " " + units);
});

const attr = (name, type, ...values) => ({ name, type, values: values.map(String) });

test("stored numbers become physical values, absent ones NaN", () => {
  const cases = [
    // what, attributes, type, scaled by the server, stored, physical
    ["plain", [], "Int16", false, [1, -2], [1, -2]],
    ["packed", [attr("scale_factor", "Float32", 0.5), attr("add_offset", "Float32", 10)], "Int16", false,
     [0, 4], [10, 12]],
    ["fill", [attr("_FillValue", "Int16", -999)], "Int16", false, [-999, 3], [NaN, 3]],
    ["fill before packing", [attr("_FillValue", "Int16", -1), attr("scale_factor", "Float64", 2)], "Int16", false,
     [-1, 1], [NaN, 2]],
    ["missing_value, several", [attr("missing_value", "Int16", -1, -2)], "Int16", false, [-1, -2, -3], [NaN, NaN, -3]],
    ["a Float32 fill read in Float32", [attr("_FillValue", "Float32", 1e20)], "Float32", false,
     [Math.fround(1e20), 1e20], [NaN, 1e20]],
    ["valid_range", [attr("valid_range", "Int16", 0, 100)], "Int16", false, [-1, 0, 100, 101], [NaN, 0, 100, NaN]],
    ["valid_min and valid_max", [attr("valid_min", "Int16", 5), attr("valid_max", "Int16", 6)], "Int16", false,
     [4, 5, 6, 7], [NaN, 5, 6, NaN]],
    ["NaN stored", [], "Float64", false, [NaN], [NaN]],
    ["quoted numbers", [attr("scale_factor", "String", '"2"')], "Int16", false, [3], [6]],
    ["scaled by the server", [attr("scale_factor", "Float32", 0.5), attr("valid_max", "Int16", 10),
     attr("_FillValue", "Int16", -999)], "Float64", true, [50, -999], [50, NaN]],
  ];
  for (const [what, attrs, type, scaled, stored, values] of cases) {
    const cf = cfOf({ kind: "array", attrs }, type, scaled);
    assert.deepEqual(Array.from(physical(Float64Array.from(stored), cf)), values, what);
  }
});

test("a grid's attributes may sit on the grid or on its array", () => {
  const meta = { kind: "grid", attrs: [attr("units", "String", '"K"')],
                 array: { attrs: [attr("scale_factor", "Float32", 0.01), attr("units", "String", '"degC"')] } };
  const cf = cfOf(meta, "Int16", false);
  assert.equal(cf.units, "K");
  assert.deepEqual(Array.from(physical([100], cf)), [1]);
  const time = cfOf({ kind: "array", attrs: [attr("units", "String", '"hours since 2000-01-01"')] }, "Float64", false);
  assert.equal(time.time.text(48), "2000-01-03");
  assert.equal(cfOf(null, "Int16", false).scale, 1);
});

test("time ticks fall on whole hours, days and months of the axis's calendar", () => {
  const axisIn = (units, calendar) => {
    const a = [{ name: "units", type: "String", values: ['"' + units + '"'] }];
    if (calendar) a.push({ name: "calendar", type: "String", values: ['"' + calendar + '"'] });
    return timeAxisOf(a);
  };
  const secs = axisIn("seconds since 1970-01-01T00:00:00Z");
  const day = 86400, jan1 = 1672531200;  // 2023-01-01
  // 18 days of six-hourly points: ticks on whole days, printed as dates.
  const ticks = timeTicks(jan1, jan1 + 17.75 * day, 4, secs);
  assert.ok(ticks.length >= 3 && ticks.length <= 6, String(ticks));
  for (const t of ticks) assert.equal((t - jan1) % day, 0);
  assert.match(secs.text(ticks[0]), /^2023-01-0[1-5]$/);
  // Twelve hours: whole hours.
  for (const t of timeTicks(jan1 + 1000, jan1 + 12 * 3600, 4, secs)) assert.equal(t % 3600, 0);
  // Three years of days in a 360-day calendar: the first of months.
  const d360 = axisIn("days since 2000-01-01", "360_day");
  const long = timeTicks(10, 3 * 360, 4, d360);
  assert.ok(long.length >= 3 && long.length <= 8, String(long));
  for (const t of long) assert.equal(t % 30, 0);
  for (const t of long) assert.match(d360.text(t), /^200[0-3]-(01|04|07|10)-01$/);
});
