// Where coastline points fall on the page's maps.
import { test } from "node:test";
import assert from "node:assert/strict";
import { cellIndex, coastPlace } from "../../server/page/scales.js";

const close = (got, want, what) => {
  assert.notEqual(got, null, what);
  for (let k = 0; k < want.length; k++) assert.ok(Math.abs(got[k] - want[k]) < 1e-9, what + ": " + got + " vs " + want);
};

test("a coastline point takes its place in cells along either longitude convention and either direction", () => {
  const lon180 = Array.from({ length: 180 }, (_, k) => -179 + 2 * k);
  const lon360 = Array.from({ length: 180 }, (_, k) => 1 + 2 * k);
  const latDown = Array.from({ length: 90 }, (_, k) => 89 - 2 * k);
  const latUp = Array.from({ length: 90 }, (_, k) => -89 + 2 * k);
  const cases = [
    // lon, lat, lons, lats, [col, row] or null, what
    [18.4, -34.3, lon180, latDown, [(18.4 + 179) / 2, (89 + 34.3) / 2], "Cape of Good Hope, -180..180, north first"],
    [18.4, -34.3, lon360, latUp, [(18.4 - 1) / 2, (-34.3 + 89) / 2], "the same on 0..360, south first"],
    [-70, 10, lon360, latUp, [(290 - 1) / 2, (10 + 89) / 2], "a western longitude on 0..360 goes a turn round"],
    [0.5, 0, lon360, latUp, [-0.25, 44.5], "in the outer half of the first cell"],
    [10, 0, [0, 1, 2], [0, 1], null, "off a small map"],
    [1, 5, [0, 1, 2], [0, 1], null, "north of a small map"],
  ];
  for (const [lon, lat, lons, lats, want, what] of cases) {
    const got = coastPlace(lon, lat, lons, lats);
    if (want === null) assert.equal(got, null, what);
    else close(got, want, what);
  }
});

test("a cell index reaches half a cell past the ends of an axis, no further", () => {
  const vals = [10, 20, 30];
  assert.equal(cellIndex(vals, 20), 1);
  assert.equal(cellIndex(vals, 5), -0.5);
  assert.equal(cellIndex(vals, 35), 2.5);
  assert.equal(cellIndex(vals, 4.9), null);
  assert.equal(cellIndex(vals, 35.1), null);
  assert.equal(cellIndex([30, 20, 10], 35), -0.5);
});
