// Dates in each calendar of time coordinates, and time axes whose units are
// "UNIT since DATE": the page turns values into dates and typed dates back
// into values with these.
import { test } from "node:test";
import assert from "node:assert/strict";
import { CALENDARS, CALENDAR_NAMES, dateSeconds, timeAxisOf } from "../../server/page/dates.js";

const attrs = (units, calendar) => [{ name: "units", type: "String", values: ['"' + units + '"'] }]
  .concat(calendar ? [{ name: "calendar", type: "String", values: ['"' + calendar + '"'] }] : []);
const cal = name => CALENDARS[CALENDAR_NAMES[name]];

test("day numbers of known dates", () => {
  const cases = [
    ["proleptic_gregorian", [1970, 1, 1], 0],
    ["proleptic_gregorian", [2000, 3, 1], 11017],
    ["proleptic_gregorian", [1969, 12, 31], -1],
    ["standard", [2000, 3, 1], 11017],
    ["standard", [1582, 10, 15], -141427],
    ["standard", [1582, 10, 4], -141428],
    ["360_day", [0, 1, 1], 0],
    ["360_day", [2000, 2, 30], 2000 * 360 + 59],
    ["noleap", [2000, 3, 1], 2000 * 365 + 59],
    ["all_leap", [2001, 3, 1], 2001 * 366 + 60],
  ];
  for (const [name, [y, m, d], days] of cases) {
    assert.equal(cal(name).days(y, m, d), days, name + " " + [y, m, d].join("-"));
    assert.deepEqual(cal(name).date(days), [y, m, d], name + " " + days);
  }
});

test("days between two dates follow each calendar's leap years", () => {
  const cases = [
    // name, from, to, days between
    ["proleptic_gregorian", [2000, 2, 28], [2000, 3, 1], 2],
    ["proleptic_gregorian", [1900, 2, 28], [1900, 3, 1], 1],
    ["proleptic_gregorian", [1500, 2, 28], [1500, 3, 1], 1],
    // Julian before the change: every fourth year is a leap year, 1500 too.
    ["standard", [1500, 2, 28], [1500, 3, 1], 2],
    ["gregorian", [1900, 2, 28], [1900, 3, 1], 1],
    // The standard calendar skips ten days in October 1582.
    ["standard", [1582, 10, 4], [1582, 10, 15], 1],
    ["proleptic_gregorian", [1582, 10, 4], [1582, 10, 15], 11],
    ["noleap", [2000, 2, 28], [2000, 3, 1], 1],
    ["365_day", [2000, 1, 1], [2001, 1, 1], 365],
    ["all_leap", [2001, 2, 28], [2001, 3, 1], 2],
    ["366_day", [2001, 1, 1], [2002, 1, 1], 366],
    ["360_day", [2000, 2, 28], [2000, 3, 1], 3],
    ["360_day", [2000, 1, 1], [2001, 1, 1], 360],
  ];
  for (const [name, a, b, n] of cases)
    assert.equal(cal(name).days(...b) - cal(name).days(...a), n, name + " " + a.join("-") + " to " + b.join("-"));
});

test("every day of four years goes to its date and back", () => {
  for (const name of ["standard", "proleptic_gregorian", "noleap", "all_leap", "360_day"]) {
    const c = cal(name), first = c.days(1580, 1, 1);
    for (let z = first; z < first + 4 * 366; z++) assert.equal(c.days(...c.date(z)), z, name + " day " + z);
  }
});

test("date texts read as seconds, with times and zones", () => {
  const g = cal("proleptic_gregorian");
  const cases = [
    ["1970-01-01", 0],
    ["1970-01-02", 86400],
    ["1970-1-2 06:30", 86400 + 6 * 3600 + 30 * 60],
    ["1970-01-01T00:00:01.5", 1.5],
    ["1970-01-01 02:00 +02:00", 0],
    ["1970-01-01 00:00Z", 0],
    ["1970-01-01 00:00 UTC", 0],
    ["1970-01-01 00:00 -0130", 5400],
    ["1970-13-01", null],
    ["1970-02-00", null],
    ["01/02/1970", null],
    ["", null],
  ];
  for (const [text, s] of cases) assert.equal(dateSeconds(text, g), s, JSON.stringify(text));
  assert.equal(dateSeconds("2000-02-31", cal("360_day")), null);
  assert.equal(dateSeconds("2000-02-30", cal("360_day")), (2000 * 360 + 59) * 86400);
});

test("time axes turn values into dates and dates into values", () => {
  const cases = [
    // units, calendar, value, date
    ["days since 2000-01-01", undefined, 366, "2001-01-01"],
    ["days since 2000-01-01", "gregorian", 59, "2000-02-29"],
    ["days since 2000-01-01", "noleap", 365, "2001-01-01"],
    ["days since 2000-01-01", "noleap", 59, "2000-03-01"],
    ["days since 2000-01-01", "360_day", 360, "2001-01-01"],
    ["days since 2000-01-01", "360_day", 59, "2000-02-30"],
    ["days since 2000-01-01", "all_leap", 366, "2001-01-01"],
    ["days since 1582-10-04", "standard", 1, "1582-10-15"],
    ["days since 1582-10-04", "proleptic_gregorian", 1, "1582-10-05"],
    ["hours since 1970-01-01 00:00:00", "standard", 24 * 365, "1971-01-01"],
    ["seconds since 1970-01-01T00:00:00Z", undefined, 86400 * 31, "1970-02-01"],
    ["minutes since 2020-02-28", "proleptic_gregorian", 1440, "2020-02-29"],
    ["weeks since 2000-01-01", "proleptic_gregorian", 1, "2000-01-08"],
    ["days since 0001-01-01", "360_day", 0, "0001-01-01"],
    ["days since -0001-01-01", "360_day", 0, "-0001-01-01"],
  ];
  for (const [units, calendar, value, date] of cases) {
    const axis = timeAxisOf(attrs(units, calendar));
    const what = units + " (" + (calendar || "no calendar") + ") " + value;
    assert.ok(axis, what);
    assert.equal(axis.text(value), date, what);
    assert.equal(axis.value(date), value, what);
  }
});

test("a time axis shows the detail its values need", () => {
  const axis = timeAxisOf(attrs("hours since 2000-01-01"));
  assert.equal(axis.text(12), "2000-01-01 12:00");
  assert.equal(axis.text(0.5), "2000-01-01 00:30");
  assert.equal(axis.text(1 / 3600), "2000-01-01 00:00:01");
  assert.equal(axis.fit([0, 24, 48]).text(24), "2000-01-02");
  assert.equal(axis.fit([0, 6, 12]).text(24), "2000-01-02 00:00");
  assert.equal(axis.text(24, 0), "2000-01-02");
  assert.equal(axis.text(NaN), "NaN");
});

test("units that are not a time axis give none", () => {
  const cases = [
    attrs("K"),
    attrs("days"),
    attrs("fortnights since 2000-01-01"),
    attrs("days since the start"),
    attrs("days since 2000-01-01", "julian_like"),
    [],
  ];
  for (const a of cases) assert.equal(timeAxisOf(a), null, JSON.stringify(a));
});
