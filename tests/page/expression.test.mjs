// The pieces of a constraint expression the page builds and reads back:
// names and addresses escaped, index ranges, values and dates turned into
// indices, selection clauses quoted, an expression split at its top level.
import { test } from "node:test";
import assert from "node:assert/strict";
import { encodeQuery, unWebName, webName } from "../../server/page/text.js";
import { parseRange, rangeCe, rangeText, requestedRanges, selectionClause, splitTop, subsetCall, valueClause,
  valueRange }
  from "../../server/page/expression.js";
import { timeAxisOf } from "../../server/page/dates.js";

test("names are escaped as in a DDS and read back", () => {
  const cases = [
    ["sst", "sst"],
    ["a-b+c_d/e.f\\g*h", "a-b+c_d/e.f\\g*h"],
    ["sea surface", "sea%20surface"],
    ["50%", "50%25"],
    ["x[0]", "x%5b0%5d"],
    ["a,b&c=d", "a%2cb%26c%3dd"],
    ['q"uote', "q%22uote"],
    ["température", "temp%c3%a9rature"],
    ["北", "%e5%8c%97"],
  ];
  for (const [name, escaped] of cases) {
    assert.equal(webName(name), escaped, name);
    assert.equal(unWebName(escaped), name, escaped);
    assert.equal(unWebName(escaped.replace(/%[0-9a-f]{2}/g, s => s.toUpperCase())), name, escaped + " in capitals");
  }
  // A % that starts no escape stays as it is.
  assert.equal(unWebName("100%"), "100%");
  assert.equal(unWebName("%zz%41"), "%zzA");
});

test("a query keeps what an address may carry and escapes the rest", () => {
  const cases = [
    ["sst[0:1:3][2]", "sst[0:1:3][2]"],
    ["t,s&s.depth=10", "t,s&s.depth=10"],
    ["s.depth>=10", "s.depth%3e=10"],
    ['s.name="a b"', "s.name=%22a%20b%22"],
    ["s.x<3", "s.x%3c3"],
    ["a%b", "a%25b"],
    ["s.name=~\"^é\"", "s.name=~%22%5e%c3%a9%22"],
    ["a#b", "a%23b"],
  ];
  for (const [ce, query] of cases) {
    assert.equal(encodeQuery(ce), query, ce);
    assert.equal(decodeURIComponent(query), ce, query);
  }
});

test("index ranges within a dimension's size", () => {
  const cases = [
    // text, size, range or null
    ["0:1:9", 10, { start: 0, stride: 1, stop: 9 }],
    ["3", 10, { start: 3, stride: 1, stop: 3 }],
    ["2:5", 10, { start: 2, stride: 1, stop: 5 }],
    [" 2 : 3 : 8 ", 10, { start: 2, stride: 3, stop: 8 }],
    ["0:1:10", 10, null],
    ["10", 10, null],
    ["5:2", 10, null],
    ["0:0:5", 10, null],
    ["-1:3", 10, null],
    ["1.5", 10, null],
    ["", 10, null],
    ["0:1:2:3", 10, null],
    ["0:1:99999", Infinity, { start: 0, stride: 1, stop: 99999 }],
  ];
  for (const [text, size, range] of cases) assert.deepEqual(parseRange(text, size), range, text + " of " + size);
});

test("ranges written back in their shortest form", () => {
  const cases = [
    [{ start: 4, stride: 1, stop: 4 }, "[4]", "4:1:4"],
    [{ start: 0, stride: 1, stop: 9 }, "[0:9]", "0:1:9"],
    [{ start: 1, stride: 2, stop: 9 }, "[1:2:9]", "1:2:9"],
  ];
  for (const [r, ce, text] of cases) {
    assert.equal(rangeCe(r), ce);
    assert.equal(rangeText(r), text);
    assert.deepEqual(parseRange(ce.slice(1, -1), 10), r);
  }
});

test("an expression is split only at its top level", () => {
  const cases = [
    ["a,b&c>1", "&", ["a,b", "c>1"]],
    ["a,b", ",", ["a", "b"]],
    ["", ",", [""]],
    ['s&s.name="x&y"&s.v<2', "&", ["s", 's.name="x&y"', "s.v<2"]],
    ['s.name="a\\"&b"&x', "&", ['s.name="a\\"&b"', "x"]],
    ["f(a,b),c[0:1]", ",", ["f(a,b)", "c[0:1]"]],
    ["s.x={1,2},y", ",", ["s.x={1,2}", "y"]],
    ["a,,b", ",", ["a", "", "b"]],
  ];
  for (const [text, sep, parts] of cases) assert.deepEqual(splitTop(text, sep), parts, text);
});

