// What the page gets wrong most easily: a colour bar whose height is not a
// whole number of pixels, longitudes typed the other way round the globe,
// the categories of a flag variable, a near name for a misspelt one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CATEGORY_COLOURS, categoryIndex, PALETTE, paletteIndex } from "../../server/page/scales.js";
import { flagCategories } from "../../server/page/values.js";
import { valueRange } from "../../server/page/expression.js";
import { closestName } from "../../server/page/text.js";

test("every row of a colour bar of any height has a palette entry", () => {
  // A map of 41 latitudes kept square in degrees is 41 × 2 × 2.17... pixels
  // high: the bar's last row lies past its nominal end.
  for (const ph of [1, 2, 100, 177.77777777777777, 240.5, 519.9])
    for (let k = 0; k < ph; k++) {
      const entry = PALETTE[paletteIndex(ph - 1 - k, 0, Math.max(1, ph - 1))];
      assert.ok(Array.isArray(entry), "row " + k + " of " + ph);
    }
  for (const [x, want] of [[-0.5, 0], [-1e9, 0], [11, 255], [1e9, 255]]) assert.equal(paletteIndex(x, 0, 10), want, String(x));
});

test("longitudes select round the globe", () => {
  // The demo's longitudes: 1, 3, ... 359.
  const lon = { values: Float64Array.from({ length: 180 }, (x, j) => 1 + 2 * j), units: "degrees_east", time: null, geo: "lon" };
  // And a map from -179 to 179.
  const west = { values: Float64Array.from({ length: 180 }, (x, j) => -179 + 2 * j), units: "degrees_east", time: null, geo: "lon" };
  const all = { start: 0, stride: 1, stop: 179 };
  const cases = [
    [lon, "-180:180", all],
    [lon, "0:360", all],
    [lon, "-180 to 540", all],
    [west, "0:360", all],
    [lon, "-30:-10", { start: 165, stride: 1, stop: 174 }],
    [lon, "10:30", { start: 5, stride: 1, stop: 14 }],
    [west, "190:200", { start: 5, stride: 1, stop: 9 }],
    [lon, "-30:30", { error: "-30:30 crosses the seam of this map's longitudes (it runs from 1 degrees_east to 359 degrees_east): " +
                              "choose the part on either side, or all of them" }],
    [lon, "0.1:0.5", { error: "nothing between 0.1 and 0.5: the map runs from 1 degrees_east to 359 degrees_east" }],
  ];
  for (const [coords, text, want] of cases) assert.deepEqual(valueRange(text, coords), want, text);
  // Latitudes do not go round.
  const lat = { values: Float64Array.from({ length: 90 }, (x, i) => 89 - 2 * i), units: "degrees_north", time: null, geo: "lat" };
  assert.deepEqual(valueRange("-60:60", lat), { start: 15, stride: 1, stop: 74 });
});

test("a flag variable's values are categories of distinct colours, named by their meanings", () => {
  const attr = (name, type, values) => ({ name, type, values });
  const meta = { kind: "array", attrs: [attr("flag_values", "Byte", ["1", "2", "3", "4"]),
                                       attr("flag_meanings", "String", ['"sea land lake_or_river sea_ice"'])] };
  const cats = flagCategories(meta);
  assert.deepEqual(cats.map(c => [c.value, c.meaning]), [[1, "sea"], [2, "land"], [3, "lake or river"], [4, "sea ice"]]);
  assert.equal(new Set(cats.map(c => c.colour.join(","))).size, 4);
  assert.deepEqual(cats.map(c => categoryIndex(c.value, cats)), [0, 1, 2, 3]);
  // A value no flag names is no category: the map shows it as missing.
  for (const x of [0, 9, 2.5, NaN]) assert.equal(categoryIndex(x, cats), -1, String(x));
  // On a grid, the flags may sit on its array; meanings may be fewer.
  const grid = { kind: "grid", attrs: [], array: { attrs: [attr("flag_values", "Int16", ["0", "7"]), attr("flag_meanings", "String", ['"clear"'])] } };
  assert.deepEqual(flagCategories(grid).map(c => c.meaning), ["clear", "7"]);
  assert.equal(flagCategories({ kind: "array", attrs: [attr("units", "String", ['"K"'])] }), null);
  // Many flags still differ in colour.
  const many = { kind: "array", attrs: [attr("flag_values", "Int32", Array.from({ length: 40 }, (x, k) => String(k)))] };
  const colours = flagCategories(many).map(c => c.colour.join(","));
  assert.equal(new Set(colours).size, 40);
  assert.deepEqual(flagCategories(many)[0].colour, CATEGORY_COLOURS[0]);
});

test("a misspelt name finds the nearest of the dataset's", () => {
  const names = ["sst", "elevation", "metadata", "stations", "stations.temp"];
  const cases = [
    ["sstt", "sst"], ["ss", "sst"], ["elevaton", "elevation"], ["elev", "elevation"], ["station", "stations"],
    ["pressure", null], ["x", null],
  ];
  for (const [typed, want] of cases) assert.equal(closestName(typed, names), want, typed);
});
