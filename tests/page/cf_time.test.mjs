// The shared cases of CF time (tests/cases/cf_time.json, made with cftime):
// every conversion of a stored value to ISO text and every selection of
// time cells by a typed date, in each calendar the file lists, as the page
// computes them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { timeAxisOf, selectTimes } from "../../server/page/dates.js";
import { valueRange } from "../../server/page/expression.js";

const cases = JSON.parse(readFileSync(new URL("../cases/cf_time.json", import.meta.url)));
const axisOf = c => timeAxisOf([{ name: "units", type: "String", values: ['"' + c.units + '"'] },
                                { name: "calendar", type: "String", values: ['"' + c.calendar + '"'] }]);
const label = c => c.calendar + ", " + c.units + ": " + (c.name ? c.name + " (" + c.query + ")" : c.value);

test("the file has cases of both kinds in several calendars", () => {
  assert.ok(cases.conversions.length >= 100 && cases.selections.length >= 100);
  assert.ok(new Set(cases.selections.map(c => c.calendar)).size >= 6);
});

test("stored values read as the ISO text cftime gives", () => {
  for (const c of cases.conversions) {
    const axis = axisOf(c);
    assert.ok(axis, label(c));
    assert.equal(axis.iso(c.value), c.iso, label(c));
  }
});

test("a typed date selects the time cells it names, or says where the axis runs", () => {
  for (const c of cases.selections) {
    const time = axisOf(c);
    const got = selectTimes(c.query, c.values, c.bounds, time);
    if (c.error) {
      assert.ok(got.error, label(c) + " selects " + JSON.stringify(got));
      // The first and last dates of the axis, as YYYY-MM-DD.
      const first = time.text(c.values[0], 0), last = time.text(c.values[c.values.length - 1], 0);
      assert.match(first, /^-?\d{4}-\d\d-\d\d$/);
      assert.ok(got.error.includes(first) && got.error.includes(last), label(c) + ": " + got.error);
    } else {
      assert.deepEqual(got, { start: c.first, stride: 1, stop: c.last }, label(c));
    }
    // The form's box of values takes the same path.
    const coords = { values: Float64Array.from(c.values), bounds: c.bounds, time: time.fit(c.values) };
    assert.deepEqual(valueRange(c.query, coords), got, label(c) + " typed in the form");
  }
});