test("selection clauses quote strings and patterns", () => {
  const cases = [
    // column, type, op, typed value, clause
    ["s.depth", "Float64", ">=", " 10 ", "s.depth>=10"],
    ["s.name", "String", "=", "Oslo", 's.name="Oslo"'],
    ["s.name", "String", "=", '"Oslo"', 's.name="Oslo"'],
    ["s.name", "String", "!=", 'say "hi"', 's.name!="say \\"hi\\""'],
    ["s.name", "String", "=", "a\\b", 's.name="a\\\\b"'],
    ["s.url", "Url", "=", "http://x", 's.url="http://x"'],
    ["s.name", "String", "=~", "^O.*", 's.name=~"^O.*"'],
    ["s.code", "Int32", "=~", "1.*", 's.code=~"1.*"'],
    ["s.code", "Int32", "<", "-3", "s.code<-3"],
  ];
  for (const [col, type, op, value, clause] of cases) {
    assert.equal(selectionClause(col, type, op, value), clause, col + op + value);
    assert.deepEqual(splitTop("s&" + clause + "&s.x>1", "&"), ["s", clause, "s.x>1"], clause);
  }
});

test("the ranges an expression asks of a variable", () => {
  const cases = [
    ["sst[0:1:3][2][0:2:8]", "sst", [{ start: 0, stride: 1, stop: 3 }, { start: 2, stride: 1, stop: 2 },
                                     { start: 0, stride: 2, stop: 8 }]],
    ["lat,sst[1:2]&sst>0", "sst", [{ start: 1, stride: 1, stop: 2 }]],
    ["sst", "sst", []],
    ["sst[1]", "lat", []],
    ["sea%20t[5]", "sea%20t", [{ start: 5, stride: 1, stop: 5 }]],
    ["sea t[5]", "sea%20t", []],
    ["g.sst[x]", "g.sst", [null]],
  ];
  for (const [ce, path, ranges] of cases) assert.deepEqual(requestedRanges(ce, path), ranges, ce + " for " + path);
});

test("values and dates typed for a map select its indices", () => {
  const lat = { values: Float64Array.from([-60, -30, 0, 30, 60]), units: "degrees_north", time: null };
  const down = { values: Float64Array.from([60, 30, 0, -30, -60]), units: "degrees_north", time: null };
  const days = Float64Array.from([0, 31, 59, 90, 120]);
  const axis = timeAxisOf([{ name: "units", values: ["days since 2001-01-01"] }]);
  const time = { values: days, units: null, time: axis.fit(days) };
  const cases = [
    [lat, "-30:30", { start: 1, stride: 1, stop: 3 }],
    [lat, "30:-30", { start: 1, stride: 1, stop: 3 }],
    [lat, "-45 to 45", { start: 1, stride: 1, stop: 3 }],
    [lat, "-60..-60", { start: 0, stride: 1, stop: 0 }],
    [lat, "29", { start: 3, stride: 1, stop: 3 }],
    [lat, "-29.99999999999", { start: 1, stride: 1, stop: 1 }],
    [down, "-30:30", { start: 1, stride: 1, stop: 3 }],
    [lat, "100", { error: "no value near 100: the map runs from -60 degrees_north to 60 degrees_north" }],
    [lat, "61:90", { error: "nothing between 61 and 90: the map runs from -60 degrees_north to 60 degrees_north" }],
    [lat, "north", { error: "'north' is not a number" }],
    [lat, "1:2:3", { error: "give one value, or two joined by ':'" }],
    [time, "2001-02-01", { start: 1, stride: 1, stop: 1 }],
    [time, "2001-02-01 to 2001-04-01", { start: 1, stride: 1, stop: 3 }],
    [time, "2001-01-15 to 2001-03-15", { start: 1, stride: 1, stop: 2 }],
    [time, "59:90", { start: 2, stride: 1, stop: 3 }],
    [time, "2001-13-01", { error: "'2001-13-01' is not a date (YYYY-MM-DD) or a number" }],
    [time, "2002-01-01 to 2003-01-01",
     { error: "nothing between 2002-01-01 and 2003-01-01: the map runs from 2001-01-01 to 2001-05-01" }],
    [null, "0:1", { error: "the coordinates are not known yet" }],
  ];
  for (const [coords, text, want] of cases) assert.deepEqual(valueRange(text, coords), want, text);
});

test("values typed as relations become the server's subset() clauses", () => {
  const cases = [
    ["time", ">=2023-01-05", "time>=2023-01-05"],
    ["lat", " <20 ", "lat<20"],
    ["lat", "==3", "lat=3"],
    ["lon", "-80..-70", "lon=-80:-70"],
    ["time", "2023-01-01 to 2023-01-31", "time=2023-01-01 to 2023-01-31"],
    ["lon", "200", "lon=200"],
  ];
  for (const [dim, text, want] of cases) assert.equal(valueClause(dim, text), want, text);
  assert.equal(subsetCall("sst", ["time>=2023-01-05", "lat<20"]), 'subset(sst,"time>=2023-01-05","lat<20")');
  assert.equal(subsetCall("a b", ['x="q"']), 'subset(a b,"x=\\"q\\"")');
});
